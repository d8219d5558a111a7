#include "core/audio_file.h"

#include "core/file_io.h"
#include "engine/large_pages.h"
#include "engine/zeroed_floats.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <mpg123.h>
#include <sndfile.h>
// Leaves out the header's own unused callback tables.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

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
constexpr const char* kTooLong = "the sound is too long (more than 2^28 samples)";
constexpr const char* kStopped = "the loading was stopped";

constexpr uint64_t kMaxFileSize = 2147483648ull;  // 2 GiB, itself accepted
constexpr size_t kMinDataSize = 12;
constexpr size_t kBlockFrames = 1024;

float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// What one decode may spend: the samples it may produce and the caller's stop flag. Decoders check it
// between pieces of work; the reason it ended a decode becomes the failure text.
class DecodeBudget {
 public:
  explicit DecodeBudget(const DecodeLimits& limits) : limits_(limits) {}

  bool StopRequested() const { return limits_.stop != nullptr && limits_.stop->load(std::memory_order_relaxed); }

  // Counts `samples` more source samples; false once the source is over the limit or a stop was asked.
  bool Take(uint64_t samples) {
    if (StopRequested()) return false;
    if (samples > Remaining()) {
      too_long_ = true;
      return false;
    }
    taken_ += samples;
    return true;
  }

  // For a source whose header already says it holds `samples` in all.
  bool Admits(uint64_t samples) {
    if (samples > limits_.max_samples) too_long_ = true;
    return !too_long_;
  }

  uint64_t Remaining() const { return limits_.max_samples > taken_ ? limits_.max_samples - taken_ : 0; }

  // The text of the limit that ended the decode, or null.
  const char* Failure() const {
    if (StopRequested()) return kStopped;
    return too_long_ ? kTooLong : nullptr;
  }

 private:
  const DecodeLimits& limits_;
  uint64_t taken_ = 0;
  bool too_long_ = false;
};

// A channel of unknown length grows by pieces of up to this many frames (8 MiB of samples): a decode
// holds at most one step beyond the samples it keeps, and checks the stop flag between pieces.
constexpr size_t kStepFrames = size_t{1} << 21;
// The first piece of a channel of unknown length; later pieces double up to a step.
constexpr size_t kFirstPieceFrames = size_t{1} << 14;
// Memory is made ready for writing up to the next boundary of this size ahead of the samples (a large
// page of x86-64), so that it faults in by large pages or in one go, and at most this much of it is
// ready and unwritten.
constexpr uintptr_t kReadyBytes = uintptr_t{2} << 20;

// Makes samples[ready, needed) ready for writing, a large page at a time; never past `capacity`.
void MakeReady(float* samples, size_t& ready, size_t needed, size_t capacity) {
  while (ready < needed) {
    const auto at = reinterpret_cast<uintptr_t>(samples + ready);
    const uintptr_t boundary = (at + kReadyBytes) & ~(kReadyBytes - 1);
    const size_t to = std::min(capacity, ready + std::max<size_t>(1, (boundary - at) / sizeof(float)));
    PrepareForWriting(samples + ready, (to - ready) * sizeof(float));
    ready = to;
  }
}

// How long a channel is going to be, as far as the source tells before decoding.
struct ChannelLength {
  size_t frames = 0;     // 0: nothing known
  bool stated = false;   // the header states it: samples beyond it are not kept
};

// One channel's samples as they arrive, in memory that is never moved while the decode runs (a
// growing vector would copy everything it holds at each growth, and hold it twice meanwhile). A known
// length is reserved whole and filled in place. Samples beyond an estimate, or all of them when
// nothing is known, go into pieces straight from the system, growing up to a step, which are joined
// at the end and handed back to the system one by one as they are copied.
class SampleRun {
 public:
  explicit SampleRun(ChannelLength length) : length_(length) {}

  size_t size() const { return size_; }

  void Append(const float* samples, size_t count) {
    if (length_.frames > 0 && first_.size() < length_.frames) {
      if (first_.capacity() == 0) first_.reserve(length_.frames);
      const size_t n = std::min(count, length_.frames - first_.size());
      MakeReady(first_.data(), ready_, first_.size() + n, length_.frames);
      first_.insert(first_.end(), samples, samples + n);
      size_ += n;
      samples += n;
      count -= n;
    }
    if (length_.stated && length_.frames > 0) return;
    while (count > 0) {
      if (pieces_.empty() || last_used_ == pieces_.back().size()) {
        pieces_.emplace_back(std::clamp(size_, kFirstPieceFrames, kStepFrames));
        last_used_ = 0;
        ready_ = 0;
      }
      const size_t n = std::min(count, pieces_.back().size() - last_used_);
      MakeReady(pieces_.back().data(), ready_, last_used_ + n, pieces_.back().size());
      std::copy_n(samples, n, pieces_.back().data() + last_used_);
      last_used_ += n;
      size_ += n;
      samples += n;
      count -= n;
    }
  }

