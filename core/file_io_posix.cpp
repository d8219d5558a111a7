#include "core/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace padloom {
namespace {

// Pieces small enough that a raised stop flag is seen within a few milliseconds.
constexpr size_t kReadPiece = size_t{4} << 20;

}  // namespace

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) close(fd_);
}

int64_t ReadableFile::ReadAt(uint64_t offset, void* destination, size_t count) const {
  if (fd_ < 0 || offset >= size_) return 0;
  for (;;) {
    const ssize_t got = pread(fd_, destination, std::min<uint64_t>(count, size_ - offset), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

FileReadStatus OpenRegularFile(const std::string& utf8_path, uint64_t max_size, ReadableFile& file) {
  // The system would stop at the NUL and open another file than the one named.
  if (utf8_path.find('\0') != std::string::npos) return FileReadStatus::CannotOpen;
  // Non-blocking so that a FIFO cannot stall the caller; only regular files are read.
  const int fd = open(utf8_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EACCES || errno == EPERM ? FileReadStatus::NoAccess : FileReadStatus::CannotOpen;
  if (file.fd_ >= 0) close(file.fd_);
  file.fd_ = fd;
  file.size_ = 0;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return FileReadStatus::NotRegular;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size == 0) return FileReadStatus::Empty;
  if (size > max_size) return FileReadStatus::TooLarge;
  file.size_ = size;
  return FileReadStatus::Ok;
}

FileReadStatus ReadRegularFile(const std::string& utf8_path, uint64_t max_size, std::string& content,
                               const std::atomic<bool>* stop) {
  content.clear();
  ReadableFile file;
  const FileReadStatus opened = OpenRegularFile(utf8_path, max_size, file);
  if (opened != FileReadStatus::Ok) return opened;
  try {
    content.resize(static_cast<size_t>(file.size()));
  } catch (const std::bad_alloc&) {
    return FileReadStatus::ReadFailed;
  } catch (const std::length_error&) {
    return FileReadStatus::ReadFailed;
  }
  // Until all bytes are in; a file that gives out early is a failed read.
  for (size_t done = 0; done < content.size();) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      content.clear();
      return FileReadStatus::Stopped;
    }
    const int64_t got = file.ReadAt(done, content.data() + done, std::min(content.size() - done, kReadPiece));
    if (got <= 0) {
      content.clear();
      return FileReadStatus::ReadFailed;
    }
    done += static_cast<size_t>(got);
  }
  return FileReadStatus::Ok;
}

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// The content in a new file beside target, synced to the disk, with the permissions `mode` when given;
// empty when that failed, with `error` saying why.
std::filesystem::path WriteBeside(const std::filesystem::path& target, const std::string& content,
                                  std::optional<mode_t> mode, std::error_code& error) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path temporary = target.string() + std::string(kTemporaryMark) + std::to_string(getpid()) +
                                          "." + std::to_string(++counter) + ".tmp";
  // Made private first: the content is never readable by more than the file it replaces.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0644);
  if (fd < 0) {
    error = LastError();
    return {};
  }
  bool ok = !mode || fchmod(fd, *mode) == 0;
  if (!ok) error = LastError();
  size_t done = 0;
  while (ok && done < content.size()) {
    errno = 0;
    const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
      continue;
    }
    ok = false;
    // A write that takes nothing (some network and FUSE file systems at their quota) sets no errno: the
    // file would end short and yet count as written.
    error = wrote < 0 && errno != 0 ? LastError() : std::make_error_code(std::errc::no_space_on_device);
  }
  if (fsync(fd) != 0 && ok) {
    ok = false;
    error = LastError();
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    error = LastError();
  }
  if (!ok) {
    unlink(temporary.c_str());
    return {};
  }
  return temporary;
}

// The permission bits of the regular file at target, if there is one.
std::optional<mode_t> PermissionsOf(const std::filesystem::path& target) {
  struct stat info {};
  if (stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & 0777;
}

NewFileStatus PutNewFile(const std::filesystem::path& target, const std::string& content, std::error_code& error) {
  const std::filesystem::path temporary = WriteBeside(target, content, std::nullopt, error);
  if (temporary.empty()) return NewFileStatus::Failed;
  // A link fails when the name is taken, whoever took it and however recently.
  NewFileStatus status = NewFileStatus::Created;
  if (link(temporary.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) {
      status = NewFileStatus::Exists;
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
      // A file system without hard links (a FUSE one may not even know the call): the name is claimed
      // with an exclusive create, then the complete file renamed over that empty claim of our own.
      const int claim = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (claim < 0) {
        status = errno == EEXIST ? NewFileStatus::Exists : NewFileStatus::Failed;
        if (status == NewFileStatus::Failed) error = LastError();
      } else {
        close(claim);
        if (rename(temporary.c_str(), target.c_str()) != 0) {
          error = LastError();
          unlink(target.c_str());
          status = NewFileStatus::Failed;
        }
      }
    } else {
      error = LastError();
      status = NewFileStatus::Failed;
    }
  }
  unlink(temporary.c_str());
  return status;
}

}  // namespace

bool ReplaceFile(const std::filesystem::path& target, const std::string& content, std::error_code* error) {
  std::error_code why;
  const std::filesystem::path temporary = WriteBeside(target, content, PermissionsOf(target), why);
  if (!temporary.empty() && rename(temporary.c_str(), target.c_str()) != 0) {
    why = LastError();
    unlink(temporary.c_str());
  }
  if (error != nullptr) *error = why;
  return !why;
}

NewFileStatus CreateNewFile(const std::filesystem::path& target, const std::string& content, std::error_code* error) {
  std::error_code why;
  const NewFileStatus status = PutNewFile(target, content, why);
  if (error != nullptr) *error = why;
  return status;
}

}  // namespace padloom
