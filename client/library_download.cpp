// Downloads of a pack or sound into the local sound library, recorded in its state file.
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "client/client.h"
#include "client/json_access.h"
#include "client/library.h"
#include "client/path_safety.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// One library download of this module at a time; other processes are kept out by the lock file.
std::mutex libraryMutex;
// How often a caller waiting for the library looks at its cancel flag.
constexpr auto kLibraryWaitStep = std::chrono::milliseconds(25);

constexpr auto kLeftoverPartAge = std::chrono::hours(24);
// Attempts of a library download whose files meet failures that may pass, and the first wait between
// them, doubled each time.
constexpr int kLibraryAttempts = 4;
constexpr int32_t kFirstLibraryRetryMs = 1000;

// What the sampler's audio loader reads.
constexpr std::array<std::string_view, 7> kPlayableExtensions = {".wav", ".wave", ".aif", ".aiff",
                                                                 ".flac", ".mp3", ".ogg"};

bool IsPlayable(std::string_view extension) {
  return std::find(kPlayableExtensions.begin(), kPlayableExtensions.end(), extension) != kPlayableExtensions.end();
}

// Files that are on disk but do not decode leave the target's record, which counts as incomplete, and the
// disk, so that the download fetches them whatever the manifest says of them; saved at once, so a
// download that then fails still leaves no damaged file recorded as intact.
Result<void> ForgetDamagedFiles(Library& library, TargetState& state, const std::set<std::string>& damaged) {
  bool changed = false;
  for (const std::string& path : damaged) {
    if (state.files.erase(path) == 0) continue;
    state.unverified.erase(path);
    if (Result<fs::path> file = library.ResolveFile(state, path); file.ok()) {
      std::error_code ignored;
      fs::remove(file.value(), ignored);
    }
    changed = true;
  }
  if (!changed) return {};
  state.complete = false;
  library.Put(state);
  return library.SaveState();
}

}  // namespace

std::string LowerExtension(const fs::path& file) {
  std::string name = file.filename().string();
  // A ':' starts a stream name, which is not part of the file's name.
  name.resize(std::min(name.size(), name.find(':')));
  return AsciiLower(fs::path(name).extension().string());
}

fs::path LibraryDownload::PrimaryFile() const {
  if (state.type == TargetType::Pack) return {};
  fs::path first;
  fs::path lastProgram;
  for (const ManifestFile& file : manifest.files) {
    if (file.assetId != state.id || file.role == "include" || report.files.count(file.path) == 0) continue;
    const Result<std::string> relative = ValidateRelativePath(file.path);
    if (!relative.ok()) continue;
    Result<fs::path> path = ResolveUnder(folder, relative.value());
    if (!path.ok()) continue;
    const std::string extension = LowerExtension(path.value());
    // A program (".sfz") names the sound's zones, but the sampler plays only audio files.
    if (IsPlayable(extension)) return std::move(path).value();
    if (first.empty()) first = path.value();
    if (extension == ".sfz") lastProgram = path.value();
  }
  return lastProgram.empty() ? first : lastProgram;
}

Result<void> ProbeLibraryForDownload(const fs::path& root) {
  // Held while probing, so a lock file found held is someone else's: this module's downloads hold the
  // mutex for as long as they hold the file.
  std::unique_lock moduleLock(libraryMutex, std::try_to_lock);
  if (!moduleLock.owns_lock()) return {};
  return ProbeLibraryLock(root);
}

namespace {

// One download of the target under the library's locks, which are let go when it returns.
Result<LibraryDownload> DownloadOnceToLibrary(Client& client, const Target& target, Library& library,
                                              const DownloadOptions& options) {
  // Released in reverse order: the lock file first, then the mutex. The wait ends with the caller's
  // cancel flag: a plug-in being closed does not wait for another instance's download.
  std::unique_lock moduleLock(libraryMutex, std::defer_lock);
  while (!moduleLock.try_lock()) {
    if (options.cancel != nullptr && options.cancel->load()) return CancelledError();
    std::this_thread::sleep_for(kLibraryWaitStep);
  }
  Result<LibraryLock> fileLock = AcquireLibraryLock(library.root);
  if (!fileLock.ok()) return std::move(fileLock).error();
  // Loaded under the lock, so targets that other processes recorded meanwhile survive the save.
  if (Result<void> loaded = library.LoadState(); !loaded.ok()) return loaded.error();
  // No download of anyone's runs now: what a killed one left is gone once it is a day old. Once per
  // library and process: the walk reads the whole library.
  static std::set<std::filesystem::path> swept;  // guarded by libraryMutex
  if (swept.insert(library.root).second) {
    SweepLeftoverParts(library.root, std::filesystem::file_time_type::clock::now() - kLeftoverPartAge);
  }

  TargetState state;
  if (const TargetState* recorded = library.Find(target)) {
    state = *recorded;
    if (Result<void> marked = ForgetDamagedFiles(library, state, options.refetch); !marked.ok()) return marked.error();
  } else {
    state.type = target.type;
    state.id = target.id;
    std::string subfolder;
    if (target.type == TargetType::Pack) {
      if (Result<Pack> pack = client.GetPack(target.id); pack.ok()) {
        state.title = pack.value().title;
        state.slug = pack.value().slug;
      }
    } else if (Result<Asset> asset = client.GetAsset(target.id); asset.ok()) {
      state.title = asset.value().title;
      if (asset.value().pack) {
        state.slug = asset.value().pack->slug;
        subfolder = asset.value().pack->title;
      }
    }
    if (state.title.empty()) state.title = target.id;
    state.folder = library.FolderFor(target, state.title, state.slug, subfolder);
  }

  Result<fs::path> folder = library.ResolveFolder(state);
  if (!folder.ok()) return std::move(folder).error();

  LibraryDownload result;
  Result<DownloadReport> report = client.Download(target, folder.value(), options, &result.manifest);
  if (!report.ok()) return std::move(report).error();

  state.entitlementId = result.manifest.entitlementId;
  state.files = report.value().files;
  state.unverified = report.value().unverified;
  state.complete = report.value().failed.empty();
  state.syncedAt = FormatIsoTime(client.NowMs());
  library.Put(state);
  if (Result<void> saved = library.SaveState(); !saved.ok()) return saved.error();

  result.folder = std::move(folder).value();
  result.state = std::move(state);
  result.report = std::move(report).value();
  return result;
}

}  // namespace

Result<LibraryDownload> Client::DownloadToLibrary(const Target& target, Library& library,
                                                  const DownloadOptions& options) {
  // The library is let go between attempts: a slow or failing download keeps nobody else out for longer
  // than one attempt of its files.
  DownloadOptions attempt = options;
  attempt.retryPassingFailures = false;
  int32_t waitMs = kFirstLibraryRetryMs;
  for (int round = 1;; ++round) {
    Result<LibraryDownload> done = DownloadOnceToLibrary(*this, target, library, attempt);
    if (!done.ok() || round == kLibraryAttempts) return done;
    const std::vector<DownloadFailure>& failed = done.value().report.failed;
    const bool passing =
        std::any_of(failed.begin(), failed.end(), [](const DownloadFailure& f) { return IsPassingFailure(f.error); });
    if (!passing) return done;
    // Fetched anew or not, the damaged files are out of the record now.
    attempt.refetch.clear();
    if (!Sleep(waitMs, options.cancel != nullptr ? options.cancel : CancelScope::Current())) return CancelledError();
    waitMs *= 2;
  }
}

}  // namespace kelvara
