#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/kit_records.h"
#include "cloud/workers.h"
#include "core/audio_file.h"
#include "core/session_view.h"
#include "core/sound_total.h"
#include "engine/audio_buffer.h"
#include "engine/kit.h"

namespace padloom {

// The plug-in's road to its folder of kits and caches and to the sound service. Every public
// operation runs on the host's main thread and returns at once: it changes `view` and posts the real
// work to a background worker. Tasks report through `view` (copied whole by the editor under `mutex`)
// and through deliveries that the core takes with TakeDeliveries after `notify` woke it.
// How long a sound whose load failed for a passing reason waits before it is asked for again: the first
// pause, doubled after each further failure up to the longest, each a quarter shorter or longer at random.
struct SoundRetryPauses {
  std::chrono::milliseconds first{2000};
  std::chrono::milliseconds longest{std::chrono::minutes(4)};
};

// For tests in this process: the pauses of the sessions made from now on.
void SetSoundRetryPauses(SoundRetryPauses pauses);

class CloudSession {
 public:
  // Service sounds fetched at the same time by one session.
  static constexpr size_t kSoundFetches = 4;

  using AccountState = padloom::AccountState;
  using SoundState = padloom::SoundState;
  static constexpr std::string_view kTermsMessage = padloom::kTermsMessage;
  using SoundStatus = padloom::SoundStatus;
  using SearchFilters = padloom::SearchFilters;
  using FacetValue = padloom::FacetValue;
  using KitEntry = padloom::KitEntry;
  // State for the editor; written only under `mutex`.
  using View = SessionView;

  // What the core hands over to be saved, frozen at the moment of the request.
  struct SaveRequest {
    std::string kit_id;  // empty: a new kit in the account
    std::string title;
    std::string visibility;
    Kit kit;
    nlohmann::json document;  // the kit document that kit files hold
    // The kit file the kit was opened from or last saved to: a file save goes back there while it is
    // still a kit document. Empty: the save takes a new file.
    std::string kit_file;
    bool to_file = false;
    // "Save as new": a save that falls back to a file says which file it wrote.
    bool as_new = false;
    bool upload_local_files = false;
    // Travels back in the KitSaved delivery, so the core applies a save only to the kit it came from.
    uint64_t kit_revision = 0;
  };

  struct Delivery {
    enum class Kind : int { Sound = 0, Preview = 1, KitOpened = 2, KitSaved = 3 };

    Kind kind = Kind::Sound;
    std::string id;                           // sound id (Sound, Preview)
    AudioBufferPtr buffer;                    // decoded sound or preview
    std::optional<kelvara::CloudKit> cloud_kit;  // kit opened from the account, or the kit as saved there
    std::string kit_id;                       // service id of a saved kit
    std::string path;                         // kit file opened or written
    std::map<std::string, std::string> uploaded;  // local "file:" id -> uploaded sound id
    nlohmann::json document;                  // kit document read from a file; null otherwise
    uint64_t kit_revision = 0;              // KitSaved: copied from the SaveRequest
    // Sound: the samples the decode took of the instance's total, until the core keeps or drops the sound.
    std::shared_ptr<SoundReservation> reservation;
  };

  // Takes the module's shared client and starts the account check. `notify` is called on worker
  // threads after every delivery and after a sign-in; it must only ask for a main-thread call, and it
  // is never called once the destructor has begun. Sounds for pads decode within `sound_total` when
  // one is given; it outlives the session.
  explicit CloudSession(std::function<void()> notify, SoundTotal* sound_total = nullptr);
  // Cancels a sign-in wait, raises the closing flag, then stops the workers: waiting tasks are dropped,
  // a running task finishes first.
  ~CloudSession();
  CloudSession(const CloudSession&) = delete;
  CloudSession& operator=(const CloudSession&) = delete;

  // All deliveries so far, oldest first; the outbox is left empty.
  std::vector<Delivery> TakeDeliveries();

  // What the view says of the account: true only once the account check confirmed the sign-in.
  bool IsSignedIn();
  // Whether a save of this session uploaded this local file to the signed-in account: a save gives its
  // pads that sound again while its content is the same, without asking to upload it. Any thread.
  bool WasUploaded(const std::string& path);
  // Device sign-in: the view shows the code and its page while the account worker waits for the user.
  void SignIn();
  void SignOut();
  // Ends a running sign-in wait; the account is then signed out without an error text.
  void CancelSignIn();

  // A new result list (`more` false) or the next page of the current one. Results of filters that
  // are no longer the view's are dropped.
  void Search(const SearchFilters& filters, bool more);
  // The account's kits, the public kits and the kit files, put in place together.
  void LoadKits();

