#pragma once
// Audio files that tests build byte by byte: FLAC streams of digital silence of any length, and the
// page tools that damage an Ogg file where a decoder will still read it (checksums made right again).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <sndfile.h>

namespace padloom::test {

// What the decoder says of a file it cannot read, by format.
inline const std::string kFlacText = "could not decode the FLAC file";
inline const std::string kOggText = "could not decode the Ogg file (Vorbis only)";
inline const std::string kWavText = "could not decode the WAV or AIFF file";
inline const std::string kMp3Text = "not an audio file this plugin can read (WAV, AIFF, FLAC, MP3, Ogg Vorbis)";

// A path in the test process's own folder: never shared with another run of the same test, which
// would rewrite or remove the file while this one reads it.
inline std::filesystem::path ScratchPath(const std::string& name) {
  const char* root = std::getenv("PADLOOM_TEST_ROOT");
  return std::filesystem::path(root != nullptr ? root : std::filesystem::temp_directory_path().string()) / name;
}

// A scratch file holding `bytes`.
inline std::filesystem::path WriteScratchFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path path = ScratchPath(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

inline uint8_t FlacCrc8(const uint8_t* p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

inline uint16_t FlacCrc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// Whether a sanitizer's allocator runs this process: it keeps freed memory for a while, so resident
// sizes say nothing about what the code holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedAllocator = true;
#else
inline constexpr bool kSanitizedAllocator = false;
#endif
#else
inline constexpr bool kSanitizedAllocator = false;
#endif

// A size field of /proc/self/status in bytes: "VmRSS" (resident now) or "VmHWM" (its peak).
inline uint64_t ResidentBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// How far resident memory rises above its level before `work`, at its peak while `work` runs.
template <typename Work>
uint64_t ResidentRiseDuring(Work&& work) {
  const uint64_t before = ResidentBytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the resident size
  work();
  const uint64_t peak = ResidentBytes("VmHWM");
  return peak > before ? peak - before : 0;
}

// 16-bit FLAC silence: every frame holds 16384 frames of CONSTANT 0 subframes, so ten minutes at 192 kHz
// take about 100 KB. STREAMINFO states `declared` frames (0: length unknown).
inline std::vector<uint8_t> SilentFlac(uint32_t rate, int channels, uint64_t frames, uint64_t declared) {
  constexpr uint32_t kBlock = 16384;
  std::vector<uint8_t> out = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};  // the last (only) block: STREAMINFO
  auto put = [&out](uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(kBlock, 2);
  put(kBlock, 2);
  put(0, 6);  // frame sizes unknown
  put((uint64_t{rate} << 44) | (uint64_t(channels - 1) << 41) | (uint64_t{15} << 36) | (declared & 0xFFFFFFFFFull), 8);
  put(0, 8);  // no MD5
  put(0, 8);
  uint64_t number = 0;
  for (uint64_t done = 0; done < frames; done += kBlock, ++number) {
    const auto block = static_cast<uint32_t>(std::min<uint64_t>(kBlock, frames - done));
    const size_t start = out.size();
    // Fixed block sizes; the size in 16 bits after the frame number; rate and depth from STREAMINFO.
    put(0xFFF870, 3);
    out.push_back(static_cast<uint8_t>((channels - 1) << 4));
    if (number < 0x80) {
      out.push_back(static_cast<uint8_t>(number));
    } else {
      const int extra = number < 0x800 ? 1 : number < 0x10000 ? 2 : number < 0x200000 ? 3 : 4;
      out.push_back(static_cast<uint8_t>((0xFF00 >> (extra + 1)) | (number >> (6 * extra))));
      for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(0x80 | ((number >> (6 * i)) & 0x3F)));
    }
    put(block - 1, 2);
    out.push_back(FlacCrc8(out.data() + start, out.size() - start));
    for (int c = 0; c < channels; ++c) put(0, 3);  // subframe type CONSTANT, value 0
    put(FlacCrc16(out.data() + start, out.size() - start), 2);
  }
  return out;
}

struct OggPage {
  size_t offset = 0;  // of "OggS"
  size_t header = 0;  // bytes of the header with its segment table
  size_t body = 0;
};

inline std::vector<OggPage> OggPages(const std::vector<uint8_t>& file) {
  std::vector<OggPage> pages;
  size_t at = 0;
  while (at + 27 <= file.size() && std::equal(file.begin() + static_cast<std::ptrdiff_t>(at),
                                              file.begin() + static_cast<std::ptrdiff_t>(at) + 4, "OggS")) {
    OggPage page{at, 27 + size_t{file[at + 26]}, 0};
    if (at + page.header > file.size()) break;
    for (size_t s = 0; s < file[at + 26]; ++s) page.body += file[at + 27 + s];
    if (at + page.header + page.body > file.size()) break;
    pages.push_back(page);
    at += page.header + page.body;
  }
  return pages;
}

// Ogg's CRC-32 (polynomial 0x04C11DB7, no reflection), written into the page.
inline void FixOggChecksum(std::vector<uint8_t>& file, const OggPage& page) {
  std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(page.offset + 22), 4, uint8_t{0});
  uint32_t crc = 0;
  for (size_t i = page.offset; i < page.offset + page.header + page.body; ++i) {
    crc ^= uint32_t{file[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; ++i) file[page.offset + 22 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

// Encodes interleaved samples with libsndfile straight into memory.
inline std::vector<uint8_t> Encode(int format, int channels, int rate, const std::vector<float>& samples) {
  struct Sink {
    std::vector<uint8_t> bytes;
    sf_count_t position = 0;
  } sink;
  SF_VIRTUAL_IO io{
      [](void* user) { return static_cast<sf_count_t>(static_cast<Sink*>(user)->bytes.size()); },
      [](sf_count_t offset, int whence, void* user) {
        auto* s = static_cast<Sink*>(user);
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position
                                                                             : static_cast<sf_count_t>(s->bytes.size());
        s->position = base + offset;
        return s->position;
      },
      [](void* destination, sf_count_t count, void* user) {
        auto* s = static_cast<Sink*>(user);
        const auto size = static_cast<sf_count_t>(s->bytes.size());
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - s->position));
        std::memcpy(destination, s->bytes.data() + s->position, static_cast<size_t>(n));
        s->position += n;
        return n;
      },
      [](const void* source, sf_count_t count, void* user) {
        auto* s = static_cast<Sink*>(user);
        const auto end = static_cast<size_t>(s->position + count);
        if (end > s->bytes.size()) s->bytes.resize(end);
        std::memcpy(s->bytes.data() + s->position, source, static_cast<size_t>(count));
        s->position += count;
        return count;
      },
      [](void* user) { return static_cast<Sink*>(user)->position; }};
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
  if (file == nullptr) return {};
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
  sf_close(file);
  return std::move(sink.bytes);
}

inline std::vector<float> Sine(int channels, int frames, int rate, float level = 0.5f) {
  std::vector<float> samples(static_cast<size_t>(channels) * static_cast<size_t>(frames));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i / static_cast<size_t>(channels)) / rate;
    samples[i] = level * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 * t));
  }
  return samples;
}

