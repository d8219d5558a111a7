#include "engine/fx_slot.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fx_mapping.h"

namespace padloom {
namespace {

constexpr double kRate = 48000.0;
using Knobs = std::array<float, 4>;

struct Bus {
  std::vector<float> left;
  std::vector<float> right;

  explicit Bus(size_t frames, float value = 0.0f) : left(frames, value), right(frames, value) {}
  static Bus From(size_t frames, const std::function<float(size_t)>& f) {
    Bus bus(frames);
    for (size_t i = 0; i < frames; ++i) bus.left[i] = bus.right[i] = f(i);
    return bus;
  }
};

// Runs the bus through the slot in host-sized blocks.
void RunSlot(FxSlot& slot, Bus& bus, FxType type, const Knobs& knobs, uint32_t block = 256) {
  for (size_t at = 0; at < bus.left.size(); at += block) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(block, bus.left.size() - at));
    slot.Process(bus.left.data() + at, bus.right.data() + at, n, static_cast<int>(type), knobs);
  }
}

float Sine(size_t i, double hz, float amplitude = 0.5f) {
  return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
}

// Energy of the first difference: a rough measure of high-frequency content.
double DiffEnergy(const std::vector<float>& x, size_t from) {
  double e = 0.0;
  for (size_t i = from + 1; i < x.size(); ++i) e += std::pow(static_cast<double>(x[i] - x[i - 1]), 2.0);
  return e;
}

std::unique_ptr<FxSlot> PreparedSlot() {
  auto slot = std::make_unique<FxSlot>();
  slot->Prepare(kRate);
  return slot;
}

TEST(FxSlot, OffAndMixZeroPassTheBusExactlyWhileTheMeterMoves) {
  const Bus input = Bus::From(4096, [](size_t i) { return Sine(i, 440.0, 0.7f); });
  for (FxType type : {FxType::Off, FxType::Distort}) {
    auto slot = PreparedSlot();
    Bus bus = input;
    RunSlot(*slot, bus, type, {1.0f, 0.3f, 0.0f, 1.0f});  // Distort mix is knob 3 of 4 (index 2)
    EXPECT_EQ(bus.left, input.left) << static_cast<int>(type);
    EXPECT_EQ(bus.right, input.right) << static_cast<int>(type);
    EXPECT_NEAR(slot->meter.load(), 0.7f, 1e-3f);
  }
  auto slot = PreparedSlot();
  Bus loud(256, 0.5f);
  RunSlot(*slot, loud, FxType::Off, {});
  Bus quiet(256, 0.0f);
  RunSlot(*slot, quiet, FxType::Off, {});
  EXPECT_FLOAT_EQ(slot->meter.load(), 0.45f);  // decays by 0.9 per block
}

TEST(FxSlot, DistortClipsBlocksDcAndFiltersWithTone) {
  // Full drive turns a sine into a near-square wave: its crest factor approaches 1.
  auto slot = PreparedSlot();
  Bus sine = Bus::From(48000, [](size_t i) { return Sine(i, 100.0); });
  RunSlot(*slot, sine, FxType::Distort, {1.0f, 1.0f, 1.0f, 0.8f});
  double peak = 0.0;
  double energy = 0.0;
  for (size_t i = 24000; i < 48000; ++i) {
    peak = std::max(peak, std::abs(static_cast<double>(sine.left[i])));
    energy += static_cast<double>(sine.left[i]) * static_cast<double>(sine.left[i]);
  }
  EXPECT_GT(std::sqrt(energy / 24000.0) / peak, 0.85);
  EXPECT_LT(peak, 1.5);

  // A constant input comes out centred on 0 once the DC blocker has settled.
  slot = PreparedSlot();
  Bus dc(96000, 0.3f);
  RunSlot(*slot, dc, FxType::Distort, {0.4f, 0.8f, 1.0f, 0.8f});
  double mean = 0.0;
  for (size_t i = 48000; i < 96000; ++i) mean += static_cast<double>(dc.left[i]);
  EXPECT_LT(std::abs(mean / 48000.0), 1e-3);

  // The tone knob sets the low-pass: less high-frequency content at 0 than at 1.
  std::array<double, 2> hf{};
  for (size_t t = 0; t < 2; ++t) {
    slot = PreparedSlot();
    Bus saw = Bus::From(48000, [](size_t i) { return 0.1f * static_cast<float>(i % 100) / 100.0f - 0.05f; });
    RunSlot(*slot, saw, FxType::Distort, {0.2f, static_cast<float>(t), 1.0f, 0.8f});
    hf[t] = DiffEnergy(saw.left, 4800);
  }
  EXPECT_LT(hf[0] * 4.0, hf[1]);
}

