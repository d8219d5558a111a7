#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace padloom {

// An array that only grows: storage sized once for the largest render so far, left uninitialised
// because every render writes what it reads.
template <typename T>
class ScratchArray {
 public:
  T* Reserve(size_t count) {
    if (count > capacity_) {
      data_.reset();
      data_.reset(new T[count]);
      capacity_ = count;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

// Work memory of the loop renders, kept from one render to the next by whoever renders many (the
// render worker over a batch), so each render after the first finds its memory sized and touched.
// One per thread.
struct RenderScratch {
  std::vector<float> mono;
  // The stretch's padded mono signal in four phases, as values and as squares.
  std::array<ScratchArray<double>, 4> phases;
  std::array<ScratchArray<double>, 4> squares;
  std::vector<float> window;
  std::vector<float> fold_sum;
  std::array<std::vector<double>, 2> scores;
  std::vector<double> uv;
  std::vector<double> vv;
};

}  // namespace padloom
