#pragma once

#include <cstddef>

namespace padloom {

// A fixed run of floats that starts as zeros without the cost of writing them: the memory comes
// straight from the system, so pages that are never written are never touched. For long lines of
// which a session may use little or nothing (the master delay holds seconds of audio). Throws
// std::bad_alloc when the system refuses.
class ZeroedFloats {
 public:
  ZeroedFloats() = default;
  explicit ZeroedFloats(size_t count);
  ~ZeroedFloats();
  ZeroedFloats(ZeroedFloats&& other) noexcept;
  ZeroedFloats& operator=(ZeroedFloats&& other) noexcept;
  ZeroedFloats(const ZeroedFloats&) = delete;
  ZeroedFloats& operator=(const ZeroedFloats&) = delete;

  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float& operator[](size_t i) { return data_[i]; }
  const float& operator[](size_t i) const { return data_[i]; }
  float* begin() { return data_; }
  float* end() { return data_ + size_; }
  const float* begin() const { return data_; }
  const float* end() const { return data_ + size_; }

 private:
  void Free() noexcept;

  float* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace padloom
