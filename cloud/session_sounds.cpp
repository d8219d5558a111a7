// Service sounds on pads: the local library, the cache, the account's acquisition and library
// download, the direct address, and the service's terms.
#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "client/catalogue.h"
#include "client/library.h"
#include "cloud/cache_files.h"
#include "cloud/cloud_session.h"
#include "cloud/direct_download.h"
#include "cloud/error_text.h"
#include "core/audio_file.h"
#include "core/audio_file_cache.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kLibraryDownloadConcurrency = 4;
constexpr char kTermsCode[] = "terms_not_accepted";
constexpr char kLibraryLockedCode[] = "library_locked";
// Another module or process holds the library; it lets go without telling us, so the sound is asked for
// again after this pause.
constexpr std::chrono::seconds kLibraryBusyRetry{2};

// Whether the terms queue holds the sound.
template <typename Queue>
bool Holds(const Queue& queue, const std::string& id) {
  return std::any_of(queue.begin(), queue.end(), [&](const auto& sound) { return sound.id == id; });
}

kelvara::Target AssetTarget(const std::string& id) { return kelvara::Target{kelvara::TargetType::Asset, id}; }

// The first playable file the library records for the sound, in the order of the recorded paths.
std::optional<fs::path> FindInLibrary(kelvara::Library& library, const std::string& id) {
  const kelvara::TargetState* state = library.Find(AssetTarget(id));
  if (state == nullptr) return std::nullopt;
  for (const auto& [path, sha256] : state->files) {
    if (!IsSupportedAudioFile(path)) continue;
    kelvara::Result<fs::path> resolved = library.ResolveFile(*state, path);
    if (resolved.ok() && IsRegularFile(resolved.value())) return resolved.value();
  }
  return std::nullopt;
}

// The file of a fresh library download to decode: its primary file when the loader can read it, else
// the first audio file of the manifest that came down.
fs::path PlayableFile(const kelvara::LibraryDownload& download, const kelvara::Library& library) {
  const fs::path primary = download.PrimaryFile();
  if (!primary.empty() && IsSupportedAudioFile(primary.string())) return primary;
  for (const kelvara::ManifestFile& file : download.manifest.files) {
    if (!IsSupportedAudioFile(file.path) || download.report.files.count(file.path) == 0) continue;
    kelvara::Result<fs::path> resolved = library.ResolveFile(download.state, file.path);
    if (resolved.ok()) return resolved.value();
  }
  return {};
}

}  // namespace

void CloudSession::RequestSound(const std::string& id, const SoundInfo& info, bool force) {
  if (!IsValidSoundId(id)) return;
  {
    // The pump asks for every missing sound each time; asking changes no view.
    std::lock_guard lock(mutex.mutex_);
    const auto status = view.sounds.find(id);
    const bool busy_retry_due = status != view.sounds.end() && status->second.state == SoundState::Failed &&
                                status->second.retry_at != std::chrono::steady_clock::time_point{} &&
                                status->second.retry_at <= std::chrono::steady_clock::now();
    if (!force && !busy_retry_due && requested_.count(id) != 0) return;
    requested_.insert(id);
  }
  SetSound(id, SoundState::Loading, "Loading...", false);
  PostTask(sound_worker_, [this, id, info] { LoadSoundNow(id, info, false); },
           [this, id](const std::string& reason) { SoundFailed(id, reason); });
}

bool CloudSession::TakeBusyRetryDue() {
  int64_t due = busy_retry_due_.load(std::memory_order_acquire);
  if (due == 0 || std::chrono::steady_clock::now().time_since_epoch().count() < due) return false;
  return busy_retry_due_.compare_exchange_strong(due, 0, std::memory_order_acq_rel);
}

void CloudSession::RetryFailedSounds(const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(mutex);
    ForgetFailuresLocked([&](const std::string& id, const SoundStatus&) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
  }
  Notify();
}

void CloudSession::ForgetFailuresLocked(
    const std::function<bool(const std::string& id, const SoundStatus& status)>& which) {
  for (const auto& [id, status] : view.sounds) {
    if (status.state != SoundState::Failed || !which(id, status)) continue;
    if (!Holds(terms_queue_, id)) requested_.erase(id);
  }
}

void CloudSession::AcceptTerms() {
  terms_accepted_ = true;
  std::vector<HeldSound> held;
  {
    std::lock_guard lock(mutex);
    // Sounds refused for the terms earlier (the prompt declined) are asked for again by the next pump;
    // the held ones are loaded below.
    ForgetFailuresLocked([](const std::string&, const SoundStatus& status) { return status.message == kTermsMessage; });
    held.swap(terms_queue_);
    view.terms_pending = false;
  }
  for (HeldSound& sound : held) {
    SetSound(sound.id, SoundState::Loading, "Loading...", false);
    PostTask(sound_worker_, [this, sound] { LoadSoundNow(sound.id, sound.info, true); },
             [this, id = sound.id](const std::string& reason) { SoundFailed(id, reason); });
  }
  Notify();
}

void CloudSession::DeclineTerms() {
  std::lock_guard lock(mutex);
  terms_queue_.clear();
  view.terms_pending = false;
}