  void AppendCopyOf(const SampleRun& other) {
    Append(other.first_.data(), other.first_.size());
    for (size_t i = 0; i < other.pieces_.size(); ++i) Append(other.pieces_[i].data(), other.PieceUsed(i));
  }

  std::vector<float> Take() {
    if (pieces_.empty()) {
      // A source far shorter than its header said gives back the rest of what was reserved.
      if (first_.size() < first_.capacity() && first_.size() <= kStepFrames) first_.shrink_to_fit();
      return std::move(first_);
    }
    std::vector<float> all;
    all.reserve(size_);
    const auto move_in = [&all](const float* samples, size_t count) {
      PrepareForWriting(all.data() + all.size(), count * sizeof(float));
      all.insert(all.end(), samples, samples + count);
    };
    move_in(first_.data(), first_.size());
    std::vector<float>().swap(first_);
    for (size_t i = 0; i < pieces_.size(); ++i) {
      move_in(pieces_[i].data(), PieceUsed(i));
      pieces_[i] = ZeroedFloats();
    }
    return all;
  }

 private:
  size_t PieceUsed(size_t i) const { return i + 1 == pieces_.size() ? last_used_ : pieces_[i].size(); }

  ChannelLength length_;
  size_t size_ = 0;
  std::vector<float> first_;  // the known length, reserved whole
  std::vector<ZeroedFloats> pieces_;
  size_t last_used_ = 0;  // frames used of the last piece
  size_t ready_ = 0;      // frames of the memory being filled made ready for writing
};

// Collects interleaved decoder output into one or two channels; wider sources fold to stereo. A
// right channel that has so far equalled the left one is not stored: it is made from the left one
// where they first differ, so a stereo source of identical channels never holds more than the mono
// sound it becomes.
class ChannelSink {
 public:
  // `length` is what the source tells of its length in frames before decoding.
  ChannelSink(int source_channels, ChannelLength length, DecodeBudget& budget)
      : source_channels_(source_channels),
        budget_(budget),
        left_(WithinBudget(source_channels, length, budget)),
        right_(WithinBudget(source_channels, length, budget)) {}

  // False when the budget refuses these frames: the decoder stops, and nothing of them is kept.
  bool Append(const float* interleaved, size_t frames) {
    const size_t n = static_cast<size_t>(source_channels_);
    if (!budget_.Take(static_cast<uint64_t>(frames) * n)) return false;
    std::array<float, kBlockFrames> left;
    std::array<float, kBlockFrames> right;
    for (size_t done = 0; done < frames; done += kBlockFrames) {
      const size_t count = std::min(kBlockFrames, frames - done);
      const float* in = interleaved + done * n;
      if (n == 1) {
        for (size_t f = 0; f < count; ++f) left[f] = Finite(in[f]);
        left_.Append(left.data(), count);
        continue;
      }
      if (n == 2) {
        for (size_t f = 0; f < count; ++f) {
          left[f] = Finite(in[2 * f]);
          right[f] = Finite(in[2 * f + 1]);
        }
      } else {
        Fold(in, count, left.data(), right.data());
      }
      if (!split_ && !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(count), right.begin())) {
        right_.AppendCopyOf(left_);
        split_ = true;
      }
      left_.Append(left.data(), count);
      if (split_) right_.Append(right.data(), count);
    }
    return true;
  }

  // Null when nothing was decoded. Stereo with two identical channels keeps one of them.
  AudioBufferPtr Finish(double sample_rate) {
    if (left_.size() == 0 || !(sample_rate > 0.0)) return nullptr;
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->sample_rate = sample_rate;
    buffer->identical_channels = source_channels_ > 1 && !split_;
    buffer->channels.push_back(left_.Take());
    if (split_) buffer->channels.push_back(right_.Take());
    return buffer;
  }

 private:
  // No more frames than the budget leaves for the whole source.
  static ChannelLength WithinBudget(int source_channels, ChannelLength length, const DecodeBudget& budget) {
    length.frames = static_cast<size_t>(
        std::min<uint64_t>(length.frames, budget.Remaining() / static_cast<uint64_t>(source_channels)));
    return length;
  }

  void Fold(const float* in, size_t count, float* left, float* right) const {
    const size_t n = static_cast<size_t>(source_channels_);
    const double gain = 2.0 / static_cast<double>(n);
    for (size_t f = 0; f < count; ++f) {
      const float* frame = in + f * n;
      double even = 0.0;
      double odd = 0.0;
      for (size_t c = 0; c < n; c += 2) even += static_cast<double>(Finite(frame[c]));
      for (size_t c = 1; c < n; c += 2) odd += static_cast<double>(Finite(frame[c]));
      left[f] = Finite(static_cast<float>(gain * even));
      right[f] = Finite(static_cast<float>(gain * odd));
    }
  }

  int source_channels_;
  DecodeBudget& budget_;
  SampleRun left_;
  SampleRun right_;
  bool split_ = false;  // the right channel has differed from the left one
};

