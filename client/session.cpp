/*
 * Signs the Client in by the OAuth device flow, keeps its session and hands out access tokens,
 * refreshing them against the token store and the service. Every read or change of session_ and
 * the store happens inside a TokenLane, which lets one thread in at a time, and the methods named
 * Locked expect their caller to hold it. session_ is loaded lazily from the store, and rereads
 * while signed out are throttled. droppedAccessToken_ keeps an ended session from being read back
 * in. Requests go through PostForm, which passes the thread's cancel flag to the transport.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include "client/client.h"
#include "client/json_access.h"
#include "client/platform.h"

namespace kelvara {
namespace {

// A token counts as stale this long before it expires: with expiresAt at 1,000,000 ms, it stops
// being fresh at 940,000 and is refreshed first.
constexpr int64_t kRefreshMarginMs = 60000;
constexpr int32_t kFormTimeoutSeconds = 30;
// Bounds every poll interval: a service asking for 900 s is polled every 300 s.
constexpr int32_t kMaxPollIntervalSeconds = 300;
constexpr int32_t kSlowDownSeconds = 5;
// Caps the device code's lifetime at one week, whatever expires_in the service sends.
constexpr int64_t kMaxDeviceCodeLifetimeSeconds = 7 * 24 * 3600;
// Ten years: long enough for any real token, short enough that no sum with a clock value overflows.
constexpr int64_t kMaxTokenLifetimeSeconds = int64_t{10} * 366 * 24 * 3600;
// A keyring read is a D-Bus round trip: a signed-out Client looks again at most this often.
constexpr int64_t kSignedOutRereadMs = 2000;
// How often a thread waiting for the token lane looks at its cancel flag, which nobody signals.
constexpr auto kTokenLaneCheck = std::chrono::milliseconds(20);

Error NotSignedIn(std::string message) {
  return Error(ErrorKind::NotSignedIn, std::move(message), "not_signed_in");
}

Error BadTokenResponse() {
  return Error(ErrorKind::Parse, "the token response has no access_token", "bad_response");
}

// Only the OAuth error members of an answer: a token answer must never end up in an Error.
nlohmann::json ErrorMembers(const nlohmann::json& body) {
  // A body that is not an object gives JSON null; otherwise an object, possibly empty, with only
  // those of the three members that are present.
  if (!body.is_object()) return nullptr;
  nlohmann::json kept = nlohmann::json::object();
  for (const char* name : {"error", "error_description", "error_uri"}) {
    if (const nlohmann::json* member = FindMember(body, name)) kept[name] = *member;
  }
  return kept;
}

// None when the member is missing or is not a string, so an "error" sent as a number falls back to
// the caller's default.
std::optional<std::string> StringMember(const nlohmann::json& body, const char* name) {
  const nlohmann::json* member = FindMember(body, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Keeps an interval within 1 to 300 s: 0 gives 1, 45 stays 45, 900 gives 300.
int32_t ClampInterval(int64_t seconds) {
  return static_cast<int32_t>(std::clamp<int64_t>(seconds, 1, kMaxPollIntervalSeconds));
}

}  // namespace

// Holds the token lane for one scope. Entry fails only when the caller's cancel flag is set, and a
// lane that was never entered is not left on destruction.
class Client::TokenLane {
 public:
  explicit TokenLane(Client& client) : client_(client), entered_(client.EnterTokenLane()) {}
  ~TokenLane() {
    if (entered_) client_.LeaveTokenLane();
  }
  TokenLane(const TokenLane&) = delete;
  TokenLane& operator=(const TokenLane&) = delete;

  bool entered() const { return entered_; }

 private:
  Client& client_;
  const bool entered_;
};

// Waits in 20 ms steps instead of relying on a wake-up alone, so a cancel flag that nobody signals
// is still seen within one step.
bool Client::EnterTokenLane() {
  const std::atomic<bool>* cancel = CancelScope::Current();
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  std::unique_lock lock(mutex_);
  // Counted while waiting so that TokenWaiters can report how many threads are queued behind the
  // holder.
  ++tokenLaneWaiters_;
  while (tokenLaneBusy_ && !cancelled()) tokenLaneFree_.wait_for(lock, kTokenLaneCheck);
  --tokenLaneWaiters_;
  // Checked once more after the loop: a caller cancelled while the lane was free is refused all
  // the same and takes nothing.
  if (cancelled()) return false;
  tokenLaneBusy_ = true;
  return true;
}

// The number of threads waiting to enter the lane at this moment, read under mutex_.
int Client::TokenWaiters() {
  const std::lock_guard lock(mutex_);
  return tokenLaneWaiters_;
}

// The flag is cleared under mutex_ and every waiter is woken afterwards; each one rechecks
// tokenLaneBusy_ under the lock, so only one gets in.
void Client::LeaveTokenLane() {
  {
    const std::lock_guard lock(mutex_);
    tokenLaneBusy_ = false;
  }
  tokenLaneFree_.notify_all();
}

// None when access_token is missing or empty. An expires_in that is missing or not positive leaves
// expiresAt untouched.
std::optional<Tokens> ParseTokenResponse(const nlohmann::json& body, int64_t nowMs, const std::string& clientId) {
  Tokens tokens;
  tokens.accessToken = GetString(body, "access_token", "");
  if (tokens.accessToken.empty()) return std::nullopt;
  tokens.refreshToken = GetString(body, "refresh_token", "");
  const int64_t expiresIn = GetInt64(body, "expires_in", 0);
  // Capped at ten years: with nowMs 1,000,000 and expires_in 3600, expiresAt is 4,600,000.
  if (expiresIn > 0) tokens.expiresAt = nowMs + std::min(expiresIn, kMaxTokenLifetimeSeconds) * 1000;
  tokens.scope = GetString(body, "scope", "");
  tokens.clientId = clientId;
  return tokens;
}

// The code is the answer's "error" or "http_<status>" (a 502 with no body gives "http_502"), and
// the message falls back to that code. Details keep only the OAuth error members.
Error OAuthErrorFromResponse(int32_t status, const nlohmann::json& body) {
  std::string code = StringMember(body, "error").value_or("http_" + std::to_string(status));
  std::string message = StringMember(body, "error_description").value_or(code);
  Error result(ErrorKind::OAuth, std::move(message), std::move(code));
  result.httpStatus = status;
  result.details = ErrorMembers(body);
  return result;
}

// Any HTTP status comes back as a response; only a transport failure is an error. The answer body
// is capped at kMaxAnswerBodyBytes.
Result<FormResponse> Client::PostForm(const std::string& path, const FormPairs& pairs) {
  HttpRequest request;
  request.method = "POST";
  request.url = webBase_ + path;
  request.headers = DefaultHeaders();
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = FormEncode(pairs);
  request.timeoutSeconds = kFormTimeoutSeconds;
  request.maxBodyBytes = kMaxAnswerBodyBytes;
  Result<HttpResponse> sent = config_.transport->Send(request, CancelScope::Current());
  if (!sent.ok()) return std::move(sent).error();
  FormResponse response;
  response.status = sent.value().status;
  std::optional<nlohmann::json> parsed = ParseAnswerBody(sent.value());
  // A body that cannot be parsed leaves response.body default-constructed, so callers read their
  // defaults from it.
  if (parsed) response.body = std::move(*parsed);
  return response;
}

Result<DeviceAuthorization> Client::BeginSignIn() { return StartDeviceAuthorization(config_.scope); }

Result<DeviceAuthorization> Client::StartDeviceAuthorization(const std::string& scope) {
  if (config_.clientId.empty()) {
    return Error(ErrorKind::InvalidArgument, "ClientConfig::clientId is not set", "no_client_id");
  }
  // An empty scope falls back to the configured one.
  Result<FormResponse> answer = PostForm("/oauth/device_authorization",
                                         {{"client_id", config_.clientId},
                                          {"scope", scope.empty() ? config_.scope : scope},
                                          {"device_name", config_.deviceName},
                                          {"platform", PlatformName()}});
  if (!answer.ok()) return std::move(answer).error();
  const FormResponse& response = answer.value();
  if (response.status != 200) return OAuthErrorFromResponse(response.status, response.body);

  DeviceAuthorization auth;
  auth.deviceCode = GetString(response.body, "device_code", "");
  auth.userCode = GetString(response.body, "user_code", "");
  auth.verificationUri = GetString(response.body, "verification_uri", "");
  auth.verificationUriComplete = GetString(response.body, "verification_uri_complete", "");
  // Falls back to the plain verification URI when the service gives no complete one.
  if (auth.verificationUriComplete.empty()) auth.verificationUriComplete = auth.verificationUri;
  const int64_t interval = GetInt64(response.body, "interval", 5);
  // A missing interval counts as 5 s; 0, 1 or a negative value gives 1, and 900 gives 300.
  auth.interval = interval < 2 ? 1 : ClampInterval(interval);
  // A missing lifetime counts as 600 s; a negative one gives 0, so the first poll finds the code
  // already expired.
  const int64_t lifetime = std::clamp<int64_t>(GetInt64(response.body, "expires_in", 600), 0,
                                               kMaxDeviceCodeLifetimeSeconds);
  auth.expiresAt = NowMs() + lifetime * 1000;
  // Checked after the other fields are read; without either code there is nothing to poll with or
  // show.
  if (auth.deviceCode.empty() || auth.userCode.empty()) {
    return Error(ErrorKind::Parse, "the device authorization response is incomplete", "bad_response");
  }
  return auth;
}

// Makes one poll. An expired code is reported without asking the service; otherwise each OAuth
// error the flow knows maps to a status and any other answer becomes an OAuth error.
Result<DevicePollStatus> Client::PollDeviceToken(DeviceAuthorization& auth) {
  if (NowMs() >= auth.expiresAt) return DevicePollStatus::Expired;
  Result<FormResponse> answer = PostForm("/oauth/token", {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                          {"client_id", config_.clientId},
                                                          {"device_code", auth.deviceCode}});
  if (!answer.ok()) return std::move(answer).error();
  const FormResponse& response = answer.value();
  if (response.status == 200) {
    // StoreTokens fails as Parse when access_token is missing, as Cancelled when the lane is
    // refused, and as Io when only saving failed.
    const Result<void> stored = StoreTokens(response.body);
    if (stored.ok()) return DevicePollStatus::Authorized;
    // Signed in all the same, for this process only: that is what the record reports.
    if (stored.error().kind != ErrorKind::Io) return stored.error();
    auth.sessionSaved = false;
    return DevicePollStatus::Authorized;
  }
  const std::string error = GetString(response.body, "error", "");
  if (error == "authorization_pending") return DevicePollStatus::Pending;
  if (error == "slow_down") {
    // Adds five seconds for each slow_down, within the usual bounds: 5 becomes 10, and 298 becomes
    // 300.
    auth.interval = ClampInterval(int64_t{auth.interval} + kSlowDownSeconds);
    return DevicePollStatus::Pending;
  }
  if (error == "access_denied") return DevicePollStatus::Denied;
  if (error == "expired_token") return DevicePollStatus::Expired;
  return OAuthErrorFromResponse(response.status, response.body);
}

// Sleeps before every poll, so the first poll comes one interval after sign-in began. The interval
// is read again on each turn, so slow_down takes effect on the next sleep.
Result<void> Client::WaitForDeviceAuthorization(DeviceAuthorization& auth, const std::atomic<bool>* cancel) {
  while (true) {
    // Sleep returning false means the cancel flag ended the wait.
    if (!Sleep(ClampInterval(auth.interval) * 1000, cancel)) return Error(ErrorKind::Cancelled, "cancelled", "cancelled");
    Result<DevicePollStatus> polled = PollDeviceToken(auth);
    if (!polled.ok()) {
      // The network may come back before the code expires.
      if (polled.error().kind == ErrorKind::Network && NowMs() < auth.expiresAt) continue;
      return std::move(polled).error();
    }
    switch (polled.value()) {
      case DevicePollStatus::Pending:
        continue;
      case DevicePollStatus::Authorized:
        return {};
      case DevicePollStatus::Denied:
        return Error(ErrorKind::OAuth, "the sign-in was refused", "access_denied");
      case DevicePollStatus::Expired:
        return Error(ErrorKind::OAuth, "the sign-in code expired; start again", "expired_token");
    }
  }
}

// session_ is set before the save, so a failed save still leaves this process signed in.
Result<void> Client::StoreTokens(const nlohmann::json& body) {
  std::optional<Tokens> tokens = ParseTokenResponse(body, NowMs(), config_.clientId);
  if (!tokens) return BadTokenResponse();
  const TokenLane lane(*this);
  if (!lane.entered()) return CancelledError();
  session_ = *tokens;
  sessionLoaded_ = true;
  if (!config_.tokenStore->Save(apiBase_, *tokens)) {
    return Error(ErrorKind::Io, "could not save the session", "token_store");
  }
  return {};
}

bool Client::IsSignedIn() {
  // A caller that is being cancelled learns nothing.
  const TokenLane lane(*this);
  if (!lane.entered()) return false;
  LoadSessionLocked();
  return session_.has_value();
}

// Revokes the refresh token when there is one, otherwise the access token. The request is made
// after leaving the lane, so other threads are not held while it runs, and its result is ignored.
Result<void> Client::SignOut() {
  std::string revoked;
  bool cleared = false;
  {
    const TokenLane lane(*this);
    if (!lane.entered()) return CancelledError();
    LoadSessionLocked();
    if (session_) {
      revoked = session_->refreshToken.empty() ? session_->accessToken : session_->refreshToken;
      // Remembered so that a store that still holds this token, because Clear failed or another
      // process wrote it, does not sign the client back in.
      droppedAccessToken_ = session_->accessToken;
    }
    session_.reset();
    // Called even without a session, so an unreadable or stale store item is removed as well.
    cleared = config_.tokenStore->Clear(apiBase_);
  }
  // The local session is gone whatever the service says.
  if (!revoked.empty()) PostForm("/oauth/revoke", {{"token", revoked}, {"client_id", config_.clientId}});
  if (!cleared) return Error(ErrorKind::Io, "could not remove the saved session", "token_store");
  return {};
}

// Does nothing while a session is held. While signed out, the store is reread at most every 2 s:
// after a read at 10,000 ms, a call at 11,500 reads nothing and one at 12,000 reads again. A clock
// that went back rereads at once.
void Client::LoadSessionLocked() {
  if (session_) return;
  const int64_t now = NowMs();
  if (sessionLoaded_ && now >= lastStoreReadMs_ &&
      static_cast<uint64_t>(now) - static_cast<uint64_t>(lastStoreReadMs_) < kSignedOutRereadMs) {
    return;
  }
  std::optional<Tokens> stored = config_.tokenStore->Load(apiBase_);
  // A read its caller cancelled tells nothing of the store: other users of this client read it again.
  if (const std::atomic<bool>* cancel = CancelScope::Current(); cancel != nullptr && cancel->load()) return;
  sessionLoaded_ = true;
  lastStoreReadMs_ = now;
  // A stored session whose access token was dropped by sign-out or rejection is not taken back.
  if (stored && stored->accessToken != droppedAccessToken_) session_ = std::move(stored);
}

// An expiresAt of 0 means no expiry is known, and such a token always counts as fresh.
bool Client::IsFreshLocked(const Tokens& tokens) const {
  // Written so that a hostile expiry read from the store cannot overflow.
  return tokens.expiresAt == 0 || NowMs() + kRefreshMarginMs <= tokens.expiresAt;
}

// Forgets the session and restarts the reread timer. The store is cleared only when it still holds
// the ended session, by the same access token or the same non-empty refresh token, so a newer
// session saved there by another process survives.
void Client::EndSessionLocked(const Tokens& ended, const std::optional<Tokens>& stored) {
  session_.reset();
  droppedAccessToken_ = ended.accessToken;
  lastStoreReadMs_ = NowMs();
  const bool storeHoldsIt = stored && (stored->accessToken == ended.accessToken ||
                                       (!ended.refreshToken.empty() && stored->refreshToken == ended.refreshToken));
  if (storeHoldsIt) config_.tokenStore->Clear(apiBase_);
}

Result<std::string> Client::AccessToken(bool force) {
  const TokenLane lane(*this);
  if (!lane.entered()) return CancelledError();
  return AccessTokenLocked(force);
}

// Serves a request whose token was refused. If the session already holds a different, fresh token,
// another refresh came first: two requests refused with token A both get B, from a single refresh.
// An empty rejected token always forces a refresh.
Result<std::string> Client::RenewRejectedToken(const std::string& rejected) {
  const TokenLane lane(*this);
  if (!lane.entered()) return CancelledError();
  LoadSessionLocked();
  // Requests refused together share one refresh: whoever comes after it takes the renewed token.
  if (session_ && !rejected.empty() && session_->accessToken != rejected && IsFreshLocked(*session_)) {
    return session_->accessToken;
  }
  return AccessTokenLocked(true);
}

// With force set, a fresh token is refreshed anyway. The store is consulted first, then the
// service is asked with the refresh token; only the service's invalid_grant, invalid_client or
// unauthorized_client ends the session.
Result<std::string> Client::AccessTokenLocked(bool force) {
  LoadSessionLocked();
  if (!session_) return NotSignedIn("not signed in");
  Tokens current = *session_;
  if (!force && IsFreshLocked(current)) return current.accessToken;

  // Another module or process may have refreshed or signed in meanwhile.
  std::optional<Tokens> stored = config_.tokenStore->Load(apiBase_);
  // A stored session that differs from ours and was not dropped is adopted; even a stale one
  // supplies its refresh token to the steps below.
  if (stored && stored->accessToken != current.accessToken && stored->accessToken != droppedAccessToken_) {
    session_ = *stored;
    if (IsFreshLocked(*stored)) return stored->accessToken;
    current = *stored;
  }

  if (current.refreshToken.empty()) {
    EndSessionLocked(current, stored);
    return NotSignedIn("the token was rejected; sign in again");
  }

  // Refreshes under the client id that obtained the tokens, falling back to the configured one.
  const std::string clientId = current.clientId.empty() ? config_.clientId : current.clientId;
  Result<FormResponse> answer = PostForm(
      "/oauth/token", {{"grant_type", "refresh_token"}, {"client_id", clientId}, {"refresh_token", current.refreshToken}});
  // A failed request leaves the session as it is, so a later call can try again.
  if (!answer.ok()) return std::move(answer).error();
  const FormResponse& response = answer.value();
  if (response.status == 200) {
    std::optional<Tokens> renewed = ParseTokenResponse(response.body, NowMs(), clientId);
    if (!renewed) return BadTokenResponse();
    // An answer without a refresh token keeps the old one.
    if (renewed->refreshToken.empty()) renewed->refreshToken = current.refreshToken;
    session_ = *renewed;
    // The save result is ignored: the renewed session still holds in memory.
    config_.tokenStore->Save(apiBase_, *renewed);
    return renewed->accessToken;
  }
  const std::string error = GetString(response.body, "error", "");
  // Any other refusal, a server error for instance, keeps the session and reports the answer as an
  // OAuth error.
  if (error != "invalid_grant" && error != "invalid_client" && error != "unauthorized_client") {
    return OAuthErrorFromResponse(response.status, response.body);
  }
  // With rotating refresh tokens another process may have renewed the session with this very refresh
  // token just before us: its fresh session is in the store and must not be wiped.
  stored = config_.tokenStore->Load(apiBase_);
  if (stored && stored->refreshToken != current.refreshToken && stored->accessToken != droppedAccessToken_) {
    session_ = *stored;
    return stored->accessToken;
  }
  // Ends the session only when the store holds nothing newer to fall back on.
  EndSessionLocked(current, stored);
  Error ended = NotSignedIn(StringMember(response.body, "error_description").value_or("the session ended; sign in again"));
  ended.httpStatus = response.status;
  ended.details = ErrorMembers(response.body);
  return ended;
}

}  // namespace kelvara
