#include "core/audio_file.h"

#include "client/sound_extent.h"
#include "core/file_io.h"
#include "core/sample_run.h"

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
constexpr const char* kNoAccess = "no permission to read the file";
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
constexpr const char* kOverTotal = "the kit's sounds would pass their total";
constexpr const char* kNoMemory = "not enough memory for the sound";

constexpr uint64_t kMaxFileSize = 2147483648ull;  // 2 GiB, itself accepted
constexpr size_t kMinDataSize = 12;
constexpr size_t kBlockFrames = 1024;
// A decode of unknown length reserves of the instance's total this many samples (4 MiB) at a time.
constexpr uint64_t kReserveStep = uint64_t{1} << 20;

float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// What one decode may spend: the samples it may produce, what the instance's total lets it keep, and
// the caller's stop flag. Decoders check it between pieces of work; the reason it ended a decode
// becomes the failure.
class DecodeBudget {
 public:
  DecodeBudget(const DecodeLimits& limits, bool keeps_samples) : limits_(limits), keeps_samples_(keeps_samples) {}

  // False for a decode that only checks that the source plays: no sample is kept, nothing reserved.
  bool KeepsSamples() const { return keeps_samples_; }

  bool StopRequested() const { return limits_.stop != nullptr && limits_.stop->load(std::memory_order_relaxed); }
  const std::atomic<bool>* Stop() const { return limits_.stop; }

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

  // Reserves of the instance's total what the sound's channels will hold, `samples` in all, before they
  // are decoded; false once the total would be passed.
  bool Hold(uint64_t samples) {
    SoundReservation* reservation = limits_.reservation;
    if (reservation == nullptr || samples <= reservation->samples()) return true;
    // A step at a time, so that a long decode takes the total's lock rarely; exactly what it needs
    // near the end of the total.
    if (reservation->GrowTo(std::max(samples, reservation->samples() + kReserveStep)) || reservation->GrowTo(samples)) {
      return true;
    }
    over_total_ = true;
    return false;
  }

  // What the sound holds once decoded, or nothing after a failure: the rest goes back to the total.
  void Settle(uint64_t samples) {
    if (limits_.reservation != nullptr) limits_.reservation->ShrinkTo(samples);
  }

  void OutOfMemory() { no_memory_ = true; }

  // The limit that ended the decode; false when none did.
  bool Failure(LoadError& error) const {
    if (StopRequested()) {
      error = {LoadFailure::Stopped, kStopped};
    } else if (over_total_) {
      error = {LoadFailure::OverTotal, kOverTotal};
    } else if (too_long_) {
      error = {LoadFailure::TooLarge, kTooLong};
    } else if (no_memory_) {
      error = {LoadFailure::NoMemory, kNoMemory};
    } else {
      return false;
    }
    return true;
  }

 private:
  const DecodeLimits& limits_;
  bool keeps_samples_;
  uint64_t taken_ = 0;
  bool too_long_ = false;
  bool over_total_ = false;
  bool no_memory_ = false;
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
        length_(budget.KeepsSamples() ? WithinBudget(source_channels, length, budget) : ChannelLength{}),
        left_(length_),
        right_(length_) {}

  // Reserves a length the header states before any of it is decoded: false when the instance's total
  // has no room for it.
  bool Admit() { return !budget_.KeepsSamples() || Reserve(0, false); }

