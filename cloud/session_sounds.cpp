// Service sounds on pads: the local library, the cache, the account's acquisition and library
// download, the direct address, and the service's terms.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "client/catalogue.h"
#include "client/library.h"
#include "cloud/cache_files.h"
#include "cloud/cloud_session.h"
#include "cloud/direct_download.h"
#include "cloud/error_text.h"
#include "core/audio_file.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kLibraryDownloadConcurrency = 4;
constexpr char kTermsCode[] = "terms_not_accepted";
constexpr char kLibraryLockedCode[] = "library_locked";

// Whether the terms queue holds the sound.
template <typename Queue>
bool Holds(const Queue& queue, const std::string& id) {
  return std::any_of(queue.begin(), queue.end(), [&](const auto& sound) { return sound.id == id; });
}

kelvara::Target AssetTarget(const std::string& id) { return kelvara::Target{kelvara::TargetType::Asset, id}; }

// A file the library records: its manifest path, where it lies, and whether its size is not the one
// recorded (cut short or grown since it was checked).
struct LibraryFile {
  std::string path;
  fs::path file;
  bool wrong_size = false;
};

// The first playable file the library records for the sound, in the order of the recorded paths.
std::optional<LibraryFile> FindInLibrary(kelvara::Library& library, const std::string& id) {
  const kelvara::TargetState* state = library.Find(AssetTarget(id));
  if (state == nullptr) return std::nullopt;
  for (const auto& [path, sha256] : state->files) {
    if (!IsSupportedAudioFile(path)) continue;
    kelvara::Result<fs::path> resolved = library.ResolveFile(*state, path);
    if (!resolved.ok() || !IsRegularFile(resolved.value())) continue;
    LibraryFile found{path, resolved.value()};
    // Only the size is compared here: hashing every library file at every load would read each sound
    // twice; its SHA-256 was checked when it came down, and the decoder finds what else is malformed.
    if (const auto recorded = state->sizes.find(path); recorded != state->sizes.end()) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(found.file, ec);
      found.wrong_size = ec || size != static_cast<uintmax_t>(recorded->second);
    }
    return found;
  }
  return std::nullopt;
}

// A failure that may pass by itself, so the sound is asked for again later.
bool MayPass(const kelvara::Error& error) {
  return error.code == kLibraryLockedCode || kelvara::IsPassingFailure(error);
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
  std::shared_ptr<kelvara::ServiceBackoff::Probe> probe;
  {
    // The pump asks for every missing sound each time; asking changes no view.
    std::lock_guard lock(mutex.mutex_);
    if (!force && requested_.count(id) != 0 && !RetryDueLocked(id)) return;
    requested_.insert(id);
    // The sound that has waited longest for the service probes it for everyone.
    if (probe_ != nullptr && id == probe_sound_) probe = std::move(probe_);
  }
  SetSound(id, SoundState::Loading, "Loading...", false);
  PostTask(sound_worker_, [this, id, info, probe] { LoadSoundNow(id, info, false, probe.get()); },
           [this, id](const std::string& reason) { SoundFailed(id, reason); });
}

bool CloudSession::TakeRetryDue() {
  const bool probe_turn = service_waits_.load(std::memory_order_acquire) && TakeServiceTurn();
  // The pump that follows sets the timer again for every sound that is not due yet.
  const bool due = retries_.TakeDue(client_->AnswersSeen(), std::chrono::steady_clock::now());
  return due || probe_turn;
}

bool CloudSession::TakeServiceTurn() {
  kelvara::ServiceBackoff& backoff = client_->Backoff();
  // A turn that its sound did not take at the last pump: that sound is on no pad any more.
  std::shared_ptr<kelvara::ServiceBackoff::Probe> turn = std::move(probe_);
  const bool untaken = turn != nullptr;
  if (!turn) turn = backoff.TryProbe();
  ServiceWaits asked;
  bool sounds_wait = false;
  {
    std::lock_guard lock(mutex.mutex_);
    if (untaken) retries_.ForgetServiceWait(probe_sound_);
    // One that is loading again asks the service already.
    probe_sound_ = retries_.LongestServiceWait([&](const std::string& id) {
      const auto status = view.sounds.find(id);
      return status != view.sounds.end() && status->second.state == SoundState::Failed;
    });
    sounds_wait = !probe_sound_.empty();
    ServiceWaits& waits = service_waits_locked_;
    if ((waits.search || waits.account) && backoff.Answers() > waits.answers) {
      asked = std::exchange(waits, ServiceWaits{});
    } else if (turn && !sounds_wait) {
      // One of them probes, the search first; the other waits for the answer.
      if (waits.search) {
        asked = waits;
        asked.account = false;
        waits.search = false;
      } else if (waits.account) {
        asked.account = true;
        waits.account = false;
      }
    }
    NoteServiceWaitsLocked();
  }
  if (asked.search || asked.account) AskAgain(asked, sounds_wait ? nullptr : std::move(turn));
  if (!turn || !sounds_wait) return false;
  probe_ = std::move(turn);
  return true;
}

