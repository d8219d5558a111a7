#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error.h"

namespace kelvara {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fills `buffer` with the next bytes of a streamed request body: how many, or 0 or less when it cannot.
using BodySource = std::function<int64_t(char* buffer, size_t size)>;

// The slowest rate a transfer may keep up for a whole `timeoutSeconds` before it ends as a stall: a
// peer that trickles a byte now and then holds no thread, lock or file for ever.
inline constexpr long kMinTransferBytesPerSecond = 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order, and nothing else but framing
  std::string body;    // empty: no body
  // A body streamed in pieces instead of `body`: exactly `bodySourceSize` bytes are asked of it.
  BodySource bodySource;
  int64_t bodySourceSize = 0;
  // Per phase: connecting, and any stretch of this long in which the transfer runs slower than
  // kMinTransferBytesPerSecond (a stall). Below 1 means 30.
  int32_t timeoutSeconds = 30;
  // The most body bytes collected in the response (a body given to a sink is not counted); a longer
  // body ends the transfer there and the response says so. 0: no limit.
  size_t maxBodyBytes = 0;
};

struct HttpResponse {
  int32_t status = 0;
  HeaderList headers;  // names in ASCII lower case, in the order received
  std::string body;    // empty when a 2xx body went to a sink
  bool bodyTruncated = false;  // the body was longer than the request's maxBodyBytes

  // The first header of that name (any case), or "".
  std::string Header(std::string_view name) const;
};

// Receives a 2xx body in chunks of 1 to 65536 bytes; false stops the transfer.
using BodySink = std::function<bool(const char* data, size_t size)>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // One exchange. A non-2xx status is a response, not a failure. Safe on any number of threads.
  virtual Result<HttpResponse> Send(const HttpRequest& request, const BodySink& sink,
                                    const std::atomic<bool>* cancel) = 0;

  Result<HttpResponse> Send(const HttpRequest& request, const std::atomic<bool>* cancel) {
    return Send(request, BodySink(), cancel);
  }
};

struct CurlTransportOptions {
  // A PEM file of certificates to trust instead of the system's (tests with their own authority).
  std::string caFile;
};

// The libcurl transport: http and https only, TLS 1.2 or newer with verified certificates.
std::shared_ptr<HttpTransport> MakeCurlTransport(CurlTransportOptions options = {});
// The transport a Client uses when its configuration names none.
std::shared_ptr<HttpTransport> MakeDefaultTransport();

Error CancelledError();

// The step a network failure's `details` name ("step"): the failing exchange had begun to read an answer.
inline constexpr char kReadStep[] = "read";
// Whether a network failure came before any answer began (no connection, a reset or a silence before the
// status line): the peer could not be reached, rather than an answer being cut short.
bool NoAnswer(const Error& error);

}  // namespace kelvara
