// The HTTP transport over libcurl.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "client/http_transport.h"
#include "client/system_library.h"
#include "client/text.h"

namespace kelvara {
namespace {

using namespace std::string_view_literals;

constexpr const char* kAgent = "kelvara-client";
constexpr long kBufferSize = 65536;
constexpr long kMaxRedirects = 10;
// How often a cancellable exchange looks at its flag while it waits for the peer.
constexpr int kCancelCheckMs = 25;

// libcurl's functions, the header serving for their declarations only: the library and the TLS,
// Kerberos, LDAP and SSH libraries it brings are loaded with the first request, not with the module.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
};

CurlApi& CurlTable() {
  static CurlApi api;
  return api;
}

// Loads libcurl once per process; false when it is not installed.
bool CurlLoaded() {
  static const bool loaded = [] {
    static SystemLibrary library("libcurl.so.4");
    CurlApi& api = CurlTable();
    library.Find(api.global_init, "curl_global_init");
    library.Find(api.easy_init, "curl_easy_init");
    library.Find(api.easy_cleanup, "curl_easy_cleanup");
    library.Find(api.easy_setopt, "curl_easy_setopt");
    library.Find(api.easy_strerror, "curl_easy_strerror");
    library.Find(api.easy_getinfo, "curl_easy_getinfo");
    library.Find(api.easy_perform, "curl_easy_perform");
    library.Find(api.slist_append, "curl_slist_append");
    library.Find(api.slist_free_all, "curl_slist_free_all");
    library.Find(api.url, "curl_url");
    library.Find(api.url_set, "curl_url_set");
    library.Find(api.url_get, "curl_url_get");
    library.Find(api.url_cleanup, "curl_url_cleanup");
    library.Find(api.free, "curl_free");
    library.Find(api.multi_init, "curl_multi_init");
    library.Find(api.multi_add_handle, "curl_multi_add_handle");
    library.Find(api.multi_perform, "curl_multi_perform");
    library.Find(api.multi_info_read, "curl_multi_info_read");
    library.Find(api.multi_poll, "curl_multi_poll");
    library.Find(api.multi_remove_handle, "curl_multi_remove_handle");
    library.Find(api.multi_cleanup, "curl_multi_cleanup");
    if (!library.loaded()) return false;
    // Never undone: a plug-in cannot know when the last user of curl is gone.
    return api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return loaded;
}

// Only once CurlLoaded() has answered true.
const CurlApi& Curl() { return CurlTable(); }

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoringAsciiCase(header.first, name)) return true;
  }
  return false;
}