void CloudSession::LoadSoundNow(const std::string& id, const SoundInfo& info, bool accept_terms) {
  if (closing_) return;
  // Closing the plug-in ends the keyring and service calls instead of waiting for them.
  kelvara::CancelScope closing(&closing_);
  // A library state that cannot be read leaves the library looking empty.
  kelvara::Library library(kelvara::DefaultLibraryRoot(), client_->apiBase());
  library.LoadState();
  if (const std::optional<fs::path> found = FindInLibrary(library, id)) {
    DecodeSound(id, *found);
    return;
  }

  const fs::path cached = SoundCacheFile(id);
  if (IsRegularFile(cached)) {
    std::string error;
    if (AudioBufferPtr buffer = LoadAudioFile(cached.string(), error, DecodeLimits{.stop = &closing_})) {
      DeliverSound(id, std::move(buffer));
      return;
    }
    if (closing_) return;
    // A cached file that does not decode (a damaged write, a page in place of the sound) is never kept:
    // the sound is fetched anew below.
    std::error_code ec;
    fs::remove(cached, ec);
  }

  if (client_->IsSignedIn()) {
    SetSound(id, SoundState::Loading, "Downloading...", false);
    const kelvara::Target target = AssetTarget(id);
    kelvara::Result<kelvara::AcquireResult> acquired = client_->Acquire(target, accept_terms || terms_accepted_);
    if (!acquired.ok() && acquired.error().code == kTermsCode) {
      HoldForTerms(id, info, acquired.error());
      return;
    }
    std::optional<kelvara::Error> failure;
    if (!acquired.ok()) {
      failure = acquired.error();
    } else {
      kelvara::DownloadOptions options;
      options.concurrency = kLibraryDownloadConcurrency;
      // A pad plays one file: however many files the manifest names, its download holds no more than one
      // file may.
      options.maxTotalBytes = kelvara::kMaxFileBytes;
      // Closing the plug-in ends the download instead of waiting for every file.
      options.cancel = &closing_;
      kelvara::Result<kelvara::LibraryDownload> downloaded = client_->DownloadToLibrary(target, library, options);
      if (closing_) return;
      if (downloaded.ok()) {
        const fs::path file = PlayableFile(downloaded.value(), library);
        if (file.empty()) {
          SetSound(id, SoundState::Failed, "The download has no audio file", false);
        } else {
          DecodeSound(id, file);
        }
        return;
      }
      failure = downloaded.error();
    }
    HandleSignedOutError(*failure);
    if (!IsFetchableAddress(info.audio)) {
      SoundStatus status{SoundState::Failed, ErrorText(*failure), false};
      if (failure->code == kLibraryLockedCode) {
        status.retry_at = std::chrono::steady_clock::now() + kLibraryBusyRetry;
        busy_retry_due_.store(status.retry_at.time_since_epoch().count(), std::memory_order_release);
      }
      UpdateView([&](View& v) { v.sounds[id] = std::move(status); });
      return;
    }
  }
  FetchDirect(id, info);
}

void CloudSession::FetchDirect(const std::string& id, const SoundInfo& info) {
  // An address that is not http or https is never requested: the sound has no direct address.
  if (!IsFetchableAddress(info.audio)) {
    SetSound(id, SoundState::Failed, "Sign in to play", true);
    return;
  }
  SetSound(id, SoundState::Loading, "Downloading...", false);
  const fs::path cached = SoundCacheFile(id);
  std::string error = "cannot write to the cache folder";
  if (cached.empty() || !DownloadTo(info.audio, cached, error, &closing_)) {
    if (!closing_) SetSound(id, SoundState::Failed, "Could not download: " + error, false);
    return;
  }
  AudioBufferPtr buffer = LoadAudioFile(cached.string(), error, DecodeLimits{.stop = &closing_});
  if (closing_) return;
  if (!buffer) {
    // Kept, it would fail every later load too.
    std::error_code ec;
    fs::remove(cached, ec);
    SetSound(id, SoundState::Failed, "Could not decode: " + error, false);
    return;
  }
  DeliverSound(id, std::move(buffer));
}

void CloudSession::DecodeSound(const std::string& id, const fs::path& file) {
  std::string error;
  AudioBufferPtr buffer = LoadSharedAudioFile(file.string(), error, DecodeLimits{.stop = &closing_});
  if (!buffer) {
    SetSound(id, SoundState::Failed, "Could not decode: " + error, false);
    return;
  }
  DeliverSound(id, std::move(buffer));
}

void CloudSession::DeliverSound(const std::string& id, AudioBufferPtr buffer) {
  SetSound(id, SoundState::Ready, "", false);
  Delivery delivery;
  delivery.kind = Delivery::Kind::Sound;
  delivery.id = id;
  delivery.buffer = std::move(buffer);
  Deliver(std::move(delivery));
}

void CloudSession::HoldForTerms(const std::string& id, const SoundInfo& info, const kelvara::Error& refusal) {
  std::string terms_url = kelvara::TermsUrlOf(refusal);
  if (terms_url.empty()) terms_url = client_->webBase() + "/terms";
  // Prompt and queue in one step: an AcceptTerms in between would otherwise leave this sound queued
  // with no prompt showing.
  std::lock_guard lock(mutex);
  view.terms_pending = true;
  view.terms_url = std::move(terms_url);
  SoundStatus& status = view.sounds[id];
  status.state = SoundState::Failed;
  status.message = kTermsMessage;
  if (!Holds(terms_queue_, id)) terms_queue_.push_back(HeldSound{id, info});
}

}  // namespace padloom
