/*
 * Tests of LoadAudioFile and DecodeAudio against real files: each format case writes a tone with
 * libsndfile into the scratch folder, loads it back and compares channels, rate, length and
 * samples, then damages the same bytes and expects that format's failure text. Further tests check
 * the memory a long decode holds, the fold of wide sources to stereo, identical stereo kept as one
 * channel, non-finite samples made zero, and the text and LoadFailure kind given for paths that
 * hold no readable sound. Every file goes through Folder(), so tests write and read back within
 * one run.
 */
#include "core/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/tests/audio_fixtures.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

using test::kFlacText;
using test::kMp3Text;
using test::kOggText;
using test::kWavText;

// The root comes from PADLOOM_TEST_ROOT when set, else the system temporary folder; the "audio"
// subfolder is created on every call, so each writer can rely on it existing.
fs::path Folder() {
  const char* root = std::getenv("PADLOOM_TEST_ROOT");
  fs::path folder = fs::path(root != nullptr ? root : fs::temp_directory_path().string()) / "audio";
  fs::create_directories(folder);
  return folder;
}

// Interleaved test tone: channel c is a sine of its own frequency and level, or all channels alike.
std::vector<float> Tone(int channels, int frames, int rate, bool identical = false) {
  std::vector<float> samples(static_cast<size_t>(channels) * static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      // With `identical` every channel uses voice 0, so all channels carry the same samples;
      // otherwise channel c plays 220 * (c + 1) Hz at level 0.6 - 0.08 * c, e.g. channel 2 is 660
      // Hz at 0.44 and channel 5 is 1320 Hz at 0.2, so every level stays below full scale.
      const int voice = identical ? 0 : c;
      const double phase = 2.0 * std::numbers::pi * 220.0 * (voice + 1) * f / rate;
      samples[static_cast<size_t>(f * channels + c)] = static_cast<float>((0.6 - 0.08 * voice) * std::sin(phase));
    }
  }
  return samples;
}