void CloudSession::NoteServiceWaitsLocked() {
  service_waits_.store(retries_.AnyWaitsForService() || service_waits_locked_.search || service_waits_locked_.account, std::memory_order_release);
}

bool CloudSession::RetryDueLocked(const std::string& id) {
  const auto status = view.sounds.find(id);
  if (status == view.sounds.end() || status->second.state != SoundState::Failed ||
      status->second.retry_at == std::chrono::steady_clock::time_point{}) {
    return false;
  }
  return retries_.Due(id, status->second.retry_at, client_->AnswersSeen(), probe_ != nullptr && id == probe_sound_,
                      std::chrono::steady_clock::now());
}

void CloudSession::FailForNow(const std::string& id, const std::string& message, bool library_wait,
                              bool answered_meanwhile) {
  const uint64_t seen = client_->AnswersSeen();
  const uint64_t answers = answered_meanwhile && seen > 0 ? seen - 1 : seen;
  std::lock_guard lock(mutex);
  const auto due = retries_.FailedForNow(id, library_wait, answers, std::chrono::steady_clock::now());
  view.sounds[id] = SoundStatus{SoundState::Failed, message, false, due};
}

void CloudSession::WaitForService(const std::string& id, const std::string& message) {
  const uint64_t answers = client_->AnswersSeen();
  std::lock_guard lock(mutex);
  retries_.WaitForService(id, answers);
  // The time only marks the sound as one that comes back by itself: the service's answer or a probe
  // brings it back, whenever that is.
  view.sounds[id] = SoundStatus{SoundState::Failed, message, false, std::chrono::steady_clock::now()};
  NoteServiceWaitsLocked();
}

bool CloudSession::MayAskService(const std::string& id, kelvara::ServiceBackoff::Probe* probe) {
  kelvara::ServiceBackoff& backoff = client_->Backoff();
  if (probe != nullptr) {
    probe->Contacted();
    return true;
  }
  if (!backoff.Down()) return true;
  WaitForService(id, ErrorText(backoff.LastFailure()));
  return false;
}

void CloudSession::FailPassing(const std::string& id, const std::string& message, bool no_answer) {
  if (no_answer && client_->Backoff().Down()) {
    WaitForService(id, message);
  } else {
    // No answer while the service is up: it answered another request meanwhile (a probe that failed
    // just as it came back), which this sound must not wait out its pause for.
    FailForNow(id, message, false, no_answer);
  }
}

