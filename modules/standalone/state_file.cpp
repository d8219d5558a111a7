#include "modules/standalone/state_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/file_io.h"

namespace padloom::standalone {
namespace {

struct ReadCursor {
  const std::string* bytes;
  std::size_t at;
};

int64_t Read(const clap_istream* stream, void* buffer, uint64_t size) {
  auto* cursor = static_cast<ReadCursor*>(stream->ctx);
  const std::size_t left = cursor->bytes->size() - cursor->at;
  const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(size, left));
  std::memcpy(buffer, cursor->bytes->data() + cursor->at, count);
  cursor->at += count;
  return static_cast<int64_t>(count);
}

int64_t Write(const clap_ostream* stream, const void* buffer, uint64_t size) {
  auto* out = static_cast<std::vector<char>*>(stream->ctx);
  const auto* bytes = static_cast<const char*>(buffer);
  out->insert(out->end(), bytes, bytes + size);
  return static_cast<int64_t>(size);
}

const clap_plugin_state* StateOf(const clap_plugin* plugin) {
  return static_cast<const clap_plugin_state*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
}

// State documents are small; anything larger is not one of ours.
constexpr std::uintmax_t kMaxStateBytes = 64u << 20;

}  // namespace

std::filesystem::path StateFolder() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "Kelvara Padloom";
}

bool LoadState(const clap_plugin* plugin, const std::filesystem::path& path, std::string* error) {
  const clap_plugin_state* state = StateOf(plugin);
  std::error_code ec;
  if (state == nullptr || path.empty() || !std::filesystem::exists(path, ec)) return false;
  // Read from one open file to its end: a copy that replaces the file meanwhile gives this one either
  // the old state or the new, never a mix.
  std::string text;
  if (ReadRegularFile(path.string(), kMaxStateBytes, text) != FileReadStatus::Ok) {
    if (error != nullptr) *error = "the state file " + path.string() + " cannot be read";
    return false;
  }
  ReadCursor cursor{&text, 0};
  const clap_istream stream{&cursor, &Read};
  if (!state->load(plugin, &stream)) {
    if (error != nullptr) *error = "the plug-in refused the state in " + path.string();
    return false;
  }
  return true;
}

std::filesystem::path SetStateAside(const std::filesystem::path& path, std::string* error) {
  constexpr int kMaxRefused = 1000;
  for (int n = 1; n <= kMaxRefused; ++n) {
    std::filesystem::path aside = path;
    aside += n == 1 ? std::string(".refused") : ".refused." + std::to_string(n);
    int moved = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system that cannot rename without replacing: a second name taken only when free, then
      // the first let go.
      moved = link(path.c_str(), aside.c_str());
      if (moved == 0 && unlink(path.c_str()) != 0) {
        const int unlink_error = errno;
        unlink(aside.c_str());
        errno = unlink_error;
        moved = -1;
      }
    }
    if (moved == 0) return aside;
    if (errno != EEXIST) {
      if (error != nullptr) *error = std::strerror(errno);
      return {};
    }
  }
  if (error != nullptr) *error = "every name for a refused state is taken";
  return {};
}

