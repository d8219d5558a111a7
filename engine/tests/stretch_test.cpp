/*
 * Tests RenderStretch and RenderScratch from outside. Output length is max(1, round(frames ×
 * ratio)), and the source's channels and rate are kept. Steady and loop-periodic inputs stay
 * steady across the folded seam, and pitch and level survive the length change. Renders are
 * bit-identical whether work memory is fresh or reused. Bad arguments give nullptr, and extreme
 * rates or ratios still give finite samples. Rms measures level and CrossingsPerSample measures
 * pitch.
 */
#include "engine/stretch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/slicing.h"
#include "engine/tests/render_test_signals.h"

namespace padloom {
namespace {

using test::Buffer;
using test::Noise;
using test::Tone;

constexpr double kRate = 48000.0;

// RMS over [from, to), summed in double; an empty span divides zero by zero.
double Rms(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0.0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return std::sqrt(e / static_cast<double>(to - from));
}

// Share of neighbouring pairs whose signs differ. A sine of f Hz at rate r gives about 2f/r, e.g.
// 2000 / 48000 ≈ 0.042 for 1000 Hz at 48 kHz. Needs two samples or more.
double CrossingsPerSample(const std::vector<float>& x) {
  size_t crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) crossings += (x[i - 1] < 0.0f) != (x[i] < 0.0f) ? 1 : 0;
  return static_cast<double>(crossings) / static_cast<double>(x.size() - 1);
}

TEST(RenderStretch, OutputLengthChannelsAndRate) {
  for (size_t frames : {size_t{1}, size_t{100}, size_t{2047}, size_t{48001}}) {
    for (double ratio : {0.25, 0.8, 1.25, 4.0}) {
      const auto source = Buffer({Tone(frames, 44100.0, 300.0), Tone(frames, 44100.0, 500.0)}, 44100.0);
      const auto out = RenderStretch(source, ratio);
      ASSERT_NE(out, nullptr);
      // Rounded, with a one-frame floor: 1 × 0.25 rounds to 0 and becomes 1, while 2047 × 1.25 =
      // 2558.75 becomes 2559.
      const auto expected = static_cast<size_t>(std::max<long long>(1, std::llround(static_cast<double>(frames) * ratio)));
      EXPECT_EQ(out->Frames(), expected) << frames << " x " << ratio;
      ASSERT_EQ(out->channels.size(), 2u);
      EXPECT_EQ(out->channels[1].size(), expected);
      EXPECT_EQ(out->sample_rate, 44100.0);
    }
  }
}

TEST(RenderStretch, SteadyInputStaysSteadyAcrossTheSeam) {
  // 48000 frames is no multiple of the synthesis hop, so the folded tail overlaps the start.
  const auto dc = Buffer({std::vector<float>(48000, 1.0f)}, kRate);
  for (double ratio : {0.8, 1.0, 1.25, 2.0}) {
    const auto out = RenderStretch(dc, ratio);
    ASSERT_NE(out, nullptr);
    // The all-ones input must come out within 1e-3 of 1 everywhere, so neither the grain overlap
    // nor the folded seam may dip or bulge.
    const auto [lo, hi] = std::minmax_element(out->channels[0].begin(), out->channels[0].end());
    EXPECT_NEAR(*lo, 1.0f, 1e-3f) << ratio;
    EXPECT_NEAR(*hi, 1.0f, 1e-3f) << ratio;
  }

  // A tone whose period divides the loop keeps its level in every window, the seam included.
  const std::vector<float> tone = Tone(48000, kRate, 480.0);
  const auto out = RenderStretch(Buffer({tone}, kRate), 1.0);
  ASSERT_NE(out, nullptr);
  const double level = Rms(tone, 0, tone.size());
  // 480 Hz at 48 kHz has a 100-frame period, so each 1200-frame window holds 12 whole periods and
  // must match the source's RMS within 0.2 dB; a partial last window is skipped.
  for (size_t at = 0; at + 1200 <= out->Frames(); at += 1200) {
    EXPECT_NEAR(20.0 * std::log10(Rms(out->channels[0], at, at + 1200) / level), 0.0, 0.2) << at;
  }
  double correlation = 0.0;
  for (size_t i = 0; i < tone.size(); ++i) correlation += static_cast<double>(tone[i]) * static_cast<double>(out->channels[0][i]);
  // Input × output summed, over level² × length, is 1 for an identical copy; above 0.99 means the
  // output stays in phase with the tone as well as at its level.
  EXPECT_GT(correlation / (level * level * static_cast<double>(tone.size())), 0.99);
}

TEST(RenderStretch, KeepsPitchAndLevelWhileTheLengthChanges) {
  const std::vector<float> tone = Tone(48000, kRate, 1000.0);
  const double pitch = CrossingsPerSample(tone);
  std::vector<float> noise(48000);
  Noise generator;
  for (float& v : noise) v = 0.5f * generator.Next();
  const double noise_level = Rms(noise, 0, noise.size());
  for (double ratio : {0.5, 1.25, 2.0}) {
    const auto stretched = RenderStretch(Buffer({tone}, kRate), ratio);
    ASSERT_NE(stretched, nullptr);
    // The crossing rate, and so the pitch, may move by 1% at most at any ratio.
    EXPECT_NEAR(CrossingsPerSample(stretched->channels[0]) / pitch, 1.0, 0.01) << ratio;
    const auto noisy = RenderStretch(Buffer({noise}, kRate), ratio);
    ASSERT_NE(noisy, nullptr);
    // Noise grains cannot line up, and uncorrelated Hann grains at half overlap lose up to 1.25 dB.
    EXPECT_NEAR(20.0 * std::log10(Rms(noisy->channels[0], 0, noisy->Frames()) / noise_level), -0.6, 0.8) << ratio;
  }
}

TEST(RenderStretch, SameInputSameOutput) {
  std::vector<float> loop = test::DrumLoop(30000, kRate, {0, 7000, 15000, 22000});
  const auto source = Buffer({loop, Tone(30000, kRate, 210.0)}, kRate);
  const auto first = RenderStretch(source, 1.37);
  const auto second = RenderStretch(source, 1.37);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Vector == compares every sample exactly, with no tolerance.
  EXPECT_EQ(first->channels, second->channels);
}

// The render worker keeps one scratch over a batch of sounds of every size, channel count and rate,
// and renders fill the outputs that earlier ones let go: nothing of one render may leak into the next.
TEST(RenderScratch, ReusedWorkMemoryGivesTheOutputOfFreshMemory) {
  const std::vector<float> loop = test::DrumLoop(60000, kRate, {0, 9000, 21000, 40000}, 0.1f);
  const std::vector<float> short_loop = test::DrumLoop(7000, 22050.0, {0, 3000});
  struct Case {
    AudioBufferPtr source;
    double ratio;
  };
  // Lengths, channel counts, rates (22.05, 48 and 96 kHz) and ratios all vary. One source has a
  // second channel half as long as its first, and one is only 300 frames.
  const std::vector<Case> batch = {
      {Buffer({loop, Tone(60000, kRate, 210.0)}, kRate), 2.0},
      {Buffer({short_loop}, 22050.0), 0.8},
      {Buffer({loop, std::vector<float>(loop.begin(), loop.begin() + 30000)}, kRate), 1.25},
      {Buffer({short_loop, short_loop}, 96000.0), 3.5},
      {Buffer({std::vector<float>(300, 0.5f)}, kRate), 0.5},
  };
  RenderScratch scratch;
  // The second round renders into outputs given back during the first, so reuse across different
  // sizes is covered.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : batch) {
      AudioBufferPtr stretched = RenderStretch(c.source, c.ratio, scratch);
      const auto expected_stretch = RenderStretch(c.source, c.ratio);
      ASSERT_NE(stretched, nullptr);
      EXPECT_EQ(stretched->channels, expected_stretch->channels) << c.source->Frames() << " x " << c.ratio;
      int slices = 0;
      int expected_slices = 0;
      // The slice count comes back through the pointer and must match as well.
      AudioBufferPtr sliced = RenderSlice(c.source, c.ratio, &slices, scratch);
      const auto expected_slice = RenderSlice(c.source, c.ratio, &expected_slices);
      ASSERT_NE(sliced, nullptr);
      EXPECT_EQ(sliced->channels, expected_slice->channels) << c.source->Frames() << " x " << c.ratio;
      EXPECT_EQ(slices, expected_slices);
      // Held elsewhere, an output is not taken back; let go, it is.
      const AudioBufferPtr held = sliced;
      scratch.GiveBack(std::move(sliced));
      // The held copy still has its samples after GiveBack.
      EXPECT_EQ(held->channels, expected_slice->channels);
      scratch.GiveBack(std::move(stretched));
    }
    EXPECT_FALSE(scratch.spare_outputs.empty());
  }
}

