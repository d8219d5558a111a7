#pragma once
// Whole-file reads and writes for sounds and kits, behind a platform layer of its own.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace padloom {

enum class FileReadStatus : uint8_t {
  Ok,
  CannotOpen,  // missing, or a path that names no file
  NoAccess,    // there, but the user may not read it
  NotRegular,  // a folder, FIFO or device: refused at once instead of blocking
  Empty,
  TooLarge,    // above the caller's limit
  ReadFailed,  // a read error, a short read or no memory for the content
  Stopped,     // the caller's stop flag was raised during the read
};

// A regular file open for reading, read where it lies; closed with the object.
class ReadableFile {
 public:
  ReadableFile() = default;
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  uint64_t size() const { return size_; }
  // Reads up to `count` bytes at `offset`: the number read, 0 at the end of the file, -1 on an error.
  int64_t ReadAt(uint64_t offset, void* destination, size_t count) const;

 private:
  friend FileReadStatus OpenRegularFile(const std::string&, uint64_t, ReadableFile&);
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Opens a regular file of 1 to max_size bytes for reading, as ReadRegularFile does (Ok, CannotOpen,
// NoAccess, NotRegular, Empty or TooLarge), without reading any of it.
FileReadStatus OpenRegularFile(const std::string& utf8_path, uint64_t max_size, ReadableFile& file);

// Reads a whole regular file of at most max_size bytes into content. A path holding a NUL cannot be
// opened. A raised `stop` ends a long read between two pieces.
FileReadStatus ReadRegularFile(const std::string& utf8_path, uint64_t max_size, std::string& content,
                               const std::atomic<bool>* stop = nullptr);

// Writes beside the target, syncs, then renames over it, so a failed write never costs the old file.
// The new file keeps the replaced one's permissions. On failure `error` (when given) holds why.
bool ReplaceFile(const std::filesystem::path& target, const std::string& content, std::error_code* error = nullptr);

// What the temporary files of ReplaceFile and CreateNewFile carry between the target's name and the
// writer's process id ("<target>.kelvara-padloom.<pid>.<n>.tmp"): a killed writer's leftovers are told
// from a user's files by it.
inline constexpr std::string_view kTemporaryMark = ".kelvara-padloom.";

enum class NewFileStatus : uint8_t { Created, Exists, Failed };

// Writes beside the target and syncs like ReplaceFile, then puts the file in place only when nothing of
// that name exists: it never replaces anything, also against another process naming the same file at
// the same moment, and the target never holds half a file. On failure `error` (when given) holds why.
NewFileStatus CreateNewFile(const std::filesystem::path& target, const std::string& content,
                            std::error_code* error = nullptr);

}  // namespace padloom