inline std::vector<uint8_t> Vorbis(int channels = 2, int rate = 44100, int frames = 22050) {
  return Encode(SF_FORMAT_OGG | SF_FORMAT_VORBIS, channels, rate, Sine(channels, frames, rate));
}

inline std::vector<uint8_t> Mp3(int frames = 44100) {
  return Encode(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, Sine(2, frames, 44100));
}

// `count` ID3v2 tags of no content, one after the other.
inline std::vector<uint8_t> EmptyId3Tags(size_t count) {
  const uint8_t tag[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> tags;
  tags.reserve(count * sizeof tag);
  for (size_t i = 0; i < count; ++i) tags.insert(tags.end(), tag, tag + sizeof tag);
  return tags;
}

// Links of one Ogg Vorbis file repeated, each with a serial number of its own: a legal chained stream.
inline std::vector<uint8_t> ChainedVorbis(const std::vector<uint8_t>& link, int count) {
  std::vector<uint8_t> chain;
  for (int n = 0; n < count; ++n) {
    std::vector<uint8_t> copy = link;
    for (const OggPage& page : OggPages(copy)) {
      copy[page.offset + 14] = static_cast<uint8_t>(n);
      copy[page.offset + 15] = static_cast<uint8_t>(n >> 8);
      FixOggChecksum(copy, page);
    }
    chain.insert(chain.end(), copy.begin(), copy.end());
  }
  return chain;
}

}  // namespace padloom::test