// libsndfile's virtual I/O over a block of memory. Reads end early once a stop is asked for.
struct MemoryFile {
  const uint8_t* data;
  sf_count_t size;
  sf_count_t position;
  const DecodeBudget* budget;
};

sf_count_t MemoryLength(void* user) { return static_cast<MemoryFile*>(user)->size; }

sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = file->position;
  if (whence == SEEK_END) base = file->size;
  if (offset > file->size || offset < -file->size) return -1;
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  file->position = std::min(target, file->size);
  return file->position;
}

sf_count_t MemoryRead(void* destination, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  if (file->budget->StopRequested()) return 0;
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
AudioBufferPtr DecodeWithSndfile(const uint8_t* data, size_t size, std::initializer_list<int> containers,
                                 DecodeBudget& budget) {
  MemoryFile memory{data, static_cast<sf_count_t>(size), 0, &budget};
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_READ, &info, &memory));
  if (!file) return nullptr;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (std::find(containers.begin(), containers.end(), container) == containers.end()) return nullptr;
  if (info.channels < 1 || info.samplerate <= 0 || info.frames <= 0) return nullptr;
  const size_t channels = static_cast<size_t>(info.channels);
  // A length the header states is refused before any work; an unknown one is counted while decoding.
  const uint64_t frames = static_cast<uint64_t>(info.frames);
  if (info.frames != SF_COUNT_MAX && !budget.Admits(frames > UINT64_MAX / channels ? UINT64_MAX : frames * channels)) {
    return nullptr;
  }

  ChannelSink sink(info.channels, ChannelLength{info.frames == SF_COUNT_MAX ? 0 : static_cast<size_t>(frames), true},
                   budget);
  std::vector<float> block(kBlockFrames * channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), static_cast<sf_count_t>(kBlockFrames));
    if (got <= 0) break;
    if (!sink.Append(block.data(), static_cast<size_t>(got))) return nullptr;
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return nullptr;
  return sink.Finish(static_cast<double>(info.samplerate));
}

// libvorbisfile's callbacks over a block of memory, read as a stream: no seeking, so a hostile file
// cannot send the decoder searching through it for chained streams.
struct OggMemory {
  const uint8_t* data;
  size_t size;
  size_t position;
  const DecodeBudget* budget;
};

size_t OggRead(void* destination, size_t item_size, size_t items, void* source) {
  auto* memory = static_cast<OggMemory*>(source);
  if (item_size == 0 || memory->budget->StopRequested()) return 0;
  const size_t count = std::min(items, (memory->size - memory->position) / item_size);
  std::memcpy(destination, memory->data + memory->position, count * item_size);
  memory->position += count * item_size;
  return count;
}

struct VorbisFile {
  OggVorbis_File file{};
  bool open = false;
  ~VorbisFile() {
    if (open) ov_clear(&file);
  }
};

// The granule position of the last Ogg page near the end: the stream's length in frames, as an
// estimate (a chained or damaged stream may hold more or less). 0 when none is found.
size_t OggLengthEstimate(const uint8_t* data, size_t size) {
  constexpr size_t kSearch = 64 * 1024;
  constexpr size_t kPageHeader = 27;
  if (size < kPageHeader) return 0;
  const size_t lowest = size - kPageHeader > kSearch ? size - kPageHeader - kSearch : 0;
  for (size_t at = size - kPageHeader + 1; at-- > lowest;) {
    if (std::memcmp(data + at, "OggS", 4) != 0) continue;
    uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | data[at + 6 + static_cast<size_t>(i)];
    // -1: no packet ends on this page.
    if (granule != UINT64_MAX) return static_cast<size_t>(std::min<uint64_t>(granule, kMaxDecodedSamples));
  }
  return 0;
}

