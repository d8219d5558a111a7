// Damaged, hostile and oversized audio data: every input ends in a buffer within the limits or in its
// format's text, and a raised stop flag ends any decode.

#include "core/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sndfile.h>
#include <sys/mman.h>

#include "core/tests/audio_fixtures.h"

namespace padloom {
namespace {

using test::ChainedVorbis;
using test::Encode;
using test::FixOggChecksum;
using test::Mp3;
using test::OggPage;
using test::OggPages;
using test::Sine;
using test::SilentFlac;
using test::Vorbis;

namespace fs = std::filesystem;

using test::kFlacText;
using test::kMp3Text;
using test::kOggText;
using test::kWavText;

const std::string kTooLong = "the sound is too long (more than 2^28 samples)";

// Writes `bytes` at `at` within the body of page `index`, then makes the page's checksum right.
std::vector<uint8_t> PatchOgg(std::vector<uint8_t> file, size_t index, size_t at, const std::vector<uint8_t>& bytes) {
  const std::vector<OggPage> pages = OggPages(file);
  const OggPage& page = pages.at(index);
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(page.offset + page.header + at));
  FixOggChecksum(file, page);
  return file;
}

// Every page from `first` on gets a body of random bytes and a right checksum.
std::vector<uint8_t> ScrambleOgg(std::vector<uint8_t> file, size_t first, size_t last, uint32_t seed) {
  std::mt19937 random(seed);
  const std::vector<OggPage> pages = OggPages(file);
  for (size_t p = first; p <= std::min(last, pages.size() - 1); ++p) {
    for (size_t i = 0; i < pages[p].body; ++i) file[pages[p].offset + pages[p].header + i] = static_cast<uint8_t>(random());
    FixOggChecksum(file, pages[p]);
  }
  return file;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// An ID3v2 tag of `body` bytes (its size written as the four 7-bit groups the format uses).
std::vector<uint8_t> Id3(size_t body, size_t stated) {
  std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0};
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<uint8_t>((stated >> shift) & 0x7F));
  tag.resize(10 + body, 'x');
  return tag;
}

// Where the comment header's fields lie in the body of the second page.
size_t VendorLengthAt() { return 7; }
size_t CommentCountAt(const std::vector<uint8_t>& vorbis) {
  const OggPage page = OggPages(vorbis).at(1);
  const uint8_t* body = vorbis.data() + page.offset + page.header;
  uint32_t vendor = 0;
  std::memcpy(&vendor, body + VendorLengthAt(), 4);
  return VendorLengthAt() + 4 + vendor;
}

struct HostileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string text;   // the failure text it must give
  bool may_decode;    // or a buffer within the limits instead
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// The limit is small here so that the cases stay light; the default's own value is checked below.
constexpr uint64_t kTestLimit = uint64_t{1} << 22;