// A name or value that could split the request or end it early.
bool IsUnsafeHeader(const std::pair<std::string, std::string>& header) {
  const auto& [name, value] = header;
  if (name.empty() || name.find_first_of(":\r\n\0 \t"sv) != std::string::npos) return true;
  return value.find_first_of("\r\n\0"sv) != std::string::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* handle) const { Curl().easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { Curl().url_cleanup(url); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { Curl().multi_cleanup(multi); }
};

// Sets options on one handle and keeps the first refusal with the option's name and curl's reason.
struct OptionSetter {
  CURL* handle;
  std::string refused;

  template <typename Value>
  void operator()(CURLoption option, const char* name, Value value) {
    Note(name, Curl().easy_setopt(handle, option, value));
  }
  // An option older libcurls do not know, whose absence costs only speed: only that refusal passes.
  template <typename Value>
  void Optional(CURLoption option, const char* name, Value value) {
    const CURLcode code = Curl().easy_setopt(handle, option, value);
    if (code != CURLE_UNKNOWN_OPTION) Note(name, code);
  }
  void Note(const char* name, CURLcode code) {
    if (code != CURLE_OK && refused.empty()) refused = std::string(name) + ": " + Curl().easy_strerror(code);
  }
  Result<void> Outcome() const {
    if (refused.empty()) return {};
    return Error(ErrorKind::InvalidArgument, "libcurl refused the option " + refused, "transport_option");
  }
};

bool IsCancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Runs the transfer. curl_easy_perform calls the progress callback only about once a second while it
// waits for the peer, so a cancellable transfer is driven here and its flag looked at every few
// tens of milliseconds: whoever cancels (a plug-in being closed) does not wait for the network.
CURLcode Perform(CURL* handle, const std::atomic<bool>* cancel) {
  if (cancel == nullptr) return Curl().easy_perform(handle);
  std::unique_ptr<CURLM, MultiDeleter> multi(Curl().multi_init());
  if (!multi || Curl().multi_add_handle(multi.get(), handle) != CURLM_OK) return Curl().easy_perform(handle);
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  while (!IsCancelled(cancel)) {
    int running = 0;
    if (Curl().multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int queued = 0;
      const CURLMsg* message = Curl().multi_info_read(multi.get(), &queued);
      result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (Curl().multi_poll(multi.get(), nullptr, 0, kCancelCheckMs, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  Curl().multi_remove_handle(multi.get(), handle);
  return result;
}

// The URL's scheme in lower case when curl can parse it, else empty.
std::string SchemeOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(Curl().url());
  if (!parsed || Curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  if (Curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  std::string text = AsciiLowered(scheme);
  Curl().free(scheme);
  return text;
}

struct Exchange {
  HttpResponse response;
  size_t maxBodyBytes = 0;
  const BodySink* sink = nullptr;
  const BodySource* source = nullptr;
  int64_t sourceLeft = 0;
  bool sourceFailed = false;
  const std::atomic<bool>* cancel = nullptr;
  CURL* handle = nullptr;
  bool headersDone = false;  // the final answer's header block has ended
  int32_t lastStatus = 0;    // of the latest status line
  bool bodyStarted = false;
  bool cancelled = false;
  bool refused = false;
};


size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  // Every status line starts a new answer: a redirect hop or an interim 1xx.
  if (line.substr(0, 5) == "HTTP/") {
    exchange.response.headers.clear();
    exchange.headersDone = false;
    exchange.lastStatus = 0;
    const size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      std::from_chars(line.data() + blank + 1, line.data() + line.size(), exchange.lastStatus);
    }
    return length;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The empty line ends a header block; an interim 1xx answer is followed by the real one.
  if (line.empty()) exchange.headersDone = exchange.lastStatus >= 200;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name = AsciiLowered(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  exchange.response.headers.emplace_back(std::move(name), std::string(value));
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  exchange.bodyStarted = true;
  if (IsCancelled(exchange.cancel)) {
    exchange.cancelled = true;
    return 0;
  }
  long status = 0;
  Curl().easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
  if (*exchange.sink && status >= 200 && status <= 299) {
    if (length > 0 && !(*exchange.sink)(data, length)) {
      exchange.refused = true;
      return 0;
    }
    return length;
  }
  std::string& body = exchange.response.body;
  if (exchange.maxBodyBytes != 0 && length > exchange.maxBodyBytes - body.size()) {
    body.append(data, exchange.maxBodyBytes - body.size());
    exchange.response.bodyTruncated = true;
    return 0;
  }
  body.append(data, length);
  return length;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (IsCancelled(exchange.cancel)) {
    exchange.cancelled = true;
    return CURL_READFUNC_ABORT;
  }
  if (exchange.sourceLeft <= 0) return 0;
  const size_t wanted = std::min<size_t>(size * count, static_cast<uint64_t>(exchange.sourceLeft));
  const int64_t got = (*exchange.source)(buffer, wanted);
  // A body that ends before its announced length would leave the peer waiting for the rest.
  if (got <= 0 || static_cast<uint64_t>(got) > wanted) {
    exchange.sourceFailed = true;
    return CURL_READFUNC_ABORT;
  }
  exchange.sourceLeft -= got;
  return static_cast<size_t>(got);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (!IsCancelled(exchange.cancel)) return 0;
  exchange.cancelled = true;
  return 1;
}

// Notes whether a socket curl is done with had reached its peer, then closes it.
int OnCloseSocket(void* user, curl_socket_t socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) *static_cast<bool*>(user) = true;
  return close(socket);
}

// The step of the exchange that failed, in the words callers see: the TLS handshake and the request's
// body belong to sending the request, everything up to the end of the answer's headers to receiving
// the response, and the body to reading. curl counts the TLS handshake into its connect time, so a
// connection that reached its peer without a connect time stalled in the handshake.
std::string FailedStep(const Exchange& exchange, const HttpRequest& request, bool secure, bool peerReached) {
  if (exchange.bodyStarted || exchange.headersDone) return kReadStep;
  curl_off_t connectTime = 0;
  Curl().easy_getinfo(exchange.handle, CURLINFO_CONNECT_TIME_T, &connectTime);
  if (connectTime == 0) return peerReached ? "send request" : "connect";
  curl_off_t handshakeTime = 0;
  Curl().easy_getinfo(exchange.handle, CURLINFO_APPCONNECT_TIME_T, &handshakeTime);
  if (secure && handshakeTime == 0) return "send request";
  curl_off_t uploaded = 0;
  Curl().easy_getinfo(exchange.handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  if (uploaded < static_cast<curl_off_t>(request.body.size())) return "send request";
  return "receive response";
}

Error NetworkError(CURLcode code, const std::string& step) {
  std::string message;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      message = step + ": timed out";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      message = "the server name could not be resolved";
      break;
    case CURLE_COULDNT_CONNECT:
      message = "could not connect to the server";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      message = "the connection was reset";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      message = "TLS error (certificate or protocol)";
      break;
    default:
      message = step + " failed (curl error " + std::to_string(static_cast<int>(code)) + ")";
      break;
  }
  Error error(ErrorKind::Network, std::move(message), "network_error");
  // Tells a failure before any answer from one that cut an answer short (NoAnswer).
  error.details = nlohmann::json{{"step", step}};
  return error;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options) : options_(std::move(options)) {}

  using HttpTransport::Send;

  Result<HttpResponse> Send(const HttpRequest& request, const BodySink& sink,
                            const std::atomic<bool>* cancel) override {
    if (IsCancelled(cancel)) return CancelledError();
    if (!CurlLoaded()) {
      return Error(ErrorKind::Network, "the network stack is not available (libcurl.so.4 could not be loaded)",
                   "network_error");
    }
    const std::string scheme = SchemeOf(request.url);
    if (scheme != "http" && scheme != "https") {
      return Error(ErrorKind::InvalidArgument, "invalid URL: " + request.url, "invalid_url");
    }
    for (const auto& header : request.headers) {
      if (IsUnsafeHeader(header)) {
        return Error(ErrorKind::InvalidArgument, "invalid header: " + header.first, "invalid_header");
      }
    }

    // Declared before the handle: curl may close its socket only when the handle goes.
    bool peerReached = false;
    std::unique_ptr<CURL, EasyDeleter> handle(Curl().easy_init());
    if (!handle) return Error(ErrorKind::Network, "curl_easy_init failed", "network_error");
    std::unique_ptr<curl_slist, SlistDeleter> headers(BuildHeaderList(request.headers));
    Exchange exchange;
    exchange.maxBodyBytes = request.maxBodyBytes;
    exchange.sink = &sink;
    exchange.cancel = cancel;
    exchange.handle = handle.get();
    if (request.bodySource) {
      exchange.source = &request.bodySource;
      exchange.sourceLeft = std::max<int64_t>(request.bodySourceSize, 0);
    }
    if (Result<void> configured = Configure(handle.get(), request, scheme, headers.get(), exchange, peerReached);
        !configured.ok()) {
      return configured.error();
    }

    const CURLcode code = Perform(handle.get(), cancel);
    if (exchange.cancelled || (code != CURLE_OK && IsCancelled(cancel))) return CancelledError();
    if (exchange.sourceFailed) return Error(ErrorKind::Io, "the request body could not be read", "io");
    if (exchange.refused) {
      return Error(ErrorKind::Io, "the transfer was aborted by the receiver", "aborted");
    }
    long status = 0;
    Curl().easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // A redirect that is not followed (to another scheme, from https down to http, or one hop too
    // many) leaves its 3xx answer as the response, as a client that follows no redirects would see it.
    const bool refusedRedirect = (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS) &&
                                 status >= 300 && status <= 399;
    if (code != CURLE_OK && !exchange.response.bodyTruncated && !refusedRedirect) {
      return NetworkError(code, FailedStep(exchange, request, scheme == "https", peerReached));
    }
    exchange.response.status = static_cast<int32_t>(status);
    return std::move(exchange.response);
  }

 private:
  // The request's own headers in order; curl's defaults are blanked so that nothing else is sent.
  static curl_slist* BuildHeaderList(const HeaderList& requestHeaders) {
    curl_slist* list = nullptr;
    const auto append = [&list](const std::string& line) {
      curl_slist* grown = Curl().slist_append(list, line.c_str());
      if (grown != nullptr) list = grown;
    };
    for (const auto& [name, value] : requestHeaders) {
      // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!HasHeader(requestHeaders, name)) append(std::string(name) + ":");
    }
    return list;
  }

  // Every option the request needs, each checked: a libcurl that refuses one (a build that cannot limit
  // protocols, say) fails the request with the option's name and curl's reason instead of sending it
  // with the option missing.
  Result<void> Configure(CURL* handle, const HttpRequest& request, const std::string& scheme, curl_slist* headers,
                         Exchange& exchange, bool& peerReached) const {
    OptionSetter set{handle, {}};
    const long seconds = request.timeoutSeconds < 1 ? 30 : request.timeoutSeconds;
    set(CURLOPT_URL, "CURLOPT_URL", request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
    // Never from https down to http.
    set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", scheme == "https" ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
    set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", kMaxRedirects);
    // Authorization is dropped on a hop to another host, port or scheme (no CURLOPT_UNRESTRICTED_AUTH).
    set(CURLOPT_UNRESTRICTED_AUTH, "CURLOPT_UNRESTRICTED_AUTH", 0L);
    set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    // A cancelled transfer does not wait for its name lookup, which a silent resolver holds for seconds.
    // Before libcurl 7.87 there is no such option; a cancel then waits for the lookup, nothing worse.
    set.Optional(CURLOPT_QUICK_EXIT, "CURLOPT_QUICK_EXIT", 1L);
    set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kBufferSize);
    set(CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
    set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
    if (!options_.caFile.empty()) set(CURLOPT_CAINFO, "CURLOPT_CAINFO", options_.caFile.c_str());
    // Per-phase limits, never a total one: a long download must not be cut.
    set(CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", seconds);
    set(CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT", kMinTransferBytesPerSecond);
    set(CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME", seconds);

    if (request.method == "GET") {
      set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L);
    } else if (request.bodySource) {
      // An upload is a PUT to curl; any other method is named over it.
      set(CURLOPT_UPLOAD, "CURLOPT_UPLOAD", 1L);
      set(CURLOPT_INFILESIZE_LARGE, "CURLOPT_INFILESIZE_LARGE", static_cast<curl_off_t>(exchange.sourceLeft));
      set(CURLOPT_READFUNCTION, "CURLOPT_READFUNCTION", &OnRead);
      set(CURLOPT_READDATA, "CURLOPT_READDATA", &exchange);
      if (request.method != "PUT") set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", request.method.c_str());
    } else {
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", request.method.c_str());
      // Methods that carry a body always state its length, even when it is empty.
      const bool bodyMethod = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
      if (!request.body.empty() || bodyMethod) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", request.body.data());
      }
    }
    set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers);
    if (!HasHeader(request.headers, "User-Agent")) set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", kAgent);

    set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &OnHeader);
    set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &exchange);
    set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &OnBody);
    set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &exchange);
    set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &OnProgress);
    set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &exchange);
    set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
    set(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", &OnCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", &peerReached);
    return set.Outcome();
  }

  const CurlTransportOptions options_;
};

}  // namespace

std::shared_ptr<HttpTransport> MakeCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<HttpTransport> MakeDefaultTransport() { return MakeCurlTransport(); }

}  // namespace kelvara
