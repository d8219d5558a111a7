#pragma once
// One decoded channel as it arrives from a decoder, before it becomes a channel of an AudioBuffer.

#include <atomic>
#include <cstddef>
#include <vector>

#include "engine/zeroed_floats.h"

namespace padloom {

// How long a channel is going to be, as far as the source tells before decoding.
struct ChannelLength {
  size_t frames = 0;    // 0: nothing known
  bool stated = false;  // the header states it: samples beyond it are not kept
};

// A channel's samples in memory that is never moved while the decode runs (a growing vector would copy
// everything it holds at each growth, and hold it twice meanwhile). A known length is reserved whole
// and filled in place, so the common case needs no join. Samples beyond an estimate, or all of them
// when nothing is known, go into pieces straight from the system, growing up to a step; the join at the
// end hands each part back to the system as soon as it is copied, so it holds the sound and at most one
// step more. Long copies look at the stop flag every few milliseconds.
class SampleRun {
 public:
  explicit SampleRun(ChannelLength length) : length_(length) {}

  size_t size() const { return size_; }

  // Appends `count` samples, every `stride`-th one of `samples` from the first (a channel of a
  // decoder's interleaved output, written straight into the channel's memory); a sample that is not
  // finite is kept as 0. Throws std::bad_alloc when the system refuses memory.
  void Append(const float* samples, size_t count, size_t stride = 1);

  // Appends a copy of what `other` holds; false, with part of it appended, once `stop` is raised.
  bool AppendCopyOf(const SampleRun& other, const std::atomic<bool>* stop);

  // Hands over all samples as one run and leaves this one empty; false, with `samples` empty, once
  // `stop` is raised midway.
  bool Take(std::vector<float>& samples, const std::atomic<bool>* stop);

 private:
  size_t PieceUsed(size_t i) const { return i + 1 == pieces_.size() ? last_used_ : pieces_[i].size(); }

  ChannelLength length_;
  size_t size_ = 0;
  std::vector<float> first_;  // the known length, reserved whole
  std::vector<ZeroedFloats> pieces_;
  size_t last_used_ = 0;  // frames used of the last piece
  size_t ready_ = 0;      // frames of the memory being filled made ready for writing
};

}  // namespace padloom
