#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kelvara {

// A temporary file that becomes a download's destination only when it is complete. It is created new
// (never an existing file, never through a link), and removed again unless it was moved into place.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // A write or the close failed (a full disk, an I/O error): the content must not be used.
  bool failed() const { return failed_; }

  bool Write(const char* data, size_t size);
  // Flushes to the disk and closes; false when that or any earlier write failed.
  bool Close();
  // Closes, then renames the file over the destination; afterwards the file is no longer ours to remove.
  bool MoveTo(const std::filesystem::path& destination);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool failed_ = false;
  bool kept_ = false;
};

// A hidden name beside the destination, new for every call: ".<name>.<32 hex digits>.part", the name cut to
// 64 bytes. No other job, process or manifest entry (such as one named "x.wav.part") can write into it.
std::filesystem::path UniquePartPath(const std::filesystem::path& destination);
// Whether a file name has the form UniquePartPath gives.
bool IsPartFileName(std::string_view name);

// Renames `part` over `destination`. When that fails because a regular file is in the way, that file is
// removed and the rename tried once more; a folder in the way is never removed.
bool MoveIntoPlace(const std::filesystem::path& part, const std::filesystem::path& destination);

}  // namespace kelvara
