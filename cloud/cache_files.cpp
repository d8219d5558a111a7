#include "cloud/cache_files.h"

#include <system_error>

#include "cloud/app_folder.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

fs::path CacheFile(const char* kind, const std::string& id, const char* extension) {
  const fs::path app = AppFolder();
  if (app.empty()) return {};
  return app / "cache" / kind / (id + extension);
}

}  // namespace

fs::path SoundCacheFile(const std::string& id) { return CacheFile("web", id, ".flac"); }

fs::path PreviewCacheFile(const std::string& id) { return CacheFile("previews", id, ".mp3"); }

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace padloom