  // Whether a sound that failed for a passing reason is due to be asked for again (its pause is over, or
  // the service answered again); true once per due time. While the service cannot be reached it also
  // hands out this session's turn to probe it, and asks again for the search and the account once the
  // service answers. Without a lock while nothing waits: the pump's timer asks on every tick, as nothing
  // else wakes the pump then.
  bool TakeRetryDue();

  void RequestSound(const std::string& id, const SoundInfo& info, bool force);
  // The user put these sounds on pads again or asked for them: those whose load failed, for whatever
  // reason, are asked for anew by the core's next pump, with no pause. A sound that is loading, or
  // waiting for the answer to the terms prompt, is left alone.
  void RetryFailedSounds(const std::vector<std::string>& ids);
  // `id` is "file:" followed by the file's UTF-8 path.
  void RequestLocalFile(const std::string& id);
  // The core could not keep a sound that was delivered: it fails with `message` and is not asked for
  // again until the user puts it on a pad again.
  void RefuseSound(const std::string& id, const std::string& message);
  // The user's answer to the terms prompt: the sounds held back for the terms are loaded again with
  // the terms accepted, or stay failed.
  void AcceptTerms();
  void DeclineTerms();
  void RequestPreview(const std::string& id, const std::string& preview_url);
  void OpenKit(const std::string& kit_id);
  // The preview stopped or ended: the view no longer marks it, so it can be asked for again.
  void StopPreview();
  void OpenKitFile(const std::string& path_utf8);
  void SaveKit(SaveRequest request);
  // The kit id of a service kit or the path of a kit file; the other is empty.
  void DeleteKit(const std::string& kit_id, const std::string& local_path);
  // The web page of a kit in the service.
  std::string KitPageUrl(const std::string& kit_id) const;

 private:
  std::shared_ptr<kelvara::Client> client_;
  std::function<void()> notify_;
  SoundTotal* sound_total_;

 public:
  // A mutex that counts its unlocks: each may have changed `view`, so a reader can tell that its copy
  // is still current without copying again.
  class ViewMutex {
   public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() {
      ++unlocks_;
      mutex_.unlock();
    }

   private:
    friend class CloudSession;
    std::mutex mutex_;
    uint64_t unlocks_ = 0;  // guarded by mutex_
  };

  // Guards `view`, the outbox and the set of requested sounds; never held across file or network work
  // or a decode.
  ViewMutex mutex;
  View view;

  // Copies `view` into `copy` unless it is unchanged since the copy marked by `seen` (which starts at 0,
  // for a default View); true when it copied.
  bool CopyViewIfChanged(View& copy, uint64_t& seen);

