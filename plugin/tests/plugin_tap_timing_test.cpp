// Taps timed as the editor times them (the moment the X server stamped them plus a fixed delay), queued
// when the editor reads them and played through the plug-in's process calls in blocks of 256 frames whose
// clock moves with the audio: where each tap is heard in the output, counted in frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/click_sound.h"

namespace padloom {
namespace {

using test::Burst;
using test::Bursts;

constexpr uint32_t kBlock = 256;
constexpr double kRate = 48000.0;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStartNs = 10'000 * kMs;  // the first block's clock time
constexpr int64_t kTapDelayNs = 15 * kMs;   // as the editor times a tap
constexpr char kTapSound[] = "file:/sounds/tap.wav";
constexpr float kThreshold = 0.01f;

std::atomic<int64_t> g_audio_clock_ns{kStartNs};
int64_t AudioClockNs() { return g_audio_clock_ns.load(); }

int64_t FrameNs(int64_t frame) { return frame * 1'000'000'000 / static_cast<int64_t>(kRate); }

// A key or button as the editor gets it: pressed or released on a pad, stamped by the X server, read
// by the editor's main thread at a later moment.
struct Tap {
  bool down;
  int pad;
  int64_t stamp_ns;
  int64_t read_ns;
};

class TapTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = std::make_unique<PadloomPlugin>(host.clap());
    Inside(*plugin).block_clock_ns = AudioClockNs;
    ASSERT_TRUE(plugin->clap.init(&plugin->clap));
    ASSERT_TRUE(plugin->clap.activate(&plugin->clap, kRate, 1, kBlock));
    ASSERT_TRUE(plugin->clap.start_processing(&plugin->clap));
  }

  // Pads 0 and 1 play `sound` in `mode`, pad 0 on the left only and pad 1 on the right only.
  void LoadPads(AudioBufferPtr sound, PadMode mode) {
    Inside(*plugin).buffers[kTapSound] = std::move(sound);
    for (int p : {0, 1}) {
      Pad& pad = Inside(*plugin).kit.pads[static_cast<size_t>(p)];
      pad.asset_id = kTapSound;
      pad.mode = mode;
      pad.pan = p == 0 ? -1.0f : 1.0f;
      pad.release = 0.005f;
    }
    plugin->Rebuild();
  }

  // Plays `blocks` blocks, queueing each tap before the first block that starts after it was read, as the
  // editor does; the left and right output.
  std::vector<float> Play(std::vector<Tap> taps, int blocks, std::vector<float>* right = nullptr) {
    std::stable_sort(taps.begin(), taps.end(), [](const Tap& a, const Tap& b) { return a.read_ns < b.read_ns; });
    std::vector<float> left;
    size_t next = 0;
    for (int b = 0; b < blocks; ++b) {
      const int64_t clock = kStartNs + FrameNs(static_cast<int64_t>(b) * kBlock);
      for (; next < taps.size() && taps[next].read_ns <= clock; ++next) {
        const Tap& t = taps[next];
        if (t.down) {
          Inside(*plugin).engine.QueueNoteOn(t.pad, 110, t.stamp_ns + kTapDelayNs);
        } else {
          Inside(*plugin).engine.QueueNoteOff(t.pad, t.stamp_ns + kTapDelayNs);
        }
      }
      g_audio_clock_ns = clock;
      const clap_process process = block.Process(kBlock);
      EXPECT_EQ(plugin->clap.process(&plugin->clap, &process), CLAP_PROCESS_CONTINUE);
      left.insert(left.end(), block.Channel(0), block.Channel(0) + kBlock);
      if (right != nullptr) right->insert(right->end(), block.Channel(1), block.Channel(1) + kBlock);
    }
    return left;
  }

  test::FakeHost host;
  std::unique_ptr<PadloomPlugin> plugin;
  test::AudioBlock block{kBlock};
};

// A short click of 2 ms.
AudioBufferPtr Click() {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->sample_rate = kRate;
  buffer->channels.emplace_back(96);
  for (size_t i = 0; i < 96; ++i) {
    buffer->channels[0][i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 2.0 * M_PI * 3000.0 / kRate));
  }
  return buffer;
}