// Lengths of the runs of equal output samples.
std::vector<size_t> RunLengths(const std::vector<float>& x, size_t from) {
  std::vector<size_t> runs;
  size_t length = 1;
  for (size_t i = from + 1; i < x.size(); ++i) {
    if (x[i] == x[i - 1]) {
      ++length;
    } else {
      runs.push_back(length);
      length = 1;
    }
  }
  return runs;
}

TEST(FxSlot, CrushQuantisesAndHolds) {
  // A slowly rising ramp never repeats a sample, so every run of equal outputs is a hold.
  // The mix has landed on its target long before frame 16384, where the checks start.
  const Bus ramp = Bus::From(32768, [](size_t i) { return -0.9f + 1.8f * static_cast<float>(i) / 32768.0f; });
  struct Case {
    Knobs knobs;  // bits, rate, jitter, mix
    std::function<void(const std::vector<float>&)> check;
  };
  const std::vector<Case> cases = {
      {{1.0f, 0.0f, 0.0f, 1.0f},
       [](const std::vector<float>& out) {
         for (size_t i = 16384; i < out.size(); ++i) EXPECT_TRUE(out[i] == -1.0f || out[i] == 0.0f || out[i] == 1.0f);
       }},
      {{0.0f, 0.0f, 0.0f, 1.0f},
       [&](const std::vector<float>& out) {
         for (size_t i = 16384; i < out.size(); ++i) {
           const float steps = out[i] * 32768.0f;
           EXPECT_EQ(steps, std::round(steps));
           EXPECT_LE(std::abs(out[i] - ramp.left[i]), 0.5f / 32768.0f + 1e-7f);
         }
       }},
      {{0.0f, 0.5f, 0.0f, 1.0f},
       [](const std::vector<float>& out) {
         const auto runs = RunLengths(out, 16384);
         ASSERT_GT(runs.size(), 100u);
         for (size_t k = 1; k < runs.size(); ++k) EXPECT_EQ(runs[k], 16u);
       }},
      {{0.0f, 0.5f, 1.0f, 1.0f},
       [](const std::vector<float>& out) {
         const auto runs = RunLengths(out, 16384);
         const std::set<size_t> lengths(runs.begin() + 1, runs.end());
         EXPECT_GT(lengths.size(), 3u);
         EXPECT_LE(*lengths.rbegin(), 16u);
       }},
  };
  for (const auto& c : cases) {
    auto slot = PreparedSlot();
    Bus bus = ramp;
    RunSlot(*slot, bus, FxType::Crush, c.knobs);
    c.check(bus.left);
  }
}

TEST(FxSlot, CrushJitterIsRepeatableAndResetKeepsTheGenerator) {
  const Knobs jittered = {0.3f, 0.6f, 0.8f, 1.0f};
  const Bus input = Bus::From(4096, [](size_t i) { return Sine(i, 330.0); });
  auto first = PreparedSlot();
  auto second = PreparedSlot();
  Bus a = input;
  Bus b = input;
  RunSlot(*first, a, FxType::Crush, jittered);
  RunSlot(*second, b, FxType::Crush, jittered);
  EXPECT_EQ(a.left, b.left);

  first->Reset();
  Bus again = input;
  RunSlot(*first, again, FxType::Crush, jittered);
  EXPECT_NE(again.left, a.left);  // the generator carried on instead of restarting from its seed
}

