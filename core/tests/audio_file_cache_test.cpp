// One file decoded once, whichever path or link names it, for as long as anything holds its buffer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "core/audio_file_cache.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

void WriteWav(const fs::path& path, float level, sf_count_t frames) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  const std::vector<float> samples(static_cast<size_t>(frames), level);
  sf_writef_float(file, samples.data(), frames);
  sf_close(file);
}

class SharedAudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("padloom_shared_decode_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  AudioBufferPtr Load(const fs::path& path) {
    LoadError error;
    AudioBufferPtr buffer = LoadSharedAudioFile(path.string(), error);
    EXPECT_NE(buffer, nullptr) << path << ": " << error.text;
    return buffer;
  }

  fs::path dir_;
};

TEST_F(SharedAudioFileTest, PathsAndLinksToOneFileShareOneBuffer) {
  const fs::path file = dir_ / "kick.wav";
  WriteWav(file, 0.25f, 4800);
  fs::create_symlink(file, dir_ / "link.wav");
  fs::create_directories(dir_ / "sub");
  const AudioBufferPtr first = Load(file);
  EXPECT_EQ(Load(dir_ / "link.wav"), first);
  EXPECT_EQ(Load(dir_ / "sub" / ".." / "kick.wav"), first);

  const fs::path other = dir_ / "snare.wav";
  WriteWav(other, 0.5f, 4800);
  EXPECT_NE(Load(other), first);
}

TEST_F(SharedAudioFileTest, AChangedFileIsDecodedAnewAndNoBufferIsKeptAlive) {
  const fs::path file = dir_ / "loop.wav";
  WriteWav(file, 0.25f, 4800);
  AudioBufferPtr first = Load(file);
  ASSERT_FLOAT_EQ(first->channels[0][0], 0.25f);

  // Rewritten in place (a new length and modification time): the old buffer says nothing of it.
  WriteWav(file, 0.75f, 9600);
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  AudioBufferPtr rewritten = Load(file);
  EXPECT_NE(rewritten, first);
  EXPECT_FLOAT_EQ(rewritten->channels[0][0], 0.75f);

  const std::weak_ptr<const AudioBuffer> watched = rewritten;
  first.reset();
  rewritten.reset();
  EXPECT_TRUE(watched.expired()) << "only the pads keep sounds";
}

// Until the clock that file systems stamp changes by has passed `stamp`, so that a write from now on
// gets a change time of its own.
void WaitForTheStampClockToPass(const timespec& stamp) {
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > stamp.tv_sec || (now.tv_sec == stamp.tv_sec && now.tv_nsec > stamp.tv_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The file rewritten in place with the same length and its modification time set back, as `dd
// conv=notrunc` and `touch -d`, `cp -p` or `rsync -t` leave it: a second pad naming it by a hard link
// decodes what it holds now, while the first pad still holds the old sound.
TEST_F(SharedAudioFileTest, ARewriteThatKeepsLengthAndModificationTimeIsDecodedAnew) {
  const fs::path loud = dir_ / "loud.wav";
  WriteWav(loud, 0.5f, 4800);
  fs::create_hard_link(loud, dir_ / "link.wav");
  const AudioBufferPtr first = Load(loud);
  ASSERT_FLOAT_EQ(first->channels[0][0], 0.5f);
  struct stat before {};
  ASSERT_EQ(::stat(loud.c_str(), &before), 0);
  WaitForTheStampClockToPass(before.st_ctim);

  const fs::path quiet = dir_ / "quiet.wav";
  WriteWav(quiet, 0.0f, 4800);
  std::string bytes(fs::file_size(quiet), '\0');
  std::ifstream(quiet, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const int fd = ::open(loud.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, loud.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(loud.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  const AudioBufferPtr second = Load(dir_ / "link.wav");
  EXPECT_NE(second, first);
  EXPECT_FLOAT_EQ(second->channels[0][0], 0.0f);
  EXPECT_FLOAT_EQ(first->channels[0][0], 0.5f);
}

}  // namespace
}  // namespace padloom
