#include "client/tests/fake_service.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "client/json_access.h"
#include "client/tests/fake_catalogue.h"
#include "client/tests/fake_oauth.h"
#include "client/text.h"

namespace kelvara::fake {
namespace {

using nlohmann::json;

}  // namespace

// Lower-case letters become capitals, capitals and digits are kept and anything else is dropped;
// resize then pads with '0' or cuts to 26. For "kick-1" the tail is KICK1, giving ast_KICK1 and 21
// zeros.
std::string SoundId(std::string_view name) {
  std::string tail;
  for (const char c : name) {
    if (c >= 'a' && c <= 'z') tail += static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) tail += c;
  }
  tail.resize(26, '0');
  return "ast_" + tail;
}

bool IsServiceSoundId(std::string_view id) {
  // Four characters of prefix plus 26 capitals or digits make 30, so every SoundId result passes.
  if (id.size() != 30 || !id.starts_with("ast_")) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

// Only 404 and 401 get their own titles; any other status is titled Bad Request. The request id is
// derived from the code.
Reply Problem(int status, const std::string& code, const std::string& detail) {
  return Reply::Json(status, {{"type", "https://kelvara.example/problems#" + code},
                              {"title", status == 404 ? "Not Found" : status == 401 ? "Unauthorized" : "Bad Request"},
                              {"detail", detail},
                              {"request_id", "req_" + code}});
}

// Header names match ignoring ASCII case, whatever spelling was sent.
bool RecordedRequest::Has(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoringAsciiCase(header.first, name)) return true;
  }
  return false;
}

// The first header of that name wins. An absent header and an empty one both give an empty string,
// which Has tells apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoringAsciiCase(header.first, name)) return header.second;
  }
  return {};
}

std::optional<Hold> HoldModeByName(std::string_view name) {
  for (const HoldModeName& entry : kHoldModes) {
    if (entry.name == name) return entry.mode;
  }
  return std::nullopt;
}

// Lives while an answer is held and counts itself in held_ for HeldAnswers. It keeps the hold
// generation current at its making, so only a later ReleaseHeld frees it.
class FakeService::HeldMark {
 public:
  explicit HeldMark(FakeService& service) : service_(service) {
    const std::lock_guard lock(service_.mutex_);
    generation_ = service_.holdGeneration_;
    ++service_.held_;
  }
  ~HeldMark() {
    const std::lock_guard lock(service_.mutex_);
    --service_.held_;
  }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;

  bool WaitForRelease() { return service_.WaitForRelease(generation_); }

 private:
  FakeService& service_;
  uint64_t generation_ = 0;
};

Reply Reply::Json(int status, const json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  reply.contentType = "text/plain";
  return reply;
}

// The route runs and its answer is kept, with only delay and fault taken from here.
// bytesBeforeDrop stays 0, so the peer gets the headers and none of the body.
Reply Reply::ProcessThenDrop() {
  Reply reply;
  reply.processFirst = true;
  reply.fault = Fault::DropMidBody;
  return reply;
}

FakeService::FakeService() : FakeService(Options()) {}

// Both helpers call back into this service: the catalogue to check bearer tokens, the OAuth side
// to make its issued access tokens accepted.
FakeService::FakeService(Options options)
    : catalogue_(std::make_unique<FakeCatalogue>(
          LoadCatalogue(options.cataloguePath.empty() ? DefaultCataloguePath() : options.cataloguePath),
          [this](const RecordedRequest& request) { return Authorised(request); })),
      oauth_(std::make_unique<FakeOAuth>([this](const std::string& access) { AcceptToken(access); })) {
  if (options.certFile.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  }
  // When the server cannot be set up, port_ stays 0 and running() is false.
  if (!server_->is_valid()) return;
  const int threads = options.threads;
  // Each answer in flight keeps a pool thread busy, held ones included, so threads bounds how many
  // can be open at once.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_keep_alive_timeout(1);
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  };
  // Storage PUTs go to a content-reader handler, so they never pass through Handle and no scripted
  // reply or hold applies to them.
  server_->Put("/storage/.*", [this](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& reader) { Storage(request, response, reader); });
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  if (options.port > 0) {
    if (!server_->bind_to_port("127.0.0.1", options.port)) return;
    port_ = options.port;
  } else {
    // bind_to_any_port gives -1 on failure, which is clamped to 0.
    port_ = std::max(server_->bind_to_any_port("127.0.0.1"), 0);
  }
  if (port_ <= 0) return;
  {
    const std::lock_guard lock(listenMutex_);
    StartListeningLocked(true);
  }
  if (const std::optional<Outage> outage = options.outage) {
    // The thread's Waits return false once the service is stopping, so destruction does not sit
    // out the outage.
    outageThread_ = std::thread([this, outage] {
      if (!Wait(outage->afterMs)) return;
      RefuseConnections();
      if (Wait(outage->forMs)) Serve();
    });
  }
}

