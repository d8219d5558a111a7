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

std::filesystem::path StateFilePath() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "Kelvara Padloom" / "state.json";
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
  if (!pid_dot || *pid_dot == 0) return std::nullopt;
  const std::string_view pid_text = before_count.substr(*pid_dot + 1);
  long long pid = 0;
  for (const char c : pid_text) pid = pid * 10 + (c - '0');
  // 0 and what passes pid_t name no single process: kill() would reach a group, or every process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return TemporaryName{std::string(before_count.substr(0, *pid_dot)), static_cast<pid_t>(pid)};
}

int RemoveLeftTemporaries(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours) {
  int removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    const auto temporary = ParseTemporaryName(name);
    if (!temporary || !ours(temporary->target)) continue;
    std::error_code type_error;
    if (!entries->is_regular_file(type_error) || entries->is_symlink(type_error)) continue;
    // Only a writer that no longer exists: a process of another user answers EPERM and is left alone.
    if (temporary->writer == getpid() || kill(temporary->writer, 0) == 0 || errno != ESRCH) continue;
    if (unlink(entries->path().c_str()) == 0) ++removed;
  }
  return removed;
}

StateLock::StateLock(const std::filesystem::path& state_path) {
  if (state_path.empty()) {
    reason_ = "no configuration folder is known";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(state_path.parent_path(), ec);
  const std::filesystem::path lock_path = state_path.parent_path() / "state.lock";
  // Not inherited by the helpers the program starts: a file dialog left open must not keep the lock.
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd_ < 0) {
    reason_ = "the lock file " + lock_path.string() + " cannot be opened: " + std::strerror(errno);
    return;
  }
  int locked = -1;
  do {
    locked = flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    outcome_ = Outcome::Held;
  } else if (errno == EWOULDBLOCK) {
    outcome_ = Outcome::HeldElsewhere;
  } else {
    reason_ = "the lock file " + lock_path.string() + " cannot be locked: " + std::strerror(errno);
  }
}

bool StateLock::TryTake() {
  if (outcome_ != Outcome::HeldElsewhere) return outcome_ == Outcome::Held;
  int locked = -1;
  do {
    locked = flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) outcome_ = Outcome::Held;
  return locked == 0;
}

StateLock::~StateLock() {
  if (fd_ >= 0) close(fd_);
}

StateSaver::StateSaver(std::filesystem::path state_path, std::vector<std::filesystem::path> kit_folders, Say say)
    : state_path_(std::move(state_path)), kit_folders_(std::move(kit_folders)), say_(say),
      lock_(state_path_),
      outcome_at_start_(lock_.outcome()),
      lock_reason_(lock_.reason()) {
  keeps_state_ = outcome_at_start_ != StateLock::Outcome::HeldElsewhere;
  try {
    thread_ = std::thread(&StateSaver::Run, this);
  } catch (const std::system_error&) {
    // Without a thread to spare, the saves are written in place.
    RemoveLeftovers();
  }
}

StateSaver::~StateSaver() { Finish(std::nullopt); }

bool StateSaver::keeps_state() const {
  const std::lock_guard lock(mutex_);
  return keeps_state_;
}

void StateSaver::Save(std::string snapshot) {
  {
    const std::lock_guard lock(mutex_);
    if (!keeps_state_ || finishing_) return;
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
    if (last && keeps_state_) pending_ = std::move(last);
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
    if (!keeps_state_) {
      // Another copy holds the lock: asked again every second until it ends, or this one does.
      if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return finishing_; })) return;
      lock.unlock();
      const bool taken = lock_.TryTake();
      lock.lock();
      keeps_state_ = taken;
      continue;
    }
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
  if (state_path_.empty()) return;
  const std::string state_name = state_path_.filename().string();
  RemoveLeftTemporaries(state_path_.parent_path(), [&](std::string_view target) { return target == state_name; });
  for (const std::filesystem::path& folder : kit_folders_) {
    RemoveLeftTemporaries(folder, [](std::string_view target) {
      return target.size() > 5 && target.substr(target.size() - 5) == ".json";
    });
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
