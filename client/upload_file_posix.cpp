#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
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
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CannotRead(path, nullptr);
  UploadFile file(fd, 0);
  struct stat info {};
  if (fstat(fd, &info) != 0) return CannotRead(path, nullptr);
  if (!S_ISREG(info.st_mode)) return CannotRead(path, "not a regular file");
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
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), read_(other.read_) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    read_ = other.read_;
  }
  return *this;
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) close(fd_);
}

std::string UploadFile::Bytes(int64_t offset, size_t count) const {
  if (offset < 0 || offset >= size_) return {};
  std::string head(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size_ - offset)), '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = pread(fd_, head.data() + got, head.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  head.resize(got);
  return head;
}

int64_t UploadFile::Read(char* buffer, size_t capacity) {
  const auto wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(capacity), size_ - read_));
  if (wanted == 0) return 0;
  while (true) {
    const ssize_t got = read(fd_, buffer, wanted);
    if (got >= 0) {
      read_ += got;
      return got;
    }
    if (errno != EINTR) return -1;
  }
}

bool UploadFile::ReadAll(std::string& content, const std::atomic<bool>* cancel) const {
  // Pieces small enough that a raised flag is seen soon, also on a slow share.
  constexpr size_t kPiece = size_t{4} << 20;
  try {
    content.assign(static_cast<size_t>(size_), '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t done = 0; done < content.size();) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
    const ssize_t got = pread(fd_, content.data() + done, std::min(content.size() - done, kPiece), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace kelvara
