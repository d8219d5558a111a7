#include "core/sample_run.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <iterator>
#include <utility>

#include "engine/large_pages.h"

namespace padloom {
namespace {

// A channel of unknown length grows by pieces of up to this many frames (8 MiB of samples).
constexpr size_t kStepFrames = size_t{1} << 21;
// The first piece of a channel of unknown length; later pieces double up to a step.
constexpr size_t kFirstPieceFrames = size_t{1} << 14;
// Copies go this far (2 MiB of samples, a millisecond or two) between two looks at the stop flag.
constexpr size_t kCopyFrames = size_t{1} << 19;
// Memory is made ready for writing up to the next boundary of this size ahead of the samples (a large
// page of x86-64), so that it faults in by large pages or in one go, and at most this much of it is
// ready and unwritten.
constexpr uintptr_t kReadyBytes = uintptr_t{2} << 20;

// Every `stride`-th sample from `base`, a non-finite one read as 0: lets the vector's own range insert
// write each sample once, straight from a decoder's interleaved output.
class StridedSamples {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float*;
  using reference = float;

  StridedSamples(const float* base, size_t stride) : base_(base), stride_(stride) {}

  float operator*() const { return (*this)[0]; }
  float operator[](difference_type n) const {
    const float x = base_[(index_ + static_cast<size_t>(n)) * stride_];
    return std::isfinite(x) ? x : 0.0f;
  }
  StridedSamples& operator+=(difference_type n) {
    index_ += static_cast<size_t>(n);
    return *this;
  }
  StridedSamples& operator-=(difference_type n) { return *this += -n; }
  StridedSamples& operator++() { return *this += 1; }
  StridedSamples& operator--() { return *this -= 1; }
  StridedSamples operator++(int) {
    StridedSamples before = *this;
    ++*this;
    return before;
  }
  StridedSamples operator--(int) {
    StridedSamples before = *this;
    --*this;
    return before;
  }
  friend StridedSamples operator+(StridedSamples at, difference_type n) { return at += n; }
  [[maybe_unused]] friend StridedSamples operator+(difference_type n, StridedSamples at) { return at += n; }
  [[maybe_unused]] friend StridedSamples operator-(StridedSamples at, difference_type n) { return at -= n; }
  friend difference_type operator-(const StridedSamples& a, const StridedSamples& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const StridedSamples& a, const StridedSamples& b) { return a.index_ == b.index_; }
  [[maybe_unused]] friend std::strong_ordering operator<=>(const StridedSamples& a, const StridedSamples& b) {
    return a.index_ <=> b.index_;
  }

 private:
  const float* base_;
  size_t stride_;
  size_t index_ = 0;
};

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// Makes samples[ready, needed) ready for writing, a large page at a time; never past `capacity`.
void MakeReady(float* samples, size_t& ready, size_t needed, size_t capacity) {
  while (ready < needed) {
    const auto at = reinterpret_cast<uintptr_t>(samples + ready);
    const uintptr_t boundary = (at + kReadyBytes) & ~(kReadyBytes - 1);
    const size_t to = std::min(capacity, ready + std::max<size_t>(1, (boundary - at) / sizeof(float)));
    PrepareForWriting(samples + ready, (to - ready) * sizeof(float));
    ready = to;
  }
}

// Appends samples[0, count) to `all` (reserved for them) a part at a time, and hands the whole large
// pages behind the copy back to the system; false once `stop` is raised. `ready` is how far `all` is
// ready for writing: both move by whole large pages, which neither splits nor faults in page by page.
bool MoveInto(std::vector<float>& all, size_t& ready, float* samples, size_t count, const std::atomic<bool>* stop) {
  const auto start = reinterpret_cast<uintptr_t>(samples);
  size_t handed = 0;
  for (size_t done = 0; done < count;) {
    if (Stopped(stop)) return false;
    const size_t n = std::min(kCopyFrames, count - done);
    MakeReady(all.data(), ready, all.size() + n, all.capacity());
    all.insert(all.end(), samples + done, samples + done + n);
    done += n;
    const uintptr_t boundary = (start + done * sizeof(float)) & ~(kReadyBytes - 1);
    const size_t behind = boundary > start ? (boundary - start) / sizeof(float) : 0;
    if (behind > handed) {
      HandBackPages(samples + handed, (behind - handed) * sizeof(float));
      handed = behind;
    }
  }
  return true;
}

}  // namespace

void SampleRun::Append(const float* samples, size_t count, size_t stride) {
  StridedSamples from(samples, stride);
  if (length_.frames > 0 && first_.size() < length_.frames) {
    if (first_.capacity() == 0) first_.reserve(length_.frames);
    const size_t n = std::min(count, length_.frames - first_.size());
    const auto step = static_cast<std::ptrdiff_t>(n);
    MakeReady(first_.data(), ready_, first_.size() + n, length_.frames);
    first_.insert(first_.end(), from, from + step);
    size_ += n;
    from += step;
    count -= n;
  }
  if (length_.stated && length_.frames > 0) return;
  while (count > 0) {
    if (pieces_.empty() || last_used_ == pieces_.back().size()) {
      pieces_.emplace_back(std::clamp(size_, kFirstPieceFrames, kStepFrames));
      last_used_ = 0;
      ready_ = 0;
    }
    const size_t n = std::min(count, pieces_.back().size() - last_used_);
    MakeReady(pieces_.back().data(), ready_, last_used_ + n, pieces_.back().size());
    std::copy_n(from, n, pieces_.back().data() + last_used_);
    last_used_ += n;
    size_ += n;
    from += static_cast<std::ptrdiff_t>(n);
    count -= n;
  }
}

bool SampleRun::AppendCopyOf(const SampleRun& other, const std::atomic<bool>* stop) {
  const auto append = [&](const float* samples, size_t count) {
    for (size_t done = 0; done < count; done += kCopyFrames) {
      if (Stopped(stop)) return false;
      Append(samples + done, std::min(kCopyFrames, count - done));
    }
    return true;
  };
  if (!append(other.first_.data(), other.first_.size())) return false;
  for (size_t i = 0; i < other.pieces_.size(); ++i) {
    if (!append(other.pieces_[i].data(), other.PieceUsed(i))) return false;
  }
  return true;
}

bool SampleRun::Take(std::vector<float>& samples, const std::atomic<bool>* stop) {
  samples.clear();
  if (pieces_.empty()) {
    // A source far shorter than its header said gives back the rest of what was reserved.
    if (first_.size() < first_.capacity() && first_.size() <= kStepFrames) first_.shrink_to_fit();
    samples = std::move(first_);
    size_ = 0;
    return true;
  }
  // The reserved memory is only address space until it is written: the copies, and the parts handed
  // back behind them, keep what is resident within the sound and one piece.
  std::vector<float> all;
  all.reserve(size_);
  size_t ready = 0;
  bool complete = MoveInto(all, ready, first_.data(), first_.size(), stop);
  std::vector<float>().swap(first_);
  for (size_t i = 0; complete && i < pieces_.size(); ++i) {
    complete = MoveInto(all, ready, pieces_[i].data(), PieceUsed(i), stop);
    pieces_[i] = ZeroedFloats();
  }
  pieces_.clear();
  size_ = 0;
  if (complete) samples = std::move(all);
  return complete;
}

}  // namespace padloom
