#pragma once

#include <string>

#include "core/audio_file.h"

namespace padloom {

// LoadAudioFile, except that a file already decoded and still held anywhere in the process is not
// decoded again: pads, kits and instances that name one file, by any path or link, share its buffer.
// A file is the same while its device, inode, size, modification time and change time are.
AudioBufferPtr LoadSharedAudioFile(const std::string& utf8_path, LoadError& error, const DecodeLimits& limits = {});

}  // namespace padloom
