#include "modules/standalone/state_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

bool SaveState(const clap_plugin* plugin, const std::filesystem::path& path, std::string* error) {
  const clap_plugin_state* state = StateOf(plugin);
  if (state == nullptr || path.empty()) return false;
  std::vector<char> bytes;
  const clap_ostream stream{&bytes, &Write};
  if (!state->save(plugin, &stream)) {
    if (error != nullptr) *error = "the plug-in could not save its state";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Synced before it replaces the old file, so a crash or power cut never leaves a torn state.
  if (!ReplaceFile(path, std::string(bytes.begin(), bytes.end()))) {
    if (error != nullptr) *error = "the state file " + path.string() + " cannot be written";
    return false;
  }
  return true;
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

StateLock::~StateLock() {
  if (fd_ >= 0) close(fd_);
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
