/*
 * Backs ZeroedFloats with an anonymous private mapping. The constructor maps count floats or
 * throws std::bad_alloc, and Free unmaps the block and resets both fields for the destructor and
 * move assignment.
 */
#include <sys/mman.h>

#include <new>
#include <utility>

#include "engine/zeroed_floats.h"

namespace padloom {

// Anonymous mappings are zero-filled by the kernel page by page on first touch.
ZeroedFloats::ZeroedFloats(size_t count) {
  if (count == 0) return;
  // Rejects counts whose byte size would wrap size_t, so the mapping length is never silently
  // truncated.
  if (count > static_cast<size_t>(-1) / sizeof(float)) throw std::bad_alloc();
  void* memory = mmap(nullptr, count * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<float*>(memory);
  size_ = count;
}

ZeroedFloats::~ZeroedFloats() { Free(); }

ZeroedFloats::ZeroedFloats(ZeroedFloats&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ZeroedFloats& ZeroedFloats::operator=(ZeroedFloats&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ZeroedFloats::Free() noexcept {
  // A moved-from or default object holds null and zero, so nothing is unmapped twice.
  if (data_ != nullptr) munmap(data_, size_ * sizeof(float));
  data_ = nullptr;
  size_ = 0;
}

}  // namespace padloom