// A short render never keeps the memory of a long one it follows.
TEST(RenderScratch, ARenderTakesNoSpareOfMoreThanTwiceItsLength) {
  RenderScratch scratch;
  scratch.spare_outputs.push_back(std::vector<float>(100000));
  // 100000 is more than twice 1000, so the spare stays pooled.
  EXPECT_LT(scratch.OutputChannel(1000).capacity(), 100000u);
  EXPECT_EQ(scratch.spare_outputs.size(), 1u);
  // 100000 is at most twice 60000, so this request takes the spare. It keeps its capacity, its
  // 60000 samples are zeroed, and the pool is left empty.
  const std::vector<float> taken = scratch.OutputChannel(60000);
  EXPECT_EQ(taken.capacity(), 100000u);
  EXPECT_EQ(taken, std::vector<float>(60000, 0.0f));
  EXPECT_TRUE(scratch.spare_outputs.empty());
}

TEST(RenderStretch, RefusesWhatItCannotRender) {
  const auto tone = Buffer({Tone(4800, kRate, 300.0)}, kRate);
  // Ratios 0.1 and 50 are refused even though 0.25 and 4 render above. NaN and infinite ratios, a
  // null or channel-less buffer, an empty channel, and zero, negative or infinite rates are
  // refused too.
  const std::vector<std::pair<AudioBufferPtr, double>> refused = {
      {tone, 0.0},
      {tone, -2.0},
      {tone, 0.1},
      {tone, 50.0},
      {tone, std::numeric_limits<double>::quiet_NaN()},
      {tone, std::numeric_limits<double>::infinity()},
      {nullptr, 1.5},
      {Buffer({}, kRate), 1.5},
      {Buffer({{}}, kRate), 1.5},
      {Buffer({{0.1f, 0.2f}}, 0.0), 1.5},
      {Buffer({{0.1f, 0.2f}}, -48000.0), 1.5},
      {Buffer({{0.1f, 0.2f}}, std::numeric_limits<double>::infinity()), 1.5},
  };
  for (const auto& [buffer, ratio] : refused) EXPECT_EQ(RenderStretch(buffer, ratio), nullptr) << ratio;
}