TEST(FxSlot, MixFadesInAfterATypeChangeWhileOtherKnobsJump) {
  // One-bit crush holding every sample turns 0.3 into 0, so the output reads the mix directly.
  auto slot = PreparedSlot();
  Bus warm = Bus::From(4800, [](size_t i) { return Sine(i, 200.0); });
  RunSlot(*slot, warm, FxType::Distort, {0.8f, 0.5f, 1.0f, 0.8f});

  Bus dc(4800, 0.3f);
  RunSlot(*slot, dc, FxType::Crush, {1.0f, 0.0f, 0.0f, 1.0f});
  const auto mix_at = [&](size_t frame) { return 1.0f - dc.left[frame] / 0.3f; };
  EXPECT_GT(mix_at(0), 0.0f);
  EXPECT_LT(mix_at(0), 0.01f);
  EXPECT_NEAR(mix_at(959), 1.0f - std::exp(-1.0f), 0.01f);  // 20 ms time constant
  EXPECT_NEAR(mix_at(4799), 1.0f - std::exp(-5.0f), 1e-3f);

  // A later knob move glides with the same time constant.
  Bus next(4800, 0.3f);
  RunSlot(*slot, next, FxType::Crush, {1.0f, 0.0f, 0.0f, 0.0f});
  EXPECT_NEAR(1.0f - next.left[959] / 0.3f, std::exp(-1.0f), 0.01f);
}

// Index of the largest |sample| in [from, to).
size_t PeakAt(const std::vector<float>& x, size_t from, size_t to) {
  size_t best = from;
  for (size_t i = from; i < to; ++i) {
    if (std::abs(x[i]) > std::abs(x[best])) best = i;
  }
  return best;
}

TEST(FxSlot, FlangerDelaysByItsLfoAndFeedsBack) {
  // Settle the mix at 1 (dry 0, wet 1): the output is half the input plus half the delayed line.
  const auto settled = [](const Knobs& knobs) {
    auto slot = PreparedSlot();
    Bus silence(48000);
    RunSlot(*slot, silence, FxType::Flanger, knobs);
    return slot;
  };

  // Feedback knob 0.5 is no feedback; depth 0 leaves the 0.3 ms base delay (14.4 samples).
  auto slot = settled({0.0f, 0.0f, 0.5f, 1.0f});
  Bus impulse(512);
  impulse.left[0] = impulse.right[0] = 1.0f;
  RunSlot(*slot, impulse, FxType::Flanger, {0.0f, 0.0f, 0.5f, 1.0f});
  EXPECT_NEAR(impulse.left[0], 0.5f, 1e-6f);
  EXPECT_NEAR(impulse.left[14], 0.3f, 1e-3f);
  EXPECT_NEAR(impulse.left[15], 0.2f, 1e-3f);
  for (size_t i = 16; i < 512; ++i) EXPECT_NEAR(impulse.left[i], 0.0f, 1e-6f) << i;

  // Full feedback repeats the impulse every 14.4 samples, 0.95 weaker each time.
  slot = settled({0.0f, 0.0f, 1.0f, 1.0f});
  Bus echoes(512);
  echoes.left[0] = echoes.right[0] = 1.0f;
  RunSlot(*slot, echoes, FxType::Flanger, {0.0f, 0.0f, 1.0f, 1.0f});
  const auto energy = [&](size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i) e += static_cast<double>(echoes.left[i]);
    return e;
  };
  EXPECT_NEAR(energy(10, 20), 0.5, 1e-3);
  EXPECT_NEAR(energy(25, 34) / energy(10, 20), 0.95, 0.02);

  // At the LFO's top (phase 0.5 of a 20 s cycle) full depth delays by 8 ms, 384 samples.
  slot = PreparedSlot();
  Bus ride(480000);
  RunSlot(*slot, ride, FxType::Flanger, {0.0f, 1.0f, 0.5f, 1.0f});
  EXPECT_NEAR(slot->lfo_phase_view.load(), 0.5f, 1e-3f);
  Bus late(1024);
  late.left[0] = 1.0f;
  RunSlot(*slot, late, FxType::Flanger, {0.0f, 1.0f, 0.5f, 1.0f});
  EXPECT_NEAR(static_cast<double>(PeakAt(late.left, 1, 1024)), 384.0, 1.0);
}

