#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "client/error.h"

namespace kelvara {

// A local file opened for an upload: a regular file (a symbolic link is followed to one), opened
// without blocking (a FIFO or device cannot stall the caller) and read in pieces or whole.
class UploadFile {
 public:
  // Fails with kind Io for what cannot be opened or is not a regular file, and with kind
  // InvalidArgument and code "file_too_large" above `maxBytes`.
  static Result<UploadFile> Open(const std::filesystem::path& path, int64_t maxBytes);

  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile();

  // The size when it was opened; no more than that is ever read.
  int64_t size() const { return size_; }
  // The next bytes into `buffer`: how many, 0 at the end, or -1 when reading fails.
  int64_t Read(char* buffer, size_t capacity);
  // The whole content, read in pieces from this one open file. False when a read fails, the file gives
  // out early or `cancel` rises between two pieces.
  bool ReadAll(std::string& content, const std::atomic<bool>* cancel) const;
  // Up to `count` bytes from `offset` on, without moving the read position.
  std::string Bytes(int64_t offset, size_t count) const;

 private:
  UploadFile(int fd, int64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  int64_t size_ = 0;
  int64_t read_ = 0;
};

}  // namespace kelvara