  // False when the budget refuses these frames: the decoder stops, and nothing of them is kept. One or
  // two channels go straight from the decoder's output into the channels' memory.
  bool Append(const float* interleaved, size_t frames) {
    const size_t n = static_cast<size_t>(source_channels_);
    if (!budget_.KeepsSamples()) {
      checked_frames_ += frames;
      return budget_.Take(static_cast<uint64_t>(frames) * n);
    }
    if (!budget_.Take(static_cast<uint64_t>(frames) * n) || !Reserve(frames, split_)) return false;
    if (n <= 2) {
      if (n == 2 && !split_ && !ChannelsEqual(interleaved, frames) && !Split(frames)) return false;
      left_.Append(interleaved, frames, n);
      if (split_) right_.Append(interleaved + 1, frames, n);
      return true;
    }
    std::array<float, kBlockFrames> left;
    std::array<float, kBlockFrames> right;
    for (size_t done = 0; done < frames; done += kBlockFrames) {
      const size_t count = std::min(kBlockFrames, frames - done);
      Fold(interleaved + done * n, count, left.data(), right.data());
      if (!split_ && !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(count), right.begin()) &&
          !Split(frames - done)) {
        return false;
      }
      left_.Append(left.data(), count);
      if (split_) right_.Append(right.data(), count);
    }
    return true;
  }

  // Null when nothing was decoded or a stop was asked for. Stereo with two identical channels keeps
  // one of them.
  AudioBufferPtr Finish(double sample_rate) {
    if (!budget_.KeepsSamples()) {
      // A check's success: a buffer that holds no channel.
      if (checked_frames_ == 0 || !(sample_rate > 0.0)) return nullptr;
      auto checked = std::make_shared<AudioBuffer>();
      checked->sample_rate = sample_rate;
      return checked;
    }
    if (left_.size() == 0 || !(sample_rate > 0.0)) return nullptr;
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->sample_rate = sample_rate;
    buffer->identical_channels = source_channels_ > 1 && !split_;
    buffer->channels.resize(split_ ? 2 : 1);
    if (!left_.Take(buffer->channels[0], budget_.Stop())) return nullptr;
    if (split_ && !right_.Take(buffer->channels[1], budget_.Stop())) return nullptr;
    budget_.Settle(static_cast<uint64_t>(buffer->channels.size()) * buffer->Frames());
    return buffer;
  }

 private:
  // Reserves what the channels hold once `frames` more are appended, the right one too when `split`:
  // a stated length whole, since no more of it is kept.
  bool Reserve(size_t frames, bool split) {
    const uint64_t per_channel = length_.stated && length_.frames > 0 ? length_.frames : left_.size() + frames;
    return budget_.Hold(per_channel * (split ? 2 : 1));
  }

  // No more frames than the budget leaves for the whole source.
  static ChannelLength WithinBudget(int source_channels, ChannelLength length, const DecodeBudget& budget) {
    length.frames = static_cast<size_t>(
        std::min<uint64_t>(length.frames, budget.Remaining() / static_cast<uint64_t>(source_channels)));
    return length;
  }

  static bool ChannelsEqual(const float* stereo, size_t frames) {
    for (size_t f = 0; f < frames; ++f) {
      if (Finite(stereo[2 * f]) != Finite(stereo[2 * f + 1])) return false;
    }
    return true;
  }

  // The right channel starts to differ from the left one, `frames` before the end of this append: it
  // becomes a copy of what the left holds, and the total holds both channels from now on.
  bool Split(size_t frames) {
    if (!Reserve(frames, true) || !right_.AppendCopyOf(left_, budget_.Stop())) return false;
    split_ = true;
    return true;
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
  ChannelLength length_;
  SampleRun left_;
  SampleRun right_;
  bool split_ = false;  // the right channel has differed from the left one
  uint64_t checked_frames_ = 0;
};

// The bytes a decoder reads: a block of memory, or a file read where it lies, never copied whole.
class ByteSource {
 public:
  ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ByteSource(const ReadableFile& file) : file_(&file), size_(file.size()) {}
  ByteSource(uint64_t size, const ReadBytesAt& read) : read_(&read), size_(size) {}

  uint64_t size() const { return size_; }
  bool failed() const { return failed_; }