std::vector<HostileCase> HostileCases() {
  const std::vector<uint8_t> vorbis = Vorbis();
  const std::vector<OggPage> pages = OggPages(vorbis);
  const size_t comment_count = CommentCountAt(vorbis);
  const std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0x7F};
  // Quiet 8-bit samples are full of bytes that look like MPEG frame headers.
  const std::vector<uint8_t> au = Encode(SF_FORMAT_AU | SF_FORMAT_PCM_S8, 1, 8000, Sine(1, 16000, 8000, 0.02f));
  const std::vector<uint8_t> wav = Encode(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, Sine(2, 4410, 44100));
  std::vector<uint8_t> wav_claiming_more = wav;
  std::fill_n(wav_claiming_more.begin() + 40, 4, uint8_t{0xFF});  // the data chunk's size
  std::vector<uint8_t> mpeg_then_noise = RandomBytes(8192, 3);
  const std::vector<uint8_t> header = {0xFF, 0xFB, 0x90, 0x64};  // MPEG 1 Layer III, 128 kbit/s, 44.1 kHz
  std::copy(header.begin(), header.end(), mpeg_then_noise.begin());

  return {
      {"ogg_vendor_length_past_the_end", PatchOgg(vorbis, 1, VendorLengthAt(), huge), kOggText, false},
      {"ogg_comment_count_huge", PatchOgg(vorbis, 1, comment_count, huge), kOggText, false},
      {"ogg_comment_count_small_lengths_wrong", PatchOgg(vorbis, 1, comment_count, {3, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF}),
       kOggText, false},
      {"ogg_vendor_length_short", PatchOgg(vorbis, 1, 0, {3, 'v', 'o', 'r', 'b', 'i', 's', 2, 0, 0, 0}), kOggText, false},
      {"ogg_no_channels", PatchOgg(vorbis, 0, 11, {0}), kOggText, false},
      {"ogg_no_sample_rate", PatchOgg(vorbis, 0, 12, {0, 0, 0, 0}), kOggText, false},
      {"ogg_impossible_block_sizes", PatchOgg(vorbis, 0, 28, {0xFF}), kOggText, false},
      {"ogg_255_channels", PatchOgg(vorbis, 0, 11, {255}), kOggText, true},
      {"ogg_setup_scrambled", ScrambleOgg(vorbis, 1, 1, 11), kOggText, false},
      {"ogg_audio_scrambled", ScrambleOgg(vorbis, 2, 1000, 12), kOggText, true},
      {"ogg_cut_inside_the_header_page", Cut(vorbis, pages[1].offset + pages[1].header + 40), kOggText, false},
      {"ogg_cut_inside_an_audio_page", Cut(vorbis, pages.back().offset + pages.back().header + 7), kOggText, true},
      {"ogg_segment_table_past_the_end", Cut(vorbis, pages[0].offset + 30), kOggText, false},
      {"ogg_marker_then_zeros", Concat({'O', 'g', 'g', 'S'}, std::vector<uint8_t>(1 << 20, 0)), kOggText, false},
      {"opus_in_ogg", Encode(SF_FORMAT_OGG | SF_FORMAT_OPUS, 2, 48000, Sine(2, 4800, 48000)), kOggText, false},
      {"flac_declaring_an_absurd_length", SilentFlac(44100, 2, 44100, 0xFFFFFFFFFull), kTooLong, false},
      {"flac_ten_minutes_at_192k_declared", SilentFlac(192000, 2, 192000ull * 600, 192000ull * 600), kTooLong, false},
      {"flac_ten_minutes_at_192k_undeclared", SilentFlac(192000, 2, 192000ull * 600, 0), kTooLong, false},
      {"flac_marker_then_noise", Concat({'f', 'L', 'a', 'C'}, RandomBytes(4096, 5)), kFlacText, false},
      {"wav_claiming_4_gib_of_data", wav_claiming_more, kWavText, true},
      {"au_8_bit_quiet", au, kMp3Text, false},
      {"random_bytes", RandomBytes(1 << 16, 7), kMp3Text, false},
      {"zeros", std::vector<uint8_t>(1 << 20, 0), kMp3Text, false},
      {"one_mpeg_header_then_noise", mpeg_then_noise, kMp3Text, false},
      {"id3_tag_longer_than_the_file", Concat(Id3(100, 5000), Mp3(4410)), kMp3Text, false},
      {"id3_tag_then_zeros", Concat(Id3(100, 100), std::vector<uint8_t>(1 << 20, 0)), kMp3Text, false},
  };
}

class HostileTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, RefusedWithItsTextOrDecodedWithinTheLimit) {
  const HostileCase& c = GetParam();
  ASSERT_GE(c.bytes.size(), 12u) << "fixture";
  std::string error;
  const AudioBufferPtr buffer = DecodeAudio(c.bytes.data(), c.bytes.size(), error, DecodeLimits{.max_samples = kTestLimit});
  if (buffer == nullptr) {
    EXPECT_EQ(error, c.text);
    return;
  }
  EXPECT_TRUE(c.may_decode) << "decoded " << buffer->Frames() << " frames";
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_LE(buffer->Frames() * buffer->channels.size(), kTestLimit);
  for (const auto& channel : buffer->channels) {
    for (float s : channel) ASSERT_TRUE(std::isfinite(s));
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileTest, testing::ValuesIn(HostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& param) { return std::string(param.param.name); });

TEST(AudioLimits, DefaultLimitIsTwoToThe28SamplesOverAllChannels) {
  // The header states the length; the data itself holds one block.
  for (const auto& [channels, frames, admitted] : {std::tuple{2, uint64_t{1} << 27, true},
                                                    std::tuple{2, (uint64_t{1} << 27) + 1, false},
                                                    std::tuple{1, uint64_t{1} << 28, true},
                                                    std::tuple{6, (uint64_t{1} << 28) / 6 + 1, false}}) {
    const std::vector<uint8_t> flac = SilentFlac(48000, channels, 4096, frames);
    std::string error;
    const AudioBufferPtr buffer = DecodeAudio(flac.data(), flac.size(), error);
    EXPECT_EQ(buffer != nullptr, admitted) << channels << " x " << frames << ": " << error;
    if (!admitted) {
      EXPECT_EQ(error, kTooLong);
    }
  }
}

// A limit reached while decoding refuses the sound even when the header said nothing about its length.
TEST(AudioLimits, CountedWhileDecodingInEveryFormat) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"flac", SilentFlac(48000, 2, 200000, 0)},
      {"vorbis", Vorbis(2, 44100, 100000)},
      {"mp3", Mp3(100000)},
      {"wav", Encode(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, Sine(2, 100000, 44100))},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(DecodeAudio(c.bytes.data(), c.bytes.size(), error, DecodeLimits{.max_samples = 100000}), nullptr) << c.name;
    EXPECT_EQ(error, kTooLong) << c.name;
    error.clear();
    EXPECT_NE(DecodeAudio(c.bytes.data(), c.bytes.size(), error, DecodeLimits{.max_samples = 400000}), nullptr) << c.name;
  }
}

// Two gigabytes behind each marker are refused at once: no decoder walks through all of it.
TEST(AudioLimits, HugeInputsBehindEachMarkerAreRefusedQuickly) {
  // Untouched anonymous pages cost nothing; only the marker is written.
  const size_t size = size_t{1} << 31;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(memory);
  for (const auto& [marker, text] : {std::pair{"OggS", kOggText}, std::pair{"fLaC", kFlacText},
                                     std::pair{"RIFF", kWavText}, std::pair{"\0\0\0\0", kMp3Text}}) {
    std::memcpy(bytes, marker, 4);
    std::string error;
    EXPECT_EQ(DecodeAudio(bytes, size, error), nullptr) << text;
    EXPECT_EQ(error, text);
  }
  munmap(memory, size);
}

// A count of this thread's reads so far: "rchar:" bytes read, "syscr:" read calls.
uint64_t ThreadReads(const std::string& counter) {
  std::ifstream io("/proc/thread-self/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value) {
    if (field == counter) return value;
  }
  return 0;
}