// 32 chords of pads 0 and 1 held for 2 ms, 90 ms apart, both keys of a chord with one time stamp and read
// 2 ms after it: every chord sounds at its own time, the last as the first, and the release of the key
// whose note was split after the other keeps the time the key was held.
TEST_F(TapTimingTest, RepeatedChordsKeepTheirTimeAndHeldLength) {
  LoadPads(std::make_shared<AudioBuffer>(AudioBuffer{{std::vector<float>(48000, 1.0f)}, kRate}), PadMode::Gate);
  constexpr int kChords = 32;
  constexpr int64_t kHeldNs = 2 * kMs;
  std::vector<Tap> taps;
  for (int chord = 0; chord < kChords; ++chord) {
    const int64_t stamp = kStartNs + (10 + 90 * chord) * kMs;
    for (int pad : {0, 1}) taps.push_back({true, pad, stamp, stamp + 2 * kMs});
    for (int pad : {0, 1}) taps.push_back({false, pad, stamp + kHeldNs, stamp + kHeldNs + 2 * kMs});
  }
  std::vector<float> right;
  const std::vector<float> left = Play(taps, 600, &right);
  const std::vector<Burst> bursts[2] = {Bursts(left, kThreshold), Bursts(right, kThreshold)};
  for (int pad : {0, 1}) {
    ASSERT_EQ(bursts[pad].size(), static_cast<size_t>(kChords)) << "pad " << pad;
    for (int chord = 0; chord < kChords; ++chord) {
      const Burst& burst = bursts[pad][static_cast<size_t>(chord)];
      const int64_t due = (10 + 90 * chord) * kMs + kTapDelayNs;
      EXPECT_LE(std::llabs(FrameNs(burst.first) - due), 8 * kMs) << "pad " << pad << ", chord " << chord;
      // Held, then the 5 ms release.
      EXPECT_GE(FrameNs(burst.last - burst.first), kHeldNs + 4 * kMs) << "pad " << pad << ", chord " << chord;
    }
  }
  EXPECT_LE(std::llabs(FrameNs(bursts[0].back().first - bursts[1].back().first)), 3 * kMs);
}

// A roll of 100 taps 10 ms apart on one pad, as a busy machine delivers it: two taps the X server stamped
// alike, and a stall of the main thread that reads three taps only 15 ms after the last of them was made.
// Every tap is heard on its own, each spacing within 3 ms of its time stamps' but the one into the taps read
// late, which sound as soon as they are read; the roll then comes back to its own time.
TEST_F(TapTimingTest, ARollKeepsTheSpacingOfItsTimeStamps) {
  LoadPads(Click(), PadMode::OneShot);
  constexpr int kTaps = 100;
  constexpr int kFirstLate = 60;
  constexpr int kLastLate = 62;
  std::vector<int64_t> stamps;
  std::vector<Tap> taps;
  for (int i = 0; i < kTaps; ++i) {
    const int64_t stamp = kStartNs + (10 + 10 * (i == 31 ? 30 : i)) * kMs;
    const int64_t made_late = kStartNs + (10 + 10 * kLastLate + 15) * kMs;
    // The editor reads in order: the taps after the stall wait for it too.
    const int64_t read = i >= kFirstLate ? std::max(made_late, stamp + 2 * kMs) : stamp + 2 * kMs;
    stamps.push_back(stamp);
    taps.push_back({true, 0, stamp, read});
    taps.push_back({false, 0, stamp + 3 * kMs, std::max(read, stamp + 5 * kMs)});
  }
  const std::vector<float> left = Play(taps, 400);
  const std::vector<Burst> onsets = Bursts(left, kThreshold);
  ASSERT_EQ(onsets.size(), static_cast<size_t>(kTaps));
  for (size_t i = 1; i < onsets.size(); ++i) {
    const int64_t heard = FrameNs(onsets[i].first - onsets[i - 1].first);
    const int64_t made = stamps[i] - stamps[i - 1];
    if (i == kFirstLate) {
      const int64_t read = taps[2 * i].read_ns - kStartNs;
      EXPECT_LE(FrameNs(onsets[i].first) - read, FrameNs(kBlock) + kMs) << "the first tap read late";
    } else {
      EXPECT_LE(std::llabs(heard - made), 3 * kMs) << "tap " << i;
    }
  }
  // Before the stall and a while after it each tap sounds at its own time (measured from the first, which
  // the onset's detection finds as late as every other).
  for (size_t i = 1; i < kTaps; ++i) {
    if (i >= kFirstLate && i < 90) continue;
    const int64_t heard = FrameNs(onsets[i].first - onsets[0].first);
    EXPECT_LE(std::llabs(heard - (stamps[i] - stamps[0])), 3 * kMs) << "tap " << i;
  }
}

}  // namespace
}  // namespace padloom