 private:
  // Posts a task that runs under the closing flag: every service, keyring and download call made on its
  // thread ends once the session closes. A task that throws ends with `failed` instead of the host.
  template <class Worker>
  void PostTask(Worker& worker, WorkerTask task, WorkerFailure failed) {
    worker.Post(
        [this, task = std::move(task)] {
          kelvara::CancelScope closing(&closing_);
          task();
        },
        std::move(failed));
  }
  void UpdateView(const std::function<void(View&)>& change);
  // Gives the view a new kit status.
  static void SetKitStatus(View& v, std::string text);
  // A signed-out save's status asks to sign in: once signed in, it says only where the kit was saved.
  static void DropSignInNote(View& v);
  void Deliver(Delivery delivery);
  // The view change and the delivery in one step, so the editor never sees the one without the other.
  void DeliverWithView(Delivery delivery, const std::function<void(View&)>& change);
  // Calls `notify` unless the session is closing.
  void Notify();
  void CheckAccount();
  // What a task that threw leaves in the view.
  void AccountFailed(const std::string& reason);
  void SoundFailed(const std::string& id, const std::string& reason);
  // A sound for a pad, decoded within the instance's total. Null with `error` set when it failed.
  struct PadSound {
    AudioBufferPtr buffer;
    std::shared_ptr<SoundReservation> reservation;
    LoadError error;
  };
  // `shared`: a buffer other pads or instances hold for the same file is taken instead of a decode.
  PadSound LoadPadSound(const std::string& path, bool shared);
  // The failed status of a sound that did not load: `prefix` and the loader's text, or the core's
  // text for a sound the instance's total has no room for.
  void FailLoad(const std::string& id, const std::string& prefix, const LoadError& error);
  // A sign-in that the service no longer accepts ends the account's signed-in state.
  void HandleSignedOutError(const kelvara::Error& error);
  void RunSignIn(uint64_t attempt, const std::shared_ptr<std::atomic<bool>>& cancel);
  // Applies the change only while `attempt` is the latest sign-in attempt.
  void UpdateSignInView(uint64_t attempt, const std::function<void(View&)>& change);
  void SetSound(const std::string& id, SoundState state, const std::string& message, bool retry_after_sign_in);
  // A failure that may pass: the sound shows `message` and is asked for again after its pause, or sooner
  // when the service answers again (never sooner when `library_wait`: another holds the library).
  // `answered_meanwhile`: the service answered someone while this load got no answer, so that answer
  // already counts as the service answering again.
  void FailForNow(const std::string& id, const std::string& message, bool library_wait,
                  bool answered_meanwhile = false);
  // The service cannot be reached: the sound shows `message` and waits for the client's one back-off, to
  // be asked for again when the service answers, or as the probe when this session's turn comes.
  void WaitForService(const std::string& id, const std::string& message);
  // Before a sound task asks the service: true for the probe and while the service is not known to be
  // down; otherwise the sound waits for the service without a request.
  bool MayAskService(const std::string& id, kelvara::ServiceBackoff::Probe* probe);
  // A failure of the service's, or of the sound's direct address, that may pass: the sound waits for the
  // service when no answer came while the service is down, else for its own pause.
  void FailPassing(const std::string& id, const std::string& message, bool no_answer);
  // Main thread, from TakeRetryDue while something waits for the service: the search and the account
  // asked again once it answered, and this session's turn to probe it taken when it is due. True when a
  // waiting sound is to take the turn at the pump that follows.
  bool TakeServiceTurn();
  // The search and the account line that failed because the service could not be reached.
  struct ServiceWaits {
    bool search = false;
    SearchFilters filters;
    bool more = false;
    std::string cursor;
    bool account = false;
    uint64_t answers = 0;  // the client's count of answers when they began to wait
  };
  // Posts them again; `probe` (may be null) goes with the first.
  void AskAgain(const ServiceWaits& waits, std::shared_ptr<kelvara::ServiceBackoff::Probe> probe);
  // Under `mutex`: whether anything of this session waits for the service; kept in `service_waits_`.
  void NoteServiceWaitsLocked();
  // Under `mutex`: whether a sound that failed for now is due again; if not, the pump's timer is set for it.
  bool RetryDueLocked(const std::string& id);
  void ArmRetry(std::chrono::steady_clock::time_point due, bool on_answer, uint64_t answers);
  // Under `mutex`: every failed sound that `which` picks leaves the requested set, so the core's next
  // pump asks for it again; sounds held for the terms prompt stay held. The caller then notifies.
  void ForgetFailuresLocked(const std::function<bool(const std::string& id, const SoundStatus& status)>& which);
  struct HeldSound {
    std::string id;
    SoundInfo info;
  };
  // A sound whose loads failed for passing reasons, one after the other.
  struct SoundRetry {
    int failures = 0;
    uint64_t answers = 0;       // the client's count of answers when the last load failed
    bool early = true;          // may be asked for at once when the service answers again
    bool library_wait = false;  // another held the library: only its pause brings it back
    bool service_wait = false;  // the service could not be reached: only its answer or a probe brings it back
    uint64_t waiting_since = 0;  // when it began to wait for the service, in this session's count
  };

  // `probe`, when given, is the client's one probe of a service that cannot be reached.
  void LoadSoundNow(const std::string& id, const SoundInfo& info, bool accept_terms,
                    kelvara::ServiceBackoff::Probe* probe = nullptr);
  void FetchDirect(const std::string& id, const SoundInfo& info, kelvara::ServiceBackoff::Probe* probe);
  // Whether an address lies on the service's own host (scheme, host and port of its API).
  bool OnServiceHost(const std::string& url) const;
  void DecodeSound(const std::string& id, const std::filesystem::path& file);
  void RunSearch(const SearchFilters& filters, bool more, const std::string& cursor, bool needs_taxonomy,
                 kelvara::ServiceBackoff::Probe* probe);
  void PostSearch(const SearchFilters& filters, bool more, std::string cursor, bool needs_taxonomy,
                  std::shared_ptr<kelvara::ServiceBackoff::Probe> probe);
  void RunKitList();
  void OpenKitNow(const std::string& kit_id);
  void DeliverSound(const std::string& id, PadSound sound);
  void HoldForTerms(const std::string& id, const SoundInfo& info, const kelvara::Error& refusal);
  void LoadPreviewNow(const std::string& id, const std::string& preview_url, uint64_t request);
  // Clears the view's preview id while `request` is still the latest preview request.
  void EndPreview(uint64_t request);
  void OpenKitFileNow(const std::string& path_utf8);
  void SaveKitNow(SaveRequest& request);
  void SaveToAccount(SaveRequest& request);
  // The sound this session made of content with this hash in the signed-in account, if any.
  std::optional<std::string> UploadedSoundOf(const std::string& sha256);
  void RememberUploadedSound(const std::string& path, const std::string& sha256, const std::string& asset_id);
  void WriteKitFile(const SaveRequest& request, bool signed_out);
  void DeleteKitNow(const std::string& kit_id, const std::string& local_path);
  void DeleteKitFile(const std::string& local_path);

