/*
 * Tests MixToMono, DetectOnsets and RenderSlice on synthetic drum loops and tones. DetectOnsets
 * returns increasing frame indexes that begin with 0. RenderSlice finds the onsets itself and
 * moves each slice to its onset times the ratio. It cuts a slice that would overlap the next one
 * with a fade-out, fills gaps with silence and returns null for inputs it refuses. RenderSliceTest
 * builds one stereo loop and its onsets per test, so the expected samples can be worked out slice
 * by slice.
 */
#include "engine/slicing.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/render_test_signals.h"

namespace padloom {
namespace {

using test::Buffer;
using test::DrumLoop;
using test::Tone;

TEST(MixToMono, AveragesEveryChannel) {
  // Per frame, the channel values are averaged: (1 + 3) / 2 = 2 and (−2 + 0) / 2 = −1.
  EXPECT_EQ(MixToMono(*Buffer({{1.0f, -2.0f}, {3.0f, 0.0f}}, 48000.0)), (std::vector<float>{2.0f, -1.0f}));
  EXPECT_EQ(MixToMono(*Buffer({{0.25f, 0.5f}}, 48000.0)), (std::vector<float>{0.25f, 0.5f}));
  EXPECT_EQ(MixToMono(*Buffer({{3.0f}, {3.0f}, {6.0f}}, 48000.0)), (std::vector<float>{4.0f}));
  EXPECT_TRUE(MixToMono(*Buffer({}, 48000.0)).empty());
}

struct OnsetCase {
  const char* name;
  double rate;
  std::vector<double> hit_seconds;
  float pad_level;
  std::vector<double> expected_seconds;  // after the leading 0
};

TEST(DetectOnsets, FindsHitsAtTheirPlace) {
  const std::vector<double> beat = {0.0, 0.25, 0.5, 0.625, 0.75, 1.0, 1.375, 1.5, 1.75};
  const std::vector<double> after_first(beat.begin() + 1, beat.end());
  const std::vector<OnsetCase> cases = {
      {"clean 44.1k", 44100.0, beat, 0.0f, after_first},
      {"clean 48k", 48000.0, beat, 0.0f, after_first},
      {"clean 96k", 96000.0, beat, 0.0f, after_first},
      {"over a pad", 48000.0, beat, 0.15f, after_first},
      {"hits 20 ms apart count once", 48000.0, {0.0, 0.5, 0.52, 1.0}, 0.0f, {0.5, 1.0}},
  };
  for (const auto& c : cases) {
    // Each case runs two seconds at its rate; hit times are truncated to frames.
    const auto frames = static_cast<size_t>(2.0 * c.rate);
    std::vector<size_t> hits;
    for (double s : c.hit_seconds) hits.push_back(static_cast<size_t>(s * c.rate));
    const auto onsets = DetectOnsets(DrumLoop(frames, c.rate, hits, c.pad_level), c.rate);
    // The hit at 0 is not reported apart from the leading 0.
    ASSERT_EQ(onsets.size(), c.expected_seconds.size() + 1) << c.name;
    EXPECT_EQ(onsets[0], 0u) << c.name;
    const double tolerance = 0.002 * c.rate + 8.0;  // the zero-crossing search goes back up to 2 ms
    for (size_t k = 0; k < c.expected_seconds.size(); ++k) {
      EXPECT_NEAR(static_cast<double>(onsets[k + 1]), c.expected_seconds[k] * c.rate, tolerance) << c.name << " #" << k;
    }
  }
}

TEST(DetectOnsets, SignalsWithoutHitsGiveOnlyTheStart) {
  const std::vector<std::pair<const char*, std::vector<float>>> cases = {
      {"silence", std::vector<float>(96000, 0.0f)},
      {"steady tone", Tone(96000, 48000.0, 220.0)},
      {"shorter than a frame", DrumLoop(1000, 48000.0, {10, 600})},
      {"empty", {}},
  };
  for (const auto& [name, signal] : cases) EXPECT_EQ(DetectOnsets(signal, 48000.0), std::vector<uint64_t>{0}) << name;
  // A sample rate of 0 also yields only the start, even with real hits.
  EXPECT_EQ(DetectOnsets(DrumLoop(96000, 48000.0, {0, 24000}), 0.0), std::vector<uint64_t>{0});
}

TEST(DetectOnsets, LevelDoesNotMatterAndBadSamplesDoNotDerailIt) {
  std::vector<float> loop = DrumLoop(96000, 48000.0, {0, 12000, 30000, 60000});
  const auto onsets = DetectOnsets(loop, 48000.0);
  // Four hits, the one at 0 included, give four onsets.
  EXPECT_EQ(onsets.size(), 4u);
  for (float& v : loop) v *= 0.1f;
  EXPECT_EQ(DetectOnsets(loop, 48000.0), onsets);

  loop[20000] = std::numeric_limits<float>::quiet_NaN();
  loop[40000] = std::numeric_limits<float>::infinity();
  const auto poisoned = DetectOnsets(loop, 48000.0);
  ASSERT_FALSE(poisoned.empty());
  EXPECT_EQ(poisoned[0], 0u);
  // With a NaN and an infinity inside, the result must still start at 0, rise strictly and stay
  // inside the signal.
  for (size_t k = 1; k < poisoned.size(); ++k) EXPECT_GT(poisoned[k], poisoned[k - 1]);
  EXPECT_LT(poisoned.back(), loop.size());
}

class RenderSliceTest : public testing::Test {
 protected:
  static constexpr double kRate = 48000.0;
  // Stereo drum loop: left and right carry the same hits at different levels.
  AudioBufferPtr source_ = [] {
    std::vector<float> left = DrumLoop(96000, kRate, {0, 12000, 30000, 60000, 72000});
    std::vector<float> right = left;
    for (float& v : right) v *= 0.5f;
    return Buffer({left, right}, kRate);
  }();
  std::vector<uint64_t> onsets_ = DetectOnsets(MixToMono(*source_), kRate);
  // At 48 kHz, 48 frames are 1 ms and 192 frames are 4 ms.
  static constexpr size_t kFadeIn = 48;
  static constexpr size_t kFadeOut = 192;
};

TEST_F(RenderSliceTest, FasterTempoCutsEachSliceAtTheNextOneWithFades) {
  ASSERT_EQ(onsets_.size(), 5u);
  int count = 0;
  // Ratio 0.5 halves every position, so 96000 frames become 48000.
  const auto out = RenderSlice(source_, 0.5, &count);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(count, 5);
  ASSERT_EQ(out->channels.size(), 2u);
  ASSERT_EQ(out->Frames(), 48000u);
  EXPECT_EQ(out->sample_rate, kRate);
  for (size_t i = 0; i < onsets_.size(); ++i) {
    const size_t s = onsets_[i];
    const auto d = static_cast<size_t>(std::llround(static_cast<double>(s) * 0.5));
    // A slice ends where the next one starts in the output; the last slice ends at the output's
    // end.
    const size_t end = i + 1 < onsets_.size() ? static_cast<size_t>(std::llround(static_cast<double>(onsets_[i + 1]) * 0.5))
                                              : out->Frames();
    const size_t c = end - d;
    for (size_t ch = 0; ch < 2; ++ch) {
      const auto& from = source_->channels[ch];
      const auto& to = out->channels[ch];
      // Untouched middle, a 1 ms fade-in on all but the first slice, a 4 ms fade-out at the cut.
      for (size_t j = kFadeIn; j + kFadeOut <= c; ++j) ASSERT_EQ(to[d + j], from[s + j]) << i << " " << j;
      const float in_gain = i > 0 ? 0.5f : 1.0f;
      // Halfway through the linear fade-in the gain is 0.5; the first slice has no fade-in.
      EXPECT_FLOAT_EQ(to[d + kFadeIn / 2], in_gain * from[s + kFadeIn / 2]) << i;
      if (i > 0) {
        EXPECT_EQ(to[d], 0.0f) << i;
      }
      EXPECT_FLOAT_EQ(to[d + c - kFadeOut / 2], 0.5f * from[s + c - kFadeOut / 2]) << i;
      // The last kept sample is scaled by 1/192, so the fade-out would reach 0 one frame after the
      // cut.
      EXPECT_FLOAT_EQ(to[d + c - 1], from[s + c - 1] / static_cast<float>(kFadeOut)) << i;
    }
  }
}

TEST_F(RenderSliceTest, SlowerTempoKeepsSlicesWholeWithSilentGaps) {
  const auto out = RenderSlice(source_, 2.0, nullptr);
  ASSERT_NE(out, nullptr);
  // Ratio 2 doubles the length to 192000 frames; a null count pointer is accepted.
  ASSERT_EQ(out->Frames(), 192000u);
  std::vector<bool> covered(out->Frames(), false);
  for (size_t i = 0; i < onsets_.size(); ++i) {
    const size_t s = onsets_[i];
    const size_t e = i + 1 < onsets_.size() ? onsets_[i + 1] : source_->Frames();
    const size_t d = 2 * s;
    // Each slice is copied whole at twice its onset, with no fade-out because nothing overlaps it.
    for (size_t j = 0; j < e - s; ++j) {
      covered[d + j] = true;
      const float gain = (i > 0 && j < kFadeIn) ? static_cast<float>(j) / kFadeIn : 1.0f;
      ASSERT_EQ(out->channels[0][d + j], gain * source_->channels[0][s + j]) << i << " " << j;
    }
  }
  for (size_t k = 0; k < covered.size(); ++k) {
    if (!covered[k]) {
      // Every frame that no slice covers must be exactly silent.
      ASSERT_EQ(out->channels[0][k], 0.0f) << k;
    }
  }
}

TEST_F(RenderSliceTest, LengthAndRefusals) {
  // Lengths are frames × ratio rounded, with at least 1: 1001 × 0.5 = 500.5 gives 501, 2047 × 1.25
  // = 2558.75 gives 2559, and 1 × 0.25 gives 1.
  const std::vector<std::tuple<size_t, double, size_t>> lengths = {
      {96000, 0.75, 72000}, {1001, 0.5, 501}, {1, 0.25, 1}, {3, 4.0, 12}, {2047, 1.25, 2559}};
  for (const auto& [frames, ratio, expected] : lengths) {
    int count = -1;
    const auto out = RenderSlice(Buffer({Tone(frames, kRate, 300.0)}, kRate), ratio, &count);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Frames(), expected) << frames << " x " << ratio;
    // A steady tone has only the start onset, hence one slice.
    EXPECT_EQ(count, 1);
  }
  // A steady tone is one slice: cut short at a faster tempo, followed by silence at a slower one.
  const auto tone = Buffer({Tone(48000, kRate, 300.0)}, kRate);
  const auto longer = RenderSlice(tone, 1.5, nullptr);
  // At ratio 1.5 the 48000 source frames are kept exactly at the start of the 72000.
  EXPECT_TRUE(std::equal(tone->channels[0].begin(), tone->channels[0].end(), longer->channels[0].begin()));
  EXPECT_EQ(longer->channels[0][60000], 0.0f);

