/*
 * Drives SamplerEngine through its calls and the test probe, checking the voices against
 * hand-worked numbers. Covered are envelope stages, velocity and gain, pan laws, fade and release
 * times, marker regions with the cut-end fade, interpolation, tuning and pitch sync, loop seams,
 * which slot each start takes, bus routing, hostile inputs and denormal flushing. UseSound
 * publishes a kit and returns a reference into it, which the tests edit before rendering. Tests
 * that loop over cases call Prepare first, so no voice of an earlier case remains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"

namespace padloom {
namespace {

using test::Constant;
using test::NoteOff;
using test::NoteOn;
using test::RenderBuses;

constexpr double kRate = 48000.0;

// Frequency of a signal from its rising zero crossings over the given span.
double MeasureHz(const std::vector<float>& signal, size_t from, size_t to, double rate) {
  // The first and last rising crossings span crossings − 1 whole cycles: crossings at frames 100,
  // 209 and 318 give 2 × 48000 / 218 ≈ 440.4 Hz. Fewer than two crossings give 0.
  size_t first = 0;
  size_t last = 0;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (signal[i - 1] < 0.0f && signal[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  return crossings < 2 ? 0.0 : (crossings - 1) * rate / static_cast<double>(last - first);
}

class VoicesTest : public ::testing::Test {
 protected:
  // Each test starts from a 48 kHz engine prepared with a block size of 1024.
  void SetUp() override { engine.Prepare(kRate, 1024); }

  // A stereo all-ones sound at pan 0 comes out as the bare envelope times the gain on both sides.
  KitSnapshot& UseSound(const AudioBufferPtr& buffer) {
    auto snapshot = test::Snapshot(buffer);
    // The reference is taken before the pointer moves into the engine; tests set their pads
    // through it after publishing.
    KitSnapshot& kept = *snapshot;
    engine.PublishSnapshot(std::move(snapshot));
    return kept;
  }

  // Steps one frame per block until the first voice slot falls silent; -1 when it never does.
  int64_t FramesUntilFirstVoiceEnds(uint32_t limit) {
    // One frame per block makes the returned count exact to the frame in which the voice went
    // inactive.
    for (uint32_t frame = 0; frame < limit; ++frame) {
      engine.BeginBlock(1, 120.0);
      engine.RenderVoices(0, 1);
      if (!voices[0].active) return frame;
    }
    return -1;
  }

  SamplerEngine engine;
  // Bound to the engine's own voice array, so every read sees its live state.
  const std::array<Voice, kVoiceCount>& voices = SamplerEngineProbe::Voices(engine);
};

TEST_F(VoicesTest, EnvelopeFollowsAttackDecaySustainAndRelease) {
  struct Case {
    const char* name;
    float attack, decay, sustain, release;
    uint32_t note_off;
    uint32_t frame;
    float expected;
  };
  // One time constant after the peak, the gap above the 0.5 sustain has shrunk to e⁻¹ of its
  // starting 0.5.
  const float after_decay_time_constant = 0.5f + 0.5f * std::exp(-1.0f);
  // Attack 0 still ramps over 1 ms (48 frames), adding 1/48 each frame, so frame 23 is at 24/48;
  // 10 ms is 480 frames, giving 0.5 at frame 239. Decay 0.1 has a 1200-frame time constant, a
  // quarter of its time. Release falls linearly: 0.1 s is 4800 frames, so 2400 steps after frame
  // 10000 halve the level. Release 0 is held to 5 ms, which is 240 frames.
  const Case cases[] = {
      {"attack 0 ramps over 48 frames", 0, 0.3f, 1, 0.05f, 0, 23, 24.0f / 48.0f},
      {"attack 0 peaks on frame 47", 0, 0.3f, 1, 0.05f, 0, 47, 1.0f},
      {"attack 10 ms is half way at 240", 0.01f, 0.3f, 1, 0.05f, 0, 239, 0.5f},
      {"decay reaches its time constant", 0, 0.1f, 0.5f, 0.05f, 0, 47 + 1200, after_decay_time_constant},
      {"sustain holds", 0, 0.1f, 0.5f, 0.05f, 0, 40000, 0.5f},
      {"release is half way after half its time", 0, 0.3f, 1, 0.1f, 10000, 10000 + 2399, 0.5f},
      {"release ends silent", 0, 0.3f, 1, 0.1f, 10000, 10000 + 4801, 0.0f},
      {"release has a 5 ms floor", 0, 0.3f, 1, 0.0f, 10000, 10000 + 241, 0.0f},
      {"release floor is linear", 0, 0.3f, 1, 0.0f, 10000, 10000 + 119, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.Prepare(kRate, 1024);
    KitSnapshot& kit = UseSound(Constant(96000, 1.0f, 2));
    Pad& pad = kit.pads[0];
    pad.mode = PadMode::Gate;
    pad.attack = c.attack;
    pad.decay = c.decay;
    pad.sustain = c.sustain;
    pad.release = c.release;
    std::vector<test::Event> events{NoteOn(0, 0)};
    if (c.note_off > 0) events.push_back(NoteOff(c.note_off, 0));
    // Rendering frame + 1 frames makes the checked frame the last one.
    const auto out = RenderBuses(engine, c.frame + 1, 1024, events);
    EXPECT_NEAR(out.left[c.frame], c.expected, 2e-4f);
    EXPECT_EQ(out.left[c.frame], out.right[c.frame]);
  }
}

TEST_F(VoicesTest, VelocitySensitivityAndGainSetThePeak) {
  struct Case {
    int velocity;
    float sensitivity, gain_db, expected;
  };
  // Peak = 1 − (1 − velocity/127) × sensitivity, times the pad gain. Velocity 64 at full
  // sensitivity gives 64/127 ≈ 0.504, and velocity 1 at half sensitivity gives 1 − (126/127) ×
  // 0.5, the same value. −6.0206 dB halves the peak, −59.9 dB gives 0.0010116, and −60 dB silences
  // the pad.
  const Case cases[] = {
      {127, 1.0f, 0.0f, 1.0f},       {64, 1.0f, 0.0f, 0.5039370f}, {64, 0.0f, 0.0f, 1.0f},
      {1, 0.5f, 0.0f, 0.5039370f},   {127, 1.0f, -6.0206f, 0.5f},  {127, 1.0f, -60.0f, 0.0f},
      {127, 1.0f, -59.9f, 0.0010116f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.velocity << " " << c.sensitivity << " " << c.gain_db);
    engine.Prepare(kRate, 1024);
    KitSnapshot& kit = UseSound(Constant(4800, 1.0f, 2));
    kit.pads[0].velocity = c.sensitivity;
    kit.pads[0].gain_db = c.gain_db;
    const auto out = RenderBuses(engine, 200, 64, {NoteOn(0, 0, c.velocity)});
    EXPECT_NEAR(out.left[150], c.expected, 2e-6f);
  }
}

TEST_F(VoicesTest, PanLawsForMonoAndStereoSounds) {
  struct Case {
    int channels;
    float pan, expected_left, expected_right;
  };
  // Stereo cases play left 0.25 and right 0.5; "0 channels" is one channel of 0.5 kept from a stereo
  // sound with identical channels, which pans exactly as that stereo sound.
  const Case cases[] = {
      {1, 0.0f, 0.7071068f, 0.7071068f}, {1, -1.0f, 1.0f, 0.0f},  {1, 1.0f, 0.0f, 1.0f},
      {2, 0.0f, 0.25f, 0.5f},            {2, -1.0f, 0.75f, 0.0f}, {2, 1.0f, 0.0f, 0.75f},
      {2, -0.5f, 0.6035534f, 0.3535534f}, {1, -7.0f, 1.0f, 0.0f},
      {0, 0.0f, 0.5f, 0.5f},             {0, -1.0f, 1.0f, 0.0f},  {0, 1.0f, 0.0f, 1.0f},
      {0, -0.5f, 0.8535534f, 0.3535534f}, {0, 0.5f, 0.3535534f, 0.8535534f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, pan " << c.pan);
    engine.Prepare(kRate, 1024);
    AudioBufferPtr buffer;
    if (c.channels == 1) {
      buffer = Constant(4800, 1.0f, 1);
    } else if (c.channels == 2) {
      buffer = test::MakeBuffer({std::vector<float>(4800, 0.25f), std::vector<float>(4800, 0.5f)});
    } else {
      auto kept = std::make_shared<AudioBuffer>(*test::MakeBuffer({std::vector<float>(4800, 0.5f)}));
      kept->identical_channels = true;
      buffer = kept;
    }
    KitSnapshot& kit = UseSound(buffer);
    // Mono sounds use equal-power gains, cos and sin of (pan + 1)/2 × π/2, so centre gives 0.7071
    // on each side and −7 acts as hard left. Stereo sounds keep their near side whole and fold in
    // the far side. At pan −0.5, left is 0.25 + 0.5 × cos(π/4) = 0.6036 and right is 0.5 ×
    // sin(π/4) = 0.3536; at centre both play unchanged.
    kit.pads[0].pan = c.pan;
    const auto out = RenderBuses(engine, 200, 64, {NoteOn(0, 0)});
    EXPECT_NEAR(out.left[150], c.expected_left, 1e-6f);
    EXPECT_NEAR(out.right[150], c.expected_right, 1e-6f);
  }
}

TEST_F(VoicesTest, FadesAndReleasesTakeTheirStatedTime) {
  struct Case {
    const char* name;
    std::function<void(KitSnapshot&)> setup;
    std::function<void(SamplerEngine&)> action;
    int64_t frames;  // length of the fade, -1 when the voice keeps sounding
  };
  const auto start_pad = [](int pad) { return [pad](SamplerEngine& e) { e.StartPad(pad, 127); }; };
  // At 48 kHz, 10 ms is 480 frames, 8 ms is 384, 30 ms is 1440 and 20 ms is 960, while the
  // note-off releases here take 2400 frames. Pad 17's starts land in another slot, so only the
  // choke can end slot 0. A OneShot restart leaves slot 0 sounding.
  const Case cases[] = {
      {"choke group fades the other pad over 10 ms",
       [](KitSnapshot& k) { k.pads[0].choke = k.pads[17].choke = 3; }, start_pad(17), 480},
      {"choke group fades the pad's own voice", [](KitSnapshot& k) { k.pads[0].choke = 3; }, start_pad(0), 480},
      {"other choke groups are left alone",
       [](KitSnapshot& k) { k.pads[0].choke = 3; k.pads[17].choke = 4; }, start_pad(17), -1},
      {"Mono restart fades over 8 ms", [](KitSnapshot& k) { k.pads[0].mode = PadMode::Mono; }, start_pad(0), 384},
      {"OneShot restart keeps both voices", [](KitSnapshot&) {}, start_pad(0), -1},
      {"StopPad fades over 30 ms", [](KitSnapshot&) {}, [](SamplerEngine& e) { e.QueueStopPad(0); }, 1440},
      {"StopPad of another pad", [](KitSnapshot&) {}, [](SamplerEngine& e) { e.QueueStopPad(1); }, -1},
      {"StopAll fades over 20 ms", [](KitSnapshot&) {}, [](SamplerEngine& e) { e.QueueStopAll(); }, 960},
      {"ReleaseAllVoices fades over 20 ms", [](KitSnapshot&) {}, [](SamplerEngine& e) { e.ReleaseAllVoices(); }, 960},
      {"Gate note-off releases", [](KitSnapshot& k) { k.pads[0].mode = PadMode::Gate; },
       [](SamplerEngine& e) { e.NoteOffByKey(36); }, 2400},
      {"Loop note-off releases", [](KitSnapshot& k) { k.pads[0].mode = PadMode::Loop; },
       [](SamplerEngine& e) { e.ReleasePad(0); }, 2400},
      {"OneShot ignores note-off", [](KitSnapshot&) {}, [](SamplerEngine& e) { e.NoteOffByKey(36); }, -1},
      {"Mono ignores note-off", [](KitSnapshot& k) { k.pads[0].mode = PadMode::Mono; },
       [](SamplerEngine& e) { e.ReleasePad(0); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.Prepare(kRate, 1024);
    KitSnapshot& kit = UseSound(Constant(48000, 1.0f, 2));
    c.setup(kit);
    // 1000 frames put pad 0's voice in slot 0, well past its attack, before the action.
    RenderBuses(engine, 1000, 256, {NoteOn(0, 0)});
    // A zero-frame block is opened so the action runs between renders, before the counting starts.
    engine.BeginBlock(0, 120.0);
    c.action(engine);
    const int64_t ended = FramesUntilFirstVoiceEnds(3000);
    if (c.frames < 0) {
      EXPECT_EQ(ended, -1);
    } else {
      // A fade of n frames ends in the frame counted n − 1 after the action, allowing one frame
      // either way.
      EXPECT_NEAR(static_cast<double>(ended), static_cast<double>(c.frames - 1), 1.0);
    }
  }
}

TEST_F(VoicesTest, MarkersSelectTheRegionAndACutEndFadesOut) {
  // The checks treat each ramp sample as its own index. Markers reversed to 0.7 and 0.2 still
  // select sound frames 960 to 3360, which play forward from the lower marker for 2400 frames.
  KitSnapshot& kit = UseSound(test::Ramp(4800));
  kit.pads[0].pan = -1.0f;  // a mono sound at hard left passes unscaled
  kit.pads[0].start = 0.7f;
  kit.pads[0].end = 0.2f;
  const auto out = RenderBuses(engine, 2600, 64, {NoteOn(0, 0)});
  // Checks start after the 48-frame attack and stop before the last 192 frames, the 4 ms fade of a
  // region that ends before the sound does.
  for (size_t i = 48; i < 2400 - 192; ++i) ASSERT_FLOAT_EQ(out.left[i], 960.0f + static_cast<float>(i)) << i;
  EXPECT_NEAR(out.left[2400 - 96], (960.0f + 2304.0f) * 0.5f, 0.01f);  // half way through the 4 ms fade
  // On the region's last frame, the fade gain is 1/192 of sample 3359.
  EXPECT_NEAR(out.left[2399], 3359.0f / 192.0f, 0.01f);
  for (size_t i = 2400; i < 2600; ++i) ASSERT_EQ(out.left[i], 0.0f) << i;
  EXPECT_EQ(out.right[1000], 0.0f);
}

TEST_F(VoicesTest, AnUncutEndPlaysToTheLastFrameWithoutFade) {
  UseSound(Constant(4800, 1.0f, 2));
  const auto out = RenderBuses(engine, 4900, 64, {NoteOn(0, 0)});
  // With the end marker at the sound's end there is no fade: the last frame plays at full level,
  // and the voice is free by the next frame.
  EXPECT_EQ(out.left[4799], 1.0f);
  EXPECT_EQ(out.left[4800], 0.0f);
  EXPECT_EQ(test::CountActiveVoices(engine), 0);
}

TEST_F(VoicesTest, ARegionUnderTwoMillisecondsStartsNothingButCountsTheTrigger) {
  KitSnapshot& kit = UseSound(Constant(48000, 1.0f, 2));
  kit.pads[0].start = 0.5f;
  // At 48 kHz, 2 ms is 96 frames. 0.0019 of 48000 frames is 91.2, too short to start, while 0.0021
  // is 100.8 and plays.
  kit.pads[0].end = 0.5019f;
  kit.pads[1].start = 0.5f;
  kit.pads[1].end = 0.5021f;
  RenderBuses(engine, 64, 64, {NoteOn(0, 0), NoteOn(0, 1)});
  EXPECT_EQ(engine.ReadMeters().pad_triggers[0], 1);
  EXPECT_EQ(engine.ReadMeters().pad_triggers[1], 1);
  EXPECT_EQ(test::CountActiveVoices(engine), 1);
  // The skipped start took no slot, so pad 1's voice sits in slot 0.
  EXPECT_EQ(voices[0].pad, 1);
}

TEST_F(VoicesTest, CubicInterpolationReproducesLinesAndSines) {
  {
    SCOPED_TRACE("a ramp resampled from 44.1 kHz stays a straight line");
    KitSnapshot& kit = UseSound(test::Ramp(4410, 44100.0));
    kit.pads[0].pan = -1.0f;
    const auto out = RenderBuses(engine, 4000, 256, {NoteOn(0, 0)});
    for (size_t i = 48; i < 4000; ++i) {
      // Output frame i reads the ramp at position i × 44100/48000, so that position is its
      // expected value; the 48-frame attack is skipped.
      ASSERT_NEAR(out.left[i], static_cast<double>(i) * 44100.0 / 48000.0, 2e-3) << i;
    }
  }
  {
    SCOPED_TRACE("a sine resampled from 44.1 kHz matches the analytic sine");
    engine.Prepare(kRate, 1024);
    KitSnapshot& kit = UseSound(test::Sine(220.0, 44100, 44100.0));
    kit.pads[0].pan = -1.0f;
    const auto out = RenderBuses(engine, 40000, 256, {NoteOn(0, 0)});
    double error = 0.0;
    // Checking starts at frame 100, past the attack; the RMS error over the 39900 checked frames
    // must stay under 1e-4.
    for (size_t i = 100; i < 40000; ++i) {
      const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate);
      const double diff = static_cast<double>(out.left[i]) - expected;
      error += diff * diff;
    }
    EXPECT_LT(std::sqrt(error / 39900.0), 1e-4);
  }
}

TEST_F(VoicesTest, TuneAndPitchSyncChangeTheMeasuredFrequency) {
  struct Case {
    const char* name;
    double source_rate;
    float tune;
    SyncMode sync;
    double source_bpm, tempo, expected_hz;
  };
  // Tune scales the rate by 2^(tune/12), and Pitch sync scales it by tempo over the sound's tempo:
  // 440 × 120/100 = 528 and 440 × 200/100 = 880. A sound tempo of 0, or Slice sync, leaves 440 Hz.
  // A 44.1 kHz source is resampled, so +12 still gives 880 Hz.
  const Case cases[] = {
      {"untuned", 48000.0, 0.0f, SyncMode::Off, 0.0, 120.0, 440.0},
      {"tune +12 doubles", 48000.0, 12.0f, SyncMode::Off, 0.0, 120.0, 880.0},
      {"tune -12 halves", 48000.0, -12.0f, SyncMode::Off, 0.0, 120.0, 220.0},
      {"44.1 kHz source keeps its pitch, +12", 44100.0, 12.0f, SyncMode::Off, 0.0, 120.0, 880.0},
      {"Pitch sync at twice the sound's tempo", 48000.0, 0.0f, SyncMode::Pitch, 100.0, 200.0, 880.0},
      {"Pitch sync 100 to 120", 48000.0, 0.0f, SyncMode::Pitch, 100.0, 120.0, 528.0},
      {"Pitch sync without a sound tempo", 48000.0, 0.0f, SyncMode::Pitch, 0.0, 200.0, 440.0},
      {"Slice sync does not change the rate", 48000.0, 0.0f, SyncMode::Slice, 100.0, 200.0, 440.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.Prepare(kRate, 1024);
    KitSnapshot& kit = UseSound(test::Sine(440.0, static_cast<size_t>(2 * c.source_rate), c.source_rate));
    kit.pads[0].tune = c.tune;
    kit.pads[0].sync = c.sync;
    kit.source_bpm[0] = c.source_bpm;
    const auto out = RenderBuses(engine, 48000, 512, {NoteOn(0, 0)}, -1, c.tempo);
    EXPECT_NEAR(MeasureHz(out.left, 100, 40000, kRate), c.expected_hz, c.expected_hz * 0.002);
  }
}

TEST_F(VoicesTest, ALoopWrapsWithoutASeamAndStopsOnlyAtItsRelease) {
  // Ten whole cycles of 100 Hz at 44.1 kHz, played at 48 kHz: the loop seam must be invisible.
  KitSnapshot& kit = UseSound(test::Sine(100.0, 4410, 44100.0));
  kit.pads[0].mode = PadMode::Loop;
  kit.pads[0].pan = -1.0f;
  // The note-off at frame 20000 starts a 2400-frame release, so frame 22401 is past its end and no
  // voice remains.
  const auto out = RenderBuses(engine, 24000, 128, {NoteOn(0, 0), NoteOff(20000, 0)});
  double worst = 0.0;
  // From frame 100, past the attack, the output must follow one continuous 100 Hz sine through
  // every seam.
  for (size_t i = 100; i < 20000; ++i) {
    const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * 100.0 * static_cast<double>(i) / kRate);
    worst = std::max(worst, std::fabs(static_cast<double>(out.left[i]) - expected));
  }
  EXPECT_LT(worst, 2e-3);
  EXPECT_EQ(out.left[20000 + 2400 + 1], 0.0f);
  EXPECT_EQ(test::CountActiveVoices(engine), 0);
}

TEST_F(VoicesTest, TheNinetySeventhStartStealsTheOldestReleasingThenTheOldestVoice) {
  // Serials follow start order from 1, so slot i holds serial i + 1 once every slot is filled; the
  // 97th start must steal.
  KitSnapshot& kit = UseSound(Constant(96000, 0.01f, 1));
  // Gate mode, so that ReleasePad moves voices into release instead of being ignored.
  for (auto& pad : kit.pads) pad.mode = PadMode::Gate;
  engine.BeginBlock(64, 120.0);
  // Pads 0..63, then 32..63 again: pads below 32 hold one voice each.
  for (int start = 0; start < kVoiceCount; ++start) engine.StartPad(start < kPadCount ? start : start - 32, 100);
  ASSERT_EQ(test::CountActiveVoices(engine), kVoiceCount);

  engine.ReleasePad(40);  // the voices of serials 41 and 73
  engine.StartPad(63, 100);
  // The oldest releasing voice, serial 41 in slot 40, goes first and the new voice gets serial 97;
  // the next start then takes slot 72.
  EXPECT_EQ(voices[40].pad, 63);
  EXPECT_EQ(voices[40].serial, 97);
  engine.StartPad(62, 100);
  EXPECT_EQ(voices[72].pad, 62);
  engine.StartPad(61, 100);  // nothing releasing any more: the oldest voice, pad 0's, goes
  EXPECT_EQ(voices[0].pad, 61);
  EXPECT_EQ(voices[0].level, 0.0f);
  EXPECT_EQ(test::CountActiveVoices(engine), kVoiceCount);

  std::vector<float> left(64), right(64);
  engine.RenderVoices(0, 64);
  engine.ProcessMaster(left.data(), right.data(), 64, FxSettings{}, 120.0);
  EXPECT_EQ(engine.ReadMeters().playheads[0], -1.0f);  // pad 0 lost its only voice
  // Pad 32 was started into slots 32 and 64 and lost neither, so its playhead stays positive.
  EXPECT_GT(engine.ReadMeters().playheads[32], 0.0f);
}

// A start per short block, so that the voices' state is exact when it is read: each start takes the
// first free slot, else the oldest releasing voice, else the oldest voice, as read from the voices
// themselves. Looping voices fill every slot and are stolen, then all release and make way for short
// one-shots, then new looping voices fill every slot again and are stolen in turn.
TEST_F(VoicesTest, EveryStartTakesTheFirstFreeThenTheOldestReleasingThenTheOldestVoice) {
  KitSnapshot& kit = UseSound(Constant(96000, 0.01f, 1));
  constexpr int kLoopPads = 32;
  for (int p = 0; p < kPadCount; ++p) {
    Pad& pad = kit.pads[static_cast<size_t>(p)];
    pad.mode = p < kLoopPads ? PadMode::Loop : PadMode::OneShot;
    // 0.002 of the sound is 192 frames, so these one-shots end on their own within 48 four-frame
    // blocks.
    if (p >= kLoopPads) pad.end = 0.002f;  // 192 frames
  }
  // Orders voices for stealing. The 2^62 offset puts every releasing voice ahead of every other,
  // and within each group the lower, older serial comes first; a releasing serial 500 is taken
  // before a sounding serial 3.
  const auto rank = [](const Voice& v) { return (v.stage == kStageRelease ? 0 : int64_t{1} << 62) + v.serial; };
  int frees = 0;
  int steals = 0;
  for (int block = 0; block < 900; ++block) {
    engine.BeginBlock(4, 120.0);
    // At block 120 every looping voice is released; blocks 120 to 239 then start short one-shots
    // that reuse freed slots.
    if (block == 120) {
      for (int pad = 0; pad < kLoopPads; ++pad) engine.ReleasePad(pad);
    }
    size_t expected = kVoiceCount;
    // The first inactive slot, if there is one, must take the start; the loop stops at it.
    for (size_t slot = 0; slot < voices.size() && expected == kVoiceCount; ++slot) {
      if (voices[slot].active == 0) expected = slot;
    }
    const bool steal = expected == kVoiceCount;
    if (steal) {
      expected = 0;
      for (size_t slot = 1; slot < voices.size(); ++slot) {
        if (rank(voices[slot]) < rank(voices[expected])) expected = slot;
      }
    }
    const bool one_shot = block >= 120 && block < 240;
    engine.StartPad(one_shot ? kLoopPads + block % kLoopPads : block % kLoopPads, 100);
    // The slot predicted from the state before the start must now hold the engine's newest serial.
    ASSERT_EQ(voices[expected].serial, SamplerEngineProbe::VoiceSerial(engine)) << "block " << block;
    (steal ? steals : frees) += 1;
    engine.RenderVoices(0, 4);
  }
  EXPECT_GT(frees, 150);
  EXPECT_GT(steals, 500);
}

TEST_F(VoicesTest, VoicesRouteToTheirBankAndThePreviewToMaster) {
  auto sound = Constant(4800, 1.0f, 2);
  auto snapshot = test::Snapshot(sound);
  snapshot->preview = Constant(4800, 1.0f, 1);
  snapshot->preview_serial = 7;
  engine.PublishSnapshot(std::move(snapshot));
  engine.QueuePreview(7);
  // Pads 5, 21, 37 and 53 are 16 apart; each bus below the master must carry exactly one
  // full-level voice of them.
  const std::vector<test::Event> starts{NoteOn(0, 5), NoteOn(0, 21), NoteOn(0, 37), NoteOn(0, 53)};
  for (int bus = 0; bus < kBusCount; ++bus) {
    SCOPED_TRACE(bus);
    engine.Prepare(kRate, 1024);
    engine.QueuePreview(7);
    const auto out = RenderBuses(engine, 100, 100, bus < kMasterBus ? starts : std::vector<test::Event>{}, bus);
    // The master carries only the mono preview, at 0.9 times the 0.7071 centre-pan gain; each
    // other bus gets one stereo all-ones voice at 1.0.
    const float expected = bus == kMasterBus ? 0.9f * 0.7071068f : 1.0f;
    EXPECT_NEAR(out.left[60], expected, 1e-6f);
    EXPECT_NEAR(out.right[60], expected, 1e-6f);
  }
  // Pad 5 was started once per non-master pass, so its trigger count must add up across the
  // Prepare calls.
  EXPECT_EQ(engine.ReadMeters().pad_triggers[5], kBusCount - 1);
}

TEST_F(VoicesTest, BrokenSoundsAndTemposNeitherHangNorReadOutsideTheBuffer) {
  struct Case {
    const char* name;
    AudioBufferPtr buffer;
    float tune, start, end;
    double source_bpm, tempo;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Unchecked, each case would give a huge, NaN or infinite rate or position. Under Pitch sync, a
  // sound tempo of 1e-10 multiplies the rate by 300 / 1e-10 = 3e12, and markers of −3 and 1e30 lie
  // far outside the sound.
  const Case cases[] = {
      {"sound tempo 1e-10 with Pitch sync", Constant(48000), 0.0f, 0.0f, 1.0f, 1e-10, 300.0},
      {"sound tempo 1e-300 with Pitch sync", Constant(48000), 0.0f, 0.0f, 1.0f, 1e-300, 300.0},
      {"huge tune", Constant(48000), 1e6f, 0.0f, 1.0f, 0.0, 120.0},
      {"NaN tune", Constant(48000), nan, 0.0f, 1.0f, 0.0, 120.0},
      {"NaN tempo", Constant(48000), 0.0f, 0.0f, 1.0f, 100.0, std::nan("")},
      {"NaN sample rate", Constant(48000, 1.0f, 1, std::nan("")), 0.0f, 0.0f, 1.0f, 0.0, 120.0},
      {"infinite sample rate", Constant(48000, 1.0f, 1, inf), 0.0f, 0.0f, 1.0f, 0.0, 120.0},
      {"zero sample rate", Constant(48000, 1.0f, 1, 0.0), 0.0f, 0.0f, 1.0f, 0.0, 120.0},
      {"negative sample rate", Constant(48000, 1.0f, 1, -48000.0), 0.0f, 0.0f, 1.0f, 0.0, 120.0},
      {"NaN marker", Constant(48000), 0.0f, nan, 1.0f, 0.0, 120.0},
      {"markers beyond the sound", Constant(48000), 0.0f, -3.0f, 1e30f, 0.0, 120.0},
      {"NaN samples", Constant(48000, nan), 0.0f, 0.0f, 1.0f, 0.0, 120.0},
      {"channels of unequal length", test::MakeBuffer({std::vector<float>(48000, 0.5f), std::vector<float>(10, 0.5f)}),
       0.0f, 0.0f, 1.0f, 0.0, 120.0},
  };
  for (const auto& c : cases) {
    for (PadMode mode : {PadMode::OneShot, PadMode::Loop}) {
      SCOPED_TRACE(testing::Message() << c.name << (mode == PadMode::Loop ? " (loop)" : ""));
      engine.Prepare(kRate, 1024);
      KitSnapshot& kit = UseSound(c.buffer);
      kit.pads[0].mode = mode;
      kit.pads[0].sync = SyncMode::Pitch;
      kit.pads[0].tune = c.tune;
      kit.pads[0].start = c.start;
      kit.pads[0].end = c.end;
      kit.source_bpm[0] = c.source_bpm;
      RenderBuses(engine, 4096, 1024, {NoteOn(0, 0)}, -1, c.tempo);
      // After 4096 frames, any voice still active must have a finite position short of its end.
      for (const auto& voice : voices) {
        if (!voice.active) continue;
        EXPECT_TRUE(std::isfinite(voice.position));
        EXPECT_LT(voice.position, voice.end);
      }
    }
  }
}

TEST_F(VoicesTest, DecayingEnvelopesFlushToZeroAndTheCallersModeIsRestored) {
  KitSnapshot& kit = UseSound(Constant(96000, 1.0f, 2));
  kit.pads[0].mode = PadMode::Gate;
  // A 1 ms decay toward a sustain of 0 shrinks the level geometrically, frame after frame, for a
  // whole second.
  kit.pads[0].decay = 0.001f;
  kit.pads[0].sustain = 0.0f;
  RenderBuses(engine, 48000, 1024, {NoteOn(0, 0)});
  // Gate with no note-off keeps the voice active, so its level is still being updated when read.
  ASSERT_TRUE(voices[0].active);
  EXPECT_NE(std::fpclassify(voices[0].level), FP_SUBNORMAL);

  // Back on the test thread, a quarter of the smallest normal float must be subnormal, so the
  // engine's flush setting did not outlive the render. volatile keeps the division from being
  // folded at build time.
  volatile float smallest = std::numeric_limits<float>::min();
  volatile float quarter = smallest / 4.0f;
  EXPECT_EQ(std::fpclassify(quarter), FP_SUBNORMAL);
}

}  // namespace
}  // namespace padloom
