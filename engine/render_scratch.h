#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "engine/audio_buffer.h"
#include "engine/large_pages.h"

namespace padloom {

// An array of doubles that only grows: storage sized once for the largest render so far, left as
// the system gives it because every render writes what it reads.
class ScratchArray {
 public:
  ScratchArray() = default;
  ~ScratchArray() { UnmapWorkMemory(data_, capacity_ * sizeof(double)); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  // Throws std::bad_alloc when the system refuses.
  double* Reserve(size_t count) {
    if (count > capacity_) {
      UnmapWorkMemory(data_, capacity_ * sizeof(double));
      data_ = nullptr;
      capacity_ = 0;
      if (count > static_cast<size_t>(-1) / sizeof(double)) throw std::bad_alloc();
      data_ = static_cast<double*>(MapWorkMemory(count * sizeof(double)));
      if (data_ == nullptr) throw std::bad_alloc();
      capacity_ = count;
    }
    return data_;
  }

  void Release() {
    UnmapWorkMemory(data_, capacity_ * sizeof(double));
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  double* data_ = nullptr;
  size_t capacity_ = 0;
};

// Work memory of the loop renders, kept from one render to the next by whoever renders many (the
// render worker over a batch), so each render after the first finds its memory sized and touched.
// One per thread.
struct RenderScratch {
  std::vector<float> mono;
  // The stretch's padded mono signal in four phases, as values and as squares, in one run of memory.
  ScratchArray padded;
  std::vector<float> window;
  std::vector<float> fold_sum;
  std::array<std::vector<double>, 2> scores;
  std::array<std::vector<double>, 2> uv;
  std::array<std::vector<double>, 4> energies;
  // Output channels of earlier renders that nothing holds any more, for later renders to fill.
  std::vector<std::vector<float>> spare_outputs;

  // `frames` zeros for a render's output, in the smallest spare channel that holds them without more
  // than doubling what the render keeps, else in new memory (mapped in one go before it is written).
  std::vector<float> OutputChannel(size_t frames) {
    auto best = spare_outputs.end();
    for (auto it = spare_outputs.begin(); it != spare_outputs.end(); ++it) {
      const bool fits = it->capacity() >= frames && it->capacity() / 2 <= frames;
      if (fits && (best == spare_outputs.end() || it->capacity() < best->capacity())) best = it;
    }
    std::vector<float> channel;
    if (best != spare_outputs.end()) {
      channel = std::move(*best);
      spare_outputs.erase(best);
    } else {
      channel.reserve(frames);
      PrepareForWriting(channel.data(), frames * sizeof(float));
    }
    channel.assign(frames, 0.0f);
    return channel;
  }

  // Hands all of it back to the system: the next render maps and touches its memory anew.
  void Release() {
    const auto free = [](auto& vector) { std::remove_reference_t<decltype(vector)>().swap(vector); };
    free(mono);
    padded.Release();
    free(window);
    free(fold_sum);
    for (auto& channel : scores) free(channel);
    for (auto& channel : uv) free(channel);
    for (auto& channel : energies) free(channel);
    free(spare_outputs);
  }

  // Takes the channels of a render that is let go, when nothing else holds it; keeps the largest
  // few, so that the renders of one pad or batch reuse their memory instead of faulting in new pages.
  void GiveBack(AudioBufferPtr buffer) {
    constexpr size_t kMaxSpare = 4;
    if (buffer == nullptr || buffer.use_count() != 1) return;
    // Sole owner of a buffer that was made changeable (every render is): its channels may move.
    for (auto& channel : const_cast<AudioBuffer&>(*buffer).channels) spare_outputs.push_back(std::move(channel));
    buffer.reset();
    std::sort(spare_outputs.begin(), spare_outputs.end(),
              [](const auto& a, const auto& b) { return a.capacity() > b.capacity(); });
    if (spare_outputs.size() > kMaxSpare) spare_outputs.resize(kMaxSpare);
  }
};

}  // namespace padloom
