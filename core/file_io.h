#pragma once
// Whole-file reads and writes for sounds and kits, behind a platform layer of its own.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace padloom {

enum class FileReadStatus : uint8_t {
  Ok,
  CannotOpen,  // missing, or no access
  NotRegular,  // a folder, FIFO or device: refused at once instead of blocking
  Empty,
  TooLarge,    // above the caller's limit
  ReadFailed,  // a read error, a short read or no memory for the content
  Stopped,     // the caller's stop flag was raised during the read
};

// Reads a whole regular file of at most max_size bytes into content. A path holding a NUL cannot be
// opened. A raised `stop` ends a long read between two pieces.
FileReadStatus ReadRegularFile(const std::string& utf8_path, uint64_t max_size, std::string& content,
                               const std::atomic<bool>* stop = nullptr);

// Writes beside the target, syncs, then renames over it, so a failed write never costs the old file.
bool ReplaceFile(const std::filesystem::path& target, const std::string& content);

}  // namespace padloom
