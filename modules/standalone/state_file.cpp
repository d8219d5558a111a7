#include "modules/standalone/state_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "core/file_io.h"

namespace padloom::standalone {
namespace {

struct ReadCursor {
  const std::vector<char>* bytes;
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
  if (state == nullptr || path.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxStateBytes) {
    if (error != nullptr) *error = "the state file " + path.string() + " cannot be read";
    return false;
  }
  std::vector<char> bytes(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) {
    if (error != nullptr) *error = "the state file " + path.string() + " cannot be read";
    return false;
  }
  ReadCursor cursor{&bytes, 0};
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

}  // namespace padloom::standalone
