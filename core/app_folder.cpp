#include "core/app_folder.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace padloom {
namespace {

namespace fs = std::filesystem;

fs::path AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return fs::path(value);
}

fs::path HomeFolder() {
  fs::path home = AbsoluteFromEnvironment("HOME");
  if (!home.empty()) return home;
  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return {};
}

// Ours alone: a real folder (no link) owned by this user and closed to everyone else.
bool IsPrivateFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directory(folder, ec);
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) return false;
  return (info.st_mode & 0077) == 0 || chmod(folder.c_str(), 0700) == 0;
}

// For when no data folder is known: a per-user folder, never the shared temporary folder itself.
fs::path PrivateFallbackFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    const fs::path base = AbsoluteFromEnvironment(name);
    if (!base.empty() && IsPrivateFolder(base / "kelvara")) return base / "kelvara";
  }
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec) / ("kelvara-" + std::to_string(getuid()));
  if (!ec && IsPrivateFolder(temp)) return temp;
  return {};
}

// The local application data folder: $XDG_DATA_HOME, else ~/.local/share.
fs::path LocalDataFolder() {
  fs::path data = AbsoluteFromEnvironment("XDG_DATA_HOME");
  if (!data.empty()) return data;
  const fs::path home = HomeFolder();
  if (!home.empty()) return home / ".local" / "share";
  return PrivateFallbackFolder();
}

}  // namespace

fs::path AppFolder() {
  const fs::path base = LocalDataFolder();
  if (base.empty()) return {};
  return base / "Kelvara" / "Padloom";
}

std::string KitsFolder() {
  const fs::path app = AppFolder();
  return app.empty() ? std::string() : (app / "Kits").string();
}

bool IsInKitsFolder(const std::string& path_utf8) {
  if (path_utf8.empty()) return false;
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(path_utf8), ec);
  if (ec || !fs::is_regular_file(file, ec)) return false;
  const fs::path folder = fs::canonical(fs::path(KitsFolder()), ec);
  return !ec && file.parent_path() == folder;
}

}  // namespace padloom
