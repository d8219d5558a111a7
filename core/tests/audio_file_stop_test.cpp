// A stop flag raised by another thread ends reading and every decoder midway.

#include "core/audio_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/audio_fixtures.h"

namespace padloom {
namespace {

using test::ChainedVorbis;
using test::Mp3;
using test::SilentFlac;
using test::Vorbis;
using test::WriteScratchFile;

const std::string kStopped = "the loading was stopped";

// Another thread raises the flag shortly after each decode has begun; every one of these would run
// for many seconds otherwise.
TEST(AudioStop, EndsEveryDecoderMidway) {
  const std::vector<uint8_t> mp3 = Mp3();
  std::vector<uint8_t> long_mp3;
  for (int i = 0; i < 3000; ++i) long_mp3.insert(long_mp3.end(), mp3.begin(), mp3.end());
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"flac", SilentFlac(192000, 2, 192000ull * 600, 0)},
      {"vorbis", ChainedVorbis(Vorbis(), 3000)},
      {"mp3", long_mp3},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::thread raiser([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop = true;
    });
    std::string error;
    EXPECT_EQ(DecodeAudio(c.bytes.data(), c.bytes.size(), error, DecodeLimits{.stop = &stop}), nullptr) << c.name;
    EXPECT_EQ(error, kStopped) << c.name;
    raiser.join();
  }

  const std::filesystem::path file = WriteScratchFile("stopped.flac", SilentFlac(48000, 1, 48000, 48000));
  const std::atomic<bool> raised{true};
  std::string error;
  EXPECT_EQ(LoadAudioFile(file.string(), error, DecodeLimits{.stop = &raised}), nullptr);
  EXPECT_EQ(error, kStopped);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace padloom