  // Copies up to `count` bytes from `offset`: fewer at the end of the source, none past it or once a
  // read of the file has failed (which ends the decode as the end of the data would).
  size_t ReadAt(uint64_t offset, void* destination, size_t count) {
    if (offset >= size_ || failed_) return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    if (read_ != nullptr) {
      const size_t got = (*read_)(offset, destination, count);
      failed_ = got < count;
      return got;
    }
    if (file_ == nullptr) {
      std::memcpy(destination, data_ + offset, count);
      return count;
    }
    size_t done = 0;
    while (done < count) {
      const int64_t got = file_->ReadAt(offset + done, static_cast<uint8_t*>(destination) + done, count - done);
      if (got <= 0) {
        // A file cut short while it was read is as broken as one that cannot be read.
        failed_ = true;
        break;
      }
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  const uint8_t* data_ = nullptr;
  const ReadableFile* file_ = nullptr;
  const ReadBytesAt* read_ = nullptr;
  uint64_t size_ = 0;
  bool failed_ = false;
};

// libsndfile's virtual I/O over a source. Reads end early once a stop is asked for.
struct SndfileSource {
  ByteSource* source;
  sf_count_t position;
  const DecodeBudget* budget;
};

sf_count_t SourceLength(void* user) { return static_cast<sf_count_t>(static_cast<SndfileSource*>(user)->source->size()); }

sf_count_t SourceSeek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<SndfileSource*>(user);
  const auto size = static_cast<sf_count_t>(file->source->size());
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = file->position;
  if (whence == SEEK_END) base = size;
  if (offset > size || offset < -size) return -1;
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  file->position = std::min(target, size);
  return file->position;
}

sf_count_t SourceRead(void* destination, sf_count_t count, void* user) {
  auto* file = static_cast<SndfileSource*>(user);
  if (file->budget->StopRequested() || count <= 0) return 0;
  const size_t n = file->source->ReadAt(static_cast<uint64_t>(file->position), destination, static_cast<size_t>(count));
  file->position += static_cast<sf_count_t>(n);
  return static_cast<sf_count_t>(n);
}

sf_count_t SourceWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t SourceTell(void* user) { return static_cast<SndfileSource*>(user)->position; }

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

// Frames asked of libsndfile at a time: few calls, and a block that stays in the cache.
constexpr size_t kSndfileBlockFrames = 4 * kBlockFrames;

// Decodes with libsndfile, accepting only the container types the caller names.
AudioBufferPtr DecodeWithSndfile(ByteSource& source, std::initializer_list<int> containers, DecodeBudget& budget) {
  SndfileSource input{&source, 0, &budget};
  SF_VIRTUAL_IO io{SourceLength, SourceSeek, SourceRead, SourceWrite, SourceTell};
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_READ, &info, &input));
  if (!file) return nullptr;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (std::find(containers.begin(), containers.end(), container) == containers.end()) return nullptr;
  if (info.channels < 1 || info.samplerate <= 0 || info.frames <= 0) return nullptr;
  const size_t channels = static_cast<size_t>(info.channels);
  // A length the header states is refused before any sample is read; an unknown one is counted while
  // decoding.
  const uint64_t frames = static_cast<uint64_t>(info.frames);
  if (info.frames != SF_COUNT_MAX && !budget.Admits(frames > UINT64_MAX / channels ? UINT64_MAX : frames * channels)) {
    return nullptr;
  }

  ChannelSink sink(info.channels, ChannelLength{info.frames == SF_COUNT_MAX ? 0 : static_cast<size_t>(frames), true},
                   budget);
  if (!sink.Admit()) return nullptr;
  std::vector<float> block(kSndfileBlockFrames * channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), static_cast<sf_count_t>(kSndfileBlockFrames));
    if (got <= 0) break;
    if (!sink.Append(block.data(), static_cast<size_t>(got))) return nullptr;
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return nullptr;
  return sink.Finish(static_cast<double>(info.samplerate));
}

// libvorbisfile's callbacks over a source, read as a stream: no seeking, so a hostile file cannot send
// the decoder searching through it for chained streams.
struct OggSource {
  ByteSource* source;
  uint64_t position;
  const DecodeBudget* budget;
};