// A failed open is recorded as a test failure but the path is still returned, so the caller goes
// on and fails at the load with its own message.
fs::path Write(const std::string& name, int format, int channels, int rate, const std::vector<float>& samples) {
  const fs::path path = Folder() / name;
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << name << ": " << sf_strerror(nullptr);
  if (file == nullptr) return path;
  // Frames are the sample count divided by the channel count; a trailing partial frame is not
  // written.
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  EXPECT_EQ(sf_writef_float(file, samples.data(), frames), frames) << name;
  sf_close(file);
  return path;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path path = Folder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Root mean square level, used to compare lossy decodes whose individual samples differ from the
// source.
double Rms(const std::vector<float>& samples) {
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// The FLAC without the length its STREAMINFO states (the low 36 bits): the decoder counts as it goes.
std::vector<uint8_t> WithoutStatedLength(std::vector<uint8_t> flac) {
  // In the FLAC layout the 36-bit total sample count of STREAMINFO starts in the low nibble of
  // byte 21 and runs through byte 25 (4 + 32 bits); the high nibble of byte 21 ends the
  // bits-per-sample field and is kept.
  flac[21] &= 0xF0;
  std::fill(flac.begin() + 22, flac.begin() + 26, uint8_t{0});
  return flac;
}

// One row per container and encoding; `frames` is the length of the tone written, and `file` is
// its scratch name, rewritten by both format tests.
struct FormatCase {
  const char* name;
  const char* file;
  int format;
  int channels;
  int rate;
  int frames;
  const char* magic;      // the bytes that pick the decoder ("" for MP3, which has none)
  std::string failure;    // the text this decoder gives
  float tolerance;        // largest sample error; negative for lossy formats (level compared instead)
  int frame_slack;        // decoded length may differ by this much (encoder delay of lossy formats)
};

// The tolerances sit just above one quantisation step: 16-bit is 1/32768 ≈ 3.05e-5 under 4e-5,
// 24-bit is about 1.2e-7 under 1e-6, unsigned 8-bit is 1/128 ≈ 7.8e-3 under 1e-2, and float is
// exact. The MP3 slack of 2304 frames is two MPEG-1 Layer III frames of 1152 samples.
const FormatCase kFormats[] = {
    {"wav16", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 4410, "RIFF", kWavText, 4e-5f, 0},
    {"wav_float_mono", "b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, 3000, "RIFF", kWavText, 0.0f, 0},
    {"rifx_float", "b2.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, 2, 48000, 4800, "RIFX", kWavText, 0.0f, 0},
    {"wav_u8", "c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 8000, 800, "RIFF", kWavText, 1e-2f, 0},
    {"rf64", "d.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 2, 96000, 9600, "RF64", kWavText, 1e-6f, 0},
    {"w64", "e.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2, 22050, 2205, "riff", kWavText, 4e-5f, 0},
    {"aiff", "f.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 44100, 4410, "FORM", kWavText, 4e-5f, 0},
    {"aifc_float", "g.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 2, 32000, 3200, "FORM", kWavText, 0.0f, 0},
    {"flac16", "h.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 4410, "fLaC", kFlacText, 4e-5f, 0},
    {"flac24_mono", "i.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 48000, 4800, "fLaC", kFlacText, 1e-6f, 0},
    {"vorbis", "j.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, 22050, "OggS", kOggText, -1.0f, 0},
    {"vorbis_mono", "j2.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 48000, 30001, "OggS", kOggText, -1.0f, 0},
    {"mp3", "k.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, 22050, "", kMp3Text, -1.0f, 2304},
    {"mp3_mono", "l.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 22050, 11025, "", kMp3Text, -1.0f, 2304},
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, DecodesChannelsRateFramesAndSamples) {
  const FormatCase& c = GetParam();
  const std::vector<float> source = Tone(c.channels, c.frames, c.rate);
  const fs::path path = Write(c.file, c.format, c.channels, c.rate, source);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_GE(bytes.size(), 12u);
  // The marker check makes a change in what libsndfile writes fail as a fixture problem rather
  // than a decoder one; MP3 has no marker and skips it.
  if (*c.magic != '\0') {
    ASSERT_EQ(std::memcmp(bytes.data(), c.magic, 4), 0) << "fixture misses its decoder";
  }

  // The error starts as "untouched" so the test can show that a successful load leaves it alone.
  std::string error = "untouched";
  const AudioBufferPtr buffer = LoadAudioFile(path.string(), error);
  ASSERT_NE(buffer, nullptr) << error;
  EXPECT_EQ(error, "untouched");
  ASSERT_EQ(buffer->channels.size(), static_cast<size_t>(c.channels));
  EXPECT_EQ(buffer->sample_rate, c.rate);
  // Only the last channel's length is compared with Frames().
  EXPECT_EQ(buffer->channels.back().size(), buffer->Frames());
  // For "mp3", 22050 frames with slack 2304 admits any length from 19746 to 24354.
  EXPECT_GE(static_cast<int>(buffer->Frames()), c.frames - c.frame_slack);
  EXPECT_LE(static_cast<int>(buffer->Frames()), c.frames + c.frame_slack);

  for (int ch = 0; ch < c.channels; ++ch) {
    std::vector<float> expected(static_cast<size_t>(c.frames));
    for (int f = 0; f < c.frames; ++f) expected[static_cast<size_t>(f)] = source[static_cast<size_t>(f * c.channels + ch)];
    const std::vector<float>& got = buffer->channels[static_cast<size_t>(ch)];
    // A lossy channel passes when its level is within 15% of the source: a sine of amplitude 0.6
    // has RMS ≈ 0.424, so about ±0.064.
    if (c.tolerance < 0.0f) {
      EXPECT_NEAR(Rms(got), Rms(expected), 0.15 * Rms(expected)) << "channel " << ch;
      continue;
    }
    float worst = 0.0f;
    for (size_t f = 0; f < expected.size(); ++f) worst = std::max(worst, std::fabs(got[f] - expected[f]));
    EXPECT_LE(worst, c.tolerance) << "channel " << ch;
  }
}

// Cut short, or everything after the format's marker scrambled: that format's text, never a crash.
TEST_P(FormatTest, DamagedFileGivesItsFormatsText) {
  const FormatCase& c = GetParam();
  const std::vector<uint8_t> whole = ReadBytes(Write(c.file, c.format, c.channels, c.rate, Tone(c.channels, c.frames, c.rate)));
  ASSERT_FALSE(whole.empty());

  std::vector<uint8_t> scrambled = whole;
  std::mt19937 random(7);
  // Bytes from index 4 on are overwritten, so the marker still picks the same decoder; the fixed
  // seed makes the noise the same on every run.
  for (size_t i = 4; i < scrambled.size(); ++i) scrambled[i] = static_cast<uint8_t>(random());
  // The first 16 bytes: the marker and the start of the header, with no samples.
  const std::vector<uint8_t> header_only(whole.begin(), whole.begin() + 16);

  for (const auto& [label, bytes] : {std::pair{"header only", header_only}, std::pair{"scrambled", scrambled}}) {
    std::string error;
    EXPECT_EQ(DecodeAudio(bytes.data(), bytes.size(), error), nullptr) << label;
    EXPECT_EQ(error, c.failure) << label;
  }

  // Cut in the middle: some formats keep what is whole, none may read past the end.
  for (size_t length : {whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
    std::string error;
    const AudioBufferPtr buffer = DecodeAudio(whole.data(), length, error);
    if (buffer == nullptr) {
      EXPECT_EQ(error, c.failure) << length;
    } else {
      EXPECT_LE(static_cast<int>(buffer->Frames()), c.frames + c.frame_slack) << length;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

// A long decode holds the sound it keeps and at most one step of 8 MiB per channel more, whether the
// header states the length (reserved at once) or not (grown by steps): a growing buffer would hold
// its old and new storage at each growth. Stereo with identical channels keeps, and holds, one.
TEST(AudioFile, LongDecodeHoldsTheKeptSoundAndOneStep) {
  // kStep is the per-channel growth step the decoder may hold beyond the kept sound; kSlack allows
  // 4 MiB for everything else.
  constexpr uint64_t kStep = uint64_t{8} << 20;
  constexpr uint64_t kSlack = uint64_t{4} << 20;
  // 30 s of stereo noise at 48 kHz is 2,880,000 samples that FLAC cannot shrink much and whose
  // channels differ.
  std::vector<float> noise(size_t{2} * 48000 * 30);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> level(-0.5f, 0.5f);
  for (float& s : noise) s = level(random);
  const std::vector<uint8_t> stated_noise = test::Encode(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, noise);
  // 60 s at 192 kHz is 11,520,000 frames; kept as one channel that is 46,080,000 bytes, so the
  // bound is that plus 8 MiB plus 4 MiB.
  const uint64_t silence = 192000ull * 60;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t frames;
    size_t channels;
  } cases[] = {
      {"identical, stated", test::SilentFlac(192000, 2, silence, silence), silence, 1},
      {"identical, unstated", test::SilentFlac(192000, 2, silence, 0), silence, 1},
      {"stereo, stated", stated_noise, 48000 * 30, 2},
      {"stereo, unstated", WithoutStatedLength(stated_noise), 48000 * 30, 2},
  };
  for (const auto& c : cases) {
    AudioBufferPtr buffer;
    std::string error;
    const uint64_t rise = test::ResidentRiseDuring([&] { buffer = DecodeAudio(c.bytes.data(), c.bytes.size(), error); });
    ASSERT_NE(buffer, nullptr) << c.name << ": " << error;
    EXPECT_EQ(buffer->Frames(), c.frames) << c.name;
    ASSERT_EQ(buffer->channels.size(), c.channels) << c.name;
    EXPECT_EQ(buffer->identical_channels, c.channels == 1) << c.name;
    // Kept bytes are frames times kept channels times four; for the stereo noise 1,440,000 * 2 * 4
    // = 11,520,000.
    const uint64_t kept = c.frames * c.channels * sizeof(float);
    // The memory bound is checked only when test::kSanitizedAllocator is false.
    if (!test::kSanitizedAllocator) {
      EXPECT_LE(rise, kept + c.channels * kStep + kSlack) << c.name << ": kept " << kept;
    }
  }
}

TEST(AudioFile, FoldsWideSourcesToStereo) {
  for (int channels : {3, 6}) {
    const int frames = 500;
    const std::vector<float> source = Tone(channels, frames, 48000);
    const fs::path path = Write("wide" + std::to_string(channels) + ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, 48000, source);
    std::string error;
    const AudioBufferPtr buffer = LoadAudioFile(path.string(), error);
    ASSERT_NE(buffer, nullptr) << error;
    ASSERT_EQ(buffer->channels.size(), 2u) << channels;
    ASSERT_EQ(buffer->Frames(), static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) {
      double even = 0.0;
      double odd = 0.0;
      // Even-numbered channels sum into the left, odd into the right, scaled by 2 / channels: with
      // six channels left is (c0 + c2 + c4) / 3, and with three it is (c0 + c2) * 2 / 3 while
      // right is c1 * 2 / 3.
      for (int c = 0; c < channels; ++c) (c % 2 == 0 ? even : odd) += static_cast<double>(source[static_cast<size_t>(f * channels + c)]);
      ASSERT_NEAR(buffer->channels[0][static_cast<size_t>(f)], 2.0 / channels * even, 1e-6) << channels << " ch, frame " << f;
      ASSERT_NEAR(buffer->channels[1][static_cast<size_t>(f)], 2.0 / channels * odd, 1e-6) << channels << " ch, frame " << f;
    }
  }
}

TEST(AudioFile, IdenticalStereoBecomesMonoAndOneDifferenceKeepsStereo) {
  std::vector<float> same = Tone(2, 1000, 44100, true);
  for (const auto& [name, format] : {std::pair{"same.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                     std::pair{"same.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}}) {
    std::string error;
    const AudioBufferPtr buffer = LoadAudioFile(Write(name, format, 2, 44100, same).string(), error);
    ASSERT_NE(buffer, nullptr) << error;
    // Both containers must keep one channel yet flag the sound as identical stereo.
    EXPECT_EQ(buffer->channels.size(), 1u) << name;
    EXPECT_TRUE(buffer->identical_channels) << name << ": it still plays as stereo";
    EXPECT_EQ(buffer->Frames(), 1000u) << name;
  }
  // One difference keeps stereo; the right channel up to it is the left one's, wherever it falls.
  std::vector<float> late = Tone(2, 50000, 44100, true);
  // The right channel differs only at frame 40000, so every earlier right sample must equal the
  // left one it was folded into.
  late[2 * 40000 + 1] += 0.25f;
  const std::vector<uint8_t> wav = test::Encode(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, late);
  // The stated length is removed so this FLAC meets the difference while its length is still
  // unknown.
  const std::vector<uint8_t> flac = WithoutStatedLength(test::Encode(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, late));
  for (const auto& [name, bytes, tolerance] : {std::tuple{"wav", wav, 0.0f}, std::tuple{"unstated flac", flac, 4e-5f}}) {
    std::string error;
    const AudioBufferPtr buffer = DecodeAudio(bytes.data(), bytes.size(), error);
    ASSERT_NE(buffer, nullptr) << name << ": " << error;
    ASSERT_EQ(buffer->channels.size(), 2u) << name;
    EXPECT_FALSE(buffer->identical_channels) << name;
    ASSERT_EQ(buffer->Frames(), 50000u) << name;
    float worst = 0.0f;
    for (size_t f = 0; f < 50000; ++f) {
      for (size_t c = 0; c < 2; ++c) worst = std::max(worst, std::fabs(buffer->channels[c][f] - late[2 * f + c]));
    }
    EXPECT_LE(worst, tolerance) << name;
  }
  std::string error;
  const AudioBufferPtr mono = LoadAudioFile(Write("mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100,
                                                  Tone(1, 1000, 44100)).string(), error);
  ASSERT_NE(mono, nullptr) << error;
  // A mono source never carries the identical-channels flag.
  EXPECT_FALSE(mono->identical_channels) << "a mono file is mono";
}

TEST(AudioFile, NonFiniteSamplesBecomeZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Stereo, then six channels so the fold sees them too.
  const std::vector<float> stereo = {0.5f, nan, inf, 0.25f, -inf, -0.5f, 0.125f, 0.75f};
  std::string error;
  AudioBufferPtr buffer = LoadAudioFile(Write("nan2.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, stereo).string(), error);
  ASSERT_NE(buffer, nullptr) << error;
  EXPECT_EQ(buffer->channels[0], (std::vector<float>{0.5f, 0.0f, 0.0f, 0.125f}));
  EXPECT_EQ(buffer->channels[1], (std::vector<float>{0.0f, 0.25f, -0.5f, 0.75f}));

  // Two frames of six channels: frame 0 holds a NaN and an infinity among normal values, and frame
  // 1 puts the float maximum on channels 0 and 2, both folded into the left.
  const std::vector<float> wide = {0.3f, nan, 0.3f, 0.6f, inf, 0.0f,
                                   std::numeric_limits<float>::max(), 0.0f, std::numeric_limits<float>::max(), 0.0f, 0.0f, 0.0f};
  buffer = LoadAudioFile(Write("nan6.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 6, 48000, wide).string(), error);
  ASSERT_NE(buffer, nullptr) << error;
  EXPECT_NEAR(buffer->channels[0][0], 0.2f, 1e-6f);  // (0.3 + 0.3 + 0) / 3, the infinity dropped
  EXPECT_NEAR(buffer->channels[1][0], 0.2f, 1e-6f);  // (0 + 0.6 + 0) / 3, the NaN dropped
  EXPECT_TRUE(std::isfinite(buffer->channels[0][1]));  // an overflowing sum does not become infinite
}

// Everything that is not a readable sound gives its text at once.
TEST(AudioFile, RefusesWhatIsNoReadableFile) {
  const fs::path folder = Folder();
  const fs::path fifo = folder / "pipe.wav";
  // The pipe and the folder are named .wav so that the extension alone cannot refuse them.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path directory = folder / "folder.wav";
  fs::create_directories(directory);
  const fs::path sparse = folder / "huge.wav";
  {
    const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 2147483649 bytes is one byte past 2 GiB, made sparse so it takes no disk.
    ASSERT_EQ(ftruncate(fd, 2147483649LL), 0);
    close(fd);
  }
  // Text has no marker, so it reaches the MP3 check and gives the MP3 text.
  const fs::path text = WriteBytes("notes.wav", std::vector<uint8_t>(
      {'t', 'h', 'i', 's', ' ', 'i', 's', ' ', 'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'u', 'n', 'd', '\n'}));

  // What each failure says of the file: only a file the decoder finds malformed is damaged.
  const struct {
    std::string path;
    std::string error;
    LoadFailure kind;
  } cases[] = {
      {(folder / "missing.wav").string(), "the file is not there", LoadFailure::Unreadable},
      {"", "the file is not there", LoadFailure::Unreadable},
      {WriteBytes("zero.wav", {}).string(), "the file is empty", LoadFailure::Malformed},
      {WriteBytes("eleven.wav", std::vector<uint8_t>({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'})).string(),
       "the file is empty", LoadFailure::Malformed},
      {WriteBytes("twelve.mp3", std::vector<uint8_t>(12, 0x20)).string(), kMp3Text, LoadFailure::Malformed},
      {text.string(), kMp3Text, LoadFailure::Malformed},
      {sparse.string(), "the file is too large", LoadFailure::TooLarge},
      {directory.string(), "could not read the file", LoadFailure::Unreadable},
      {fifo.string(), "could not read the file", LoadFailure::Unreadable},
      {"/dev/null", "could not read the file", LoadFailure::Unreadable},
  };
  for (const auto& c : cases) {
    LoadError error;
    EXPECT_EQ(LoadAudioFile(c.path, error), nullptr) << c.path;
    EXPECT_EQ(error.text, c.error) << c.path;
    EXPECT_EQ(error.kind, c.kind) << c.path;
  }
}

// A file the user may not read says so, rather than that it is not there. Root reads every file, so the
// load runs in a child process that has given up root.
TEST(AudioFile, AFileWithoutReadPermissionSaysSo) {
  const fs::path file = Write("private.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, Tone(1, 480, 48000));
  // Only the owner's write bit is left, so no one but root may read the file.
  fs::permissions(file, fs::perms::owner_write);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A root child gives up root for uid 65534 and exits with 2 if it cannot; _exit skips the exit
    // handlers copied from the test process.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    LoadError error;
    const bool said = LoadAudioFile(file.string(), error) == nullptr && error.kind == LoadFailure::Unreadable &&
                      error.text == "no permission to read the file";
    _exit(said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child reports by exit status alone, since its own expectations would not reach the test
  // output.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another text or kind; 2: could not give up root";
  fs::remove(file);
}

TEST(AudioFile, DecodeRefusesShortDataAndOggBeyondIntRange) {
  std::string error;
  // A null pointer with a nonzero size is treated as empty rather than read.
  EXPECT_EQ(DecodeAudio(nullptr, 100, error), nullptr);
  EXPECT_EQ(error, "the file is empty");

  // Untouched anonymous pages cost nothing; only the marker is written.
  const size_t size = size_t{1} << 31;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  std::memcpy(memory, "OggS", 4);
  error.clear();
  EXPECT_EQ(DecodeAudio(static_cast<const uint8_t*>(memory), size, error), nullptr);
  EXPECT_EQ(error, kOggText);
  munmap(memory, size);
}

// Only Vorbis is decoded from Ogg; an Opus stream gives the Ogg text.
TEST(AudioFile, OggOfAnotherCodecIsRefused) {
  const fs::path path = Write("opus.ogg", SF_FORMAT_OGG | SF_FORMAT_OPUS, 2, 48000, Tone(2, 4800, 48000));
  std::string error;
  EXPECT_EQ(LoadAudioFile(path.string(), error), nullptr);
  EXPECT_EQ(error, kOggText);
}

// Only the last extension of the last path component counts, in any case: ".wav" alone is
// supported, while "kick.", "/a.wav/kick" and ".wav.zip" are not.
TEST(AudioFile, SupportedExtensions) {
  const struct {
    const char* path;
    bool supported;
  } cases[] = {
      {"/a/kick.wav", true},    {"/a/kick.WAV", true},    {"/a/kick.wave", true},   {"/a/kick.aif", true},
      {"/a/kick.Aiff", true},   {"/a/kick.flac", true},   {"/a/kick.mp3", true},    {"/a/kick.OGG", true},
      {"/a/kick.mp4", false},   {"/a/kick.wav.zip", false}, {"/a/kick", false},     {"/a.wav/kick", false},
      {"kick.", false},         {"", false},              {".wav", true},           {"/a/kick.opus", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSupportedAudioFile(c.path), c.supported) << c.path;
}

}  // namespace
}  // namespace padloom
