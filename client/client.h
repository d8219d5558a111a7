#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/catalogue.h"
#include "client/download.h"
#include "client/download_manifest.h"
#include "client/error.h"
#include "client/http_transport.h"
#include "client/kit_records.h"
#include "client/library.h"
#include "client/service_backoff.h"
#include "client/text.h"
#include "client/token_store.h"
#include "client/upload_file.h"

namespace kelvara {

// The longest API, error or form answer body the client takes in; a longer one is not read.
inline constexpr size_t kMaxAnswerBodyBytes = size_t{16} << 20;
// The most JSON values (objects, arrays and scalars) an API answer may hold; one of more is refused
// rather than built, which could cost a hundred times its length in memory.
inline constexpr size_t kMaxAnswerValues = size_t{1} << 20;

// How a request carries the access token.
enum class AuthMode : int32_t { None = 0, Required = 1, Optional = 2 };

// One page of a kit list.
struct KitListQuery {
  std::string scope;  // "mine" for the user's own kits, anything else for the public ones
  int32_t limit = 50;  // sent clamped to 1..100
  int32_t offset = 0;  // sent only when at least 1
};

// What a kit create or update sends.
struct KitSave {
  std::string title;
  std::string visibility;  // "private", "unlisted" or "public"
  nlohmann::json data;     // the kit document; null: none
  std::optional<std::string> description;  // absent: an update leaves it as it is
};

// A local sound file held open from its check to its upload, never held whole: what is judged, sent
// and kept afterwards is its container's extent (OpenUploadableSound), read from this one open file.
// The bytes are hashed when opened and again as they go out, so that a file rewritten in place meanwhile
// is never confirmed as the sound that was checked.
struct UploadableSound {
  std::string fileName;  // without folders
  std::string contentType;
  int64_t size = 0;    // bytes of the container: what is sent, from the start of the file
  std::string sha256;  // of those bytes, lower-case hex
  std::shared_ptr<const UploadFile> file;

  // Up to `count` bytes of the container from `offset` on: how many, fewer only at its end or when
  // reading fails.
  size_t ReadAt(uint64_t offset, void* destination, size_t count) const;
};

struct ClientConfig {
  std::string apiBaseUrl;
  std::string webBaseUrl;  // empty: derived from the API base
  std::string clientId;
  std::string scope;
  std::string userAgentPrefix;
  std::string deviceName;  // empty: DefaultDeviceName()
  std::shared_ptr<HttpTransport> transport;  // null: MakeDefaultTransport()
  std::shared_ptr<TokenStore> tokenStore;    // null: MakeMemoryTokenStore()
  std::function<int64_t()> clock;            // Unix ms; empty: the system clock
  std::function<int64_t()> steadyClock;      // ms that never go back, for deadlines; empty: steady_clock
  // Every wait of the library; returns false when cancelled. Empty: a sliced wait on the steady clock.
  std::function<bool(int32_t ms, const std::atomic<bool>* cancel)> sleep;
  // The back-off of every user of this Client while the service cannot be reached.
  BackoffPauses unreachablePauses;
};

// A device sign-in under way: what the user is shown and what every poll sends. Belongs to the caller.
struct DeviceAuthorization {
  std::string deviceCode;
  std::string userCode;
  std::string verificationUri;
  std::string verificationUriComplete;  // the page with the code filled in; verificationUri when none
  int32_t interval = 5;                 // seconds between polls, 1 to 300; raised by 5 at every "slow_down"
  int64_t expiresAt = 0;                // Unix ms: when the device code expires
  // False after an approved sign-in whose session the token store refused: the Client is signed in
  // for this process, but the sign-in is not remembered and other processes do not see it.
  bool sessionSaved = true;
};

// The outcome of one device-code poll.
enum class DevicePollStatus : int32_t { Pending = 0, Authorized = 1, Denied = 2, Expired = 3 };

// The answer of an OAuth form POST: its status and its body as JSON ({} when empty or not JSON).
struct FormResponse {
  int32_t status = 0;
  nlohmann::json body = nlohmann::json::object();
};

// While a scope lives, the API requests, OAuth form posts and waits that its thread makes through any
// Client end with a Cancelled error once `*flag` is true; a wait given a cancel flag of its own keeps
// that one. Lets the owner of a worker thread end a call it did not start itself. Scopes nest.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // The flag of this thread's innermost scope, or null.
  static const std::atomic<bool>* Current();

 private:
  const std::atomic<bool>* previous_;
};

