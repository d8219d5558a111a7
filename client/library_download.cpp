// Downloads of a pack or sound into the local sound library, recorded in its state file.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The library's locks for one read, merge and save of its record: the module's mutex, then the lock
// file. Released in reverse order. The wait for the mutex ends with the caller's cancel flag: a plug-in
// being closed does not wait for another instance's record work.
struct HeldLibrary {
  std::unique_lock<std::mutex> module;
  LibraryLock file;
};

Result<HeldLibrary> LockLibrary(const Library& library, const DownloadOptions& options) {
  std::unique_lock moduleLock(libraryMutex, std::defer_lock);
  while (!moduleLock.try_lock()) {
    if (options.cancel != nullptr && options.cancel->load()) return CancelledError();
    std::this_thread::sleep_for(kLibraryWaitStep);
  }
  Result<LibraryLock> fileLock = AcquireLibraryLock(library.root);
  if (!fileLock.ok()) return std::move(fileLock).error();
  return HeldLibrary{std::move(moduleLock), std::move(fileLock).value()};
}

// The size of each downloaded file as it lies on disk now that its content was checked.
std::map<std::string, int64_t> RecordedSizes(const Library& library, const TargetState& state,
                                             const std::map<std::string, std::string>& files) {
  std::map<std::string, int64_t> sizes;
  for (const auto& [path, hash] : files) {
    Result<fs::path> file = library.ResolveFile(state, path);
    if (!file.ok()) continue;
    std::error_code ec;
    const uintmax_t size = fs::file_size(file.value(), ec);
    if (!ec) sizes[path] = static_cast<int64_t>(size);
  }
  return sizes;
}

// The target's record as the library holds it now, damaged files forgotten, or a new one named from the
// service's title. The library's locks are held only while the state is read and saved: the title
// lookup of a new target goes to the network without them.
Result<TargetState> RecordToDownload(Client& client, const Target& target, Library& library,
                                     const DownloadOptions& options) {
  {
    Result<HeldLibrary> held = LockLibrary(library, options);
    if (!held.ok()) return held.error();
    // Loaded under the lock, so targets that other processes recorded meanwhile survive a save.
    if (Result<void> loaded = library.LoadState(); !loaded.ok()) return loaded.error();
    // What a killed download left is gone once it is a day old: a running download writes its part
    // files all the time. Once per library and process: the walk reads the whole library.
    static std::set<std::filesystem::path> swept;  // guarded by libraryMutex
    if (swept.insert(library.root).second) {
      SweepLeftoverParts(library.root, std::filesystem::file_time_type::clock::now() - kLeftoverPartAge);
    }
    if (const TargetState* recorded = library.Find(target)) {
      TargetState state = *recorded;
      if (Result<void> marked = ForgetDamagedFiles(library, state, options.refetch); !marked.ok()) return marked.error();
      return state;
    }
  }
  TargetState state;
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
  return state;
}

// One download of the target. The transfer runs without the library's locks, so a slow one delays only
// its own caller; the record is merged into the state as it stands when the files are in place.
Result<LibraryDownload> DownloadOnceToLibrary(Client& client, const Target& target, Library& library,
                                              const DownloadOptions& options) {
  Result<TargetState> record = RecordToDownload(client, target, library, options);
  if (!record.ok()) return std::move(record).error();
  TargetState state = std::move(record).value();

  Result<fs::path> folder = library.ResolveFolder(state);
  if (!folder.ok()) return std::move(folder).error();

  LibraryDownload result;
  Result<DownloadReport> report = client.Download(target, folder.value(), options, &result.manifest);
  if (!report.ok()) return std::move(report).error();

  state.entitlementId = result.manifest.entitlementId;
  state.files = report.value().files;
  state.unverified = report.value().unverified;
  state.sizes = RecordedSizes(library, state, state.files);
  state.complete = report.value().failed.empty();
  state.syncedAt = FormatIsoTime(client.NowMs());
  {
    Result<HeldLibrary> held = LockLibrary(library, options);
    if (!held.ok()) return held.error();
    // What other downloads and processes recorded meanwhile stays; this target's record is this download's.
    if (Result<void> loaded = library.LoadState(); !loaded.ok()) return loaded.error();
    library.Put(state);
    if (Result<void> saved = library.SaveState(); !saved.ok()) return saved.error();
  }

  result.folder = std::move(folder).value();
  result.state = std::move(state);
  result.report = std::move(report).value();
  return result;
}

}  // namespace

namespace {

// A library download of this module under way; a caller that wants the same target in the same library
// meanwhile waits for it and takes its outcome instead of fetching the files a second time.
struct LibraryFlight {
  bool done = false;
  std::optional<Result<LibraryDownload>> outcome;
};

std::mutex flightsMutex;
std::condition_variable flightEnded;
std::map<std::string, std::shared_ptr<LibraryFlight>> flights;  // guarded by flightsMutex

std::string FlightKey(const Target& target, const Library& library) {
  return library.root.lexically_normal().string() + '\n' + library.api + '\n' + target.Key();
}

// Joins the flight of `key`, or opens it when none runs (then `own` is set and the caller downloads).
std::shared_ptr<LibraryFlight> JoinOrOpenFlight(const std::string& key, bool& own) {
  std::lock_guard lock(flightsMutex);
  std::shared_ptr<LibraryFlight>& flight = flights[key];
  own = flight == nullptr;
  if (own) flight = std::make_shared<LibraryFlight>();
  return flight;
}

void EndFlight(const std::string& key, const std::shared_ptr<LibraryFlight>& flight, Result<LibraryDownload> outcome) {
  {
    std::lock_guard lock(flightsMutex);
    flight->outcome = std::move(outcome);
    flight->done = true;
    flights.erase(key);
  }
  flightEnded.notify_all();
}

// The outcome of another caller's flight; none when this caller was cancelled first.
std::optional<Result<LibraryDownload>> AwaitFlight(const std::shared_ptr<LibraryFlight>& flight,
                                                   const std::atomic<bool>* cancel) {
  std::unique_lock lock(flightsMutex);
  while (!flight->done) {
    if (cancel != nullptr && cancel->load()) return std::nullopt;
    flightEnded.wait_for(lock, kLibraryWaitStep);
  }
  return flight->outcome;
}

}  // namespace

Result<LibraryDownload> Client::DownloadWithRetries(const Target& target, Library& library,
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

Result<LibraryDownload> Client::DownloadToLibrary(const Target& target, Library& library,
                                                  const DownloadOptions& options) {
  const std::atomic<bool>* cancel = options.cancel != nullptr ? options.cancel : CancelScope::Current();
  const std::string key = FlightKey(target, library);
  for (;;) {
    bool own = false;
    const std::shared_ptr<LibraryFlight> flight = JoinOrOpenFlight(key, own);
    if (own) {
      Result<LibraryDownload> done = DownloadWithRetries(target, library, options);
      EndFlight(key, flight, done);
      return done;
    }
    std::optional<Result<LibraryDownload>> shared = AwaitFlight(flight, cancel);
    if (!shared) return CancelledError();
    if (!shared->ok()) {
      // A flight its own caller cancelled fetched nothing for anyone: this caller downloads by itself.
      if (shared->error().kind == ErrorKind::Cancelled) continue;
      return std::move(*shared);
    }
    // Files this caller found damaged are fetched anew by a download of its own.
    if (!options.refetch.empty()) continue;
    // The caller's library holds the record as the flight saved it.
    library.LoadState();
    return std::move(*shared);
  }
}

}  // namespace kelvara
