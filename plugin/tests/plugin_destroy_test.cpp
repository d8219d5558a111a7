// Destroying a plug-in while its render worker and its session's sound worker are busy.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/audio_fixtures.h"
#include "plugin/tests/plugin_fixture.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;

std::string WriteNoise(const std::string& name, double seconds) {
  const fs::path path = ScratchPath(name);
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return path.string();
  std::vector<float> samples(static_cast<size_t>(seconds * 48000) * 2);
  uint32_t state = 1;
  for (float& s : samples) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
  sf_close(file);
  return path.string();
}

TEST_F(PluginTest, DestroyingWhileARenderBatchAndAFileLoadRunReturns) {
  const std::string loop = WriteNoise("padloom_destroy_loop.wav", 6.0);
  const std::string big = WriteNoise("padloom_destroy_big.wav", 30.0);
  for (int round = 0; round < 3; ++round) {
    SetUp();
    const std::string id = "file:" + loop;
    ASSERT_EQ(P().LoadFilesToPads(0, {loop}), 1);
    ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.contains(id); }));
    P().LoadFilesToPads(1, {loop});
    Inside(P()).sounds[id].bpm = 100.0;
    P().EditPad(0, [](Pad& pad) { pad.sync = SyncMode::Stretch; });
    P().EditPad(1, [](Pad& pad) { pad.sync = SyncMode::Slice; });
    ASSERT_FALSE(Inside(P()).render_pending.empty());
    P().LoadFilesToPads(16, {big});
    host_.ClearCalls();
    plugin_.reset();
    // Nothing of this instance runs after destroy has returned.
    const size_t wakes = host_.Count("request_callback");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host_.Count("request_callback"), wakes);
  }
  fs::remove(loop);
  fs::remove(big);
}

// Ten minutes of 192 kHz stereo silence with identical channels take seconds to decode, whether the
// header states their length or not. Destroy stops the decode instead of waiting for it: it returns
// with the decode underway, long before the mono sound it would keep is whole.
TEST_F(PluginTest, DestroyWhileALongFileDecodesStopsTheDecode) {
  constexpr uint64_t kFrames = 192000ull * 600;
  constexpr uint64_t kKept = kFrames * sizeof(float);
  constexpr uint64_t kUnderway = uint64_t{16} << 20;
  for (const uint64_t stated : {kFrames, uint64_t{0}}) {
    SetUp();
    const fs::path path = WriteScratchFile("silence.flac", SilentFlac(192000, 2, kFrames, stated));
    const std::string id = "file:" + path.string();
    const uint64_t before = ResidentBytes("VmRSS");
    const uint64_t rise = ResidentRiseDuring([&] {
      ASSERT_EQ(P().LoadFilesToPads(0, {path.string()}), 1);
      // The decoded samples take up memory as they come.
      ASSERT_TRUE(PumpUntil([&] { return ResidentBytes("VmRSS") > before + kUnderway; })) << "stated " << stated;
      {
        std::lock_guard lock(P().Cloud().mutex);
        ASSERT_EQ(P().Cloud().view.sounds[id].state, CloudSession::SoundState::Loading) << "still decoding";
      }
      plugin_.reset();
    });
    // A sanitizer's shadow memory grows with the samples too, by a factor of its own.
    if (!kSanitizedAllocator) {
      EXPECT_LT(rise, kKept / 2) << "stated " << stated << ": destroy waited for the whole decode";
    }
    fs::remove(path);
  }
}

// Two million empty ID3v2 tags before real MP3: the MPEG check reads them a block at a time and gives up
// after a few, so the pad fails at once, and an instance closed while it checks is not held up.
TEST_F(PluginTest, AFileOfManyEmptyTagsFailsAtOnceAndClosingIsNotHeldUp) {
  std::vector<uint8_t> bytes = EmptyId3Tags(2000000);
  const std::vector<uint8_t> mp3 = Mp3(22050);
  bytes.insert(bytes.end(), mp3.begin(), mp3.end());
  const fs::path path = WriteScratchFile("stacked-tags.mp3", bytes);
  const std::string id = "file:" + path.string();

  ASSERT_EQ(P().LoadFilesToPads(0, {path.string()}), 1);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(P().Cloud().mutex);
    return P().Cloud().view.sounds[id].state == CloudSession::SoundState::Failed;
  }));
  {
    std::lock_guard lock(P().Cloud().mutex);
    EXPECT_EQ(P().Cloud().view.sounds[id].message,
              "Local file: not an audio file this plugin can read (WAV, AIFF, FLAC, MP3, Ogg Vorbis)");
  }

  SetUp();
  ASSERT_EQ(P().LoadFilesToPads(0, {path.string()}), 1);
  host_.ClearCalls();
  plugin_.reset();
  const size_t wakes = host_.Count("request_callback");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host_.Count("request_callback"), wakes) << "nothing of the instance runs after destroy";
  fs::remove(path);
}

}  // namespace
}  // namespace padloom::test
