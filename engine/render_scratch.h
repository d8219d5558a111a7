#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <vector>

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
};

}  // namespace padloom