AudioBufferPtr DecodeOggVorbis(const uint8_t* data, size_t size, DecodeBudget& budget) {
  OggMemory memory{data, size, 0, &budget};
  const ov_callbacks callbacks{OggRead, nullptr, nullptr, nullptr};
  VorbisFile vorbis;
  // On failure the library has already released what it took.
  if (ov_open_callbacks(&memory, &vorbis.file, nullptr, 0, callbacks) != 0) return nullptr;
  vorbis.open = true;
  const vorbis_info* first = ov_info(&vorbis.file, -1);
  if (first == nullptr || first->channels < 1 || first->rate <= 0) return nullptr;
  const int channels = first->channels;
  const long rate = first->rate;

  const size_t n = static_cast<size_t>(channels);
  ChannelSink sink(channels, ChannelLength{OggLengthEstimate(data, size), false}, budget);
  std::vector<float> block(kBlockFrames * n);
  for (;;) {
    float** pcm = nullptr;
    int link = 0;
    const long got = ov_read_float(&vorbis.file, &pcm, static_cast<int>(kBlockFrames), &link);
    if (got == OV_HOLE) continue;  // a gap in the pages: decoding goes on after it
    if (got <= 0) break;           // the end, or damage that ends the stream here
    // A chained stream that changes its format ends where the change begins.
    const vorbis_info* now = ov_info(&vorbis.file, -1);
    if (now == nullptr || now->channels != channels || now->rate != rate) break;
    const size_t frames = std::min(static_cast<size_t>(got), kBlockFrames);
    for (size_t c = 0; c < n; ++c) {
      for (size_t f = 0; f < frames; ++f) block[f * n + c] = pcm[c][f];
    }
    if (!sink.Append(block.data(), frames)) return nullptr;
  }
  return sink.Finish(static_cast<double>(rate));
}

// One MPEG audio frame header, as far as telling a real stream from other data needs it.
struct MpegHeader {
  int version = 0;     // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
  int layer = 0;       // 1: Layer III, 2: Layer II, 3: Layer I
  int rate_index = 0;
  bool mono = false;
  size_t length = 0;   // bytes of the whole frame

  bool SameStreamAs(const MpegHeader& other) const {
    return version == other.version && layer == other.layer && rate_index == other.rate_index && mono == other.mono;
  }
};

std::optional<MpegHeader> ReadMpegHeader(const uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  MpegHeader header;
  header.version = (p[1] >> 3) & 3;
  header.layer = (p[1] >> 1) & 3;
  const int bitrate_index = p[2] >> 4;
  header.rate_index = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  header.mono = (p[3] >> 6) == 3;
  // Reserved values; a free bitrate gives no frame length to check the next header against.
  if (header.version == 1 || header.layer == 0 || bitrate_index == 0 || bitrate_index == 15 ||
      header.rate_index == 3 || (p[3] & 3) == 2) {
    return std::nullopt;
  }
  static constexpr int kKbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG 1 Layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG 1 Layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG 1 Layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG 2 and 2.5 Layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG 2 and 2.5 Layers II, III
  };
  static constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const bool mpeg1 = header.version == 3;
  const int table = mpeg1 ? 3 - header.layer : (header.layer == 3 ? 3 : 4);
  const long bits_per_second = 1000L * kKbps[table][bitrate_index];
  const long rate = kRates[header.version][header.rate_index];
  long bytes = 0;
  if (header.layer == 3) {
    bytes = (12 * bits_per_second / rate + padding) * 4;
  } else if (header.layer == 2 || mpeg1) {
    bytes = 144 * bits_per_second / rate + padding;
  } else {
    bytes = 72 * bits_per_second / rate + padding;
  }
  header.length = static_cast<size_t>(bytes);
  return header;
}