TEST(RenderStretch, ExtremeInputsEndInsideTheirBuffers) {
  struct Case {
    size_t frames;
    double rate;
    double ratio;
  };
  // The sanitizer build catches any read outside the padded copies.
  const std::vector<Case> cases = {
      {5000, 48000.0, 0.25}, {9000, 48000.0, 0.25}, {20000, 48000.0, 0.25}, {700, 48000.0, 4.0},
      {3, 48000.0, 0.25},    {2000, 8.0, 1.5},      {2000, 1.0, 0.3},      {2000, 100.0, 3.0},
      {6000, 384000.0, 0.26}, {3000, 1e9, 2.0},
  };
  for (const auto& c : cases) {
    // The tone is always made at 48 kHz; only the rate the buffer declares varies, from 1 Hz to
    // 1e9 Hz.
    std::vector<float> signal = Tone(c.frames, 48000.0, 440.0);
    const auto out = RenderStretch(Buffer({signal}, c.rate), c.ratio);
    ASSERT_NE(out, nullptr) << c.frames << " " << c.rate << " " << c.ratio;
    EXPECT_EQ(out->Frames(), static_cast<size_t>(std::max<long long>(1, std::llround(static_cast<double>(c.frames) * c.ratio))));
    for (float v : out->channels[0]) ASSERT_TRUE(std::isfinite(v));
  }
  // Bad samples stay where they are instead of ending the render.
  std::vector<float> poisoned = Tone(20000, kRate, 440.0);
  poisoned[5000] = std::numeric_limits<float>::quiet_NaN();
  poisoned[9000] = std::numeric_limits<float>::infinity();
  const auto out = RenderStretch(Buffer({poisoned}, kRate), 1.5);
  ASSERT_NE(out, nullptr);
  // Only the length is checked here: 20000 × 1.5 = 30000.
  EXPECT_EQ(out->Frames(), 30000u);
}

}  // namespace
}  // namespace padloom
