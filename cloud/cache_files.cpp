#include "cloud/cache_files.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "client/part_file.h"
#include "core/app_folder.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

// A download killed part-way leaves its part file; one this old belongs to no running download.
constexpr auto kLeftoverPartAge = std::chrono::hours(24);

// Missing (made when a file is first written) or a real folder: a link or a file planted in its place
// would carry what is written here out of the plug-in's folder.
bool IsMissingOrRealFolder(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  return type == fs::file_type::not_found || (!ec && type == fs::file_type::directory);
}

// Part files of ours (not links, not folders) last written a day ago or earlier.
void SweepLeftoverParts(const fs::path& folder) {
  const fs::file_time_type older_than = fs::file_time_type::clock::now() - kLeftoverPartAge;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!kelvara::IsPartFileName(it->path().filename().string()) ||
        it->symlink_status(entry_ec).type() != fs::file_type::regular) {
      continue;
    }
    const fs::file_time_type written = it->last_write_time(entry_ec);
    if (!entry_ec && written < older_than) fs::remove(it->path(), entry_ec);
  }
}

// Once per folder and process: the sweep lists the whole folder.
void SweepOnce(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<fs::path> swept;
  const std::lock_guard lock(mutex);
  if (swept.insert(folder).second) SweepLeftoverParts(folder);
}

fs::path CacheFile(const char* kind, const std::string& id, const char* extension) {
  const fs::path app = AppFolder();
  if (app.empty()) return {};
  const fs::path cache = app / "cache";
  const fs::path folder = cache / kind;
  if (!IsMissingOrRealFolder(cache) || !IsMissingOrRealFolder(folder)) return {};
  SweepOnce(folder);
  return folder / (id + extension);
}

}  // namespace

fs::path SoundCacheFile(const std::string& id) { return CacheFile("web", id, ".flac"); }

fs::path PreviewCacheFile(const std::string& id) { return CacheFile("previews", id, ".mp3"); }

void TrimCacheFolder(const fs::path& keep, uint64_t max_bytes) {
  struct Cached {
    fs::file_time_type written;
    uint64_t size;
    fs::path path;
  };
  std::vector<Cached> files;
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(keep.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (kelvara::IsPartFileName(it->path().filename().string()) ||
        it->symlink_status(entry_ec).type() != fs::file_type::regular) {
      continue;
    }
    const uint64_t size = it->file_size(entry_ec);
    const fs::file_time_type written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    total += size;
    if (it->path() != keep) files.push_back({written, size, it->path()});
  }
  std::sort(files.begin(), files.end(), [](const Cached& a, const Cached& b) { return a.written < b.written; });
  for (const Cached& file : files) {
    if (total <= max_bytes) break;
    std::error_code remove_ec;
    // One another instance removed meanwhile no longer counts either.
    fs::remove(file.path, remove_ec);
    total -= file.size;
  }
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace padloom