  // Refused inputs: ratios that are not positive and finite or that lie outside the accepted span
  // (0.2 and 50 fail while 0.25 and 4 pass), a null buffer, no channels, an empty channel, and a
  // sample rate of 0 or NaN.
  const std::vector<std::pair<AudioBufferPtr, double>> refused = {
      {source_, 0.0},
      {source_, -1.0},
      {source_, std::numeric_limits<double>::quiet_NaN()},
      {source_, std::numeric_limits<double>::infinity()},
      {source_, 0.2},
      {source_, 50.0},
      {nullptr, 1.5},
      {Buffer({}, kRate), 1.5},
      {Buffer({{}}, kRate), 1.5},
      {Buffer({{0.5f, 0.5f}}, 0.0), 1.5},
      {Buffer({{0.5f, 0.5f}}, std::numeric_limits<double>::quiet_NaN()), 1.5},
  };
  for (const auto& [buffer, ratio] : refused) {
    int count = 77;
    EXPECT_EQ(RenderSlice(buffer, ratio, &count), nullptr) << ratio;
    // A refusal leaves the count untouched.
    EXPECT_EQ(count, 77);
  }
}

TEST(RenderSlice, ExtremeSampleRatesStillEnd) {
  // Rates from 1 Hz to 1e12 Hz must still return, with a length of exactly 20000 × ratio: 5000 or
  // 80000 frames.
  for (double rate : {8.0, 1.0, 384000.0, 1e12}) {
    const auto source = Buffer({DrumLoop(20000, 48000.0, {0, 5000, 12000}), std::vector<float>(20000, 0.1f)}, rate);
    for (double ratio : {0.25, 4.0}) {
      int count = 0;
      const auto out = RenderSlice(source, ratio, &count);
      ASSERT_NE(out, nullptr) << rate;
      EXPECT_EQ(out->Frames(), static_cast<size_t>(20000 * ratio));
      EXPECT_GE(count, 1);
    }
  }
}

}  // namespace
}  // namespace padloom
