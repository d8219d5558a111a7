/*
 * Drives the master units (MasterDelay, MasterReverb, MasterCompressor) and the engine's master
 * mixdown with synthetic stereo signals at 48 kHz, fed in 512-frame blocks by InBlocks. The tests
 * judge them by exact samples, energies and meter readings. Each unit is Prepared at a rate before
 * Process, and the tests read public state such as cleared, line and the meters.
 * SamplerEngineProbe gives access to the engine's buses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "engine/fx_mapping.h"
#include "engine/master_effects.h"
#include "engine/sampler_engine.h"
#include "engine/tests/engine_probe.h"

namespace padloom {
namespace {

constexpr double kRate = 48000.0;

struct Signal {
  std::vector<float> left;
  std::vector<float> right;
};

// Uniform noise in -amplitude..amplitude; both channels alike unless `stereo`.
Signal Noise(size_t frames, float amplitude, unsigned seed, bool stereo = false) {
  // A fixed seed makes each run draw the same noise; stereo draws a second value per frame for the
  // right channel.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-amplitude, amplitude);
  Signal s{std::vector<float>(frames), std::vector<float>(frames)};
  for (size_t i = 0; i < frames; ++i) {
    s.left[i] = noise(random);
    s.right[i] = stereo ? noise(random) : s.left[i];
  }
  return s;
}

Signal Impulse(size_t frames) {
  Signal s{std::vector<float>(frames), std::vector<float>(frames)};
  if (frames > 0) s.left[0] = s.right[0] = 1.0f;
  return s;
}

// Runs a unit over the whole signal in blocks of 512 frames.
void InBlocks(Signal& s, const std::function<void(float*, float*, uint32_t)>& process) {
  for (size_t done = 0; done < s.left.size(); done += 512) {
    // The last block is shorter: 50000 frames run as 97 blocks of 512 and one of 336.
    const auto length = static_cast<uint32_t>(std::min<size_t>(512, s.left.size() - done));
    process(s.left.data() + done, s.right.data() + done, length);
  }
}

double Energy(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return sum;
}

// Energy of the first difference: how much high-frequency content a stretch holds.
double EdgeEnergy(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from + 1; i < to; ++i) {
    const double d = static_cast<double>(x[i]) - static_cast<double>(x[i - 1]);
    sum += d * d;
  }
  return sum;
}

TEST(MasterDelay, TheFirstEchoLandsOnTheTempoSyncedFrame) {
  struct Case {
    int division;
    double tempo;
    size_t frame;
  };
  const Case cases[] = {
      {8, 120.0, 24000},   // a quarter at 120 BPM
      {6, 120.0, 18000},   // 1/8. gives 0.375 s
      {1, 120.0, 4000},    // 1/16T
      {11, 20.0, 384000},  // 12 s is limited to 8 s
      {8, 10.0, 144000},   // tempo clamped to 20
      {0, 400.0, 1200},    // tempo clamped to 300
      {-5, 120.0, 3000},   // division clamped to 1/32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.division << " at " << c.tempo);
    MasterDelay delay;
    delay.Prepare(kRate);
    Signal s = Impulse(c.frame + 100);
    // Feedback 0 leaves a single echo and tone 1 leaves it unfiltered, so it arrives as one sample
    // of 1.0 beside the dry impulse at full mix.
    InBlocks(s, [&](float* l, float* r, uint32_t n) { delay.Process(l, r, n, c.division, 0.0f, 1.0f, 1.0f, c.tempo); });
    for (size_t i = 1; i < c.frame; ++i) ASSERT_EQ(s.left[i], 0.0f) << i;  // frame 0: the dry impulse
    EXPECT_EQ(s.left[c.frame], 1.0f);
    EXPECT_EQ(s.right[c.frame], 1.0f);
    EXPECT_EQ(s.left[c.frame + 1], 0.0f);
  }
}

TEST(MasterDelay, RepeatsLoseTheFeedbackGainAndGetDarkerWithLowerTone) {
  const auto second_echo = [](float tone) {
    MasterDelay delay;
    delay.Prepare(kRate);
    Signal s = Impulse(50000);
    InBlocks(s, [&](float* l, float* r, uint32_t n) { delay.Process(l, r, n, 8, 0.6f, tone, 1.0f, 120.0); });
    // At 120 BPM and division 8 the echoes fall at 24000 and 48000, so from 48000 on the slice
    // holds only the second echo.
    return std::vector<float>(s.left.begin() + 48000, s.left.end());
  };
  const auto bright = second_echo(1.0f);
  const auto dark = second_echo(0.0f);
  double bright_sum = 0.0;
  double dark_sum = 0.0;
  for (size_t i = 0; i < bright.size(); ++i) {
    bright_sum += static_cast<double>(bright[i]);
    dark_sum += static_cast<double>(dark[i]);
  }
  // The sample sum is the echo's DC gain, feedback 0.6 times a further 0.95. It is equal for both
  // tones, so the tone filter only spreads the echo.
  EXPECT_NEAR(bright_sum, 0.95 * 0.6, 1e-3);
  EXPECT_NEAR(dark_sum, 0.95 * 0.6, 1e-3);
  // Spread over many samples, the dark echo has under a tenth of the bright one's first-difference
  // energy.
  EXPECT_LT(EdgeEnergy(dark, 0, dark.size()), 0.1 * EdgeEnergy(bright, 0, bright.size()));
}

TEST(MasterDelay, MixZeroPassesTheInputAndClearsTheLinesOnceTheMixHasFaded) {
  MasterDelay delay;
  delay.Prepare(kRate);
  const Signal s = Noise(48000, 1.0f, 3);
  Signal played = s;
  InBlocks(played, [&](float* l, float* r, uint32_t n) { delay.Process(l, r, n, 6, 0.35f, 0.6f, 0.5f, 120.0); });
  EXPECT_FALSE(delay.cleared);

  Signal passed = s;
  InBlocks(passed, [&](float* l, float* r, uint32_t n) { delay.Process(l, r, n, 6, 0.35f, 0.6f, 0.0f, 120.0); });
  // At mix 0 the wet path fades, then the lines are zeroed and cleared is set, all within this
  // second.
  EXPECT_TRUE(delay.cleared);
  for (float sample : delay.line[0]) ASSERT_EQ(sample, 0.0f);
  Signal again = s;
  InBlocks(again, [&](float* l, float* r, uint32_t n) { delay.Process(l, r, n, 6, 0.35f, 0.6f, 0.0f, 120.0); });
  EXPECT_EQ(again.left, s.left);
  EXPECT_EQ(again.right, s.right);
}

// A host re-activates at the same rate (the lines are kept) or at another (they are replaced); a
// long echo run that wrapped the lines must leave nothing behind either way.
TEST(MasterDelay, PreparingAgainAfterUseLeavesSilentLines) {
  for (const double rate_between : {kRate, 2 * kRate}) {
    MasterDelay delay;
    delay.Prepare(kRate);
    // The signal runs 5000 frames past the line's length, so the write position wraps before the
    // re-Prepare.
    Signal loud = Noise(delay.line[0].size() + 5000, 1.0f, 7, true);
    InBlocks(loud, [&](float* l, float* r, uint32_t n) { delay.Process(l, r, n, 6, 0.9f, 1.0f, 1.0f, 120.0); });
    delay.Prepare(rate_between);
    delay.Prepare(kRate);
    for (const auto& channel : delay.line) {
      ASSERT_EQ(std::count(channel.begin(), channel.end(), 0.0f), static_cast<ptrdiff_t>(channel.size())) << rate_between;
    }
    Signal silence{std::vector<float>(48000), std::vector<float>(48000)};
    InBlocks(silence, [&](float* l, float* r, uint32_t n) { delay.Process(l, r, n, 6, 0.9f, 1.0f, 1.0f, 120.0); });
    EXPECT_LT(Energy(silence.left, 0, silence.left.size()), 1e-20) << rate_between;  // only the denormal offset
  }
}

TEST(MasterReverb, AnImpulseGivesADecayingStereoTailThatGrowsWithSize) {
  const auto response = [](float size) {
    MasterReverb reverb;
    reverb.Prepare(kRate);
    Signal s = Impulse(static_cast<size_t>(2 * kRate));
    InBlocks(s, [&](float* l, float* r, uint32_t n) { reverb.Process(l, r, n, size, 0.6f, 0.1f, 1.0f); });
    return s;
  };
  const Signal small = response(0.2f);
  const Signal large = response(0.9f);

  const size_t first_wet = 576 + 1215;  // 12 ms of pre-delay, then the shortest comb
  // Frame 0 holds the dry impulse; until the first comb output arrives, the left channel stays
  // below 1e-9.
  for (size_t i = 1; i < first_wet; ++i) ASSERT_LT(std::fabs(large.left[i]), 1e-9f) << i;
  EXPECT_GT(Energy(large.left, first_wet, first_wet + 100), 1e-8);

  const size_t window = 4800;
  // Windows 1 to 19 of 100 ms each must lose energy one after another; window 0, which holds the
  // onset, is left out.
  for (size_t w = 1; w + 1 < 20; ++w) {
    EXPECT_LT(Energy(large.left, (w + 1) * window, (w + 2) * window), Energy(large.left, w * window, (w + 1) * window))
        << w;
  }
  // Over the second second, size 0.9 keeps more than four times the energy of size 0.2.
  EXPECT_GT(Energy(large.left, 48000, 96000), 4.0 * Energy(small.left, 48000, 96000));
  // Identical input on both channels still gives different left and right tails.
  EXPECT_NE(large.left, large.right);
}

TEST(MasterReverb, MixZeroPassesTheInputUntouched) {
  MasterReverb reverb;
  reverb.Prepare(kRate);
  const Signal s = Noise(4800, 1.0f, 4, true);
  Signal out = s;
  InBlocks(out, [&](float* l, float* r, uint32_t n) { reverb.Process(l, r, n, 0.9f, 0.6f, 0.1f, 0.0f); });
  EXPECT_EQ(out.left, s.left);
  EXPECT_EQ(out.right, s.right);
  EXPECT_TRUE(reverb.cleared);
}

TEST(MasterReverb, StaysBoundedUnderFullScaleNoise) {
  MasterReverb reverb;
  reverb.Prepare(kRate);
  Signal s = Noise(10 * 48000, 1.0f, 5, true);
  // Size 1 and the other settings at their extremes must keep ten seconds of full-scale noise
  // finite and under 20.
  InBlocks(s, [&](float* l, float* r, uint32_t n) { reverb.Process(l, r, n, 1.0f, 1.0f, 0.0f, 1.0f); });
  for (size_t i = 0; i < s.left.size(); ++i) {
    ASSERT_TRUE(std::isfinite(s.left[i]) && std::fabs(s.left[i]) < 20.0f) << i;
  }
}

TEST(MasterCompressor, SteadyLevelsFollowTheStaticCurve) {
  const float threshold = 0.5f;  // -20 dB
  const float ratio = 0.35f;     // 3.3275:1
  // Input levels from -30 to 0 dB in 2.5 dB steps span both sides of the -20 dB threshold.
  for (float in_db = -30.0f; in_db <= 0.0f; in_db += 2.5f) {
    SCOPED_TRACE(in_db);
    MasterCompressor compressor;
    compressor.Prepare(kRate);
    const float level = std::pow(10.0f, in_db / 20.0f);
    // Right is the negation of left at equal magnitude, so equal output magnitudes show that one
    // gain is applied to both channels.
    Signal s{std::vector<float>(48000, level), std::vector<float>(48000, -level)};
    InBlocks(s, [&](float* l, float* r, uint32_t n) { compressor.Process(l, r, n, threshold, ratio, 0.0f, 0.0f); });
    const float out_db = 20.0f * std::log10(std::fabs(s.left.back()));
    EXPECT_NEAR(out_db, CompressorCurveDb(in_db, -20.0f, CompRatio(ratio)), 0.1f);
    EXPECT_EQ(s.left.back(), -s.right.back());
  }
}

TEST(MasterCompressor, TheTopRatioLimitsToThresholdTimesMakeup) {
  MasterCompressor compressor;
  compressor.Prepare(kRate);
  Signal s = Noise(48000, 4.0f, 7, true);
  // Ratio 0.995 is the top of the range and the last argument 0.25 adds 6 dB, so noise at 4× must
  // peak at -20 + 6 = -14 dB, about 0.1995.
  InBlocks(s, [&](float* l, float* r, uint32_t n) { compressor.Process(l, r, n, 0.5f, 0.995f, 0.45f, 0.25f); });
  const float ceiling = std::pow(10.0f, -20.0f / 20.0f) * std::pow(10.0f, 6.0f / 20.0f);
  float loudest = 0.0f;
  for (size_t i = 0; i < s.left.size(); ++i) loudest = std::max({loudest, std::fabs(s.left[i]), std::fabs(s.right[i])});
  EXPECT_LE(loudest, ceiling);
  EXPECT_GT(loudest, 0.9f * ceiling);
}

TEST(MasterCompressor, ThresholdAtFullScaleLeavesQuietSignalsExactAndMakeupAddsGain) {
  const Signal s = Noise(24000, 0.7f, 9);  // below -3 dB
  {
    MasterCompressor compressor;
    compressor.Prepare(kRate);
    Signal out = s;
    InBlocks(out, [&](float* l, float* r, uint32_t n) { compressor.Process(l, r, n, 1.0f, 0.35f, 0.45f, 0.0f); });
    // Below the threshold no gain is applied at all: the output equals the input exactly.
    EXPECT_EQ(out.left, s.left);
  }
  {
    MasterCompressor compressor;
    compressor.Prepare(kRate);
    Signal out = s;
    InBlocks(out, [&](float* l, float* r, uint32_t n) { compressor.Process(l, r, n, 1.0f, 0.35f, 0.45f, 0.25f); });
    // Makeup 0.25 gives +6 dB, a factor of about 1.995.
    EXPECT_NEAR(out.left.back() / s.left.back(), std::pow(10.0f, 6.0f / 20.0f), 1e-4f);
  }
}

TEST(MasterCompressor, MetersShowReductionAndLevelAndFallPerBlock) {
  MasterCompressor compressor;
  compressor.Prepare(kRate);
  Signal loud{std::vector<float>(512, 0.5f), std::vector<float>(512, 0.5f)};
  // A constant 0.5 (-6.02 dB) lies 14 dB over the -20 dB threshold, so one block registers more
  // than 1 dB of reduction. The level meter reads the input's -6.02 dB, not the reduced output.
  compressor.Process(loud.left.data(), loud.right.data(), 512, 0.5f, 0.35f, 0.45f, 0.0f);
  const float reduction = compressor.gr_meter.load();
  EXPECT_GT(reduction, 1.0f);
  EXPECT_NEAR(compressor.level_meter.load(), 20.0f * std::log10(0.5f), 1e-4f);

  compressor.Reset();  // the envelope restarts, the meters keep their values
  Signal silent{std::vector<float>(512), std::vector<float>(512)};
  compressor.Process(silent.left.data(), silent.right.data(), 512, 0.5f, 0.35f, 0.45f, 0.0f);
  // On a silent block the reduction meter falls to 0.85 of its value and the level meter drops by
  // 1.5 dB.
  EXPECT_FLOAT_EQ(compressor.gr_meter.load(), reduction * 0.85f);
  EXPECT_NEAR(compressor.level_meter.load(), 20.0f * std::log10(0.5f) - 1.5f, 1e-4f);
}

TEST(MasterSection, ANonFiniteSampleDoesNotStickInAnyUnit) {
  struct Case {
    const char* name;
    std::function<void(float*, float*, uint32_t)> process;
  };
  MasterDelay delay;
  delay.Prepare(kRate);
  MasterReverb reverb;
  reverb.Prepare(kRate);
  MasterCompressor compressor;
  compressor.Prepare(kRate);
  const Case cases[] = {
      {"delay", [&](float* l, float* r, uint32_t n) { delay.Process(l, r, n, 2, 0.9f, 0.6f, 0.5f, 120.0); }},
      {"reverb", [&](float* l, float* r, uint32_t n) { reverb.Process(l, r, n, 0.9f, 0.6f, 0.1f, 0.5f); }},
      {"compressor", [&](float* l, float* r, uint32_t n) { compressor.Process(l, r, n, 0.5f, 0.35f, 0.45f, 0.2f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signal s{std::vector<float>(48000), std::vector<float>(48000)};
    for (size_t i = 0; i < s.left.size(); ++i) {
      s.left[i] = s.right[i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    }
    // The bad values land in the first block; from the second block on, every sample must be
    // finite.
    s.left[100] = std::numeric_limits<float>::quiet_NaN();
    s.right[101] = std::numeric_limits<float>::infinity();
    s.left[102] = -std::numeric_limits<float>::infinity();
    InBlocks(s, c.process);
    for (size_t i = 512; i < s.left.size(); ++i) {
      ASSERT_TRUE(std::isfinite(s.left[i]) && std::isfinite(s.right[i])) << i;
    }
    // More than 1.0 of energy in the last 8000 frames shows that the unit recovered instead of
    // muting.
    EXPECT_GT(Energy(s.left, 40000, 48000), 1.0);
  }
}

TEST(MasterSection, BanksSumIntoMasterAndTheVolumeStartsAtItsTargetThenGlides) {
  SamplerEngine engine;
  engine.Prepare(kRate, 480);
  FxSettings fx;
  fx.volume = 0.5f;
  std::vector<float> left(480), right(480);
  const auto block = [&] {
    engine.BeginBlock(480, 120.0);
    auto& buses = SamplerEngineProbe::Buses(engine);
    // Bus 0 adds 0.1 to the left, bus 3 adds 0.2 to the right and the master bus adds 0.05 to the
    // left: 0.15 left and 0.2 right before volume.
    std::fill(buses[0].left.begin(), buses[0].left.end(), 0.1f);
    std::fill(buses[3].right.begin(), buses[3].right.end(), 0.2f);
    std::fill(buses[kMasterBus].left.begin(), buses[kMasterBus].left.end(), 0.05f);
    engine.ProcessMaster(left.data(), right.data(), 480, fx, 120.0);
  };
  block();
  // The first block uses volume 0.5 from its first sample: there is no glide from another starting
  // value.
  EXPECT_FLOAT_EQ(left[0], 0.15f * 0.5f);
  EXPECT_FLOAT_EQ(right[0], 0.2f * 0.5f);
  EXPECT_FLOAT_EQ(left[479], 0.15f * 0.5f);
  EXPECT_FLOAT_EQ(engine.TakePeaks().left, 0.15f * 0.5f);

  fx.volume = 1.0f;
  block();
  block();  // 960 frames: one time constant of the 20 ms glide
  const float expected = 1.0f - 0.5f * std::exp(-1.0f);
  // The gain has covered 1 − 1/e of the way from 0.5 to 1, about 0.816.
  EXPECT_NEAR(left[479] / 0.15f, expected, 2e-3f);
  // The last block starts above 0.075, so the glide was already under way before it.
  EXPECT_GT(left[0] - 0.075f, 0.0f);
}

}  // namespace
}  // namespace padloom