  std::vector<Delivery> outbox_;
  // Sounds asked for and not yet taken as a delivery: in flight, or failed.
  std::set<std::string> requested_;
  // Sounds the service holds back until its terms are accepted, in request order. Under `mutex`.
  std::vector<HeldSound> terms_queue_;
  // Set once the user accepted the terms: every later acquisition accepts them too.
  std::atomic<bool> terms_accepted_{false};
  // Counts preview requests and stops, so a finished task clears only its own preview id. Under `mutex`.
  uint64_t preview_request_ = 0;
  // Each sign-in attempt has a cancel flag of its own, so a new attempt never clears the flag that an
  // older wait still reads; only the latest attempt writes the view. Both under `mutex`.
  std::shared_ptr<std::atomic<bool>> cancel_sign_in_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t sign_in_attempt_ = 0;
  std::atomic<bool> closing_{false};
  // Under `mutex`: the signed-in account's id once its check confirmed it, and the sounds this session
  // uploaded to it, by the SHA-256 of the bytes sent: content sent once is not sent again.
  std::string account_id_;
  std::map<std::string, std::string> uploaded_sounds_;
  std::set<std::string> uploaded_paths_;  // the files those were read from
  // Under `mutex`: sounds that failed for now; library targets fetched anew after their file did not
  // decode (once per session, so a service that serves a damaged file does not loop).
  std::map<std::string, SoundRetry> retries_;
  std::set<std::string> repaired_;
  SoundRetryPauses retry_pauses_;  // set at construction
  uint32_t retry_jitter_ = 0;  // under `mutex`
  // When the earliest sound that failed for now is due, in steady-clock ticks; 0: none. And the
  // client's count of answers past which those that may retry sooner are due at once.
  std::atomic<int64_t> retry_due_{0};
  std::atomic<uint64_t> retry_answers_{UINT64_MAX};
  // Under `mutex`: what waits for the service besides sounds.
  ServiceWaits service_waits_locked_;
  // Something of this session waits for the service (a sound, the search or the account line).
  std::atomic<bool> service_waits_{false};
  // Main thread: this session's turn to probe the service, taken by the sound that has waited longest
  // when the pump asks for it; the search or the account gets it when no sound waits.
  std::shared_ptr<kelvara::ServiceBackoff::Probe> probe_;
  std::string probe_sound_;  // main thread, read under `mutex`: the sound that takes `probe_`
  uint64_t service_wait_serial_ = 0;  // under `mutex`
  // Held around each notify and once by the destructor after raising `closing_`.
  std::mutex notify_mutex_;
  LatestWorker account_worker_;
  LatestWorker search_worker_;
  LatestWorker preview_worker_;
  LatestWorker kits_worker_;
  // Service sounds load a few at once: one slow transfer holds up only its own pad.
  ParallelWorker sound_worker_{kSoundFetches};
  // Local files load beside the service's sounds, never behind a download.
  SerialWorker local_worker_;
  SerialWorker kit_io_worker_;
};

// A service sound id as the session accepts it: 1 to 64 bytes of ASCII letters, digits, "_" and "-".
bool IsValidSoundId(std::string_view id);

// The values of the taxonomy facet whose slug is `name`, in the service's order.
std::vector<CloudSession::FacetValue> FacetValues(const std::vector<kelvara::TaxonomyFacet>& taxonomy,
                                                  std::string_view name);

// "<visibility> · N pads" for one's own kits, "by <handle or name> · N pads" for others'.
std::string KitSubtitle(const kelvara::KitSummary& summary, bool own);

// The kit files of the Kits folder, sorted by title. It reads every file: call it without the
// session's mutex and put the list in place under it.
std::vector<CloudSession::KitEntry> ScanLocalKits();

// The distinct local "file:" ids of the kit's pads, in pad order.
std::vector<std::string> LocalIds(const Kit& kit);
// A local file as a save to the account uploads it: held open, its container's bytes taken only when the
// client's rule (kelvara::OpenUploadableSound) takes them and the decoder plays them, decoding a small
// window at a time and keeping no sample; else why not, naming the file.
kelvara::Result<kelvara::UploadableSound> OpenPlayableSound(const std::string& path, const std::atomic<bool>* stop);

// The service's web page of a sound.
std::string SoundPageUrl(std::string_view id);

// File name stem of a kit file: unsafe bytes become "_", at most 80 bytes of valid UTF-8.
std::string KitFileName(std::string_view title);

}  // namespace padloom
