/*
 * Drives a prepared FxSlot through 64 blocks that cycle its effect type and reset it every
 * sixteenth block, with a fresh allocation guard scoped to each round.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fx_slot.h"
#include "tests/support/alloc_guard.h"

namespace padloom {
namespace {

TEST(FxSlotRealtime, ProcessingTypeChangesAndResetsNeitherAllocateNorFree) {
  FxSlot slot;
  slot.Prepare(48000.0);
  std::vector<float> left(256, 0.25f), right(256, -0.25f);
  const std::array<int, 8> types = {1, 2, 3, 0, 3, 1, 2, 3};
  for (int round = 0; round < 64; ++round) {
    test::AllocationGuard guard("an effect slot block");
    const int type = types[static_cast<size_t>(round) % types.size()];
    slot.Process(left.data(), right.data(), 256, type, {0.6f, 0.4f, 0.7f, 0.9f});
    // Rounds 15, 31, 47 and 63 reset while that round's guard is still alive, so the reset is
    // checked as well as the processing.
    if (round % 16 == 15) slot.Reset();
  }
}

}  // namespace
}  // namespace padloom