std::optional<std::string> StateSnapshot(const clap_plugin* plugin, std::string* error) {
  const clap_plugin_state* state = StateOf(plugin);
  if (state == nullptr) return std::nullopt;
  std::vector<char> bytes;
  const clap_ostream stream{&bytes, &Write};
  if (!state->save(plugin, &stream)) {
    if (error != nullptr) *error = "the plug-in could not save its state";
    return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

bool WriteStateFile(const std::filesystem::path& path, const std::string& snapshot, std::string* error) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Synced before it replaces the old file, so a crash or power cut never leaves a torn state.
  if (!ReplaceFile(path, snapshot)) {
    if (error != nullptr) *error = "the state file " + path.string() + " cannot be written";
    return false;
  }
  return true;
}

std::optional<TemporaryName> ParseTemporaryName(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() <= kEnd.size() || name.substr(name.size() - kEnd.size()) != kEnd) return std::nullopt;
  name.remove_suffix(kEnd.size());
  // Two runs of digits before it: the writer's process id, then its count.
  const auto digits_after_last_dot = [](std::string_view text) -> std::optional<std::size_t> {
    const std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == text.size() || text.size() - dot - 1 > 10) return std::nullopt;
    for (const char c : text.substr(dot + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return dot;
  };
  const auto count_dot = digits_after_last_dot(name);
  if (!count_dot) return std::nullopt;
  const std::string_view before_count = name.substr(0, *count_dot);
  const auto pid_dot = digits_after_last_dot(before_count);
  if (!pid_dot) return std::nullopt;
  // The mark is the part that tells our temporaries from a user's file named like one.
  const std::string_view marked = before_count.substr(0, *pid_dot + 1);
  if (marked.size() <= kTemporaryMark.size() || !marked.ends_with(kTemporaryMark)) return std::nullopt;
  const std::string_view pid_text = before_count.substr(*pid_dot + 1);
  long long pid = 0;
  for (const char c : pid_text) pid = pid * 10 + (c - '0');
  // 0 and what passes pid_t name no single process: kill() would reach a group, or every process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return TemporaryName{std::string(marked.substr(0, marked.size() - kTemporaryMark.size())), static_cast<pid_t>(pid)};
}

namespace {

// The highest process id the system hands out: a temporary naming a higher one was never ours.
long long HighestProcessId() {
  long long highest = 4194304;  // the kernel's own limit, when the setting cannot be read
  if (FILE* file = std::fopen("/proc/sys/kernel/pid_max", "re"); file != nullptr) {
    long long read = 0;
    if (std::fscanf(file, "%lld", &read) == 1 && read > 0) highest = read;
    std::fclose(file);
  }
  return highest;
}

}  // namespace

int RemoveLeftTemporaries(const std::filesystem::path& folder) {
  const long long highest_pid = HighestProcessId();
  int removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const auto temporary = ParseTemporaryName(entries->path().filename().string());
    if (!temporary || temporary->writer > highest_pid) continue;
    struct stat info {};
    if (lstat(entries->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) continue;
    // Only a writer that no longer exists: a process of another user answers EPERM and is left alone.
    if (temporary->writer == getpid() || kill(temporary->writer, 0) == 0 || errno != ESRCH) continue;
    if (unlink(entries->path().c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

std::filesystem::path SlotFile(const std::filesystem::path& folder, int number, std::string_view extension) {
  std::string name = "state";
  if (number > 1) name += "-" + std::to_string(number);
  return folder / (name.append(extension));
}

}  // namespace

StateSlot::StateSlot(const std::filesystem::path& folder) {
  if (folder.empty()) {
    reason_ = "no configuration folder is known";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  state_path_ = SlotFile(folder, 1, ".json");
  for (int number = 1; number <= kMaxCopies; ++number) {
    const std::filesystem::path lock_path = SlotFile(folder, number, ".lock");
    // Not inherited by the helpers the program starts: a file dialog left open must not keep the lock.
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
      reason_ = "the lock file " + lock_path.string() + " cannot be opened: " + std::strerror(errno);
      return;
    }
    int locked = -1;
    do {
      locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
      fd_ = fd;
      number_ = number;
      outcome_ = Outcome::Held;
      state_path_ = SlotFile(folder, number, ".json");
      return;
    }
    const int lock_error = errno;
    close(fd);
    if (lock_error != EWOULDBLOCK) {
      reason_ = "the lock file " + lock_path.string() + " cannot be locked: " + std::strerror(lock_error);
      return;
    }
  }
  outcome_ = Outcome::AllInUse;
  number_ = kMaxCopies + 1;
  state_path_.clear();
}

StateSlot::~StateSlot() {
  if (fd_ >= 0) close(fd_);
}

StateSaver::StateSaver(std::filesystem::path state_path, std::vector<std::filesystem::path> temporary_folders, Say say)
    : state_path_(std::move(state_path)), temporary_folders_(std::move(temporary_folders)), say_(say) {
  try {
    thread_ = std::thread(&StateSaver::Run, this);
  } catch (const std::system_error&) {
    // Without a thread to spare, the saves are written in place.
    RemoveLeftovers();
  }
}

StateSaver::~StateSaver() { Finish(std::nullopt); }

void StateSaver::Save(std::string snapshot) {
  if (state_path_.empty()) return;
  {
    const std::lock_guard lock(mutex_);
    if (finishing_) return;
    if (thread_.joinable()) {
      pending_ = std::move(snapshot);
    }
  }
  if (!thread_.joinable()) {
    Write(snapshot);
    return;
  }
  wake_.notify_all();
}

void StateSaver::Finish(std::optional<std::string> last) {
  {
    const std::lock_guard lock(mutex_);
    if (finishing_) return;
    finishing_ = true;
    if (last && !state_path_.empty()) pending_ = std::move(last);
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  } else if (pending_) {
    Write(*pending_);
  }
}

void StateSaver::Run() {
  RemoveLeftovers();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_.has_value() || finishing_; });
    if (!pending_) return;
    const std::string snapshot = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    Write(snapshot);
    lock.lock();
  }
}

void StateSaver::Write(const std::string& snapshot) {
  std::string error;
  // A failure is said once, not at every save.
  if (!WriteStateFile(state_path_, snapshot, &error) && !error.empty() && error != last_error_) say_(error);
  last_error_ = error;
}

void StateSaver::RemoveLeftovers() {
  for (const std::filesystem::path& folder : temporary_folders_) {
    if (!folder.empty()) RemoveLeftTemporaries(folder);
  }
}

void SaveSchedule::Marked(Clock::time_point now) {
  if (!first_.has_value()) first_ = now;
  last_ = now;
}

bool SaveSchedule::Due(Clock::time_point now) const {
  return first_.has_value() && (now - last_ >= kQuiet || now - *first_ >= kLongest);
}

void SaveSchedule::Saved() { first_.reset(); }

}  // namespace padloom::standalone