TEST(FxSlot, FlangerPhaseViewFollowsTheRate) {
  auto slot = PreparedSlot();
  Bus bus(48000 * 3 + 1000);
  RunSlot(*slot, bus, FxType::Flanger, {0.5f, 0.6f, 0.75f, 0.5f}, 500);
  const double expected = std::fmod(static_cast<double>(bus.left.size()) * 0.5 / kRate, 1.0);
  EXPECT_NEAR(static_cast<double>(slot->lfo_phase_view.load()), expected, 1e-4);
}

TEST(FxSlot, ResetAndTypeChangesClearTheFlangerLine) {
  const Knobs ringing = {0.3f, 0.5f, 1.0f, 1.0f};
  for (bool by_type_change : {false, true}) {
    auto slot = PreparedSlot();
    Bus noise = Bus::From(9600, [](size_t i) { return static_cast<float>((i * 7919) % 101) / 101.0f - 0.5f; });
    RunSlot(*slot, noise, FxType::Flanger, ringing);
    if (by_type_change) {
      Bus none(64);
      RunSlot(*slot, none, FxType::Distort, {0.4f, 0.8f, 1.0f, 0.8f});
    } else {
      slot->Reset();
    }
    Bus silence(2048);
    RunSlot(*slot, silence, FxType::Flanger, ringing);
    for (float v : silence.left) EXPECT_LT(std::abs(v), 1e-12f);
  }
}

TEST(FxSlot, SilenceSettlesWithoutDenormalsAndNonFiniteInputDoesNotStick) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<FxType, Knobs>> cases = {
      {FxType::Distort, {0.5f, 0.5f, 1.0f, 0.8f}},
      {FxType::Crush, {0.5f, 0.3f, 0.5f, 1.0f}},
      {FxType::Flanger, {0.4f, 0.7f, 0.9f, 0.6f}},
  };
  for (const auto& [type, knobs] : cases) {
    auto slot = PreparedSlot();
    Bus burst = Bus::From(4800, [](size_t i) { return Sine(i, 500.0); });
    burst.left[100] = kNaN;
    burst.right[200] = kInf;
    burst.left[300] = -kInf;
    RunSlot(*slot, burst, type, knobs);

    // Mix and knobs gliding to 0 over five seconds of silence, then a second of test tone.
    Bus silence(240000);
    RunSlot(*slot, silence, type, {0.0f, 0.0f, 0.0f, 0.0f});
    for (float v : silence.left) {
      ASSERT_TRUE(std::isfinite(v)) << static_cast<int>(type);
      ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL) << static_cast<int>(type);
    }
    Bus tone = Bus::From(48000, [](size_t i) { return Sine(i, 300.0); });
    RunSlot(*slot, tone, type, knobs);
    for (size_t i = 24000; i < tone.left.size(); ++i) ASSERT_TRUE(std::isfinite(tone.left[i])) << i;
    EXPECT_GT(DiffEnergy(tone.left, 24000), 0.0);
  }
}

TEST(FxSlot, UnpreparedFlangerPassesTheBus) {
  FxSlot slot;
  Bus bus = Bus::From(256, [](size_t i) { return Sine(i, 440.0); });
  const Bus input = bus;
  RunSlot(slot, bus, FxType::Flanger, {0.5f, 0.5f, 0.5f, 1.0f});
  EXPECT_EQ(bus.left, input.left);
}

}  // namespace
}  // namespace padloom
