/*
 * Holds the Client's core: building it, and Request, the one path every service call takes. The
 * constructor normalizes the API base, derives or cleans the web base, and fills in a transport,
 * token store, device name and User-Agent where the config left them empty. Request builds the
 * address from the non-empty query pairs, rebuilds the headers on each pass, adds a bearer token
 * from AccessToken, sends through the transport under the thread's current cancel flag, and loops
 * to retry network errors, one 401 after renewing the token, and throttled answers. A final status
 * outside 2xx becomes an API error; a success body is parsed with a limit on its values. Sleep and
 * the transport see cancellation through CancelScope's per-thread flag.
 */
#include "client/client.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "client/json_access.h"
#include "client/platform.h"

namespace kelvara {
namespace {

constexpr const char* kLibraryVersion = "0.1.0";
constexpr const char* kApiVersion = "2026-12-04";
constexpr int32_t kRequestTimeoutSeconds = 30;
constexpr int32_t kSleepSliceMs = 50;
constexpr int kMaxRateRetries = 3;
constexpr int32_t kMaxNetworkWaitMs = 1000;
constexpr int32_t kNetworkWaitStepMs = 500;

std::string TrimBlanksAndTabs(std::string_view text) {
  // Only spaces and tabs are trimmed; a newline at either end stays in the address.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  return std::string(text);
}

// The leading decimal integer as atol reads it (leading white space, a sign, digits), without the locale
// and saturated instead of overflowing.
int64_t LeadingInteger(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  int64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    // Capping at 2^40 on every step keeps value * 10 far inside int64, so "99999999999999999999"
    // ends up as 2^40 instead of overflowing.
    value = std::min<int64_t>(value * 10 + (text[pos] - '0'), int64_t{1} << 40);
  }
  // "120abc" gives 120, "  -5" gives -5, and text without digits, such as an HTTP date, gives 0.
  return negative ? -value : value;
}

}  // namespace

bool AnswerBodyTooLarge(const HttpResponse& response) {
  // A body counts as too large when the transport cut it off or when it is longer than
  // kMaxAnswerBodyBytes.
  return response.bodyTruncated || response.body.size() > kMaxAnswerBodyBytes;
}

std::optional<nlohmann::json> ParseAnswerBody(const HttpResponse& response) {
  if (AnswerBodyTooLarge(response)) return std::nullopt;
  bool tooMany = false;
  // Only whether a value came back matters here; the too-many flag is not consulted.
  return ParseJsonBounded(response.body, kMaxAnswerValues, tooMany);
}

std::string StripTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string NormalizeBaseUrl(std::string_view url) {
  std::string text = StripTrailingSlashes(TrimBlanksAndTabs(url));
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "/v1") == 0) text.resize(text.size() - 3);
  return StripTrailingSlashes(std::move(text));
}

std::string WebBaseFromApiBase(std::string_view apiBase) {
  const std::string base = NormalizeBaseUrl(apiBase);
  const size_t separator = base.find("://");
  // An address without "://" is returned as normalized, without looking for a host.
  if (base.size() < 3 || separator == std::string::npos) return base;
  const size_t hostStart = separator + 3;
  const size_t hostEnd = base.find('/', hostStart);
  std::string host = base.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  // Only a leading "api." is removed from the host, so "api.host" becomes "host".
  if (host.size() >= 4 && host.compare(0, 4, "api.") == 0) host.erase(0, 4);
  // Any path after the host is dropped; the web base is the scheme and host alone.
  return base.substr(0, hostStart) + host;
}

std::string DefaultDeviceName() {
  std::optional<std::string> name = ComputerHostName();
  return name ? std::move(*name) : std::string(PlatformName()) + " PC";
}

std::string NewUuidV4() {
  // Each thread seeds its own engine once, from the random device mixed with the steady clock, so
  // threads never share generator state.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    const uint64_t random = (uint64_t{device()} << 32) ^ device();
    const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return std::mt19937_64(random ^ ticks);
  }();
  const uint64_t a = engine();
  const uint64_t b = engine();
  char text[40];
  // The "4" is written as a literal version digit; the variant field keeps 14 random bits and sets
  // the top two bits to 10, and the last group takes the low 48 bits of the second draw.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

