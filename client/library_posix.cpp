// The library's lock file, durable state writes and user folders on POSIX systems.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/library.h"
#include "client/library_platform.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

constexpr int kLockTries = 2;

// An absolute folder named by an environment variable, or empty.
fs::path AbsoluteFolderFrom(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] != '/') return {};
  return fs::path(value);
}

fs::path HomeFolder() {
  if (fs::path home = AbsoluteFolderFrom("HOME"); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return fs::path(found->pw_dir);
}

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t wrote = write(fd, content.data(), content.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    content.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

// The holder's process id as the lock file gives it: leading blanks skipped, 0 when there is none.
long long HolderPid(int fd) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  const char* begin = text;
  const char* end = text + got;
  while (begin < end && (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r')) ++begin;
  long long pid = 0;
  if (std::from_chars(begin, end, pid).ec != std::errc()) return 0;
  return pid;
}

Error Locked(const std::string& message) { return Error(ErrorKind::Io, message, "library_locked"); }

Error CannotUseLockFile(const fs::path& path, int error) {
  return Error(ErrorKind::Io, "cannot use the lock file " + path.string() + ": " + SystemErrorText(error), "io");
}

}  // namespace

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

std::string SystemErrorText(int error) { return std::system_category().message(error); }

std::optional<std::string> ReadRegularFile(const fs::path& path, size_t maxBytes, bool& tooLarge) {
  tooLarge = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Counted as it is read: the size stated beforehand may grow while the file is read.
    if (static_cast<size_t>(got) > maxBytes - content.size()) {
      tooLarge = true;
      close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

int WriteNewFileDurably(const fs::path& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = 0;
  if (!WriteAll(fd, content) || fsync(fd) != 0) error = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) unlink(path.c_str());
  return error;
}

int ReplaceFileDurably(const fs::path& from, const fs::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return errno;
  // The rename itself survives a power loss only once the folder is on the disk too.
  const int folder = open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return 0;
}

fs::path PrivateTemporaryFolder() {
  // Never the shared /tmp: another user could plant the library there. The runtime folder is the user's
  // alone (mode 0700), the cache folder lies in the user's home.
  if (fs::path runtime = AbsoluteFolderFrom("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime;
  return AbsoluteFolderFrom("XDG_CACHE_HOME");
}

fs::path LocalAppDataFolder() {
  if (fs::path data = AbsoluteFolderFrom("XDG_DATA_HOME"); !data.empty()) return data;
  const fs::path home = HomeFolder();
  return home.empty() ? fs::path() : home / ".local" / "share";
}

LibraryLock::LibraryLock(fs::path lockPath, int fd) : path_(std::move(lockPath)), fd_(fd) {}

LibraryLock::~LibraryLock() { Release(); }

LibraryLock::LibraryLock(LibraryLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void LibraryLock::Release() {
  if (fd_ < 0) return;
  // Deleted while still held: whoever opens the name afterwards gets a new file, and whoever opened the
  // old one in between sees that its file is no longer the lock file. A lock file that replaced ours
  // (ours was deleted by hand) belongs to its holder and stays.
  struct stat held {};
  struct stat named {};
  if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev) {
    unlink(path_.c_str());
  }
  close(fd_);
  fd_ = -1;
}

// The lock is an flock on the lock file. The kernel lets it go when the holder's last descriptor closes,
// also when the holder dies, so no process id is ever guessed stale; and two opens of the file conflict
// even within one process, so two modules loaded into one host exclude each other as well.
Result<LibraryLock> AcquireLibraryLock(const fs::path& root) {
  if (root.empty()) return Error(ErrorKind::Io, "no library folder is set", "io");
  Result<fs::path> meta = LibraryMetaFolder(root, true);
  if (!meta.ok()) return meta.error();
  const fs::path lockPath = meta.value() / "lock";

  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return CannotUseLockFile(lockPath, errno);
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      const int error = S_ISREG(opened.st_mode) ? errno : EINVAL;
      close(fd);
      return CannotUseLockFile(lockPath, error);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const long long holder = HolderPid(fd);
      close(fd);
      if (error != EWOULDBLOCK) return CannotUseLockFile(lockPath, error);
      // A holder that has not written its id yet is as busy as any other.
      if (holder > 0) {
        return Locked("the library folder is in use by another process (pid " + std::to_string(holder) + ")");
      }
      return Locked("cannot lock the library folder");
    }
    struct stat named {};
    if (stat(lockPath.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
      // The holder let go and deleted the file between our open and our lock: try the new file.
      close(fd);
      continue;
    }
    LibraryLock lock(lockPath, fd);
    const std::string pid = std::to_string(CurrentProcessId());
    if (ftruncate(fd, 0) != 0 || !WriteAll(fd, pid)) return CannotUseLockFile(lockPath, errno != 0 ? errno : EIO);
    return lock;
  }
  return Locked("cannot lock the library folder");
}

Result<void> ProbeLibraryLock(const fs::path& root) {
  Result<fs::path> meta = LibraryMetaFolder(root, false);
  if (!meta.ok()) return meta.error();
  const int fd = open((meta.value() / "lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // No lock file: nobody has held the library yet.
  if (fd < 0) return {};
  // A shared lock conflicts only with a holder's exclusive one.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    const long long holder = HolderPid(fd);
    close(fd);
    if (holder > 0) {
      return Locked("the library folder is in use by another process (pid " + std::to_string(holder) + ")");
    }
    return Locked("cannot lock the library folder");
  }
  close(fd);
  return {};
}

}  // namespace kelvara
