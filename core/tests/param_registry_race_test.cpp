/*
 * Eight threads are released together by a latch so they race on the first use of the registry.
 * Half of them look up a key first, and every thread then takes the list's address. All must see
 * one list, and the lookup must return its last record of 38.
 */
#include <array>
#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/param_registry.h"

namespace padloom {
namespace {

TEST(ParamRegistryRace, ThreadsRacingToTheFirstUseShareOneRegistry) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::array<const std::vector<ParamInfo>*, kThreads> seen{};
  std::array<const ParamInfo*, kThreads> found{};
  std::array<std::thread, kThreads> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads[static_cast<size_t>(t)] = std::thread([&, t] {
      start.arrive_and_wait();
      // Half the threads enter through a lookup, half through the list itself.
      if (t % 2 == 0) found[static_cast<size_t>(t)] = FindParamByKey("comp_makeup");
      seen[static_cast<size_t>(t)] = &ParamRegistry();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
    if (t % 2 == 0) {
      EXPECT_EQ(found[static_cast<size_t>(t)], &seen[0]->back());
    }
  }
  EXPECT_EQ(seen[0]->size(), 38u);
}

}  // namespace
}  // namespace padloom
