// Local files on pads, end to end: the files are put on pads, the session decodes them, the pump
// brings the buffers in, and host notes then play them through the plug-in's process call.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "core/tests/plugin_fixture.h"
#include "tests/support/clap_process.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 512;

// A mono sine written with libsndfile in the given container.
std::string WriteTone(const std::string& name, int format, int rate, double hz, double seconds) {
  const fs::path path = fs::temp_directory_path() / name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return path.string();
  const auto frames = static_cast<sf_count_t>(seconds * rate);
  std::vector<float> samples(static_cast<size_t>(frames));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  EXPECT_EQ(sf_writef_float(file, samples.data(), frames), frames);
  sf_close(file);
  return path.string();
}

struct Heard {
  double rms = 0.0;
  double hz = 0.0;
};

class LocalFilesTest : public PluginTest {
 protected:
  // Plays `frames` frames, with a note on `key` at the start when key >= 0, and measures the left
  // channel: its level and its pitch from the rising zero crossings.
  Heard Play(int key, uint32_t frames) {
    std::vector<float> left;
    for (uint32_t done = 0; done < frames; done += kBlock) {
      block_.events.Clear();
      if (done == 0 && key >= 0) block_.events.NoteOn(0, static_cast<int16_t>(key), 1.0);
      const clap_process process = block_.Process(kBlock);
      EXPECT_EQ(P().Process(&process), CLAP_PROCESS_CONTINUE);
      left.insert(left.end(), block_.Channel(0), block_.Channel(0) + kBlock);
    }
    Heard heard;
    double sum = 0.0;
    int crossings = 0;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = 0; i < left.size(); ++i) {
      sum += static_cast<double>(left[i]) * static_cast<double>(left[i]);
      if (i > 0 && left[i - 1] < 0.0f && left[i] >= 0.0f) {
        if (crossings == 0) first = i;
        last = i;
        ++crossings;
      }
    }
    heard.rms = std::sqrt(sum / static_cast<double>(left.size()));
    if (crossings > 1) heard.hz = (crossings - 1) * 48000.0 / static_cast<double>(last - first);
    return heard;
  }

  AudioBlock block_{kBlock};
};

TEST_F(LocalFilesTest, WavAndFlacFilesOnPadsPlayAtTheirPitch) {
  const std::string wav = WriteTone("padloom_e2e_440.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 440.0, 1.0);
  const std::string flac = WriteTone("padloom_e2e_660.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 660.0, 1.0);
  ASSERT_EQ(P().LoadFilesToPads(0, {wav, "/tmp/readme.txt", flac}), 2);
  ASSERT_NE(P().cloud, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return P().buffers.size() == 2; })) << "the session decodes both files";
  EXPECT_EQ(P().GetSoundBuffer("file:" + flac)->sample_rate, 44100.0);
  ASSERT_NE(Published().play[0], nullptr);
  ASSERT_NE(Published().play[1], nullptr);

  Play(-1, 48000 + 2 * kBlock);  // the audition of pad 0 plays out
  const Heard silence = Play(-1, 4 * kBlock);
  EXPECT_LT(silence.rms, 1e-4);

  const Heard flac_pad = Play(37, 24 * kBlock);
  EXPECT_GT(flac_pad.rms, 0.05);
  EXPECT_NEAR(flac_pad.hz, 660.0, 6.0);
  Play(-1, 48000);

  const Heard wav_pad = Play(36, 24 * kBlock);
  EXPECT_GT(wav_pad.rms, 0.05);
  EXPECT_NEAR(wav_pad.hz, 440.0, 4.0);

  fs::remove(wav);
  fs::remove(flac);
}

TEST_F(LocalFilesTest, SameFileDroppedAgainAfterItsBufferWentIsLoadedAgain) {
  const std::string wav = WriteTone("padloom_e2e_again.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 440.0, 0.1);
  const std::string id = "file:" + wav;
  ASSERT_EQ(P().LoadFilesToPads(0, {wav}), 1);
  ASSERT_TRUE(PumpUntil([&] { return P().buffers.contains(id); }));
  P().ClearPad(0);
  Play(-1, 2 * kBlock);  // the audio thread lets go of the old snapshot
  ASSERT_TRUE(PumpUntil([&] { return !P().buffers.contains(id); })) << "nothing uses the sound any more";

  ASSERT_EQ(P().LoadFilesToPads(0, {wav}), 1);
  EXPECT_TRUE(PumpUntil([&] { return P().buffers.contains(id); }));
  fs::remove(wav);
}

}  // namespace
}  // namespace padloom::test
