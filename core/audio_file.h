#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/audio_buffer.h"

namespace padloom {

// Reads and decodes a whole audio file. Blocking file I/O: worker threads only.
// On failure returns null and sets `error` to a short lower-case text; on success leaves it untouched.
AudioBufferPtr LoadAudioFile(const std::string& utf8_path, std::string& error);

// The same for bytes in memory; the format is recognised by content, not by name.
AudioBufferPtr DecodeAudio(const uint8_t* data, size_t size, std::string& error);

// Whether the path's extension names a format the program offers to load.
bool IsSupportedAudioFile(std::string_view path);

}  // namespace padloom