void CloudSession::RetryFailedSounds(const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(mutex);
    ForgetFailuresLocked([&](const std::string& id, const SoundStatus&) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
    // Asked for by the user: no pause, and a damaged library file may be fetched once more.
    for (const std::string& id : ids) {
      retries_.Forget(id);
      repaired_.erase(id);
    }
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

void CloudSession::LoadSoundNow(const std::string& id, const SoundInfo& info, bool accept_terms,
                                kelvara::ServiceBackoff::Probe* probe) {
  if (closing_) return;
  // Closing the plug-in ends the keyring and service calls instead of waiting for them.
  kelvara::CancelScope closing(&closing_);
  // A library state that cannot be read leaves the library looking empty.
  kelvara::Library library(kelvara::DefaultLibraryRoot(), client_->apiBase());
  library.LoadState();
  std::set<std::string> damaged;
  const std::optional<LibraryFile> found = FindInLibrary(library, id);
  if (found && found->wrong_size) {
    // Never played cut short: fetched anew when signed in, else taken from the cache or its address.
    damaged.insert(found->path);
  } else if (found) {
    PadSound sound = LoadPadSound(found->file.string(), false);
    if (sound.buffer) {
      DeliverSound(id, std::move(sound));
      return;
    }
    if (closing_) return;
    // A file the decoder finds malformed (cut short, written over) is fetched anew, once per session: a
    // service that serves it damaged does not make it loop. One that is too long, over the instance's
    // total, or failed to read or for memory is no damage: every process shares the library.
    bool first_repair = false;
    if (sound.error.kind == LoadFailure::Malformed) {
      std::lock_guard lock(mutex.mutex_);
      first_repair = repaired_.insert(id).second;
    }
    if (!first_repair) {
      FailLoad(id, "Could not decode: ", sound.error);
      return;
    }
    damaged.insert(found->path);
  }

  const fs::path cached = SoundCacheFile(id);
  if (IsRegularFile(cached)) {
    PadSound sound = LoadPadSound(cached.string(), false);
    if (sound.buffer) {
      DeliverSound(id, std::move(sound));
      return;
    }
    if (closing_) return;
    if (sound.error.kind != LoadFailure::Malformed) {
      FailLoad(id, "Could not decode: ", sound.error);
      return;
    }
    // A cached file that does not decode (a damaged write, a page in place of the sound) is never kept:
    // the sound is fetched anew below.
    std::error_code ec;
    fs::remove(cached, ec);
  }

  if (client_->IsSignedIn()) {
    // While another process downloads into the library the service is not asked for anything: the sound
    // waits for the library instead, without holding up the sounds behind it. A download of this
    // instance or another in this module is waited for in the download itself.
    if (kelvara::Result<void> free = kelvara::ProbeLibraryForDownload(library.root);
        !free.ok() && free.error().code == kLibraryLockedCode) {
      FailForNow(id, ErrorText(free.error()), true);
      return;
    }
    if (!MayAskService(id, probe)) return;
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
      options.refetch = damaged;
      kelvara::Result<kelvara::LibraryDownload> downloaded = client_->DownloadToLibrary(target, library, options);
      if (closing_) return;
      if (downloaded.ok()) {
        const fs::path file = PlayableFile(downloaded.value(), library);
        if (!file.empty()) {
          DecodeSound(id, file);
        } else if (const auto& failed = downloaded.value().report.failed;
                   std::any_of(failed.begin(), failed.end(), [](const auto& f) { return MayPass(f.error); })) {
          FailForNow(id, "The download has no audio file", false);
        } else {
          SetSound(id, SoundState::Failed, "The download has no audio file", false);
        }
        return;
      }
      failure = downloaded.error();
    }
    HandleSignedOutError(*failure);
    // A service that cannot be reached cannot serve a direct address of its own either: the sound waits
    // for it. An address on another host is tried by itself.
    const bool no_answer = kelvara::NoAnswer(*failure);
    if (!IsFetchableAddress(info.audio) || (no_answer && client_->Backoff().Down() && OnServiceHost(info.audio))) {
      if (failure->code == kLibraryLockedCode) {
        FailForNow(id, ErrorText(*failure), true);
      } else if (MayPass(*failure)) {
        FailPassing(id, ErrorText(*failure), no_answer);
      } else {
        SetSound(id, SoundState::Failed, ErrorText(*failure), false);
      }
      return;
    }
  }
  FetchDirect(id, info, probe);
}

void CloudSession::FetchDirect(const std::string& id, const SoundInfo& info, kelvara::ServiceBackoff::Probe* probe) {
  // An address that is not http or https is never requested: the sound has no direct address.
  if (!IsFetchableAddress(info.audio)) {
    SetSound(id, SoundState::Failed, "Sign in to play", true);
    return;
  }
  // The service's back-off is the service's alone: another host is judged by its own answers, each
  // sound by its own pauses.
  const bool service_host = OnServiceHost(info.audio);
  if (service_host && !MayAskService(id, probe)) return;
  SetSound(id, SoundState::Loading, "Downloading...", false);
  const fs::path cached = SoundCacheFile(id);
  std::string error = "cannot write to the cache folder";
  FetchFailure failure = FetchFailure::ForGood;
  kelvara::ServiceBackoff* backoff = service_host ? &client_->Backoff() : nullptr;
  if (cached.empty() || !DownloadTo(info.audio, cached, error, &closing_, kelvara::kMaxFileBytes, backoff, &failure,
                                     /*take_existing=*/true)) {
    if (closing_) return;
    if (failure != FetchFailure::ForGood && service_host) {
      FailPassing(id, "Could not download: " + error, failure == FetchFailure::NoAnswer);
    } else if (failure != FetchFailure::ForGood) {
      FailForNow(id, "Could not download: " + error, false);
    } else {
      SetSound(id, SoundState::Failed, "Could not download: " + error, false);
    }
    return;
  }
  PadSound sound = LoadPadSound(cached.string(), false);
  if (closing_) return;
  if (!sound.buffer) {
    // A malformed one, kept, would fail every later load too.
    if (sound.error.kind == LoadFailure::Malformed) {
      std::error_code ec;
      fs::remove(cached, ec);
    }
    FailLoad(id, "Could not decode: ", sound.error);
    return;
  }
  DeliverSound(id, std::move(sound));
}

bool CloudSession::OnServiceHost(const std::string& url) const { return SameOrigin(url, client_->apiBase()); }

void CloudSession::DecodeSound(const std::string& id, const fs::path& file) {
  PadSound sound = LoadPadSound(file.string(), true);
  if (!sound.buffer) {
    FailLoad(id, "Could not decode: ", sound.error);
    return;
  }
  DeliverSound(id, std::move(sound));
}

void CloudSession::DeliverSound(const std::string& id, PadSound sound) {
  SetSound(id, SoundState::Ready, "", false);
  Delivery delivery;
  delivery.kind = Delivery::Kind::Sound;
  delivery.id = id;
  delivery.buffer = std::move(sound.buffer);
  delivery.reservation = std::move(sound.reservation);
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
