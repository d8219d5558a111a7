// The voices' render against a plain one: a frame at a time, the read position a double moved on by
// the rate, every tap bounds-checked, nothing vectorised. The two may differ only by rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "engine/denormal_guard.h"
#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"

namespace padloom {
namespace {

constexpr double kEngineRate = 48000.0;
constexpr double kTempo = 130.0;
constexpr uint32_t kFrames = 30000;

// Sines whose periods (100 and 20 frames, 50 and 33⅓) divide every marker distance used below, so
// that neither a loop's seam nor a sound's edge is a step: the output, both channels panned into one
// side at most, then moves by at most kSlope per frame of the sound wherever it is read.
constexpr double kSlope = 0.2;

AudioBufferPtr PeriodicSound(size_t frames, int channels, double rate) {
  std::vector<std::vector<float>> data(static_cast<size_t>(channels), std::vector<float>(frames));
  for (size_t i = 0; i < frames; ++i) {
    const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / 100.0;
    data[0][i] = static_cast<float>(0.3 * std::sin(x) + 0.2 * std::sin(5.0 * x));
    if (channels > 1) data[1][i] = static_cast<float>(0.25 * std::sin(2.0 * x) + 0.2 * std::sin(3.0 * x));
  }
  return test::MakeBuffer(std::move(data), rate);
}

struct Case {
  std::string name;
  size_t sound_frames = 24000;
  int channels = 1;
  double sound_rate = 44100.0;
  PadMode mode = PadMode::OneShot;
  float tune = 0.0f;
  double source_bpm = 0.0;  // Pitch sync to it when above 0
  float start = 0.0f;
  float end = 1.0f;
  float attack = 0.0f;
  float sustain = 1.0f;
  float pan = 0.0f;
  uint32_t note_off = 0;  // frame of the note-off; 0: none
};

// Pad 0 of a kit as the case sets it up.
std::unique_ptr<KitSnapshot> KitOf(const Case& c, const AudioBufferPtr& sound) {
  auto kit = test::Snapshot();
  Pad& pad = kit->pads[0];
  pad.asset_id = "local:periodic";
  pad.mode = c.mode;
  pad.tune = c.tune;
  pad.start = c.start;
  pad.end = c.end;
  pad.attack = c.attack;
  pad.sustain = c.sustain;
  pad.pan = c.pan;
  pad.velocity = 0.5f;
  if (c.source_bpm > 0.0) {
    pad.sync = SyncMode::Pitch;
    kit->source_bpm[0] = c.source_bpm;
  }
  kit->play[0] = sound;
  kit->source[0] = sound;
  return kit;
}

float Cubic(float xm1, float x0, float x1, float x2, float f) {
  const float c1 = 0.5f * (x1 - xm1);
  const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
  const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
  return ((c3 * f + c2) * f + c1) * f + x0;
}

// Pad 0 struck at frame 0 with velocity 100 and let go at the case's note-off, all of the sound's
// channels summed into one stereo output.
test::Stereo ReferenceRender(const Case& c, const AudioBuffer& sound) {
  DenormalGuard denormal_guard;  // as the engine renders
  const auto kit = KitOf(c, nullptr);
  const Pad& pad = kit->pads[0];
  const auto n = static_cast<int64_t>(sound.Frames());
  const bool stereo = sound.channels.size() > 1;
  const double lo = static_cast<double>(std::min(pad.start, pad.end)) * static_cast<double>(n);
  const double hi = static_cast<double>(std::max(pad.start, pad.end)) * static_cast<double>(n);
  const bool loop = pad.mode == PadMode::Loop;
  const bool end_fade = !loop && hi < static_cast<double>(n) - 0.001 * sound.sample_rate;

  double rate = sound.sample_rate / kEngineRate * std::exp2(static_cast<double>(pad.tune) / 12.0);
  if (c.source_bpm > 0.0) rate *= kTempo / c.source_bpm;
  const auto pan = static_cast<double>(pad.pan);
  const double x = stereo ? (pan <= 0.0 ? pan + 1.0 : pan) : (pan + 1.0) / 2.0;
  const auto gain_left = static_cast<float>(std::cos(x * std::numbers::pi / 2.0));
  const auto gain_right = static_cast<float>(std::sin(x * std::numbers::pi / 2.0));

  const auto peak = static_cast<float>(1.0 - (1.0 - 100.0 / 127.0) * static_cast<double>(pad.velocity));
  const auto attack_step =
      static_cast<float>(static_cast<double>(peak) / (std::max(static_cast<double>(pad.attack), 0.001) * kEngineRate));
  const auto decay_coef = static_cast<float>(
      1.0 - std::exp(-1.0 / (std::max(static_cast<double>(pad.decay), 0.001) * 0.25 * kEngineRate)));
  const float sustain_level = pad.sustain * peak;
  const auto fade_frames = static_cast<float>(0.004 * kEngineRate);

  const int64_t loop_start = static_cast<int64_t>(lo);
  const auto loop_end = static_cast<int64_t>(std::ceil(hi));
  const int64_t loop_length = std::max<int64_t>(loop_end - loop_start, 1);
  const auto tap = [&](const std::vector<float>& channel, int64_t j) {
    if (loop && j >= loop_end) j = loop_start + (j - loop_end) % loop_length;
    return j < 0 || j >= n ? 0.0f : channel[static_cast<size_t>(j)];
  };
  const auto read = [&](const std::vector<float>& channel, int64_t k, float f) {
    return Cubic(tap(channel, k - 1), tap(channel, k), tap(channel, k + 1), tap(channel, k + 2), f);
  };

  test::Stereo out{std::vector<float>(kFrames), std::vector<float>(kFrames)};
  double position = lo;
  float level = 0.0f;
  float release_step = 0.0f;
  int stage = kStageAttack;
  for (uint32_t i = 0; i < kFrames; ++i) {
    if (c.note_off != 0 && i == c.note_off && stage != kStageRelease) {
      stage = kStageRelease;
      release_step = static_cast<float>(std::max(1e-6, static_cast<double>(level)) /
                                        (kEngineRate * std::max(static_cast<double>(pad.release), 0.005)));
    }
    if (stage == kStageAttack) {
      level += attack_step;
      if (level >= peak) {
        level = peak;
        stage = kStageDecay;
      }
    } else if (stage == kStageDecay) {
      level += (sustain_level - level) * decay_coef;
    } else {
      level -= release_step;
      if (level <= 0.0f) break;
    }
    if (loop) {
      while (hi - lo > 0.0 && position >= hi) position -= hi - lo;
    } else if (position >= hi) {
      break;
    }
    float g = level;
    if (end_fade) {
      const auto remaining = static_cast<float>((hi - position) / rate);
      if (remaining < fade_frames) g *= std::max(remaining / fade_frames, 0.0f);
    }
    const auto k = static_cast<int64_t>(std::floor(position));
    const auto f = static_cast<float>(position - static_cast<double>(k));
    const float left = read(sound.channels[0], k, f);
    if (stereo) {
      const float right = read(sound.channels[1], k, f);
      if (pan <= 0.0) {
        out.left[i] = (right * gain_left + left) * g;
        out.right[i] = right * gain_right * g;
      } else {
        out.left[i] = left * gain_left * g;
        out.right[i] = (left * gain_right + right) * g;
      }
    } else {
      out.left[i] = left * gain_left * g;
      out.right[i] = left * gain_right * g;
    }
    position += rate;
  }
  return out;
}

test::Stereo EngineRender(const Case& c, const AudioBufferPtr& sound, uint32_t block, bool wide) {
  SamplerEngine engine;
  SamplerEngineProbe::SetWideVoices(engine, wide);
  engine.Prepare(kEngineRate, block);
  engine.PublishSnapshot(KitOf(c, sound));
  std::vector<test::Event> events = {test::NoteOn(0, 0, 100)};
  if (c.note_off != 0) events.push_back(test::NoteOff(c.note_off, 0));
  return test::RenderBuses(engine, kFrames, block, events, -1, kTempo);
}

// Rates from a half to fifteen times the sound's, exactly 1 among them; each play mode; loops
// short and long, of the whole sound, reversed and far into a long sound; a cut end's fade; mono
// and stereo sounds panned.
const Case kCases[] = {
    {.name = "one-shot at the engine's own rate", .sound_rate = 48000.0},
    {.name = "one-shot of a 44.1 kHz sound, attack", .attack = 0.05f},
    {.name = "mono mode, stereo sound a fifth up, panned left", .channels = 2, .mode = PadMode::Mono, .tune = 7.0f,
     .pan = -0.5f},
    {.name = "gate an octave down, decaying, released", .mode = PadMode::Gate, .tune = -12.0f, .attack = 0.01f,
     .sustain = 0.5f, .note_off = 17000},
    {.name = "loop between markers, pitch synced", .mode = PadMode::Loop, .source_bpm = 100.0, .start = 0.2f,
     .end = 0.45f, .note_off = 25000},
    {.name = "loop with reversed markers two octaves up, stereo panned right", .channels = 2, .mode = PadMode::Loop,
     .tune = 24.0f, .start = 0.6f, .end = 0.1f, .pan = 0.7f},
    {.name = "loop of the whole sound at an odd rate", .mode = PadMode::Loop, .tune = 15.3f},
    {.name = "cut end fades out", .tune = 3.0f, .end = 0.3f},
    {.name = "fifteen times the rate, to the sound's end", .channels = 2, .tune = 48.0f},
    {.name = "loop far into a long sound", .sound_frames = 2400000, .mode = PadMode::Loop, .tune = -5.0f,
     .start = 0.995f, .end = 0.999f},
};

TEST(VoiceRenderReference, EveryModeLoopAndRateMatchesThePlainRenderWithinRounding) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AudioBufferPtr sound = PeriodicSound(c.sound_frames, c.channels, c.sound_rate);
    const test::Stereo reference = ReferenceRender(c, *sound);
    float loudest = 0.0f;
    for (float v : reference.left) loudest = std::max(loudest, std::fabs(v));
    ASSERT_GT(loudest, 0.1f);
    // Each frame's position may be off by the rounding of the rate and of the sums on the way, a
    // few 2^-32 of a frame per frame, besides the rounding of the mix.
    const double tolerance = kSlope * kFrames * 0x1p-31 + 0x1p-21;
    test::Stereo first;
    for (const bool wide : {false, ProcessorHasWideVectors()}) {
      for (const uint32_t block : {37u, 512u}) {
        SCOPED_TRACE(testing::Message() << "wide " << wide << ", block " << block);
        const test::Stereo out = EngineRender(c, sound, block, wide);
        double worst = 0.0;
        uint32_t worst_frame = 0;
        for (uint32_t i = 0; i < kFrames; ++i) {
          const double error = std::max(std::fabs(static_cast<double>(out.left[i] - reference.left[i])),
                                        std::fabs(static_cast<double>(out.right[i] - reference.right[i])));
          if (error > worst) {
            worst = error;
            worst_frame = i;
          }
        }
        EXPECT_LE(worst, tolerance) << "at frame " << worst_frame;
        // However the block is split and however many frames go at a time, every frame's position
        // is the same to the bit, and so is the output.
        if (first.left.empty()) {
          first = out;
        } else {
          EXPECT_EQ(std::memcmp(out.left.data(), first.left.data(), kFrames * sizeof(float)), 0);
          EXPECT_EQ(std::memcmp(out.right.data(), first.right.data(), kFrames * sizeof(float)), 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace padloom