size_t OggRead(void* destination, size_t item_size, size_t items, void* user) {
  auto* input = static_cast<OggSource*>(user);
  if (item_size == 0 || items > SIZE_MAX / item_size || input->budget->StopRequested()) return 0;
  const size_t bytes = input->source->ReadAt(input->position, destination, items * item_size);
  input->position += bytes;
  return bytes / item_size;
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
size_t OggLengthEstimate(ByteSource& source) {
  constexpr size_t kSearch = 64 * 1024;
  constexpr size_t kPageHeader = 27;
  const uint64_t size = source.size();
  if (size < kPageHeader) return 0;
  const uint64_t from = size - kPageHeader > kSearch ? size - kPageHeader - kSearch : 0;
  std::vector<uint8_t> tail(static_cast<size_t>(size - from));
  if (source.ReadAt(from, tail.data(), tail.size()) != tail.size()) return 0;
  for (size_t at = tail.size() - kPageHeader + 1; at-- > 0;) {
    if (std::memcmp(tail.data() + at, "OggS", 4) != 0) continue;
    uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | tail[at + 6 + static_cast<size_t>(i)];
    // -1: no packet ends on this page.
    if (granule != UINT64_MAX) return static_cast<size_t>(std::min<uint64_t>(granule, kMaxDecodedSamples));
  }
  return 0;
}

AudioBufferPtr DecodeOggVorbis(ByteSource& source, DecodeBudget& budget) {
  const size_t estimate = OggLengthEstimate(source);
  OggSource input{&source, 0, &budget};
  const ov_callbacks callbacks{OggRead, nullptr, nullptr, nullptr};
  VorbisFile vorbis;
  // On failure the library has already released what it took.
  if (ov_open_callbacks(&input, &vorbis.file, nullptr, 0, callbacks) != 0) return nullptr;
  vorbis.open = true;
  const vorbis_info* first = ov_info(&vorbis.file, -1);
  if (first == nullptr || first->channels < 1 || first->rate <= 0) return nullptr;
  const int channels = first->channels;
  const long rate = first->rate;

  const size_t n = static_cast<size_t>(channels);
  ChannelSink sink(channels, ChannelLength{estimate, false}, budget);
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

struct Mpg123Closer {
  void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

// MPEG audio through the feed interface: the bytes go in piece by piece, float frames come out.
AudioBufferPtr DecodeMpeg(ByteSource& source, DecodeBudget& budget) {
  kelvara::SoundReader reader(
      source.size(), [&source](uint64_t offset, void* destination, size_t count) {
        return source.ReadAt(offset, destination, count);
      },
      budget.Stop());
  const std::optional<kelvara::MpegStreamStart> start = kelvara::FindMpegStream(reader);
  if (!start) return nullptr;
  const uint64_t first_at = start->offset;
  const kelvara::MpegFrameHeader& first_frame = start->firstFrame;
  // The frames that the bytes would hold at the first frame's size without its padding byte: exact or
  // a little over for a constant bitrate, an estimate otherwise.
  const size_t frame_samples = first_frame.layer == 3 ? 384 : first_frame.layer == 2 || first_frame.version == 3 ? 1152 : 576;
  const uint64_t unpadded = std::max<uint64_t>(first_frame.length - (first_frame.padded ? (first_frame.layer == 3 ? 4 : 1) : 0), 1);
  const uint64_t estimate = (source.size() - first_at) / unpadded * frame_samples;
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
  std::vector<uint8_t> feed(kFeedBytes);
  std::optional<ChannelSink> sink;
  long sample_rate = 0;
  int channels = 0;
  uint64_t fed = 0;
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
        sink.emplace(channels, ChannelLength{static_cast<size_t>(std::min<uint64_t>(estimate, kMaxDecodedSamples)), false},
                     budget);
      }
      continue;
    }
    if (status == MPG123_NEED_MORE && fed < source.size()) {
      const size_t chunk = source.ReadAt(fed, feed.data(), feed.size());
      if (chunk == 0 || mpg123_feed(mh, feed.data(), chunk) != MPG123_OK) break;
      fed += chunk;
      continue;
    }
    break;  // all input used, the track ended, or the decoder gave up
  }
  if (!sink) return nullptr;
  return sink->Finish(static_cast<double>(sample_rate));
}

bool HasMagic(const uint8_t* data, const char (&magic)[5]) { return std::memcmp(data, magic, 4) == 0; }

