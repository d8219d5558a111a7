#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/audio_buffer.h"

namespace padloom {

// 2^28 samples over all channels of the source: 1 GiB of float data at most.
inline constexpr uint64_t kMaxDecodedSamples = uint64_t{1} << 28;

struct DecodeLimits {
  // A source that holds more samples than this over all its channels is refused.
  uint64_t max_samples = kMaxDecodedSamples;
  // Raised by another thread, it makes reading and decoding give up at their next check.
  const std::atomic<bool>* stop = nullptr;
};

// Reads and decodes a whole audio file. Blocking file I/O: worker threads only. Only an absolute path
// is opened: a relative one would name a different file in every host.
// On failure returns null and sets `error` to a short lower-case text; on success leaves it untouched.
AudioBufferPtr LoadAudioFile(const std::string& utf8_path, std::string& error, const DecodeLimits& limits = {});

// The same for bytes in memory; the format is recognised by content, not by name.
AudioBufferPtr DecodeAudio(const uint8_t* data, size_t size, std::string& error, const DecodeLimits& limits = {});

// Whether the path's extension names a format the program offers to load.
bool IsSupportedAudioFile(std::string_view path);

}  // namespace padloom