// stopping_ is raised and broadcast first, so every Wait and WaitForRelease returns. The outage
// thread is joined before listenMutex_ is taken, because RefuseConnections and Serve take that
// lock.
FakeService::~FakeService() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  if (outageThread_.joinable()) outageThread_.join();
  const std::lock_guard lock(listenMutex_);
  StopListeningLocked();
  StopRefusingLocked();
}

bool FakeService::StartListeningLocked(bool bound) {
  // After an outage the port must be bound again, which fails if something else took it meanwhile.
  // listenEnded_ is cleared before the thread can set it.
  if (!bound && !server_->bind_to_port("127.0.0.1", port_)) return false;
  listenEnded_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Set whenever listening returns, even at once, so the wait in StopListeningLocked ends.
    listenEnded_ = true;
  });
  return true;
}

void FakeService::StopListeningLocked() {
  if (!thread_.joinable()) return;
  // stop() only reaches a server that has started listening.
  while (!server_->is_running() && !listenEnded_) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

void FakeService::RefuseConnections() {
  const std::lock_guard lock(listenMutex_);
  // The server stops first to free the port the refusing socket binds to; requests under way end
  // with it.
  StopListeningLocked();
  StartRefusingLocked();
}

bool FakeService::Serve() {
  const std::lock_guard lock(listenMutex_);
  if (thread_.joinable()) return true;
  StopRefusingLocked();
  return StartListeningLocked(false);
}

void FakeService::StartRefusingLocked() {
  if (refuseThread_.joinable()) return;
  refuseSocket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets the bind succeed while connections of the stopped server linger in
  // TIME_WAIT.
  setsockopt(refuseSocket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (refuseSocket_ < 0 || bind(refuseSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(refuseSocket_, 256) != 0) {
    // Without the port the connections are refused by the system, uncounted.
    if (refuseSocket_ >= 0) close(refuseSocket_);
    refuseSocket_ = -1;
    return;
  }
  // The loop checks refusing_ between polls of at most 20 ms, so a stop is noticed soon after it
  // is asked for.
  refusing_ = true;
  refuseThread_ = std::thread([this] {
    while (refusing_) {
      pollfd ready{refuseSocket_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const int connection = accept4(refuseSocket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Counted before the reset, so a caller that has seen its call fail finds it counted.
      NoteArrival(kRefused);
      // Closed with a reset and nothing read or sent: the peer gets no answer at all.
      const linger reset{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(connection);
    }
  });
}

void FakeService::StopRefusingLocked() {
  if (!refuseThread_.joinable()) return;
  // The thread is joined before the socket is closed, since the thread polls that socket.
  refusing_ = false;
  refuseThread_.join();
  close(refuseSocket_);
  refuseSocket_ = -1;
}

void FakeService::NoteArrival(std::string what) {
  // Time is taken before the lock, in ms since construction. Entries from racing threads can
  // therefore land slightly out of time order.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  const std::lock_guard lock(mutex_);
  arrivals_.emplace_back(ms.count(), std::move(what));
}

int FakeService::Count(std::string_view prefix) const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(arrivals_.begin(), arrivals_.end(),
                                        [&](const auto& arrival) { return arrival.second.starts_with(prefix); }));
}

std::vector<SecondCount> FakeService::CountsPerSecond() const {
  // An ordered map keyed by second and name sorts the result by second, then by name. Arrivals at
  // 999 ms and 1000 ms fall in seconds 0 and 1.
  std::map<std::pair<int64_t, std::string>, int> tally;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [ms, what] : arrivals_) ++tally[{ms / 1000, what}];
  }
  std::vector<SecondCount> counts;
  for (const auto& [key, count] : tally) counts.push_back({key.first, key.second, count});
  return counts;
}

std::string FakeService::base() const {
  return std::string(dynamic_cast<httplib::SSLServer*>(server_.get()) ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(port_);
}

void FakeService::Enqueue(const std::string& method, const std::string& path, Reply reply) {
  const std::lock_guard lock(mutex_);
  // The key is the exact method and path, without the query. Each request to that key takes the
  // oldest reply.
  scripts_[method + " " + path].push_back(std::move(reply));
}

void FakeService::HoldAnswers(Hold mode, std::string prefix, int skip) {
  const std::lock_guard lock(mutex_);
  // Rules are tried in the order added; the first whose prefix matches decides.
  holdRules_.push_back({mode, std::move(prefix), skip});
}

void FakeService::ReleaseHeld() {
  {
    const std::lock_guard lock(mutex_);
    holdRules_.clear();
    // Clearing the rules stops new holds. Bumping the generation wakes every answer held so far,
    // since each waits for a generation other than its own.
    ++holdGeneration_;
  }
  stopping_changed_.notify_all();
}

// A guard thread waits up to hang_guard for act to return; otherwise it lets the holds go so act
// can finish. If act returns in time, the holds stay in place.
bool FakeService::ReturnsWhileHeld(const std::function<void()>& act, std::chrono::seconds hang_guard) {
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  bool guard_fired = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, hang_guard, [&] { return returned; })) return;
    guard_fired = true;
    lock.unlock();
    ReleaseHeld();
  });
  act();
  {
    const std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_all();
  guard.join();
  return !guard_fired;
}