bool IsValidId(std::string_view id) {
  // Accepts 1 to 64 letters, digits or underscores; a hyphen is refused, unlike a pack slug.
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

Error InvalidIdError(std::string_view what, std::string_view id) {
  return Error(ErrorKind::InvalidArgument, "not " + std::string(what) + " id: " + std::string(id),
               "invalid_argument");
}

Error ApiErrorFromResponse(const HttpResponse& response) {
  Error error(ErrorKind::Api, "", "");
  error.httpStatus = response.status;
  // The request id from the header wins; the body's "request_id" is used only when the header is
  // empty.
  error.requestId = response.Header("request-id");
  const std::optional<nlohmann::json> body = ParseAnswerBody(response);
  if (body && body->is_object()) {
    error.details = *body;
    const std::string type = GetString(*body, "type", "");
    const size_t hash = type.find('#');
    // The code is what follows the "#" in "type"; without one the "error" member is used instead.
    if (hash != std::string::npos) error.code = type.substr(hash + 1);
    if (error.code.empty()) error.code = GetString(*body, "error", "");
    // The first non-empty of detail, title and error_description becomes the message.
    for (const char* member : {"detail", "title", "error_description"}) {
      if (error.message.empty()) error.message = GetString(*body, member, "");
    }
    if (error.requestId.empty()) error.requestId = GetString(*body, "request_id", "");
  }
  // Without a usable body, a 404 gives code "http_404" and message "HTTP 404".
  if (error.code.empty()) error.code = "http_" + std::to_string(response.status);
  if (error.message.empty()) error.message = "HTTP " + std::to_string(response.status);
  return error;
}

Client::Client(ClientConfig config)
    : config_(std::move(config)), backoff_(config_.unreachablePauses, [this] { return SteadyMs(); }) {
  apiBase_ = NormalizeBaseUrl(config_.apiBaseUrl);
  // A web base given in the config only loses its trailing slashes; otherwise it is derived from
  // the API base.
  webBase_ = config_.webBaseUrl.empty() ? WebBaseFromApiBase(apiBase_) : StripTrailingSlashes(config_.webBaseUrl);
  if (!config_.transport) config_.transport = MakeDefaultTransport();
  if (!config_.tokenStore) config_.tokenStore = MakeMemoryTokenStore();
  if (config_.deviceName.empty()) config_.deviceName = DefaultDeviceName();
  // The prefix is followed by a space before the library's own product token.
  if (!config_.userAgentPrefix.empty()) userAgent_ = config_.userAgentPrefix + " ";
  userAgent_ += std::string("kelvara-client/") + kLibraryVersion + " (" + PlatformName() + ")";
}

HeaderList Client::DefaultHeaders() const {
  return {{"Accept", "application/json"}, {"User-Agent", userAgent_}, {"Kelvara-Version", kApiVersion}};
}

int64_t Client::NowMs() const {
  // An injected clock replaces the wall clock, so times can be set from outside.
  if (config_.clock) return config_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Client::SteadyMs() const {
  // An injected steady clock replaces the real one; the back-off reads time through this method.
  if (config_.steadyClock) return config_.steadyClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
// Per thread, so a scope set on one worker thread never cancels calls on another.
thread_local const std::atomic<bool>* currentCancelFlag = nullptr;
}  // namespace

// Scopes nest: each one saves the flag it replaces and its destructor puts that flag back.
CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(currentCancelFlag) { currentCancelFlag = flag; }

CancelScope::~CancelScope() { currentCancelFlag = previous_; }

const std::atomic<bool>* CancelScope::Current() { return currentCancelFlag; }

bool Client::Sleep(int32_t ms, const std::atomic<bool>* cancel) const {
  // Without an explicit flag, the current scope's flag is used.
  if (cancel == nullptr) cancel = CancelScope::Current();
  // An injected sleep takes over entirely, including the cancel check.
  if (config_.sleep) return config_.sleep(ms, cancel);
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Sleeping in slices of at most 50 ms lets a cancel stop the wait within one slice; 120 ms takes
  // three 50 ms slices, and 20 ms one slice of 20 ms.
  const auto slice = std::chrono::milliseconds(std::min(ms, kSleepSliceMs));
  while (std::chrono::steady_clock::now() < deadline) {
    if (cancelled()) return false;
    std::this_thread::sleep_for(slice);
  }
  // Returns false when cancelled, including a cancel that arrived during the last slice.
  return !cancelled();
}

Result<nlohmann::json> Client::Request(const std::string& method, const std::string& path,
                                       const FormPairs& query, const nlohmann::json& body, AuthMode auth,
                                       const std::string& idempotencyKey, int32_t* statusOut) {
  HttpRequest request;
  request.method = method;
  request.url = apiBase_ + path;
  FormPairs sentQuery;
  for (const auto& pair : query) {
    // Empty values are dropped, so callers can list every parameter and only the set ones are
    // sent.
    if (!pair.second.empty()) sentQuery.push_back(pair);
  }
  if (!sentQuery.empty()) request.url += "?" + FormEncode(sentQuery);
  const bool hasBody = !body.is_null();
  // Local names can be any bytes: invalid UTF-8 is replaced rather than thrown about.
  if (hasBody) request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeoutSeconds = kRequestTimeoutSeconds;
  request.maxBodyBytes = kMaxAnswerBodyBytes;

  int32_t networkWaitMs = 0;
  int rateRetries = 0;
  bool refreshed = false;
  std::string sentToken;
  while (true) {
    // Headers are rebuilt on each pass so a renewed token replaces the old Authorization header
    // instead of adding a second one.
    request.headers = DefaultHeaders();
    if (hasBody) request.headers.emplace_back("Content-Type", "application/json");
    if (!idempotencyKey.empty()) request.headers.emplace_back("Idempotency-Key", idempotencyKey);
    if (auth != AuthMode::None) {
      Result<std::string> token = AccessToken(false);
      sentToken.clear();
      if (token.ok()) {
        sentToken = token.value();
        request.headers.emplace_back("Authorization", "Bearer " + sentToken);
      } else if (auth == AuthMode::Required || token.error().kind != ErrorKind::NotSignedIn) {
        return std::move(token).error();
      }
    }

    // The number of answers seen before sending is handed to Unreached when the transport gets no
    // answer.
    const uint64_t answersBefore = backoff_.Answers();
    Result<HttpResponse> sent = config_.transport->Send(request, CancelScope::Current());
    if (!sent.ok()) {
      // No answer at all: the shared back-off decides when the service is asked again, not this call.
      if (NoAnswer(sent.error())) {
        backoff_.Unreached(answersBefore, sent.error());
        return std::move(sent).error();
      }
      // Only network errors on a GET or a keyed request are retried, since resending any other
      // request could repeat its effect.
      const bool retryable = sent.error().kind == ErrorKind::Network && (method == "GET" || !idempotencyKey.empty());
      // Waits grow by 500 ms: 500 ms, then 1000 ms, after which the next failure is returned, so
      // at most two retries.
      if (!retryable || networkWaitMs >= kMaxNetworkWaitMs) return std::move(sent).error();
      networkWaitMs += kNetworkWaitStepMs;
      Sleep(networkWaitMs, nullptr);
      continue;
    }
    const HttpResponse& response = sent.value();
    // Every status below 500 except 429 tells the back-off that the service answered.
    if (response.status < 500 && response.status != 429) backoff_.Answered();
    // A 401 triggers one renewal per call; the rejected token is passed so the renewal concerns
    // that token, and a second 401 falls through as an error.
    if (response.status == 401 && auth != AuthMode::None && !refreshed) {
      refreshed = true;
      Result<std::string> token = RenewRejectedToken(sentToken);
      if (!token.ok()) return std::move(token).error();
      continue;
    }
    const std::string retryAfter = response.Header("retry-after");
    // A 429 is always throttling; a 503 only when it carries Retry-After.
    const bool throttled = response.status == 429 || (response.status == 503 && !retryAfter.empty());
    if (throttled && rateRetries < kMaxRateRetries) {
      ++rateRetries;
      // Retry-After is read in seconds and clamped to 1..120: "abc" waits 1 s and "600" waits 120
      // s, for at most three retries.
      const int64_t seconds = std::clamp<int64_t>(LeadingInteger(retryAfter), 1, 120);
      Sleep(static_cast<int32_t>(seconds * 1000), nullptr);
      continue;
    }

    // The status is reported only for the final answer, after all retries.
    if (statusOut != nullptr) *statusOut = response.status;
    if (response.status < 200 || response.status > 299) return ApiErrorFromResponse(response);
    if (AnswerBodyTooLarge(response)) return Error(ErrorKind::Parse, "the response is too large", "bad_response");
    // An empty 2xx body becomes an empty object, so the record readers give their defaults.
    if (response.body.empty()) return nlohmann::json::object();
    bool tooMany = false;
    std::optional<nlohmann::json> parsed = ParseJsonBounded(response.body, kMaxAnswerValues, tooMany);
    // A body with more values than kMaxAnswerValues is reported as too large rather than as not
    // JSON.
    if (tooMany) return Error(ErrorKind::Parse, "the response is too large", "bad_response");
    if (!parsed) return Error(ErrorKind::Parse, "the response is not JSON", "bad_response");
    return std::move(*parsed);
  }
}

}  // namespace kelvara
