#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "client/error.h"

namespace kelvara {

// A local file opened for an upload: a regular file (a symbolic link is followed to one), opened
// without blocking (a FIFO or device cannot stall the caller) and read in pieces where they lie.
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
  // Up to `count` bytes from `offset` into `destination`, without a read position (any thread): how
  // many, fewer only at the size or when a read fails.
  size_t ReadAt(uint64_t offset, void* destination, size_t count) const;

 private:
  UploadFile(int fd, int64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace kelvara