// Whether the data begins with an MPEG audio stream: after any ID3v2 tags and the zero padding some
// writers leave behind them, several consecutive frame headers of one stream, each where the one
// before it ends (or frames up to the end of a very short stream). Anything else would only play as noise.
// `first_at` and `first_frame` receive where the stream's first frame is and its header.
bool IsMpegStream(const uint8_t* data, size_t size, size_t& first_at, MpegHeader& first_frame) {
  constexpr size_t kMaxPadding = 64 * 1024;
  constexpr int kFramesToTrust = 3;
  size_t at = 0;
  while (size - at >= 10 && std::memcmp(data + at, "ID3", 3) == 0) {
    const uint8_t* tag = data + at;
    if (((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) != 0) return false;
    const size_t body = (size_t{tag[6]} << 21) | (size_t{tag[7]} << 14) | (size_t{tag[8]} << 7) | size_t{tag[9]};
    const size_t whole = 10 + body + ((tag[5] & 0x10) != 0 ? 10 : 0);
    if (whole >= size - at) return false;
    at += whole;
  }
  const size_t padding_end = std::min(size, at + kMaxPadding);
  while (at < padding_end && data[at] == 0) ++at;

  std::optional<MpegHeader> first;
  int frames = 0;
  while (frames < kFramesToTrust && size - at >= 4) {
    const std::optional<MpegHeader> header = ReadMpegHeader(data + at);
    if (!header || (first && !header->SameStreamAs(*first))) break;
    if (!first) {
      first = header;
      first_frame = *header;
      first_at = at;
    }
    ++frames;
    if (header->length >= size - at) return true;  // a short stream whose last frame reaches the end
    at += header->length;
  }
  if (frames >= kFramesToTrust) return true;
  // A stream of one or two frames followed only by a trailing ID3v1 tag or a few stray bytes.
  return frames > 0 && (size - at < 4 || std::memcmp(data + at, "TAG", 3) == 0);
}

struct Mpg123Closer {
  void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

// MPEG audio through the feed interface: the bytes go in piece by piece, float frames come out.
AudioBufferPtr DecodeMpeg(const uint8_t* data, size_t size, DecodeBudget& budget) {
  size_t first_at = 0;
  MpegHeader first_frame;
  if (!IsMpegStream(data, size, first_at, first_frame)) return nullptr;
  // The frames that the bytes would hold at the first frame's size: exact for a constant bitrate, an
  // estimate otherwise.
  const size_t frame_samples = first_frame.layer == 3 ? 384 : first_frame.layer == 2 || first_frame.version == 3 ? 1152 : 576;
  const size_t estimate = (size - first_at) / std::max<size_t>(first_frame.length, 1) * frame_samples;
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
  while (!budget.StopRequested()) {
    size_t bytes = 0;
    status = mpg123_read(mh, block.data(), block.size() * sizeof(float), &bytes);
    if (bytes > 0 && sink && !sink->Append(block.data(), bytes / (sizeof(float) * static_cast<size_t>(channels)))) {
      return nullptr;
    }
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
        sink.emplace(channels, ChannelLength{estimate, false}, budget);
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

AudioBufferPtr LoadAudioFile(const std::string& utf8_path, std::string& error, const DecodeLimits& limits) {
  // A relative path would be looked up in whatever folder the host happens to run in.
  if (!utf8_path.starts_with('/')) {
    error = kNotThere;
    return nullptr;
  }
  std::string bytes;
  switch (ReadRegularFile(utf8_path, kMaxFileSize, bytes, limits.stop)) {
    case FileReadStatus::Ok:
      return DecodeAudio(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), error, limits);
    case FileReadStatus::CannotOpen: error = kNotThere; return nullptr;
    case FileReadStatus::Empty: error = kEmpty; return nullptr;
    case FileReadStatus::TooLarge: error = kTooLarge; return nullptr;
    case FileReadStatus::Stopped: error = kStopped; return nullptr;
    case FileReadStatus::NotRegular:
    case FileReadStatus::ReadFailed: break;
  }
  error = kReadFailed;
  return nullptr;
}

AudioBufferPtr DecodeAudio(const uint8_t* data, size_t size, std::string& error, const DecodeLimits& limits) {
  if (data == nullptr || size < kMinDataSize) {
    error = kEmpty;
    return nullptr;
  }
  DecodeBudget budget(limits);
  const char* failure = kNotAudio;
  AudioBufferPtr buffer;
  try {
    if (HasMagic(data, "fLaC")) {
      failure = kFlacFailed;
      buffer = DecodeWithSndfile(data, size, {SF_FORMAT_FLAC}, budget);
    } else if (HasMagic(data, "OggS")) {
      failure = kOggFailed;
      buffer = DecodeOggVorbis(data, size, budget);
    } else if (HasMagic(data, "RIFF") || HasMagic(data, "RIFX") || HasMagic(data, "RF64") || HasMagic(data, "riff") || HasMagic(data, "FORM")) {
      failure = kWavFailed;
      buffer = DecodeWithSndfile(data, size,
                                 {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_RF64, SF_FORMAT_W64, SF_FORMAT_AIFF}, budget);
    } else {
      buffer = DecodeMpeg(data, size, budget);
    }
  } catch (const std::bad_alloc&) {
    buffer = nullptr;
  } catch (const std::length_error&) {
    buffer = nullptr;
  }
  // A limit that ended the decode is the reason, whatever the decoder made of the rest.
  if (const char* limit = budget.Failure()) {
    error = limit;
    return nullptr;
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
