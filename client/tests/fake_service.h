#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http_transport.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kelvara::fake {

class FakeCatalogue;
class FakeOAuth;

// One request as the fake service received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and raw query as sent
  HeaderList headers;  // names as sent; grouped by name, not in wire order
  std::string body;
  int port = 0;

  bool Has(std::string_view name) const;
  std::string Header(std::string_view name) const;
};

enum class Fault {
  None,
  DropMidBody,  // headers and `bytesBeforeDrop` bytes of the body, then the connection closes
  Trickle,      // the body one byte every `trickleMs`
  Endless,      // the body, then filler without end until the peer hangs up
};

// What a file address answers instead of the file, once per fault queued for it (fake_downloads.cpp).
enum class FileFault {
  WrongBytes,   // the right length, one byte changed
  ShortBody,    // the last byte missing
  LongBody,     // the file, then filler without end
  DropMidBody,  // half the file, then the connection closes
  LinkExpired,  // 403
  LinkGone,     // 410
  Throttled,    // 429 with Retry-After
  Unavailable,  // 503 with Retry-After
  Trickle,      // the file one byte every 20 ms
};

// How the service holds back its answers until they are let go (FakeService::HoldAnswers).
enum class Hold {
  Silent,   // nothing at all: no status, no headers
  Trickle,  // the status, the headers and the body a byte every `kHeldTrickleMs`, all but its last byte
};
inline constexpr int kHeldTrickleMs = 100;

// The hold modes by name, for the tests and for kelvara-fake's --hold option.
struct HoldModeName {
  std::string_view name;
  Hold mode;
};
inline constexpr HoldModeName kHoldModes[] = {{"silent", Hold::Silent}, {"trickle", Hold::Trickle}};
std::optional<Hold> HoldModeByName(std::string_view name);

// A scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  HeaderList headers;
  int delayMs = 0;  // before the headers go out
  Fault fault = Fault::None;
  size_t bytesBeforeDrop = 0;
  int trickleMs = 0;
  // Run the service's own route first and keep its answer; only delay and fault apply.
  bool processFirst = false;

  static Reply Json(int status, const nlohmann::json& body);
  static Reply Redirect(int status, std::string location);
  // The service does the work, then the connection drops before the answer is read.
  static Reply ProcessThenDrop();
};

// How the fake processes the next uploads once they are completed.
struct UploadScript {
  int pendingPolls = 1;  // polls answered "processing" before the outcome
  std::string failure;   // not empty: processing fails with this reason
};

// One upload as the fake's storage and processing saw it.
struct FakeUpload {
  std::string id;
  nlohmann::json announcement;
  std::string signature;
  HeaderList storageHeaders;  // of the last storage PUT
  int64_t storedBytes = -1;   // -1: nothing stored
  std::string storedSha256;
  std::string storedBody;  // kept up to kMaxKeptUploadBytes: the sound's audio once processed
  bool completed = false;
  int polls = 0;
  UploadScript script;
};

// A sound id of the service's form ("ast_" and 26 capitals or digits) made from a short name: its
// letters and digits in capitals, then zeros; the fixtures name their sounds with it.
std::string SoundId(std::string_view name);
// Whether an id has the service's form.
bool IsServiceSoundId(std::string_view id);

// A problem answer of the service: its status, code and detail.
Reply Problem(int status, const std::string& code, const std::string& detail);

// A time when the service is down: it refuses connections `afterMs` after it started, for `forMs`, and
// then serves again on the same port. While down, every connection is taken, counted and reset unanswered.
struct Outage {
  int afterMs = 0;
  int forMs = 0;
};

// What came in during one second of the service's life: requests by "METHOD /path", and connections
// refused while it was down as kRefused.
struct SecondCount {
  int64_t second = 0;
  std::string what;
  int count = 0;
};
inline constexpr char kRefused[] = "refused";

struct Options {
  std::string certFile;  // with keyFile: serve https
  std::string keyFile;
  int threads = 40;
  int port = 0;  // 0: any free port
  std::string cataloguePath = {};  // empty: the catalogue file of the tests
  std::optional<Outage> outage = {};
};

// A Kelvara service on 127.0.0.1 and a free port, for tests and for trying the plug-in by hand. It
// records every request, answers scripted replies first (per method and path, in order) and otherwise
// its own small service: the catalogue of a JSON file (fake_catalogue.h), kits with idempotency keys and
// token refresh.
class FakeService {
 public:
  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const;
  // The service goes down: connections to its port are reset unanswered, and counted, until Serve.
  // Requests under way end.
  void RefuseConnections();
  // Back on the same port; false when the port cannot be had again.
  bool Serve();

  void Enqueue(const std::string& method, const std::string& path, Reply reply);
  // A bearer token the service accepts, and a refresh token that renews into `access`.
  void AcceptToken(const std::string& access);
  void AcceptRefreshToken(const std::string& refresh, const std::string& access);
  void AddAsset(nlohmann::json asset);
  // The OAuth endpoints (fake_oauth.h).
  FakeOAuth& oauth() { return *oauth_; }
  // A kit of any owner ("owner" object, "visibility"...); returns its id.
  std::string AddKit(nlohmann::json kit);
  std::optional<nlohmann::json> StoredKit(const std::string& id) const;
  void ScriptUploadProcessing(UploadScript script);
  // The storage refuses a body whose SHA-256 is not this (empty: any).
  void ExpectStorageSha256(std::string hex);
  std::vector<FakeUpload> Uploads() const;
  // The catalogue routes (fake_catalogue.h).
  FakeCatalogue& catalogue() { return *catalogue_; }

