// Render keys, when a pad needs a render, and the claim that settles whether a batch runs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plugin/render_jobs.h"

namespace padloom {
namespace {

// The key joins sound id, mode name and ratio with '|', with the ratio printed to five decimals:
// 120/90 = 1.3333... becomes 1.33333, and 0.999583 becomes 0.99958.
TEST(RenderKey, NamesSoundModeAndRatioWithFiveDecimals) {
  EXPECT_EQ(RenderKey("ast_A", SyncMode::Stretch, 1.25), "ast_A|stretch|1.25000");
  EXPECT_EQ(RenderKey("file:/x/loop.wav", SyncMode::Slice, 120.0 / 90.0), "file:/x/loop.wav|slice|1.33333");
  EXPECT_EQ(RenderKey("s", SyncMode::Slice, 0.999583), "s|slice|0.99958");
}

// In fixed notation, 1e300 would run to hundreds of digits; the key must still begin with the
// sound and mode and be at most 49 characters long.
TEST(RenderKey, StaysBoundedForRatiosFarOutsideTheBand) {
  const std::string key = RenderKey("s", SyncMode::Stretch, 1e300);
  EXPECT_EQ(key.rfind("s|stretch|", 0), 0u);
  EXPECT_LE(key.size(), 1u + 48u);
}

// The ratio is bpm/tempo, as in 30/120 = 0.25. Only Stretch and Slice ever render, and only when
// both tempos are positive and finite, the ratio lies in 0.25..4 inclusive, and it is far enough
// from 1. The cases show that a deviation of 0.00042 is too small, while 0.0005 (120/119.94) and
// 0.00083 are enough.
TEST(NeedsRender, FollowsModeTempoRatioAndBand) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SyncMode mode;
    double bpm;
    double tempo;
    bool expected;
  };
  const Case cases[] = {
      {SyncMode::Stretch, 120.0, 120.05, false},  // ratio 0.99958: close enough
      {SyncMode::Stretch, 120.0, 120.1, true},    // ratio 0.99917
      {SyncMode::Slice, 120.0, 119.94, true},
      {SyncMode::Slice, 120.0, 120.0, false},
      {SyncMode::Pitch, 120.0, 90.0, false},
      {SyncMode::Off, 120.0, 90.0, false},
      {SyncMode::Slice, 0.0, 90.0, false},  // sound tempo unknown
      {SyncMode::Slice, 120.0, 0.0, false},
      {SyncMode::Stretch, 30.0, 120.0, true},    // 0.25, the lower bound
      {SyncMode::Stretch, 29.9, 120.0, false},
      {SyncMode::Stretch, 480.0, 120.0, true},   // 4, the upper bound
      {SyncMode::Stretch, 1000.0, 20.0, false},  // 50
      {SyncMode::Stretch, kNaN, 120.0, false},
      {SyncMode::Stretch, std::numeric_limits<double>::infinity(), 120.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsRender(c.mode, c.bpm, c.tempo), c.expected)
        << SyncModeName(static_cast<uint8_t>(c.mode)) << " " << c.bpm << " at " << c.tempo;
  }
}

// A claim settles once: whichever of Start and Cancel comes first returns true, and every later
// call to either returns false.
TEST(RenderBatchClaim, FirstOfStartAndCancelWins) {
  RenderBatchClaim started;
  EXPECT_TRUE(started.Start());
  EXPECT_FALSE(started.Cancel());
  EXPECT_FALSE(started.Start());

  RenderBatchClaim cancelled;
  EXPECT_TRUE(cancelled.Cancel());
  EXPECT_FALSE(cancelled.Start());
}

}  // namespace
}  // namespace padloom
