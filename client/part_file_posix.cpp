#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/part_file.h"

namespace kelvara {

PartFile::PartFile(std::filesystem::path path) : path_(std::move(path)) {
  // O_EXCL also refuses a link planted at the name, dangling or not.
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  created_ = fd_ >= 0;
  failed_ = !created_;
}

PartFile::~PartFile() {
  if (fd_ >= 0) close(fd_);
  // Only what this object created: a refused open found someone else's file there.
  if (created_ && !kept_) unlink(path_.c_str());
}

bool PartFile::Write(const char* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  while (size > 0) {
    const ssize_t wrote = write(fd_, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      failed_ = true;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

bool PartFile::Close() {
  if (fd_ < 0) return !failed_;
  // The content and its size reach the disk before the rename can make them visible. A delayed write
  // error (a full disk on a network or copy-on-write file system) shows here or at close.
  if (fdatasync(fd_) != 0) failed_ = true;
  if (close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

bool PartFile::MoveTo(const std::filesystem::path& destination) {
  if (!Close()) return false;
  kept_ = MoveIntoPlace(path_, destination);
  return kept_;
}

bool MoveIntoPlace(const std::filesystem::path& part, const std::filesystem::path& destination) {
  if (rename(part.c_str(), destination.c_str()) == 0) return true;
  struct stat inTheWay {};
  if (lstat(destination.c_str(), &inTheWay) != 0 || !S_ISREG(inTheWay.st_mode)) return false;
  unlink(destination.c_str());
  return rename(part.c_str(), destination.c_str()) == 0;
}

}  // namespace kelvara