  // From now on the answers to requests whose "METHOD /path" begins with `prefix` (empty: every
  // request) are held in `mode` until ReleaseHeld, after the first `skip` of them went out as usual.
  // Storage uploads are not held.
  void HoldAnswers(Hold mode, std::string prefix, int skip = 0);
  // Lets every held answer go on and holds no more.
  void ReleaseHeld();
  // Runs `act` while the answers are held. False when it returned only after `hang_guard` had passed
  // and the answers were let go: it waited for them.
  bool ReturnsWhileHeld(const std::function<void()>& act, std::chrono::seconds hang_guard);
  // Answers that wait for ReleaseHeld now.
  int HeldAnswers() const;

  std::vector<RecordedRequest> Requests() const;
  // Requests whose "METHOD /path" begins with `prefix`, and connections refused while down for kRefused.
  int Count(std::string_view prefix) const;
  // Everything that came in, per second of the service's life and per "METHOD /path", in order.
  std::vector<SecondCount> CountsPerSecond() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  size_t KitCount() const;

  // Files served at base() + "/files/" + key, with the faults queued for them answered first.
  void AddFile(const std::string& key, std::string content);
  void AddFileFaults(const std::string& key, const std::vector<FileFault>& faults);
  // Links signed below `signature` answer 403 from now on.
  void ExpireLinksBefore(int signature);
  // A manifest entry for a served file under the manifest path `path`, its link signed with `signature`.
  nlohmann::json ManifestEntry(const std::string& key, const std::string& path, int signature = 1) const;
  // A download manifest answer for an asset target.
  static nlohmann::json Manifest(const std::string& assetId, const std::vector<nlohmann::json>& files,
                                 const std::string& expiresAt = "");
  std::vector<RecordedRequest> FileRequests(const std::string& key) const;
  int MaxConcurrentRequests() const;

 private:
  void Handle(const httplib::Request& request, httplib::Response& response);
  Reply Route(const RecordedRequest& request);
  Reply Kits(const RecordedRequest& request);
  Reply KitList(const RecordedRequest& request, bool signedIn);
  Reply KitUploads(const RecordedRequest& request);
  // The kit as GET answers it, with the service's records of the sounds its pads use.
  nlohmann::json KitAnswerLocked(const nlohmann::json& kit, bool signedIn) const;
  // An uploaded sound as an asset of the account: its record, its audio, its acquisition and its
  // download manifest; none for other requests.
  std::optional<Reply> UploadedSound(const RecordedRequest& request);
  // The processed upload that became this sound, or null.
  const FakeUpload* UploadOfSoundLocked(const std::string& assetId) const;
  void Storage(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
  Reply File(const RecordedRequest& request);
  bool Authorised(const RecordedRequest& request) const;
  struct HoldRule {
    Hold mode;
    std::string prefix;
    int skip;
  };
  // Counts an answer as held while it lives.
  class HeldMark;
  std::optional<Hold> HoldFor(const RecordedRequest& request);
  void Deliver(const Reply& reply, httplib::Response& response, std::optional<Hold> hold = std::nullopt);
  // Waits until the holds begun in `generation` are let go; false when the service is stopping.
  bool WaitForRelease(uint64_t generation);
  // Sleeps unless the service is stopping; false when it is.
  bool Wait(int ms);
  // Listens on port_ on a thread of its own; and ends that. Under listenMutex_.
  bool StartListeningLocked(bool bound);
  void StopListeningLocked();
  // While down: takes every connection to port_ and resets it at once. Under listenMutex_.
  void StartRefusingLocked();
  void StopRefusingLocked();
  void NoteArrival(std::string what);

  std::unique_ptr<FakeCatalogue> catalogue_;
  std::unique_ptr<httplib::Server> server_;
  std::mutex listenMutex_;  // guards thread_ and listenEnded_ against RefuseConnections and Serve
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
  std::thread outageThread_;
  int refuseSocket_ = -1;
  std::atomic<bool> refusing_{false};
  std::thread refuseThread_;
  int port_ = 0;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<std::pair<int64_t, std::string>> arrivals_;  // ms since start_, what came
  std::map<std::string, std::deque<Reply>> scripts_;
  std::set<std::string> accessTokens_;
  std::unique_ptr<FakeOAuth> oauth_;
  std::map<std::string, nlohmann::json> kits_;
  int kitSerial_ = 0;
  std::map<std::string, FakeUpload> uploads_;
  UploadScript uploadScript_;
  std::string expectedStorageSha256_;
  std::map<std::string, std::pair<int, nlohmann::json>> idempotent_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<FileFault>> fileFaults_;
  int validSignature_ = 0;
  int active_ = 0;
  int maxActive_ = 0;
  std::vector<HoldRule> holdRules_;
  uint64_t holdGeneration_ = 0;
  int held_ = 0;
};

// A self-signed certificate for 127.0.0.1, made once per process with the openssl command.
struct TestCertificate {
  std::string certFile;
  std::string keyFile;
};
const TestCertificate& LoopbackCertificate();

}  // namespace kelvara::fake
