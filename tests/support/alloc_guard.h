#pragma once
// Allocation guard for the audio-thread rule. A test executable that links padloom_alloc_guard
// replaces the global operator new/delete (and, outside sanitizer builds, malloc and free) with
// versions that count calls made on a thread while an AllocationGuard lives on it. The executable
// exports the replacements, so a dlopen'ed plug-in binds to them too.

#include <cstdint>

namespace padloom::test {

struct AllocationCounts {
  uint64_t allocations = 0;
  uint64_t frees = 0;
};

// Counts allocations and frees on the constructing thread while alive. The destructor fails the
// running test (non-fatally) when there was any, naming `what`.
class AllocationGuard {
 public:
  explicit AllocationGuard(const char* what = "guarded code");
  ~AllocationGuard();
  AllocationGuard(const AllocationGuard&) = delete;
  AllocationGuard& operator=(const AllocationGuard&) = delete;

  AllocationCounts Counts() const;

 private:
  const char* what_;
  AllocationCounts start_;
};

// Whether malloc and free are watched too (false in sanitizer builds, whose runtime owns them).
bool GuardWatchesMalloc();

}  // namespace padloom::test