int FakeService::HeldAnswers() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

bool FakeService::WaitForRelease(uint64_t generation) {
  std::unique_lock lock(mutex_);
  // Wakes on stopping or on any ReleaseHeld since the mark was made. It returns false when
  // stopping, so the caller gives up on the answer.
  stopping_changed_.wait(lock, [&] { return stopping_ || holdGeneration_ != generation; });
  return !stopping_;
}

std::optional<Hold> FakeService::HoldFor(const RecordedRequest& request) {
  const std::string key = request.method + " " + request.path;
  const std::lock_guard lock(mutex_);
  // A matching rule with skips left lets this answer through and spends one skip, without trying
  // later rules. With skip 2, the first two matching answers go out as usual.
  for (HoldRule& rule : holdRules_) {
    if (!key.starts_with(rule.prefix)) continue;
    if (rule.skip > 0) {
      --rule.skip;
      return std::nullopt;
    }
    return rule.mode;
  }
  return std::nullopt;
}

void FakeService::AcceptToken(const std::string& access) {
  const std::lock_guard lock(mutex_);
  accessTokens_.insert(access);
}

void FakeService::AcceptRefreshToken(const std::string& refresh, const std::string& access) {
  oauth_->AcceptRefreshToken(refresh, access);
}

void FakeService::AddAsset(json asset) { catalogue_->AddAsset(std::move(asset)); }

std::vector<RecordedRequest> FakeService::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::RequestsTo(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : Requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

size_t FakeService::KitCount() const {
  const std::lock_guard lock(mutex_);
  return kits_.size();
}

int FakeService::MaxConcurrentRequests() const {
  const std::lock_guard lock(mutex_);
  return maxActive_;
}

bool FakeService::Wait(int ms) {
  std::unique_lock lock(mutex_);
  // True when the full time passed, false as soon as the service stops. Wait(0) serves as a check
  // for stopping.
  return !stopping_changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void FakeService::Handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.target = request.target;
  recorded.body = request.body;
  recorded.port = request.local_port;
  for (const auto& [name, value] : request.headers) {
    // cpp-httplib adds the peer's addresses as headers of its own.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    recorded.headers.emplace_back(name, value);
  }

  // Counted before any script, delay or hold, so Count sees the request while its answer still
  // waits.
  NoteArrival(recorded.method + " " + recorded.path);
  std::optional<Reply> scripted;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    // active_ stays raised while routing and Deliver run, delays and silent holds included. Bodies
    // streamed by content providers are written after Handle returns.
    maxActive_ = std::max(maxActive_, ++active_);
    auto& queue = scripts_[recorded.method + " " + recorded.path];
    if (!queue.empty()) {
      scripted = std::move(queue.front());
      queue.pop_front();
    }
  }
  // A plain scripted reply replaces routing, leaving the service's state untouched. A processFirst
  // reply runs the route and lends its delay and fault fields to the routed answer.
  Reply reply = scripted && !scripted->processFirst ? *scripted : Route(recorded);
  if (scripted && scripted->processFirst) {
    reply.delayMs = scripted->delayMs;
    reply.fault = scripted->fault;
    reply.bytesBeforeDrop = scripted->bytesBeforeDrop;
    reply.trickleMs = scripted->trickleMs;
  }
  // The hold is looked up after routing, so a held request has already taken effect; only its
  // answer waits.
  Deliver(reply, response, HoldFor(recorded));
  const std::lock_guard lock(mutex_);
  --active_;
}

