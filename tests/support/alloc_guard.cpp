/*
 * Replaces the global allocation functions so that calls made on a thread while an AllocationGuard
 * lives there are counted in that thread's counters. Outside sanitizer builds, malloc, free,
 * calloc, realloc and the aligned allocators are also defined here and forward to glibc's __libc_
 * entry points. Under a sanitizer, only operator new and delete are replaced, and they allocate
 * through std::malloc and posix_memalign. Every new and delete form goes through New, NewAligned
 * and Delete, which count first and then call the raw allocator. A guard snapshots the counters
 * and raises the depth; its destructor reports the difference.
 */
#include "tests/support/alloc_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// A sanitizer's runtime owns malloc: GCC says so by these macros, clang by __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PADLOOM_SANITIZED_RUNTIME 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(PADLOOM_SANITIZED_RUNTIME)
// In sanitizer builds the sanitizer runtime keeps malloc and its relatives, and only operator new
// and delete are counted.
#define PADLOOM_GUARD_MALLOC 0
#else
#define PADLOOM_GUARD_MALLOC 1
#endif

#define PADLOOM_EXPORT __attribute__((visibility("default")))

namespace {

// Plain thread-locals of the executable: initial-exec TLS, so reading them never allocates.
thread_local int guard_depth = 0;
// The counters only grow; each guard works with differences from its own starting snapshot, so
// nested guards on one thread each see what happened during their own life.
thread_local uint64_t allocations = 0;
thread_local uint64_t frees = 0;

// Counting only while guard_depth is positive keeps allocations made outside any guard out of the
// numbers.
inline void NoteAllocation() {
  if (guard_depth > 0) ++allocations;
}

// Freeing a null pointer does nothing, so it is not counted as a free.
inline void NoteFree(const void* p) {
  if (guard_depth > 0 && p != nullptr) ++frees;
}

}  // namespace

#if PADLOOM_GUARD_MALLOC
extern "C" {
// These are glibc's internal allocator entry points; forwarding to them keeps the malloc defined
// below from calling itself.
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
void* RawMalloc(size_t size) { return __libc_malloc(size); }
void RawFree(void* p) { __libc_free(p); }
void* RawMemalign(size_t alignment, size_t size) { return __libc_memalign(alignment, size); }
}  // namespace

extern "C" {
// Exported with default visibility so that a dynamically loaded plug-in that resolves malloc binds
// to this definition too.
PADLOOM_EXPORT void* malloc(size_t size) {
  NoteAllocation();
  return __libc_malloc(size);
}

PADLOOM_EXPORT void free(void* p) {
  NoteFree(p);
  __libc_free(p);
}

PADLOOM_EXPORT void* calloc(size_t n, size_t size) {
  NoteAllocation();
  return __libc_calloc(n, size);
}

// realloc counts as one allocation whatever its arguments, including a null pointer or size zero.
PADLOOM_EXPORT void* realloc(void* p, size_t size) {
  NoteAllocation();
  return __libc_realloc(p, size);
}

PADLOOM_EXPORT void* memalign(size_t alignment, size_t size) {
  NoteAllocation();
  return __libc_memalign(alignment, size);
}

PADLOOM_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  NoteAllocation();
  return __libc_memalign(alignment, size);
}

PADLOOM_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  // The alignment must be a power of two and at least pointer-sized; 24, or 4 on a 64-bit build,
  // returns EINVAL without counting anything.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  NoteAllocation();
  void* p = __libc_memalign(alignment, size);
  // On failure *out is left unchanged and ENOMEM is returned, but the attempt has already been
  // counted.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}  // extern "C"
#else
namespace {
void* RawMalloc(size_t size) { return std::malloc(size); }
void RawFree(void* p) { std::free(p); }
// This branch defines no posix_memalign of its own, so the call reaches the runtime's version.
void* RawMemalign(size_t alignment, size_t size) {
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}
}  // namespace
#endif

namespace {

void* New(size_t size) {
  NoteAllocation();
  // A zero-byte new still has to return a distinct non-null block, so a request for zero bytes
  // becomes one byte.
  return RawMalloc(size == 0 ? 1 : size);
}

void* NewAligned(size_t size, std::align_val_t alignment) {
  NoteAllocation();
  size_t a = static_cast<size_t>(alignment);
  // The alignment is raised to at least pointer size and the size is rounded up to a multiple of
  // it: 40 bytes at 32-byte alignment become 64, and size 0 asks for one alignment's worth.
  if (a < sizeof(void*)) a = sizeof(void*);
  size = (size + a - 1) / a * a;
  return RawMemalign(a, size == 0 ? a : size);
}

void Delete(void* p) {
  NoteFree(p);
  RawFree(p);
}

// The throwing forms turn a null result into std::bad_alloc, while the nothrow forms return New's
// result as it is.
void* OrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

PADLOOM_EXPORT void* operator new(size_t size) { return OrThrow(New(size)); }
PADLOOM_EXPORT void* operator new[](size_t size) { return OrThrow(New(size)); }
PADLOOM_EXPORT void* operator new(size_t size, const std::nothrow_t&) noexcept { return New(size); }
PADLOOM_EXPORT void* operator new[](size_t size, const std::nothrow_t&) noexcept { return New(size); }
PADLOOM_EXPORT void* operator new(size_t size, std::align_val_t a) { return OrThrow(NewAligned(size, a)); }
PADLOOM_EXPORT void* operator new[](size_t size, std::align_val_t a) { return OrThrow(NewAligned(size, a)); }
PADLOOM_EXPORT void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return NewAligned(size, a);
}
PADLOOM_EXPORT void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return NewAligned(size, a);
}

// Every delete form, whether sized, aligned or nothrow, ends in Delete; the size and alignment are
// ignored because RawFree needs only the pointer.
PADLOOM_EXPORT void operator delete(void* p) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete[](void* p) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete(void* p, size_t) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete[](void* p, size_t) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete(void* p, std::align_val_t) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete(void* p, size_t, std::align_val_t) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete[](void* p, size_t, std::align_val_t) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Delete(p); }
PADLOOM_EXPORT void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Delete(p); }

namespace padloom::test {

// start_ is taken before the depth rises, so everything counted from here on belongs to this guard
// and to any inner ones.
AllocationGuard::AllocationGuard(const char* what) : what_(what), start_{allocations, frees} { ++guard_depth; }

AllocationGuard::~AllocationGuard() {
  // The depth is lowered before reporting, so when this is the outermost guard the allocations
  // made for the failure message are not counted.
  --guard_depth;
  const AllocationCounts seen = {allocations - start_.allocations, frees - start_.frees};
  if (seen.allocations != 0 || seen.frees != 0) {
    ADD_FAILURE() << what_ << " allocated " << seen.allocations << " and freed " << seen.frees << " times";
  }
}

// Can be read while the guard is alive; it is the same difference the destructor checks.
AllocationCounts AllocationGuard::Counts() const {
  return {allocations - start_.allocations, frees - start_.frees};
}

// True only in the build that defines malloc and free in this file.
bool GuardWatchesMalloc() { return PADLOOM_GUARD_MALLOC != 0; }

}  // namespace padloom::test
