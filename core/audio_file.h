#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/sound_total.h"
#include "engine/audio_buffer.h"

namespace padloom {

// 2^28 samples over all channels of the source: 1 GiB of float data at most.
inline constexpr uint64_t kMaxDecodedSamples = uint64_t{1} << 28;

struct DecodeLimits {
  // A source that holds more samples than this over all its channels is refused.
  uint64_t max_samples = kMaxDecodedSamples;
  // Raised by another thread, it makes reading and decoding give up at their next check.
  const std::atomic<bool>* stop = nullptr;
  // Grown to the samples the sound keeps before they are decoded: a length the header states is
  // refused before decoding, and a decode of unknown length stops where it would pass the total.
  SoundReservation* reservation = nullptr;
};

// Why a load failed, for callers that act on the file: only Malformed says the file itself is damaged.
enum class LoadFailure : uint8_t {
  Malformed,   // no sound a decoder here reads (an empty file too)
  Unreadable,  // not there, no access, not a regular file, or a read that failed
  TooLarge,    // more than one sound may be: over 2 GiB of file or 2^28 samples
  OverTotal,   // the instance's sounds would pass their total
  NoMemory,
  Stopped,
};

struct LoadError {
  LoadFailure kind = LoadFailure::Malformed;
  std::string text;  // short, lower case
};

// Reads and decodes a whole audio file. Blocking file I/O: worker threads only. Only an absolute path
// is opened: a relative one would name a different file in every host.
// On failure returns null and sets `error` to a short lower-case text; on success leaves it untouched.
AudioBufferPtr LoadAudioFile(const std::string& utf8_path, LoadError& error, const DecodeLimits& limits = {});
// The same for callers that only show the text.
AudioBufferPtr LoadAudioFile(const std::string& utf8_path, std::string& error, const DecodeLimits& limits = {});

// The same for bytes in memory; the format is recognised by content, not by name.
AudioBufferPtr DecodeAudio(const uint8_t* data, size_t size, std::string& error, const DecodeLimits& limits = {});

// Reads `count` bytes at `offset` into `destination`: how many, fewer only at the end or on failure.
using ReadBytesAt = std::function<size_t(uint64_t offset, void* destination, size_t count)>;

// Decodes `size` bytes read through `read` as a load would, a small window at a time, keeping no sample
// and reserving nothing of `limits.reservation`: whether the bytes play here. False with `error` set
// as a load sets it.
bool CheckAudioDecodes(uint64_t size, const ReadBytesAt& read, LoadError& error, const DecodeLimits& limits = {});

// Whether the path's extension names a format the program offers to load.
bool IsSupportedAudioFile(std::string_view path);

}  // namespace padloom
