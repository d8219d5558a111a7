#include "core/audio_file_cache.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace padloom {
namespace {

// The modification time alone can be set back (touch, cp -p, unzip, rsync -t) and is coarse on some file
// systems: a file rewritten in place at its old length keeps it. The change time moves with every write
// and no tool sets it.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev,          info.st_ino,          info.st_size,        info.st_mtim.tv_sec,
                      info.st_mtim.tv_nsec, info.st_ctim.tv_sec,  info.st_ctim.tv_nsec};
}

// Module-wide: the buffers decoded from files, for as long as something else holds them.
struct DecodedFiles {
  std::mutex mutex;
  std::map<FileIdentity, std::weak_ptr<const AudioBuffer>> buffers;

  AudioBufferPtr Find(const FileIdentity& identity) {
    const std::lock_guard lock(mutex);
    const auto found = buffers.find(identity);
    return found == buffers.end() ? nullptr : found->second.lock();
  }

  // Keeps the first buffer of a file that two threads decoded at once, so both share one.
  AudioBufferPtr Keep(const FileIdentity& identity, AudioBufferPtr buffer) {
    const std::lock_guard lock(mutex);
    std::erase_if(buffers, [](const auto& entry) { return entry.second.expired(); });
    auto [entry, inserted] = buffers.try_emplace(identity, buffer);
    if (!inserted) {
      if (AudioBufferPtr earlier = entry->second.lock()) return earlier;
      entry->second = buffer;
    }
    return buffer;
  }
};

// Gone with the module: every instance, and with it every worker that loads, is gone before that.
DecodedFiles& Decoded() {
  static DecodedFiles files;
  return files;
}

}  // namespace

AudioBufferPtr LoadSharedAudioFile(const std::string& utf8_path, LoadError& error, const DecodeLimits& limits) {
  // A relative path is refused by the loader; it names no file worth looking at here.
  const std::optional<FileIdentity> before =
      utf8_path.starts_with('/') ? IdentityOf(utf8_path) : std::nullopt;
  if (before.has_value()) {
    if (AudioBufferPtr shared = Decoded().Find(*before)) return shared;
  }
  AudioBufferPtr buffer = LoadAudioFile(utf8_path, error, limits);
  if (buffer == nullptr || !before.has_value()) return buffer;
  // A file that changed while it was decoded is not known by either identity.
  if (IdentityOf(utf8_path) != before) return buffer;
  return Decoded().Keep(*before, std::move(buffer));
}

}  // namespace padloom
