#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "engine/large_pages.h"

namespace padloom {
namespace {

// The large page of x86-64 and of most 64-bit ARM systems; where it differs the hint only helps less.
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

// Whole large pages, so that the last one is a large page too; memory smaller than one large page
// stays in small pages.
size_t MappedLength(size_t bytes) {
  return bytes < kLargePage ? bytes : (bytes + kLargePage - 1) & ~(kLargePage - 1);
}

}  // namespace

void* MapWorkMemory(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kLargePage) return nullptr;
  if (bytes < kLargePage) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
  }
  // A large page needs a whole aligned run of the mapping: map a large page more and trim to one.
  const size_t length = MappedLength(bytes);
  void* memory = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
  if (aligned > start) munmap(memory, aligned - start);
  if (start + kLargePage > aligned) munmap(reinterpret_cast<void*>(aligned + length), start + kLargePage - aligned);
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void UnmapWorkMemory(void* memory, size_t bytes) {
  if (memory != nullptr) munmap(memory, MappedLength(bytes));
}

void PrepareForWriting(void* memory, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(memory);
  if (memory == nullptr || start > UINTPTR_MAX - bytes) return;
  const uintptr_t from = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t to = (start + bytes) & ~(kLargePage - 1);
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  // Systems before Linux 5.14 refuse this; the pages then fault in one at a time as usual.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first_page = (start + page - 1) & ~(page - 1);
  const uintptr_t last_page = (start + bytes) & ~(page - 1);
  if (first_page < last_page) madvise(reinterpret_cast<void*>(first_page), last_page - first_page, MADV_POPULATE_WRITE);
#endif
}

void HandBackPages(void* memory, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(memory);
  if (memory == nullptr || start > UINTPTR_MAX - bytes) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (start + page - 1) & ~(page - 1);
  const uintptr_t to = (start + bytes) & ~(page - 1);
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace padloom
