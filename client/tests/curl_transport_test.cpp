/*
 * Drives the curl-backed HttpTransport against local fake servers and checks what goes on the wire
 * and what comes back. It covers exact request lines and header order, streamed request and
 * response bodies, bounded in-memory bodies and refused URLs and headers. It also covers
 * cancellation, the error texts of network failures and time-outs, certificate checks and redirect
 * rules. A getaddrinfo override shares a mutex, a condition variable, a waiting count and a
 * release flag with the lookup-cancellation test, so that test can hold one lookup open and let it
 * go only after the call has returned. RawListener captures raw request bytes, FakeService scripts
 * replies by method and path, and DeafListener lets the kernel take connections that nothing ever
 * reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/http_transport.h"
#include "client/tests/fake_service.h"
#include "client/tests/raw_listener.h"
#include "tests/support/hang_deadline.h"

// Name lookups of hosts under ".unanswered.test" get no answer until the test lets them go, as with a
// resolver that never replies; every other lookup is the system's.
namespace {
// Guards the two fields below; unansweredChanged is notified on each change to either, and every
// waiter rechecks its predicate under this lock.
std::mutex unansweredMutex;
std::condition_variable unansweredChanged;
// Number of lookups currently held inside getaddrinfo; the canceller waits for it to rise above
// zero, and the lookup test's last check waits for it to fall back to zero.
int unansweredWaiting = 0;
// Set once and never reset here, so after the lookup test every later lookup of such a host
// returns at once.
bool unansweredReleased = false;
}  // namespace

// Exported from the test program, so that curl's lookups come here.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                              const addrinfo* hints, addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // Resolved on first use to the next getaddrinfo after this one in symbol lookup order; the
  // static initialiser runs once even when first lookups race.
  static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || !std::string_view(node).ends_with(".unanswered.test")) {
    return system(node, service, hints, result);
  }
  std::unique_lock lock(unansweredMutex);
  ++unansweredWaiting;
  // Wakes the canceller thread, which waits for unansweredWaiting to exceed zero.
  unansweredChanged.notify_all();
  // Releases the mutex and blocks this resolver thread until the test sets unansweredReleased.
  unansweredChanged.wait(lock, [] { return unansweredReleased; });
  --unansweredWaiting;
  // Lets the final check of the lookup test see the count fall to zero.
  unansweredChanged.notify_all();
  return EAI_AGAIN;
}

namespace kelvara {
namespace {

using fake::FakeService;
using fake::RawListener;
using fake::Reply;

// A complete 200 reply with a two-byte body and Connection: close, so each exchange with a
// RawListener ends with its connection.
constexpr const char* kEmptyJsonAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

// Only url and headers are set; method and the other fields keep HttpRequest's defaults, which go
// out as GET, as ReadsResponseHeadersAsSent shows.
HttpRequest Get(const std::string& url, HeaderList headers = {}) {
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  return request;
}

// A port on which nothing listens.
int ClosedPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port zero lets the system pick a free loopback port, and getsockname then reads
  // which one it picked.
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket is closed without ever listening, so nothing is left on the port and a connect to
  // it is refused.
  close(probe);
  return ntohs(address.sin_port);
}

// Each case sends one request to a fresh RawListener and compares the raw bytes. The request line
// keeps the query's percent-encoding, and Host comes first. The given headers follow in their
// given order, with a default User-Agent right after Host when none was given. Content-Length is
// appended for a body, including an empty POST.
TEST(CurlTransportTest, SendsExactlyTheRequestsHeadersInOrder) {
  struct Case {
    const char* name;
    std::string method;
    HeaderList headers;
    std::string body;
    std::vector<std::string> expectedAfterHost;
  };
  // 2 << 20 is 2097152 bytes, the Content-Length the large-body case expects.
  const std::string bigBody(2 << 20, 'x');
  const Case cases[] = {
      {"api call",
       "POST",
       {{"Accept", "application/json"}, {"User-Agent", "App/1 kelvara-client/0.1.0 (Linux)"},
        {"Kelvara-Version", "2026-12-04"}, {"Content-Type", "application/json"}, {"Idempotency-Key", "k-1"},
        {"Authorization", "Bearer t"}},
       "{\"a\":1}",
       {"Accept: application/json", "User-Agent: App/1 kelvara-client/0.1.0 (Linux)", "Kelvara-Version: 2026-12-04",
        "Content-Type: application/json", "Idempotency-Key: k-1", "Authorization: Bearer t", "Content-Length: 7"}},
      {"form post",
       "POST",
       {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       "a=b%20c",
       // The agent name of a request without its own User-Agent.
       {"User-Agent: kelvara-client", "Accept: application/json", "Content-Type: application/x-www-form-urlencoded",
        "Content-Length: 7"}},
      {"signed get", "GET", {{"User-Agent", "ua"}}, "", {"User-Agent: ua"}},
      {"no headers at all", "GET", {}, "", {"User-Agent: kelvara-client"}},
      {"storage put of a large body",
       "PUT",
       {{"Content-Type", "audio/wav"}, {"x-amz-meta-kit", "k1"}, {"User-Agent", "ua"}},
       bigBody,
       {"Content-Type: audio/wav", "x-amz-meta-kit: k1", "User-Agent: ua", "Content-Length: 2097152"}},
      {"empty value and empty post", "POST", {{"User-Agent", "ua"}, {"X-Empty", ""}}, "",
       {"User-Agent: ua", "X-Empty:", "Content-Length: 0"}},
      {"delete", "DELETE", {{"User-Agent", "ua"}}, "", {"User-Agent: ua"}},
  };
  // Reused across cases; each case still gets its own listener, so Requests() holds exactly that
  // case's request.
  const auto transport = MakeCurlTransport();
  for (const Case& c : cases) {
    RawListener listener(kEmptyJsonAnswer);
    HttpRequest request = Get(listener.base() + "/v1/x?q=a%20b", c.headers);
    request.method = c.method;
    request.body = c.body;
    const Result<HttpResponse> result = transport->Send(request, nullptr);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().ToString();
    EXPECT_EQ(result.value().status, 200);
    ASSERT_EQ(listener.Requests().size(), 1u) << c.name;
    const std::string raw = listener.Requests()[0];
    EXPECT_EQ(fake::RequestLine(raw), c.method + " /v1/x?q=a%20b HTTP/1.1") << c.name;
    std::vector<std::string> expected = {"Host: 127.0.0.1:" + std::to_string(listener.port())};
    expected.insert(expected.end(), c.expectedAfterHost.begin(), c.expectedAfterHost.end());
    EXPECT_EQ(fake::HeaderLines(raw), expected) << c.name;
    // Only sizes are compared, which covers the 2 MiB body without a huge diff on failure.
    EXPECT_EQ(fake::BodyOf(raw).size(), c.body.size()) << c.name;
  }
}

// bodySource fills a buffer and returns how many bytes it wrote, while bodySourceSize announces
// the total. A negative return ends the exchange.
TEST(CurlTransportTest, StreamsARequestBodyFromItsSource) {
  const auto transport = MakeCurlTransport();
  constexpr int64_t kSize = 2 << 20;
  // The body comes in small uneven pieces and only as much as was announced is asked for.
  const auto pattern = [](int64_t offset) { return static_cast<char>('a' + offset % 23); };
  for (const std::string method : {"PUT", "POST"}) {
    RawListener listener(kEmptyJsonAnswer);
    HttpRequest request = Get(listener.base() + "/store/1?sig=s", {{"Content-Type", "audio/wav"}, {"User-Agent", "ua"}});
    request.method = method;
    int64_t produced = 0;
    request.bodySource = [&](char* buffer, size_t size) {
      // At most 997 bytes per call even when the buffer is larger, so the transport must keep
      // calling until all 2097152 bytes are in, about 2104 calls.
      const int64_t count = std::min<int64_t>(static_cast<int64_t>(size), 997);
      for (int64_t i = 0; i < count; ++i) buffer[i] = pattern(produced + i);
      produced += count;
      return count;
    };
    request.bodySourceSize = kSize;
    const Result<HttpResponse> result = transport->Send(request, nullptr);
    ASSERT_TRUE(result.ok()) << method << ": " << result.error().ToString();
    // Exactly kSize and no more: the transport stops asking once the announced size is reached.
    EXPECT_EQ(produced, kSize);
    const std::string raw = listener.Requests().at(0);
    EXPECT_EQ(fake::RequestLine(raw), method + " /store/1?sig=s HTTP/1.1");
    EXPECT_EQ(fake::HeaderLines(raw),
              (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(listener.port()), "Content-Type: audio/wav",
                                        "User-Agent: ua", "Content-Length: 2097152"}));
    const std::string body = fake::BodyOf(raw);
    ASSERT_EQ(body.size(), static_cast<size_t>(kSize));
    // Samples every 4099th byte instead of comparing all 2 MiB.
    for (int64_t i = 0; i < kSize; i += 4099) ASSERT_EQ(body[static_cast<size_t>(i)], pattern(i)) << i;
  }

  // A source that cannot go on ends the exchange as a local read failure, not a network one.
  RawListener listener(kEmptyJsonAnswer);
  HttpRequest request = Get(listener.base() + "/store/2");
  request.method = "PUT";
  int64_t produced = 0;
  request.bodySource = [&](char* buffer, size_t size) -> int64_t {
    // Fails once at least 100000 bytes are out, well short of the announced kSize, so the failure
    // comes mid-upload.
    if (produced >= 100000) return -1;
    std::fill(buffer, buffer + size, 'x');
    produced += static_cast<int64_t>(size);
    return static_cast<int64_t>(size);
  };
  request.bodySourceSize = kSize;
  const Result<HttpResponse> failed = transport->Send(request, nullptr);
  ASSERT_FALSE(failed.ok());
  // Io rather than Network, since the failure is the local source's; the exact message is part of
  // what callers see.
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_EQ(failed.error().message, "the request body could not be read");
}

// Response headers keep the server's order and duplicates, with names lower-cased. The space after
// a colon is dropped but a trailing space stays, so "X-Tight:value " gives "value ". Header()
// matches names case-insensitively, returns the first of duplicates, and returns an empty string
// when absent.
TEST(CurlTransportTest, ReadsResponseHeadersAsSent) {
  RawListener listener(
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 5\r\nX-Tight:value \r\nX-Dup: a\r\nx-dup: b\r\n"
      "Content-Length: 4\r\nConnection: close\r\n\r\nslow");
  const Result<HttpResponse> result = MakeCurlTransport()->Send(Get(listener.base()), nullptr);
  ASSERT_TRUE(result.ok()) << result.error().ToString();
  const HttpResponse& response = result.value();
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.body, "slow");
  const HeaderList expected = {{"retry-after", "5"}, {"x-tight", "value "}, {"x-dup", "a"}, {"x-dup", "b"},
                               {"content-length", "4"}, {"connection", "close"}};
  EXPECT_EQ(response.headers, expected);
  EXPECT_EQ(response.Header("RETRY-AFTER"), "5");
  EXPECT_EQ(response.Header("x-dup"), "a");
  EXPECT_EQ(response.Header("missing"), "");
  // A bare host requests "/".
  EXPECT_EQ(fake::RequestLine(listener.Requests().at(0)), "GET / HTTP/1.1");
}

// Every bad URL or header must fail, and the listener must see no request at all, so validation
// happens before any connection is made.
TEST(CurlTransportTest, RefusesBadUrlsAndHeadersBeforeAnyNetworkUse) {
  RawListener listener(kEmptyJsonAnswer);
  const std::string port = std::to_string(listener.port());
  const auto transport = MakeCurlTransport();
  // A URL with no scheme and several non-HTTP schemes pointed at the live listener, so a transport
  // that tried any of them would leave a request behind.
  const std::string urls[] = {"",
                              "not a url",
                              "127.0.0.1:" + port + "/x",
                              "file:///etc/passwd",
                              "ftp://127.0.0.1:" + port + "/x",
                              "gopher://127.0.0.1:" + port + "/x",
                              "dict://127.0.0.1:" + port + "/x",
                              "smb://127.0.0.1:" + port + "/x"};
  for (const std::string& url : urls) {
    const Result<HttpResponse> result = transport->Send(Get(url), nullptr);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidArgument) << url;
    // Code and message are fixed, with the message echoing the URL, e.g. "invalid URL: not a url".
    EXPECT_EQ(result.error().code, "invalid_url");
    EXPECT_EQ(result.error().message, "invalid URL: " + url);
  }
  // CR LF in a value or in a name, an empty name, and an embedded NUL each have to be refused with
  // invalid_header. The NUL case is the three-byte string a, NUL, b, built with an explicit
  // length.
  const HeaderList injections[] = {{{"X-A", "1\r\nAuthorization: Bearer stolen"}},
                                   {{"X-B\r\nX-C", "1"}},
                                   {{"", "1"}},
                                   {{"X-D", std::string("a\0b", 3)}}};
  for (const HeaderList& headers : injections) {
    const Result<HttpResponse> result = transport->Send(Get(listener.base(), headers), nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "invalid_header");
  }
  // Covers both loops: none of the twelve refused sends reached the listener.
  EXPECT_TRUE(listener.Requests().empty());
}

// A 2xx body goes to the sink in pieces of 1 to 65536 bytes and leaves response.body empty. A
// non-2xx body is kept in response.body instead, and an empty 200 never calls the sink.
TEST(CurlTransportTest, StreamsTwoHundredBodiesIntoTheSinkAndKeepsOthers) {
  FakeService service;
  std::string big(1 << 20, '\0');
  // A repeating a to z pattern, so the equality check catches reordered or dropped chunks.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Reply ok;
  ok.body = big;
  service.Enqueue("GET", "/file", ok);
  service.Enqueue("GET", "/missing", Reply::Json(404, {{"error", "gone"}}));
  service.Enqueue("GET", "/empty", Reply{});

  const auto transport = MakeCurlTransport();
  std::vector<size_t> chunks;
  std::string streamed;
  const BodySink sink = [&](const char* data, size_t size) {
    chunks.push_back(size);
    streamed.append(data, size);
    return true;
  };
  Result<HttpResponse> result = transport->Send(Get(service.base() + "/file"), sink, nullptr);
  ASSERT_TRUE(result.ok()) << result.error().ToString();
  EXPECT_EQ(streamed, big);
  EXPECT_TRUE(result.value().body.empty());
  // More than one chunk shows the 1 MiB body was streamed, not handed over whole.
  EXPECT_GT(chunks.size(), 1u);
  for (const size_t size : chunks) {
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, 65536u);
  }

  // Cleared so the final check sees only sink calls made during the /missing and /empty sends.
  chunks.clear();
  result = transport->Send(Get(service.base() + "/missing"), sink, nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().status, 404);
  // The 404 body bypassed the sink and is in the response.
  EXPECT_EQ(result.value().body, R"({"error":"gone"})");
  result = transport->Send(Get(service.base() + "/empty"), sink, nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().status, 200);
  // Neither the 404 nor the empty 200 called the sink.
  EXPECT_TRUE(chunks.empty());
}

// maxBodyBytes caps a body kept in memory. An endless 500 still ends as a successful result
// holding exactly the bound's bytes, with bodyTruncated set. A body under the bound is kept whole
// and not flagged.
TEST(CurlTransportTest, BodiesHeldInMemoryStopAtTheRequestsBound) {
  FakeService service;
  Reply endless = Reply::Json(500, {{"error", "oops"}});
  endless.fault = fake::Fault::Endless;
  service.Enqueue("GET", "/endless-error", endless);
  service.Enqueue("GET", "/small-error", Reply::Json(503, {{"error", "busy"}}));
  const auto transport = MakeCurlTransport();
  const BodySink sink = [](const char*, size_t) { return true; };

  // An error page without end, while the 2xx body would have gone to the sink.
  HttpRequest bounded = Get(service.base() + "/endless-error");
  // 64 * 1024 = 65536 bytes; the endless reply would otherwise never finish.
  bounded.maxBodyBytes = 64 * 1024;
  const Result<HttpResponse> endlessAnswer = transport->Send(bounded, sink, nullptr);
  // Reaching the bound is not an error: status and cut body still come back.
  ASSERT_TRUE(endlessAnswer.ok()) << endlessAnswer.error().ToString();
  EXPECT_EQ(endlessAnswer.value().status, 500);
  EXPECT_TRUE(endlessAnswer.value().bodyTruncated);
  EXPECT_EQ(endlessAnswer.value().body.size(), bounded.maxBodyBytes);

  bounded.url = service.base() + "/small-error";
  const Result<HttpResponse> small = transport->Send(bounded, sink, nullptr);
  ASSERT_TRUE(small.ok());
  EXPECT_FALSE(small.value().bodyTruncated);
  EXPECT_EQ(small.value().body, R"({"error":"busy"})");
}

// A sink returning false and a cancel flag both end the transfer with an error. A flag set before
// Send stops the call before any request reaches the service.
TEST(CurlTransportTest, SinkRefusalAndCancellationEndTheCall) {
  FakeService service;
  Reply ok;
  ok.body = std::string(300000, 'x');
  service.Enqueue("GET", "/refused", ok);
  Reply slow;
  slow.body = std::string(100000, 'y');
  slow.fault = fake::Fault::Trickle;
  slow.trickleMs = 20;
  service.Enqueue("GET", "/slow", slow);
  const auto transport = MakeCurlTransport();

  Result<HttpResponse> result =
      transport->Send(Get(service.base() + "/refused"), [](const char*, size_t) { return false; }, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Io);
  EXPECT_EQ(result.error().code, "aborted");
  EXPECT_EQ(result.error().message, "the transfer was aborted by the receiver");

  // Cancelled in the middle of a body that would take half an hour.
  std::atomic<bool> cancel{false};
  size_t received = 0;
  result = transport->Send(
      Get(service.base() + "/slow"),
      [&](const char*, size_t size) {
        received += size;
        // Set from inside the sink once 3 bytes have arrived, so the transport has to notice the
        // flag between chunks.
        if (received >= 3) cancel = true;
        return true;
      },
      &cancel);
  ASSERT_FALSE(result.ok());
  // The whole text is pinned, so any change to the cancelled error's wording fails here.
  EXPECT_EQ(result.error().ToString(), "cancelled cancelled: cancelled");
  // Far short of the 100000-byte body, which trickles out slowly.
  EXPECT_LT(received, 100000u);

  // A flag set before the call: nothing is sent.
  const size_t before = service.Requests().size();
  // cancel is still true from the previous send; this overload takes no sink.
  result = transport->Send(Get(service.base() + "/refused"), &cancel);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
  // No new request at the service shows the flag is checked before connecting.
  EXPECT_EQ(service.Requests().size(), before);
}

// Whoever cancels (a plug-in being closed) does not wait for a name lookup that gets no answer: the call
// returns while the lookup is still held.
TEST(CurlTransportTest, CancellingDuringANameLookupReturnsAtOnce) {
  const auto transport = MakeCurlTransport();
  std::atomic<bool> cancel{false};
  std::atomic<bool> returned{false};
  // Under the shared mutex this thread waits for a held lookup, sets cancel, then waits for the
  // main thread to mark returned. Only after that, or after a deadline, does it release the
  // lookup.
  std::thread canceller([&] {
    // The lookup is let go at the hang deadline at the latest, so a transport that waits for it fails here
    // instead of hanging.
    std::unique_lock lock(unansweredMutex);
    // False when no lookup showed up within the deadline; the lookup is still released below, so
    // nothing stays blocked.
    if (unansweredChanged.wait_for(lock, padloom::test::kHangDeadline, [] { return unansweredWaiting > 0; })) {
      cancel = true;
      // Holding the release until returned is set makes held true only if Send came back while the
      // lookup was still blocked.
      unansweredChanged.wait_for(lock, padloom::test::kHangDeadline, [&] { return returned.load(); });
    }
    // Reached on every path, deadlines included, so the resolver thread is always let go.
    unansweredReleased = true;
    unansweredChanged.notify_all();
  });
  // The .unanswered.test suffix routes curl's lookup into the override above.
  const Result<HttpResponse> result = transport->Send(Get("http://api.unanswered.test/v1/about"), &cancel);
  bool held = false;
  {
    std::lock_guard lock(unansweredMutex);
    // Read in the same locked step that sets returned, so the canceller cannot release the lookup
    // between the two.
    held = !unansweredReleased;
    returned = true;
    unansweredChanged.notify_all();
  }
  // Joined before the assertions, since an ASSERT returning early would leave a joinable
  // std::thread whose destructor ends the program.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(held) << "the call waited for the lookup";
  // The lookup left behind ends once answered.
  std::unique_lock lock(unansweredMutex);
  // The released lookup returns and lowers the count; waiting for zero shows no resolver thread
  // stays stuck.
  EXPECT_TRUE(unansweredChanged.wait_for(lock, padloom::test::kHangDeadline, [] { return unansweredWaiting == 0; }));
}

// Each failure ends with Network kind, code network_error and a message naming what happened. The
// cases are a stall before headers, a stall mid-body, a connection dropped mid-body, one closed
// with no reply, and a refused connection.
TEST(CurlTransportTest, NetworkFailuresGiveTheirTexts) {
  // The stalls outlast any timeout below; the service's end cuts them short.
  FakeService service;
  Reply stalledHead;
  // 600000 ms is ten minutes, far beyond the 1 and 10 second time-outs used below.
  stalledHead.delayMs = 600000;
  service.Enqueue("GET", "/stalled-head", stalledHead);
  Reply stalledBody;
  stalledBody.body = "abc";
  stalledBody.fault = fake::Fault::Trickle;
  stalledBody.trickleMs = 600000;
  service.Enqueue("GET", "/stalled-body", stalledBody);
  Reply dropped;
  dropped.body = std::string(1000, 'z');
  dropped.fault = fake::Fault::DropMidBody;
  dropped.bytesBeforeDrop = 10;
  service.Enqueue("GET", "/dropped", dropped);
  // An empty reply: the listener closes without answering, which the transport reports as a reset.
  RawListener silent("");

  struct Case {
    std::string url;
    int32_t timeoutSeconds;
    const char* message;
  };
  const Case cases[] = {
      {service.base() + "/stalled-head", 1, "receive response: timed out"},
      // Long enough for the headers to arrive on a busy machine before the body stalls.
      {service.base() + "/stalled-body", 10, "read: timed out"},
      {service.base() + "/dropped", 1, "the connection was reset"},
      {silent.base() + "/nothing", 1, "the connection was reset"},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", 1, "could not connect to the server"},
  };
  const auto transport = MakeCurlTransport();
  for (const Case& c : cases) {
    HttpRequest request = Get(c.url);
    // Per case, 1 second for most and 10 for the stalled body.
    request.timeoutSeconds = c.timeoutSeconds;
    const Result<HttpResponse> result = transport->Send(request, nullptr);
    ASSERT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error().kind, ErrorKind::Network) << c.url;
    EXPECT_EQ(result.error().code, "network_error");
    EXPECT_EQ(result.error().message, c.message) << c.url;
  }
}

// A port where connections are taken in by the system but nobody ever reads or answers.
class DeafListener {
 public:
  // Listens but never accepts; the kernel still completes connections into the backlog of 8, so
  // connects succeed while nothing is read or answered.
  DeafListener() {
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port zero lets the system choose; getsockname after listen reads the chosen port.
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(socket_, 8);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~DeafListener() { close(socket_); }
  // Not copyable, since a copy would close the same socket twice.
  DeafListener(const DeafListener&) = delete;
  DeafListener& operator=(const DeafListener&) = delete;

  std::string Url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// Time-outs name the step that stalled: a TLS handshake and an upload are part of sending the request.
TEST(CurlTransportTest, TimeOutsNameTheStepThatStalled) {
  struct Case {
    const char* name;
    const char* scheme;
    std::string body;
    const char* message;
  };
  // The https case stalls in the handshake because nothing answers, and the large upload stalls
  // because nobody drains it, so both count as sending. A plain GET goes out whole and then waits
  // for a reply.
  const Case cases[] = {
      {"no answer", "http", "", "receive response: timed out"},
      {"no TLS handshake", "https", "", "send request: timed out"},
      {"an upload nobody takes", "http", std::string(size_t{64} << 20, 'u'), "send request: timed out"},
  };
  const auto transport = MakeCurlTransport();
  for (const Case& c : cases) {
    DeafListener deaf;
    HttpRequest request = Get(deaf.Url(c.scheme));
    if (!c.body.empty()) {
      request.method = "PUT";
      request.body = c.body;
    }
    request.timeoutSeconds = 1;
    const Result<HttpResponse> result = transport->Send(request, nullptr);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, ErrorKind::Network) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

// A self-signed loopback certificate is refused by a default transport with a TLS error. It is
// accepted once its file is given to MakeCurlTransport as trusted.
TEST(CurlTransportTest, VerifiesCertificates) {
  const fake::TestCertificate& certificate = fake::LoopbackCertificate();
  ASSERT_FALSE(certificate.certFile.empty()) << "openssl could not make a certificate";
  FakeService secure({certificate.certFile, certificate.keyFile});
  ASSERT_TRUE(secure.running());

  const Result<HttpResponse> refused = MakeCurlTransport()->Send(Get(secure.base() + "/v1/assets"), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Network);
  EXPECT_EQ(refused.error().message, "TLS error (certificate or protocol)");

  const Result<HttpResponse> trusted =
      MakeCurlTransport({certificate.certFile})->Send(Get(secure.base() + "/v1/assets"), nullptr);
  ASSERT_TRUE(trusted.ok()) << trusted.error().ToString();
  EXPECT_EQ(trusted.value().status, 200);
}

// Redirects are followed with every header kept except Authorization, which survives only when
// scheme, host and port stay the same. The response carries only the last hop's headers.
TEST(CurlTransportTest, RedirectsNeverCarryTheTokenElsewhereNorDowngrade) {
  FakeService origin;
  FakeService other;
  // Both services accept the same token, so a 401 at the target can only mean the token was not
  // sent.
  origin.AcceptToken("secret");
  other.AcceptToken("secret");
  const HeaderList headers = {{"User-Agent", "ua"}, {"Authorization", "Bearer secret"}, {"X-Trace", "t1"}};
  const auto transport = MakeCurlTransport();

  struct Case {
    const char* name;
    Reply redirect;
    FakeService* target;
    bool keepsToken;
  };
  const std::string otherHost = "http://localhost:" + std::to_string(origin.port());
  const Case cases[] = {
      {"same origin", Reply::Redirect(302, origin.base() + "/v1/me"), &origin, true},
      {"relative", Reply::Redirect(307, "/v1/me"), &origin, true},
      {"another port", Reply::Redirect(307, other.base() + "/v1/me"), &other, false},
      {"another host name", Reply::Redirect(302, otherHost + "/v1/me"), &origin, false},
  };
  for (const Case& c : cases) {
    origin.Enqueue("GET", "/start", c.redirect);
    // Counted before the send, so each case checks for exactly one new request at its target.
    const size_t before = c.target->RequestsTo("/v1/me").size();
    const Result<HttpResponse> result = transport->Send(Get(origin.base() + "/start", headers), nullptr);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().ToString();
    EXPECT_EQ(result.value().status, c.keepsToken ? 200 : 401) << c.name;
    // An empty location shows these headers come from the final answer, not from the 3xx.
    EXPECT_EQ(result.value().Header("location"), "") << c.name << ": headers of the last hop only";
    const auto arrived = c.target->RequestsTo("/v1/me");
    ASSERT_EQ(arrived.size(), before + 1) << c.name;
    EXPECT_EQ(arrived.back().Has("Authorization"), c.keepsToken) << c.name;
    EXPECT_EQ(arrived.back().Header("X-Trace"), "t1") << c.name;
  }

  // Redirects to other schemes, down from https, or past the hop limit are not followed: their 3xx
  // answer is the response.
  origin.Enqueue("GET", "/to-file", Reply::Redirect(302, "file:///etc/passwd"));
  const Result<HttpResponse> toFile = transport->Send(Get(origin.base() + "/to-file"), nullptr);
  ASSERT_TRUE(toFile.ok()) << toFile.error().ToString();
  EXPECT_EQ(toFile.value().status, 302);
  EXPECT_EQ(toFile.value().Header("location"), "file:///etc/passwd");

  // Eleven 307s to the same path: the first request plus ten followed redirects reach /loop, and
  // the eleventh 307 comes back as the response.
  for (int hop = 0; hop <= 10; ++hop) {
    origin.Enqueue("GET", "/loop", Reply::Redirect(307, origin.base() + "/loop"));
  }
  const Result<HttpResponse> looped = transport->Send(Get(origin.base() + "/loop"), nullptr);
  ASSERT_TRUE(looped.ok()) << looped.error().ToString();
  EXPECT_EQ(looped.value().status, 307);
  EXPECT_EQ(origin.RequestsTo("/loop").size(), 11u);

  const fake::TestCertificate& certificate = fake::LoopbackCertificate();
  FakeService secure({certificate.certFile, certificate.keyFile});
  // An https origin redirecting to plain http on other; the 302 comes back and other receives
  // nothing, even though the headers carry the token.
  secure.Enqueue("GET", "/down", Reply::Redirect(302, other.base() + "/v1/me"));
  const size_t before = other.Requests().size();
  const Result<HttpResponse> downgraded =
      MakeCurlTransport({certificate.certFile})->Send(Get(secure.base() + "/down", headers), nullptr);
  ASSERT_TRUE(downgraded.ok()) << downgraded.error().ToString();
  EXPECT_EQ(downgraded.value().status, 302);
  EXPECT_EQ(other.Requests().size(), before);
}

}  // namespace
}  // namespace kelvara
