/*
 * Opens a file for upload through a POSIX descriptor and reads byte ranges from it at absolute
 * offsets. Open refuses anything that is not a regular file or is over the byte limit, and fixes
 * the size once. ReadAt clips every read to that size. Moves hand the descriptor over and leave -1
 * behind, so exactly one destructor closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "client/upload_file.h"

namespace kelvara {
namespace {

Error CannotRead(const std::filesystem::path& path, const char* why) {
  std::string message = "cannot read " + path.string();
  if (why != nullptr) message += std::string(": ") + why;
  return Error(ErrorKind::Io, std::move(message), "io");
}

}  // namespace

Result<UploadFile> UploadFile::Open(const std::filesystem::path& path, int64_t maxBytes) {
  // O_NONBLOCK keeps open itself from waiting on a FIFO or device before the regular-file check
  // below can refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CannotRead(path, nullptr);
  // Built before the checks, so every early return below closes the descriptor through the
  // destructor.
  UploadFile file(fd, 0);
  struct stat info {};
  if (fstat(fd, &info) != 0) return CannotRead(path, nullptr);
  if (!S_ISREG(info.st_mode)) return CannotRead(path, "not a regular file");
  // The limit is shown in whole MiB: 512 << 20 becomes "512 MiB".
  if (info.st_size > maxBytes) {
    return Error(ErrorKind::InvalidArgument,
                 path.filename().string() + " is larger than " + std::to_string(maxBytes >> 20) + " MiB",
                 "file_too_large");
  }
  // Regular files never block; reads keep the ordinary blocking form.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return CannotRead(path, nullptr);
  file.size_ = info.st_size;
  return file;
}

UploadFile::UploadFile(UploadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) close(fd_);
}

size_t UploadFile::ReadAt(uint64_t offset, void* destination, size_t count) const {
  // The size taken at Open bounds every read, so growth of the file afterwards is never read.
  if (offset >= static_cast<uint64_t>(size_)) return 0;
  count = static_cast<size_t>(std::min<uint64_t>(count, static_cast<uint64_t>(size_) - offset));
  size_t done = 0;
  while (done < count) {
    // pread leaves the descriptor's file offset alone, so reads through one shared object need no
    // shared position.
    const ssize_t got = pread(fd_, static_cast<char*>(destination) + done, count - done, static_cast<off_t>(offset + done));
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

}  // namespace kelvara
