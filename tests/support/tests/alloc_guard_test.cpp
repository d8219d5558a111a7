/*
 * Checks AllocationGuard, which counts heap allocations and frees made on its own thread while it
 * lives and, when it ends, adds a nonfatal failure naming the label and both counts. Each case
 * catches that failure with EXPECT_NONFATAL_FAILURE; the last shows that allocation-free code and
 * another thread's allocations pass.
 */
#include "tests/support/alloc_guard.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace padloom::test {
namespace {

// Volatile, so storing into it keeps the compiler from removing the allocations under test.
void* volatile sink;

TEST(AllocationGuard, FailsOnNewAndDelete) {
  EXPECT_NONFATAL_FAILURE(
      {
        AllocationGuard guard("new");
        sink = new int(1);
      },
      "new allocated 1 and freed 0 times");
  // The int from the first block is freed in this one, so each guard sees exactly one side: one
  // allocation, then one free.
  EXPECT_NONFATAL_FAILURE(
      {
        AllocationGuard guard("delete");
        delete static_cast<int*>(sink);
      },
      "delete allocated 0 and freed 1 times");
}

TEST(AllocationGuard, FailsOnContainerGrowth) {
  // Empty, so push_back must allocate its buffer inside the guard.
  std::vector<int> v;
  EXPECT_NONFATAL_FAILURE(
      {
        AllocationGuard guard("push_back");
        v.push_back(1);
      },
      "push_back allocated");
}

TEST(AllocationGuard, FailsOnMallocWhereItWatchesIt) {
  if (!GuardWatchesMalloc()) GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
  EXPECT_NONFATAL_FAILURE(
      {
        AllocationGuard guard("malloc");
        sink = std::malloc(16);
        std::free(sink);
      },
      "malloc allocated 1 and freed 1 times");
}

TEST(AllocationGuard, PassesAllocationFreeCodeAndIgnoresOtherThreads) {
  // Sized beforehand, so the guarded loop only writes into elements that already exist.
  std::vector<int> v(16);
  std::atomic<int> step{0};
  // The handshake makes the other thread allocate only after the guard exists, and lets the guard
  // end only after that, so the zero count shows that other threads are not counted.
  std::thread other([&] {
    while (step.load() == 0) {
    }
    std::string allocates(100, 'x');
    sink = allocates.data();
    step.store(2);
  });
  {
    AllocationGuard guard("plain loop");
    for (int& x : v) x += 1;
    step.store(1);
    while (step.load() != 2) {
    }
    EXPECT_EQ(guard.Counts().allocations, 0u);
  }
  other.join();
}

}  // namespace
}  // namespace padloom::test