// Chooses the decoder by the first bytes of the source.
AudioBufferPtr DecodeSource(ByteSource& source, LoadError& error, const DecodeLimits& limits, bool keeps_samples = true) {
  uint8_t head[kMinDataSize];
  if (source.size() < kMinDataSize || source.ReadAt(0, head, sizeof head) != sizeof head) {
    error = source.failed() ? LoadError{LoadFailure::Unreadable, kReadFailed} : LoadError{LoadFailure::Malformed, kEmpty};
    return nullptr;
  }
  DecodeBudget budget(limits, keeps_samples);
  const char* failure = kNotAudio;
  AudioBufferPtr buffer;
  try {
    if (HasMagic(head, "fLaC")) {
      failure = kFlacFailed;
      buffer = DecodeWithSndfile(source, {SF_FORMAT_FLAC}, budget);
    } else if (HasMagic(head, "OggS")) {
      failure = kOggFailed;
      buffer = DecodeOggVorbis(source, budget);
    } else if (HasMagic(head, "RIFF") || HasMagic(head, "RIFX") || HasMagic(head, "RF64") || HasMagic(head, "riff") || HasMagic(head, "FORM")) {
      failure = kWavFailed;
      buffer = DecodeWithSndfile(source, {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_RF64, SF_FORMAT_W64, SF_FORMAT_AIFF},
                                 budget);
    } else {
      buffer = DecodeMpeg(source, budget);
    }
  } catch (const std::bad_alloc&) {
    buffer = nullptr;
    budget.OutOfMemory();
  } catch (const std::length_error&) {
    buffer = nullptr;
    budget.OutOfMemory();
  }
  // A limit or a failed read that ended the decode is the reason, whatever the decoder made of the rest.
  if (budget.Failure(error)) {
    buffer = nullptr;
  } else if (source.failed()) {
    buffer = nullptr;
    error = {LoadFailure::Unreadable, kReadFailed};
  } else if (buffer == nullptr) {
    error = {LoadFailure::Malformed, failure};
  }
  if (buffer == nullptr) budget.Settle(0);
  return buffer;
}

}  // namespace

AudioBufferPtr LoadAudioFile(const std::string& utf8_path, LoadError& error, const DecodeLimits& limits) {
  // A relative path would be looked up in whatever folder the host happens to run in.
  if (!utf8_path.starts_with('/')) {
    error = {LoadFailure::Unreadable, kNotThere};
    return nullptr;
  }
  ReadableFile file;
  switch (OpenRegularFile(utf8_path, kMaxFileSize, file)) {
    case FileReadStatus::Ok: {
      if (limits.stop != nullptr && limits.stop->load(std::memory_order_relaxed)) {
        error = {LoadFailure::Stopped, kStopped};
        return nullptr;
      }
      ByteSource source(file);
      return DecodeSource(source, error, limits);
    }
    case FileReadStatus::CannotOpen: error = {LoadFailure::Unreadable, kNotThere}; return nullptr;
    case FileReadStatus::NoAccess: error = {LoadFailure::Unreadable, kNoAccess}; return nullptr;
    case FileReadStatus::Empty: error = {LoadFailure::Malformed, kEmpty}; return nullptr;
    case FileReadStatus::TooLarge: error = {LoadFailure::TooLarge, kTooLarge}; return nullptr;
    case FileReadStatus::Stopped: error = {LoadFailure::Stopped, kStopped}; return nullptr;
    case FileReadStatus::NotRegular:
    case FileReadStatus::ReadFailed: break;
  }
  error = {LoadFailure::Unreadable, kReadFailed};
  return nullptr;
}

AudioBufferPtr LoadAudioFile(const std::string& utf8_path, std::string& error, const DecodeLimits& limits) {
  LoadError failure;
  AudioBufferPtr buffer = LoadAudioFile(utf8_path, failure, limits);
  if (buffer == nullptr) error = std::move(failure.text);
  return buffer;
}

AudioBufferPtr DecodeAudio(const uint8_t* data, size_t size, std::string& error, const DecodeLimits& limits) {
  if (data == nullptr || size < kMinDataSize) {
    error = kEmpty;
    return nullptr;
  }
  ByteSource source(data, size);
  LoadError failure;
  AudioBufferPtr buffer = DecodeSource(source, failure, limits);
  if (buffer == nullptr) error = std::move(failure.text);
  return buffer;
}

bool CheckAudioDecodes(uint64_t size, const ReadBytesAt& read, LoadError& error, const DecodeLimits& limits) {
  ByteSource source(size, read);
  return DecodeSource(source, error, limits, false) != nullptr;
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