void PutLittle(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutBig(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, const char* text) { out.insert(out.end(), text, text + 4); }

// Headers of 16-bit mono 48 kHz files whose data would be `data` bytes.
std::vector<uint8_t> WavHeader(uint64_t data) {
  std::vector<uint8_t> h;
  h.reserve(64);
  PutText(h, "RIFF");
  PutLittle(h, 36 + data, 4);
  PutText(h, "WAVE");
  PutText(h, "fmt ");
  for (const auto& [value, bytes] : {std::pair{16, 4}, {1, 2}, {1, 2}, {48000, 4}, {96000, 4}, {2, 2}, {16, 2}}) {
    PutLittle(h, static_cast<uint64_t>(value), bytes);
  }
  PutText(h, "data");
  PutLittle(h, data, 4);
  return h;
}

std::vector<uint8_t> AiffHeader(uint64_t data) {
  std::vector<uint8_t> h;
  h.reserve(64);
  PutText(h, "FORM");
  PutBig(h, 4 + 26 + 16 + data, 4);
  PutText(h, "AIFF");
  PutText(h, "COMM");
  PutBig(h, 18, 4);
  PutBig(h, 1, 2);
  PutBig(h, data / 2, 4);
  PutBig(h, 16, 2);
  PutBig(h, 0x400E, 2);  // 48000 as an 80-bit float
  PutBig(h, 0xBB80000000000000ull, 8);
  PutText(h, "SSND");
  PutBig(h, 8 + data, 4);
  PutBig(h, 0, 8);
  return h;
}

// A file whose header states more samples than the limit is refused by its header alone: the half a
// gigabyte of samples behind it (a sparse file, so it costs no disk) is never read.
TEST(AudioLimits, StatedLengthOverTheLimitIsRefusedBeforeTheSamplesAreRead) {
  constexpr uint64_t kData = 2 * ((uint64_t{1} << 28) + 1);
  for (const auto& [name, header] : {std::pair{"over.wav", WavHeader(kData)}, std::pair{"over.aiff", AiffHeader(kData)}}) {
    const std::filesystem::path path = test::WriteScratchFile(name, header);
    std::filesystem::resize_file(path, header.size() + kData);
    std::string error;
    const uint64_t before = ThreadReads("rchar:");
    EXPECT_EQ(LoadAudioFile(path.string(), error), nullptr) << name;
    const uint64_t read = ThreadReads("rchar:") - before;
    EXPECT_EQ(error, kTooLong) << name;
    EXPECT_LT(read, uint64_t{1} << 20) << name;
    std::filesystem::remove(path);
  }
}

// A file of a million empty ID3v2 tags before real MP3 is read a block at a time and given up on after a
// few tags, where one read per tag would take seconds (minutes on a slow share).
TEST(AudioMpeg, StackedTagsAreReadInBlocksAndLookedThroughOnlySoFar) {
  const fs::path path = test::WriteScratchFile("stacked-tags.mp3", Concat(test::EmptyId3Tags(1000000), Mp3(22050)));
  LoadError error;
  const uint64_t before = ThreadReads("syscr:");
  EXPECT_EQ(LoadAudioFile(path.string(), error), nullptr);
  EXPECT_LT(ThreadReads("syscr:") - before, 16u);
  EXPECT_EQ(error.text, kMp3Text);
  EXPECT_EQ(error.kind, LoadFailure::Malformed);
  fs::remove(path);
}

// Loads a scratch file of `bytes` against `reservation`.
AudioBufferPtr LoadReserved(const std::vector<uint8_t>& bytes, SoundReservation& reservation, LoadError& error) {
  const fs::path path = test::WriteScratchFile("reserved.flac", bytes);
  AudioBufferPtr buffer = LoadAudioFile(path.string(), error, DecodeLimits{.reservation = &reservation});
  fs::remove(path);
  return buffer;
}

// A length the header states is reserved whole before decoding: a header that states more than the total
// leaves is refused even though its file holds one block, and the WAV and AIFF data behind such headers
// (sparse files) is never read.
TEST(AudioTotal, AStatedLengthIsRefusedBeforeDecoding) {
  SoundTotal total(1000000);
  SoundReservation reservation(&total);
  LoadError error;
  EXPECT_EQ(LoadReserved(SilentFlac(48000, 1, 4096, 1000001), reservation, error), nullptr);
  EXPECT_EQ(error.kind, LoadFailure::OverTotal);
  EXPECT_EQ(reservation.samples(), 0u);

  constexpr uint64_t kData = 2 * 1000001;
  for (const auto& [name, header] : {std::pair{"over.wav", WavHeader(kData)}, std::pair{"over.aiff", AiffHeader(kData)}}) {
    const fs::path path = test::WriteScratchFile(name, header);
    fs::resize_file(path, header.size() + kData);
    const uint64_t before = ThreadReads("rchar:");
    EXPECT_EQ(LoadAudioFile(path.string(), error, DecodeLimits{.reservation = &reservation}), nullptr) << name;
    EXPECT_LT(ThreadReads("rchar:") - before, uint64_t{1} << 20) << name;
    EXPECT_EQ(error.kind, LoadFailure::OverTotal) << name;
    fs::remove(path);
  }

  ASSERT_NE(LoadReserved(SilentFlac(48000, 1, 4096, 4096), reservation, error), nullptr) << error.text;
  EXPECT_EQ(reservation.samples(), 4096u) << "a kept sound holds its samples";
}

// A decode of unknown length stops where it would pass the total, and gives back what it reserved.
TEST(AudioTotal, AnUnknownLengthStopsWhereItWouldPassTheTotal) {
  SoundTotal total(1000000);
  for (const auto& [name, bytes] : {std::pair{"flac", SilentFlac(48000, 1, 1200000, 0)}, std::pair{"mp3", Mp3(1100000)}}) {
    SoundReservation reservation(&total);
    LoadError error;
    EXPECT_EQ(LoadReserved(bytes, reservation, error), nullptr) << name;
    EXPECT_EQ(error.kind, LoadFailure::OverTotal) << name;
    EXPECT_EQ(reservation.samples(), 0u) << name;
  }
  SoundReservation whole(&total);
  EXPECT_TRUE(whole.GrowTo(1000000)) << "every refused decode gave its part back";
}

// Sounds decoding at the same time and the sounds kept share one total; a stereo source with identical
// channels needs room for the one channel it keeps, and a split stereo one for both.
TEST(AudioTotal, KeptSoundsAndOtherDecodesCount) {
  SoundTotal total(1000000);
  SoundReservation other(&total);
  ASSERT_TRUE(other.GrowTo(600000));
  SoundReservation reservation(&total);
  LoadError error;
  const std::vector<uint8_t> half = SilentFlac(48000, 2, 500000, 500000);
  EXPECT_EQ(LoadReserved(half, reservation, error), nullptr);
  EXPECT_EQ(error.kind, LoadFailure::OverTotal);

  other.ShrinkTo(0);
  total.SetKept(600000);
  EXPECT_EQ(LoadReserved(half, reservation, error), nullptr);
  EXPECT_EQ(error.kind, LoadFailure::OverTotal);

  total.SetKept(0);
  const AudioBufferPtr identical = LoadReserved(half, reservation, error);
  ASSERT_NE(identical, nullptr) << error.text;
  EXPECT_EQ(identical->channels.size(), 1u);
  EXPECT_EQ(reservation.samples(), 500000u);

  std::vector<float> opposite = Sine(2, 300000, 48000);
  for (size_t i = 1; i < opposite.size(); i += 2) opposite[i] = -opposite[i];
  SoundReservation stereo(&total);
  EXPECT_EQ(LoadReserved(Encode(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, opposite), stereo, error), nullptr);
  EXPECT_EQ(error.kind, LoadFailure::OverTotal);
  EXPECT_EQ(stereo.samples(), 0u);
}

// The MPEG check lets real streams through: after an ID3v2 tag and padding, and with a trailing tag.
TEST(AudioMpeg, RealStreamsPassTheCheck) {
  const std::vector<uint8_t> mp3 = Mp3(22050);
  std::string error;
  const AudioBufferPtr plain = DecodeAudio(mp3.data(), mp3.size(), error);
  ASSERT_NE(plain, nullptr) << error;
  std::vector<uint8_t> v1_tag = {'T', 'A', 'G'};
  v1_tag.resize(128, ' ');
  const std::vector<uint8_t> variants[] = {
      Concat(Concat(Id3(300, 300), std::vector<uint8_t>(2000, 0)), mp3),
      Concat(Concat(Id3(20, 20), Id3(50, 50)), mp3),
      Concat(test::EmptyId3Tags(64), mp3),
      Concat(mp3, v1_tag),
  };
  for (const auto& bytes : variants) {
    const AudioBufferPtr buffer = DecodeAudio(bytes.data(), bytes.size(), error);
    ASSERT_NE(buffer, nullptr) << error;
    EXPECT_EQ(buffer->Frames(), plain->Frames());
  }
}

// Links of one format play one after the other; a link in another format ends the sound.
TEST(AudioVorbis, ChainedStreams) {
  const std::vector<uint8_t> link = Vorbis(2, 44100, 22050);
  std::string error;
  const AudioBufferPtr two = DecodeAudio(ChainedVorbis(link, 2).data(), ChainedVorbis(link, 2).size(), error);
  ASSERT_NE(two, nullptr) << error;
  EXPECT_EQ(two->Frames(), 44100u);

  const std::vector<uint8_t> mixed = Concat(link, ChainedVorbis(Vorbis(1, 22050, 4000), 2));
  const AudioBufferPtr first = DecodeAudio(mixed.data(), mixed.size(), error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(first->Frames(), 22050u);
  EXPECT_EQ(first->sample_rate, 44100.0);
}

}  // namespace
}  // namespace padloom