void FakeService::Deliver(const Reply& reply, httplib::Response& response, std::optional<Hold> hold) {
  if (reply.delayMs > 0 && !Wait(reply.delayMs)) return;
  // A held trickle ignores the reply's fault. Each byte waits kHeldTrickleMs, except the last,
  // which waits for release: a 3-byte body sends bytes 0 and 1 after 100 ms each and byte 2 after
  // ReleaseHeld. The shared mark keeps the answer counted until the provider is destroyed.
  if (hold == Hold::Trickle && !reply.body.empty()) {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    const auto body = std::make_shared<std::string>(reply.body);
    const auto mark = std::make_shared<HeldMark>(*this);
    response.set_content_provider(body->size(), reply.contentType,
                                  [this, body, mark](size_t offset, size_t, httplib::DataSink& sink) {
                                    const bool last = offset + 1 >= body->size();
                                    if (!(last ? mark->WaitForRelease() : Wait(kHeldTrickleMs))) return false;
                                    return sink.write(body->data() + offset, 1);
                                  });
    return;
  }
  if (hold.has_value()) {
    // Silent, and a trickle of an empty body: nothing goes out until the hold is let go.
    HeldMark mark(*this);
    if (!mark.WaitForRelease()) return;
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  const auto body = std::make_shared<std::string>(reply.body);
  switch (reply.fault) {
    case Fault::None:
      response.set_content(*body, reply.contentType);
      break;
    case Fault::DropMidBody: {
      // The promised length never arrives: the peer sees the connection end mid-body.
      const size_t sent = std::min(reply.bytesBeforeDrop, body->size());
      // The promised length is one more than the body. A 10-byte body with bytesBeforeDrop 4 is
      // announced as 11 and gets 4; returning false ends the connection.
      response.set_content_provider(body->size() + 1, reply.contentType,
                                    [body, sent](size_t, size_t, httplib::DataSink& sink) {
                                      if (sent > 0) sink.write(body->data(), sent);
                                      return false;
                                    });
      break;
    }
    case Fault::Endless: {
      // Chunked, with no length: the body, then 64 KiB of filler at a time while the peer takes it
      // and the service is not stopping.
      response.set_chunked_content_provider(reply.contentType, [this, body](size_t, httplib::DataSink& sink) {
        static const std::string filler(65536, 'z');
        if (!body->empty() && !sink.write(body->data(), body->size())) return false;
        while (sink.is_writable() && Wait(0)) {
          if (!sink.write(filler.data(), filler.size())) return false;
        }
        return false;
      });
      break;
    }
    case Fault::Trickle: {
      const int pause = reply.trickleMs;
      response.set_content_provider(body->size(), reply.contentType,
                                    [this, body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (!Wait(pause)) return false;
                                      return sink.write(body->data() + offset, 1);
                                    });
      break;
    }
  }
}

bool FakeService::Authorised(const RecordedRequest& request) const {
  const std::string header = request.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The Bearer prefix is matched case-sensitively; the rest must equal an accepted token exactly.
  if (header.compare(0, kBearer.size(), kBearer) != 0) return false;
  const std::lock_guard lock(mutex_);
  return accessTokens_.count(header.substr(kBearer.size())) > 0;
}

Reply FakeService::Route(const RecordedRequest& request) {
  const std::string& path = request.path;
  // Routes are tried in order and the first answer wins. OAuth paths reach the OAuth side only by
  // POST, and uploaded sounds are checked before the catalogue.
  if (path.rfind("/oauth/", 0) == 0 && request.method == "POST") return oauth_->Handle(request);
  if (std::optional<Reply> reply = UploadedSound(request)) return std::move(*reply);
  if (std::optional<Reply> reply = catalogue_->Route(request, base())) return std::move(*reply);
  if (path.rfind("/v1/kits", 0) == 0) return Kits(request);
  if (path.rfind("/files/", 0) == 0 && request.method == "GET") return File(request);
  return Problem(404, "not_found", "no route for " + request.method + " " + path);
}

const TestCertificate& LoopbackCertificate() {
  // Made once per process in a function-local static, and a failed openssl command is cached too,
  // as empty paths. The files go under loopback-tls in PADLOOM_TEST_ROOT, or in /tmp when that is
  // unset.
  static const TestCertificate certificate = [] {
    const char* root = std::getenv("PADLOOM_TEST_ROOT");
    const std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : "/tmp") / "loopback-tls";
    std::filesystem::create_directories(dir);
    TestCertificate made{(dir / "cert.pem").string(), (dir / "key.pem").string()};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + made.keyFile + "' -out '" + made.certFile +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return TestCertificate{};
    return made;
  }();
  return certificate;
}

}  // namespace kelvara::fake
