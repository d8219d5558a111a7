#include "core/audio_file.h"

#include "core/file_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <mpg123.h>
#include <sndfile.h>
#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

namespace padloom {
namespace {

constexpr const char* kNotThere = "the file is not there";
constexpr const char* kEmpty = "the file is empty";
constexpr const char* kTooLarge = "the file is too large";
constexpr const char* kReadFailed = "could not read the file";
constexpr const char* kFlacFailed = "could not decode the FLAC file";
constexpr const char* kOggFailed = "could not decode the Ogg file (Vorbis only)";
constexpr const char* kWavFailed = "could not decode the WAV or AIFF file";
constexpr const char* kNotAudio =
    "not an audio file this plugin can read (WAV, AIFF, FLAC, MP3, Ogg Vorbis)";

constexpr uint64_t kMaxFileSize = 2147483648ull;  // 2 GiB, itself accepted
constexpr size_t kMinDataSize = 12;
constexpr size_t kBlockFrames = 1024;

float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// Collects interleaved decoder output into one or two channels; wider sources fold to stereo.
class ChannelSink {
 public:
  ChannelSink(int source_channels, size_t expected_frames) : source_channels_(source_channels) {
    left_.reserve(expected_frames);
    if (source_channels_ > 1) right_.reserve(expected_frames);
  }

  void Append(const float* interleaved, size_t frames) {
    const size_t n = static_cast<size_t>(source_channels_);
    if (n == 1) {
      for (size_t f = 0; f < frames; ++f) left_.push_back(Finite(interleaved[f]));
      return;
    }
    if (n == 2) {
      for (size_t f = 0; f < frames; ++f) {
        left_.push_back(Finite(interleaved[2 * f]));
        right_.push_back(Finite(interleaved[2 * f + 1]));
      }
      return;
    }
    const double gain = 2.0 / static_cast<double>(n);
    for (size_t f = 0; f < frames; ++f) {
      const float* frame = interleaved + f * n;
      double even = 0.0;
      double odd = 0.0;
      for (size_t c = 0; c < n; c += 2) even += static_cast<double>(Finite(frame[c]));
      for (size_t c = 1; c < n; c += 2) odd += static_cast<double>(Finite(frame[c]));
      left_.push_back(Finite(static_cast<float>(gain * even)));
      right_.push_back(Finite(static_cast<float>(gain * odd)));
    }
  }

  // Null when nothing was decoded. Stereo with two identical channels keeps one of them.
  AudioBufferPtr Finish(double sample_rate) {
    if (left_.empty() || !(sample_rate > 0.0)) return nullptr;
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->sample_rate = sample_rate;
    const bool mono = right_.empty() || right_ == left_;
    buffer->identical_channels = mono && !right_.empty();
    buffer->channels.push_back(std::move(left_));
    if (!mono) buffer->channels.push_back(std::move(right_));
    return buffer;
  }

 private:
  int source_channels_;
  std::vector<float> left_;
  std::vector<float> right_;
};

// libsndfile's virtual I/O over a block of memory.
struct MemoryFile {
  const uint8_t* data;
  sf_count_t size;
  sf_count_t position;
};

sf_count_t MemoryLength(void* user) { return static_cast<MemoryFile*>(user)->size; }

sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = file->position;
  if (whence == SEEK_END) base = file->size;
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  file->position = std::min(target, file->size);
  return file->position;
}

sf_count_t MemoryRead(void* destination, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t n = std::clamp<sf_count_t>(file->size - file->position, 0, std::max<sf_count_t>(count, 0));
  std::memcpy(destination, file->data + file->position, static_cast<size_t>(n));
  file->position += n;
  return n;
}

sf_count_t MemoryWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t MemoryTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

// Decodes with libsndfile, accepting only the container types the caller names.
AudioBufferPtr DecodeWithSndfile(const uint8_t* data, size_t size, std::initializer_list<int> containers) {
  MemoryFile memory{data, static_cast<sf_count_t>(size), 0};
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_READ, &info, &memory));
  if (!file) return nullptr;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (std::find(containers.begin(), containers.end(), container) == containers.end()) return nullptr;
  if (info.channels < 1 || info.samplerate <= 0 || info.frames <= 0) return nullptr;

  // A header can claim any length; reserve no more than the bytes could hold as 8-bit PCM.
  const size_t channels = static_cast<size_t>(info.channels);
  ChannelSink sink(info.channels, std::min(static_cast<size_t>(info.frames), size / channels));
  std::vector<float> block(kBlockFrames * channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), static_cast<sf_count_t>(kBlockFrames));
    if (got <= 0) break;
    sink.Append(block.data(), static_cast<size_t>(got));
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return nullptr;
  return sink.Finish(static_cast<double>(info.samplerate));
}