// The one way to the service. Safe for any number of threads; owned through a shared pointer.
class Client {
 public:
  explicit Client(ClientConfig config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& config() const { return config_; }
  // Root of the JSON API, and the key of the session in the token store.
  const std::string& apiBase() const { return apiBase_; }
  // Root of the OAuth endpoints and the service's web pages.
  const std::string& webBase() const { return webBase_; }
  const std::string& userAgent() const { return userAgent_; }

  HeaderList DefaultHeaders() const;
  int64_t NowMs() const;
  bool Sleep(int32_t ms, const std::atomic<bool>* cancel) const;

  // One call of the JSON API: retries what may be retried, refreshes once on 401.
  Result<nlohmann::json> Request(const std::string& method, const std::string& path, const FormPairs& query,
                                 const nlohmann::json& body, AuthMode auth, const std::string& idempotencyKey,
                                 int32_t* statusOut = nullptr);
  // The session's access token, renewed when due (`force`: renewed now). One thread at a time does
  // the token work (keyring and refresh); the others wait for it and then use its outcome, and a
  // waiter whose CancelScope flag rises leaves with a Cancelled error.
  Result<std::string> AccessToken(bool force);
  // How many threads wait for another's token work now.
  int TokenWaiters();
  // A form POST to the web base: never retried, never authorised.
  Result<FormResponse> PostForm(const std::string& path, const FormPairs& pairs);

  // The catalogue, the account and the right to download.
  Result<Page<Asset>> Search(const AssetQuery& query);
  Result<Asset> GetAsset(const std::string& id);
  Result<Pack> GetPack(const std::string& slugOrId);
  Result<std::vector<TaxonomyFacet>> GetTaxonomy(const std::string& lang);
  Result<Account> GetAccount();
  Result<AcquireResult> Acquire(const Target& target, bool acceptTerms);
  Result<DownloadManifest> RequestDownload(const Target& target);
  // Every file of a pack or sound into `folder`, each checked against the manifest's size and SHA-256 and
  // moved into place only when it matches. A file that fails is listed in the report; the call fails only
  // when the first manifest request fails or when it was cancelled. `manifestOut` (may be null) receives
  // the last manifest, renewed links included.
  Result<DownloadReport> Download(const Target& target, const std::filesystem::path& folder,
                                  const DownloadOptions& options, DownloadManifest* manifestOut);

  // Downloads a pack or sound into the library's folder for it and records the outcome in the library's
  // state file. The library's locks are held only while its record is read, merged and saved, never
  // during a transfer; fails at once with "library_locked" while another process (or module) holds the
  // library then. A caller that wants a target this module is downloading into the same library already
  // waits for that download and takes its outcome.
  Result<LibraryDownload> DownloadToLibrary(const Target& target, Library& library, const DownloadOptions& options);

  // Device sign-in: ask for a code with the configured scope, show it, then wait for the user.
  Result<DeviceAuthorization> BeginSignIn();
  Result<DeviceAuthorization> StartDeviceAuthorization(const std::string& scope);
  // Polls until the user approves (success), refuses, the code expires or *cancel becomes true.
  // Waits one interval before every poll.
  Result<void> WaitForDeviceAuthorization(DeviceAuthorization& auth, const std::atomic<bool>* cancel);
  Result<DevicePollStatus> PollDeviceToken(DeviceAuthorization& auth);
  // Takes the 200 answer of a device-code poll as the session and saves it. A refused save is an Io
  // "token_store" error, but the session is held all the same.
  Result<void> StoreTokens(const nlohmann::json& body);

  // Whether a session is held; no request is made and expiry is not considered. False for a caller
  // whose CancelScope flag rose while it waited for another thread's token work.
  bool IsSignedIn();
  // Drops the session, clears the store and revokes the token. The local session always ends, unless
  // the caller is cancelled before it gets to it (a Cancelled error); otherwise the result fails only
  // when the store could not be cleared (the sign-in would come back next run).
  Result<void> SignOut();

  // Kits in the account. `nextOffset` receives the next page's offset, or -1 when there is none.
  Result<std::vector<KitSummary>> ListKits(const KitListQuery& query, int32_t* nextOffset = nullptr);
  Result<CloudKit> GetKit(const std::string& id);
  // The new kit's id.
  Result<std::string> CreateKit(const KitSave& save);
  Result<void> UpdateKit(const std::string& id, const KitSave& save);
  Result<void> DeleteKit(const std::string& id);

  // Uploads one local sound file for the user's kits and waits up to `timeoutSeconds` for the service
  // to process it. The file is streamed, never held whole. `cancel` (null: the thread's CancelScope)
  // ends every request and wait of the exchange.
  Result<Upload> UploadSound(const std::filesystem::path& file, bool rightsConfirmed,
                             const std::atomic<bool>* cancel, int32_t timeoutSeconds);
  // The same for a file opened beforehand: exactly the container's bytes are sent, announced with their
  // size, hash and content type; bytes that no longer hash as when opened end the transfer unconfirmed
  // (kind Io, code "changed").
  Result<Upload> UploadSound(const UploadableSound& sound, bool rightsConfirmed, const std::atomic<bool>* cancel,
                             int32_t timeoutSeconds);
  Result<Upload> GetUpload(const std::string& id);
  int64_t SteadyMs() const;
  // How many requests the service has answered (any status below 500 other than 429): a count that
  // moves tells a caller whose request met no service that the service is there again.
  uint64_t AnswersSeen() const { return backoff_.Answers(); }
  // The one back-off for "the service cannot be reached" of everyone using this Client. API requests
  // report to it by themselves; callers that fetch the service's files another way report their answers
  // and failures too.
  ServiceBackoff& Backoff() { return backoff_; }

 private:
  // DownloadToLibrary's own download: attempts until no file fails for a reason that may pass.
  Result<LibraryDownload> DownloadWithRetries(const Target& target, Library& library, const DownloadOptions& options);
  // Announces, stores the sound's bytes from `body`, confirms and polls: the exchange after the rule
  // took the file.
  Result<Upload> SendUpload(const UploadableSound& sound, BodySource body, const std::atomic<bool>* cancel,
                            int32_t timeoutSeconds);
  // Token work is done by one thread at a time, without `mutex_` held: the others wait for the lane,
  // each able to leave when its own cancel flag rises. False when the caller's flag rose first.
  bool EnterTokenLane();
  void LeaveTokenLane();
  class TokenLane;
  // The ...Locked functions and the members below them run with the token lane held.
  void LoadSessionLocked();
  Result<std::string> AccessTokenLocked(bool force);
  // After a 401 to `rejected`: the token another thread renewed meanwhile, else a forced refresh.
  Result<std::string> RenewRejectedToken(const std::string& rejected);
  bool IsFreshLocked(const Tokens& tokens) const;
  // Drops the session; the store is cleared only while it still holds that session.
  void EndSessionLocked(const Tokens& ended, const std::optional<Tokens>& stored);

  ClientConfig config_;
  ServiceBackoff backoff_;
  std::string apiBase_;
  std::string webBase_;
  std::string userAgent_;
  std::mutex mutex_;  // guards tokenLaneBusy_ and tokenLaneWaiters_
  std::condition_variable tokenLaneFree_;
  bool tokenLaneBusy_ = false;
  int tokenLaneWaiters_ = 0;
  std::optional<Tokens> session_;
  bool sessionLoaded_ = false;
  // While signed out the store is read again now and then, for a sign-in made by another process.
  int64_t lastStoreReadMs_ = 0;
  // A session this Client ended: never taken back from a store that could not forget it.
  std::string droppedAccessToken_;
};

std::string NormalizeBaseUrl(std::string_view url);
std::string StripTrailingSlashes(std::string text);
std::string WebBaseFromApiBase(std::string_view apiBase);
std::string DefaultDeviceName();
// A random UUID of version 4, lower case.
std::string NewUuidV4();
bool IsValidId(std::string_view id);
Error InvalidIdError(std::string_view what, std::string_view id);

// The JSON body of a kit create (everything) or update (`onlySet`: only what the caller set).
nlohmann::json KitSaveBody(const KitSave& save, bool onlySet);
// The content type announced for a sound file, by its extension.
std::string ContentTypeForPath(const std::filesystem::path& file);
// The library's rule for what is uploaded, applied by UploadSound itself (a caller with a decoder judges
// the container's bytes further): a path without control characters naming a regular file (a symbolic
// link is followed to one) of 1 byte to 512 MiB whose content the player reads as WAV, AIFF, FLAC, MP3
// or Ogg Vorbis audio, by the same walks it goes by (FindSoundExtent). The file stays open in the
// result; its container's bytes are hashed in pieces, never held. Else why the file is refused (the
// message names the file); a raised `cancel` ends the reading (kind Cancelled).
Result<UploadableSound> OpenUploadableSound(const std::filesystem::path& file, const std::atomic<bool>* cancel);

// The Error of a non-2xx API answer; a body cut at kMaxAnswerBodyBytes is not read.
Error ApiErrorFromResponse(const HttpResponse& response);
// The body was cut at the transport's limit or is longer than kMaxAnswerBodyBytes.
bool AnswerBodyTooLarge(const HttpResponse& response);
// The body as JSON; nothing when it is too large in bytes or values, or is not JSON.
std::optional<nlohmann::json> ParseAnswerBody(const HttpResponse& response);
std::optional<Tokens> ParseTokenResponse(const nlohmann::json& body, int64_t nowMs, const std::string& clientId);
// The Error of a refused OAuth request; its details keep only the body's error members.
Error OAuthErrorFromResponse(int32_t status, const nlohmann::json& body);

}  // namespace kelvara