AudioBufferPtr DecodeOggVorbis(const uint8_t* data, size_t size) {
  // The decoder takes the length as an int.
  if (size > static_cast<size_t>(INT_MAX)) return nullptr;
  int channels = 0;
  int sample_rate = 0;
  short* samples = nullptr;
  const int frames = stb_vorbis_decode_memory(data, static_cast<int>(size), &channels, &sample_rate, &samples);
  const std::unique_ptr<short, decltype(&std::free)> owned(samples, &std::free);
  if (frames <= 0 || channels < 1 || sample_rate <= 0 || samples == nullptr) return nullptr;

  const size_t n = static_cast<size_t>(channels);
  const size_t total = static_cast<size_t>(frames);
  ChannelSink sink(channels, total);
  std::vector<float> block(kBlockFrames * n);
  for (size_t done = 0; done < total;) {
    const size_t count = std::min(kBlockFrames, total - done);
    const short* source = samples + done * n;
    for (size_t i = 0; i < count * n; ++i) block[i] = static_cast<float>(source[i]) * (1.0f / 32768.0f);
    sink.Append(block.data(), count);
    done += count;
  }
  return sink.Finish(static_cast<double>(sample_rate));
}

struct Mpg123Closer {
  void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

// MPEG audio through the feed interface: the bytes go in piece by piece, float frames come out.
AudioBufferPtr DecodeMpeg(const uint8_t* data, size_t size) {
  int status = MPG123_OK;
  std::unique_ptr<mpg123_handle, Mpg123Closer> handle(mpg123_new(nullptr, &status));
  if (!handle) return nullptr;
  mpg123_handle* mh = handle.get();
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (size_t i = 0; i < rate_count; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open_feed(mh) != MPG123_OK) return nullptr;

  constexpr size_t kFeedBytes = 64 * 1024;
  std::optional<ChannelSink> sink;
  long sample_rate = 0;
  int channels = 0;
  size_t fed = 0;
  std::vector<float> block(kBlockFrames * 2);
  for (;;) {
    size_t bytes = 0;
    status = mpg123_read(mh, block.data(), block.size() * sizeof(float), &bytes);
    if (bytes > 0 && sink) sink->Append(block.data(), bytes / (sizeof(float) * static_cast<size_t>(channels)));
    if (status == MPG123_OK) continue;
    if (status == MPG123_NEW_FORMAT) {
      long rate = 0;
      int count = 0;
      int encoding = 0;
      if (mpg123_getformat(mh, &rate, &count, &encoding) != MPG123_OK) break;
      // A stream that changes its format midway ends where the change begins.
      if (sink && (rate != sample_rate || count != channels)) break;
      if (!sink) {
        if (count < 1 || count > 2 || rate <= 0) break;
        sample_rate = rate;
        channels = count;
        sink.emplace(channels, 0);
      }
      continue;
    }
    if (status == MPG123_NEED_MORE && fed < size) {
      const size_t chunk = std::min(kFeedBytes, size - fed);
      if (mpg123_feed(mh, data + fed, chunk) != MPG123_OK) break;
      fed += chunk;
      continue;
    }
    break;  // all input used, the track ended, or the decoder gave up
  }
  if (!sink) return nullptr;
  return sink->Finish(static_cast<double>(sample_rate));
}

bool HasMagic(const uint8_t* data, const char (&magic)[5]) { return std::memcmp(data, magic, 4) == 0; }

}  // namespace

AudioBufferPtr LoadAudioFile(const std::string& utf8_path, std::string& error) {
  std::string bytes;
  switch (ReadRegularFile(utf8_path, kMaxFileSize, bytes)) {
    case FileReadStatus::Ok:
      return DecodeAudio(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), error);
    case FileReadStatus::CannotOpen: error = kNotThere; return nullptr;
    case FileReadStatus::Empty: error = kEmpty; return nullptr;
    case FileReadStatus::TooLarge: error = kTooLarge; return nullptr;
    case FileReadStatus::NotRegular:
    case FileReadStatus::ReadFailed: break;
  }
  error = kReadFailed;
  return nullptr;
}

AudioBufferPtr DecodeAudio(const uint8_t* data, size_t size, std::string& error) {
  if (data == nullptr || size < kMinDataSize) {
    error = kEmpty;
    return nullptr;
  }
  const char* failure = kNotAudio;
  AudioBufferPtr buffer;
  try {
    if (HasMagic(data, "fLaC")) {
      failure = kFlacFailed;
      buffer = DecodeWithSndfile(data, size, {SF_FORMAT_FLAC});
    } else if (HasMagic(data, "OggS")) {
      failure = kOggFailed;
      buffer = DecodeOggVorbis(data, size);
    } else if (HasMagic(data, "RIFF") || HasMagic(data, "RF64") || HasMagic(data, "riff") || HasMagic(data, "FORM")) {
      failure = kWavFailed;
      buffer = DecodeWithSndfile(data, size,
                                 {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_RF64, SF_FORMAT_W64, SF_FORMAT_AIFF});
    } else {
      buffer = DecodeMpeg(data, size);
    }
  } catch (const std::bad_alloc&) {
    buffer = nullptr;
  }
  if (!buffer) error = failure;
  return buffer;
}

bool IsSupportedAudioFile(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(path.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  constexpr std::array<std::string_view, 7> kExtensions = {"wav", "wave", "aif", "aiff", "flac", "mp3", "ogg"};
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

}  // namespace padloom
