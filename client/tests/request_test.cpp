/*
 * Exercises Client::Request and PostForm end to end over the real curl transport. This covers
 * header order and encoding, retries of dropped, throttled and unreachable calls, error-body
 * mapping, size and depth limits, token refresh, session states, and cancellation through
 * CancelScope. Fixture clients share one memory token store and a RecordedClock, so every pause is
 * recorded in milliseconds instead of slept, and tests compare those lists exactly. Tests queue
 * replies per method and path on the fake service and read back the requests it saw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <locale>
#include <memory>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "client/tests/fake_service.h"
#include "client/tests/raw_listener.h"
#include "client/tests/recorded_clock.h"
#include "tests/support/wait_for.h"

namespace kelvara {
namespace {

using fake::FakeService;
using fake::Reply;
using nlohmann::json;

// The fake service cuts this reply partway through its body; the client reports it as "the
// connection was reset".
Reply Dropped() {
  Reply reply;
  reply.body = "{\"partial\":true}";
  reply.fault = fake::Fault::DropMidBody;
  return reply;
}

// Takes the reply by value so one base reply can be varied per case.
Reply WithHeader(Reply reply, const char* name, const char* value) {
  reply.headers.emplace_back(name, value);
  return reply;
}

// The real transport against the fake service, with a clock that only the recorded waits move.
class RequestTest : public testing::Test {
 protected:
  // Clients share the fixture's transport and token store, so tokens saved by SignIn are seen by
  // every client made for that service.
  std::shared_ptr<Client> MakeClient(const std::string& base) {
    ClientConfig config;
    config.apiBaseUrl = base + "/v1/";
    config.clientId = "padloom-test";
    config.userAgentPrefix = "KelvaraPadloom/0.2.0";
    config.transport = transport_;
    config.tokenStore = store_;
    clock_.Attach(config);
    return std::make_shared<Client>(std::move(config));
  }

  // Saves under the normalized base, which is where the clients look tokens up.
  void SignIn(const std::string& base, Tokens tokens) { store_->Save(NormalizeBaseUrl(base), tokens); }

  std::vector<int32_t> TakeWaits() { return clock_.TakeWaits(); }

  // Built once per test and shared by every client MakeClient returns.
  const std::shared_ptr<HttpTransport> transport_ = MakeCurlTransport();
  const std::shared_ptr<TokenStore> store_ = MakeMemoryTokenStore();
  RecordedClock clock_;
};

// Uses the raw listener because it keeps headers in arrival order. The first body's Content-Length
// is 30 bytes: keys come out sorted and the invalid byte in the title is replaced, not refused.
TEST_F(RequestTest, SendsTheSpecifiedHeadersInOrderWithoutTheLocale) {
  fake::RawListener listener("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const auto client = MakeClient(listener.base());
  SignIn(listener.base(), {"tok", "", 0, "", "padloom-test"});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(listener.port());
  const std::string agent = "User-Agent: KelvaraPadloom/0.2.0 kelvara-client/0.1.0 (Linux)";

  // A host may run with a decimal comma.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // The old locale name was copied into a string first, since a later setlocale may overwrite the
  // text it points to. The calls run under a decimal-comma locale, and "92.5" must still be
  // written with a point.
  const bool german = std::setlocale(LC_ALL, "de_DE.utf8") != nullptr;
  const json body = {{"title", "Kit \xFF"}, {"bpm", 92.5}};
  ASSERT_TRUE(client->Request("POST", "/v1/kits", {}, body, AuthMode::Required, "key-1").ok());
  ASSERT_TRUE(client->Request("GET", "/v1/assets", {{"q", "kick drum"}, {"kind", ""}, {"tag", "a,b"}}, nullptr,
                              AuthMode::None, "")
                  .ok());
  ASSERT_TRUE(client->Request("DELETE", "/v1/kits/k1", {{"empty", ""}}, nullptr, AuthMode::Optional, "").ok());
  ASSERT_TRUE(client->PostForm("/oauth/token", {{"grant_type", "x y"}}).ok());
  std::setlocale(LC_ALL, previous.c_str());
  if (!german) GTEST_LOG_(INFO) << "de_DE.utf8 is not installed: the locale part ran in C";

  const auto requests = listener.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(fake::RequestLine(requests[0]), "POST /v1/kits HTTP/1.1");
  // The version header follows the user agent. Content-Type and Idempotency-Key appear only with a
  // body or key, then Authorization, then Content-Length.
  EXPECT_EQ(fake::HeaderLines(requests[0]),
            (std::vector<std::string>{host, "Accept: application/json", agent, "Kelvara-Version: 2026-12-04",
                                      "Content-Type: application/json", "Idempotency-Key: key-1",
                                      "Authorization: Bearer tok", "Content-Length: 30"}));
  EXPECT_EQ(fake::BodyOf(requests[0]), "{\"bpm\":92.5,\"title\":\"Kit \xEF\xBF\xBD\"}");

  // The empty "kind" is left out, a space becomes %20 and a comma %2C; the DELETE's only parameter
  // was empty, so it has no "?".
  EXPECT_EQ(fake::RequestLine(requests[1]), "GET /v1/assets?q=kick%20drum&tag=a%2Cb HTTP/1.1");
  const std::vector<std::string> plain = {host, "Accept: application/json", agent, "Kelvara-Version: 2026-12-04"};
  EXPECT_EQ(fake::HeaderLines(requests[1]), plain);

  EXPECT_EQ(fake::RequestLine(requests[2]), "DELETE /v1/kits/k1 HTTP/1.1");
  std::vector<std::string> withToken = plain;
  withToken.push_back("Authorization: Bearer tok");
  // Optional sends the stored token when there is one.
  EXPECT_EQ(fake::HeaderLines(requests[2]), withToken);

  EXPECT_EQ(fake::RequestLine(requests[3]), "POST /oauth/token HTTP/1.1");
  std::vector<std::string> form = plain;
  form.push_back("Content-Type: application/x-www-form-urlencoded");
  form.push_back("Content-Length: 16");
  EXPECT_EQ(fake::HeaderLines(requests[3]), form);
  // "grant_type=x%20y" is 16 bytes, matching Content-Length; the form post sends no Authorization.
  EXPECT_EQ(fake::BodyOf(requests[3]), "grant_type=x%20y");
}

// A dropped connection is tried again only for GET, or when an idempotency key makes repeating
// harmless. Waits are 500 then 1000 ms, and there are at most three attempts. So three drops fail
// after two waits, and the queued success is never reached. Without a key, POST, PATCH and DELETE
// fail at the first drop with no wait.
TEST_F(RequestTest, NetworkFailuresAreRetriedOnlyWhenSafe) {
  struct Case {
    const char* method;
    const char* key;
    int drops;
    bool succeeds;
    std::vector<int32_t> waits;
  };
  const Case cases[] = {
      {"GET", "", 2, true, {500, 1000}},   {"GET", "", 3, false, {500, 1000}}, {"POST", "", 1, false, {}},
      {"PATCH", "", 1, false, {}},         {"DELETE", "", 1, false, {}},       {"POST", "key-9", 2, true, {500, 1000}},
      {"DELETE", "key-8", 1, true, {500}},
  };
  for (const Case& c : cases) {
    FakeService service;
    for (int i = 0; i < c.drops; ++i) service.Enqueue(c.method, "/v1/thing", Dropped());
    service.Enqueue(c.method, "/v1/thing", Reply::Json(200, {{"ok", true}}));
    const auto client = MakeClient(service.base());
    int32_t status = -1;
    const Result<json> result = client->Request(c.method, "/v1/thing", {}, nullptr, AuthMode::None, c.key, &status);
    const std::string label = std::string(c.method) + " key '" + c.key + "' drops " + std::to_string(c.drops);
    EXPECT_EQ(result.ok(), c.succeeds) << label;
    EXPECT_EQ(TakeWaits(), c.waits) << label;
    const auto sent = service.RequestsTo("/v1/thing");
    // For example, POST without a key and one drop gives min(1, 3) = 1 attempt; GET with two drops
    // succeeds on attempt 3.
    const size_t attempts = c.succeeds ? c.waits.size() + 1 : std::min<size_t>(c.drops, 3);
    ASSERT_EQ(sent.size(), attempts) << label;
    // The same key, or none, goes out on every attempt.
    for (const auto& request : sent) EXPECT_EQ(request.Header("Idempotency-Key"), c.key) << label;
    if (c.succeeds) {
      EXPECT_EQ(result.value(), json({{"ok", true}}));
      EXPECT_EQ(status, 200);
    } else {
      EXPECT_EQ(result.error().message, "the connection was reset") << label;
      EXPECT_EQ(status, -1) << label << ": untouched when the transport failed";
    }
  }
}

// A request that gets no answer at all makes one attempt and marks the service down for every user of
// the client. Then one probe at a time, each when its pause (the first, then doubled to the longest, a
// quarter shorter or longer) is over on the client's clock; a turn that asked nothing leaves the probe due;
// the first answer ends it all.
TEST_F(RequestTest, AServiceThatCannotBeReachedIsProbedOneAtATimeWithDoublingPauses) {
  FakeService service;
  std::atomic<int64_t> steady{0};
  ClientConfig config;
  config.apiBaseUrl = service.base() + "/v1";
  config.transport = transport_;
  config.steadyClock = [&] { return steady.load(); };
  config.unreachablePauses = {1000, 4000};
  clock_.Attach(config);
  Client client(std::move(config));
  ServiceBackoff& backoff = client.Backoff();
  const auto ask = [&] { return client.Request("GET", "/v1/thing", {}, nullptr, AuthMode::None, ""); };

  service.RefuseConnections();
  const Result<json> refused = ask();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(NoAnswer(refused.error())) << refused.error().ToString();
  EXPECT_EQ(service.Count(fake::kRefused), 1) << "not tried again within the call";
  EXPECT_TRUE(TakeWaits().empty());
  EXPECT_TRUE(backoff.Down());

  // Pauses run 1000, 2000, 4000, 4000, the doubling stopping at the 4000 longest. Each round
  // measures from the round's start. Just below three quarters (749 for 1000) no probe is due; at
  // five quarters (1250) one is.
  int64_t pause = 1000;
  for (int probe = 1; probe <= 4; ++probe) {
    SCOPED_TRACE(probe);
    const int64_t since = steady.load();
    steady = since + pause * 3 / 4 - 1;
    EXPECT_FALSE(backoff.ProbeDue());
    EXPECT_EQ(backoff.TryProbe(), nullptr);
    steady = since + pause * 5 / 4;
    std::unique_ptr<ServiceBackoff::Probe> turn = backoff.TryProbe();
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(backoff.TryProbe(), nullptr) << "one probe at a time";
    // Contacted marks this turn as one that asks the service, so the refused answer below counts
    // for the next pause.
    turn->Contacted();
    EXPECT_FALSE(ask().ok());
    // Releasing the turn lets the next probe start.
    turn.reset();
    EXPECT_EQ(service.Count(fake::kRefused), 1 + probe);
    pause = std::min<int64_t>(pause * 2, 4000);
  }
  steady += pause * 5 / 4;
  // The turn is taken and dropped without Contacted.
  backoff.TryProbe().reset();
  EXPECT_TRUE(backoff.ProbeDue()) << "a turn that asked nothing is the next one's";

  ASSERT_TRUE(service.Serve());
  const std::unique_ptr<ServiceBackoff::Probe> turn = backoff.TryProbe();
  ASSERT_NE(turn, nullptr);
  turn->Contacted();
  // Any answer, even this 404 for an unknown path, ends the down state.
  EXPECT_EQ(ask().error().httpStatus, 404);
  EXPECT_FALSE(backoff.Down());
  EXPECT_FALSE(backoff.ProbeDue());
  EXPECT_TRUE(NoAnswer(backoff.LastFailure())) << "the failure that kept it down is kept for the texts";
}

// The fake does the work and then cuts the connection. With a key, the one retry reuses it after
// 500 ms, and the client gets 201 and kit_1 while the kit count stays 1.
TEST_F(RequestTest, ARequestProcessedThenCutOffCreatesOneThing) {
  FakeService service;
  service.AcceptToken("tok");
  const auto client = MakeClient(service.base());
  SignIn(service.base(), {"tok", "", 0, "", ""});
  const json kit = {{"title", "Drums"}, {"visibility", "private"}, {"data", nullptr}};

  service.Enqueue("POST", "/v1/kits", Reply::ProcessThenDrop());
  int32_t status = 0;
  const Result<json> keyed = client->Request("POST", "/v1/kits", {}, kit, AuthMode::Required, "key-1", &status);
  ASSERT_TRUE(keyed.ok()) << keyed.error().ToString();
  EXPECT_EQ(keyed.value(), json({{"id", "kit_1"}}));
  EXPECT_EQ(status, 201);
  EXPECT_EQ(service.KitCount(), 1u);
  const auto sent = service.RequestsTo("/v1/kits");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), "key-1");
  EXPECT_EQ(sent[1].Header("Idempotency-Key"), "key-1");
  EXPECT_EQ(TakeWaits(), std::vector<int32_t>{500});

  // Without a key nothing is sent again, even though the service did the work.
  service.Enqueue("POST", "/v1/kits", Reply::ProcessThenDrop());
  const Result<json> unkeyed = client->Request("POST", "/v1/kits", {}, kit, AuthMode::Required, "");
  ASSERT_FALSE(unkeyed.ok());
  EXPECT_EQ(unkeyed.error().kind, ErrorKind::Network);
  // Two keyed attempts and one unkeyed request so far; the unkeyed one was processed too, so two
  // kits exist.
  EXPECT_EQ(service.RequestsTo("/v1/kits").size(), 3u);
  EXPECT_EQ(service.KitCount(), 2u);
}

// Retry-After seconds set the wait for 429 and 503, and leading digits count ("7s" gives 7000).
// 600 s is capped to 120000 ms. A zero, a date, a sign or no header give 1000 ms on 429, while a
// 503 without the header is final at once. Four 429s stop after three waits. In the last case,
// drops and throttles are counted apart, so six requests are sent.
TEST_F(RequestTest, ThrottlingWaitsAsTheServiceAsks) {
  struct Case {
    const char* name;
    std::vector<Reply> answers;
    std::vector<int32_t> waits;
    int finalStatus;
  };
  const Reply tooMany = Reply::Json(429, {{"error", "rate_limited"}});
  const Reply unavailable = Reply::Json(503, {{"error", "maintenance"}});
  const Reply ok = Reply::Json(200, json::object());
  const Case cases[] = {
      {"429 after 0", {WithHeader(tooMany, "Retry-After", "0"), ok}, {1000}, 200},
      {"429 after 5", {WithHeader(tooMany, "Retry-After", "5"), ok}, {5000}, 200},
      {"429 after 600", {WithHeader(tooMany, "Retry-After", "600"), ok}, {120000}, 200},
      {"429 with a date", {WithHeader(tooMany, "Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"), ok}, {1000}, 200},
      {"429 with a sign", {WithHeader(tooMany, "Retry-After", "-3"), ok}, {1000}, 200},
      {"429 with digits and junk", {WithHeader(tooMany, "Retry-After", "7s"), ok}, {7000}, 200},
      {"429 without the header", {tooMany, ok}, {1000}, 200},
      {"503 after 2", {WithHeader(unavailable, "Retry-After", "2"), ok}, {2000}, 200},
      {"503 without the header", {unavailable}, {}, 503},
      {"429 four times", {tooMany, tooMany, tooMany, tooMany}, {1000, 1000, 1000}, 429},
      {"every counter at once",
       {Dropped(), Dropped(), tooMany, WithHeader(unavailable, "Retry-After", "3"), tooMany, ok},
       {500, 1000, 1000, 3000, 1000},
       200},
  };
  for (const Case& c : cases) {
    FakeService service;
    for (const Reply& answer : c.answers) service.Enqueue("POST", "/v1/acquisitions", answer);
    const auto client = MakeClient(service.base());
    int32_t status = 0;
    const Result<json> result =
        client->Request("POST", "/v1/acquisitions", {}, {{"asset_id", "a1"}}, AuthMode::None, "key", &status);
    EXPECT_EQ(TakeWaits(), c.waits) << c.name;
    EXPECT_EQ(status, c.finalStatus) << c.name;
    EXPECT_EQ(result.ok(), c.finalStatus == 200) << c.name;
    if (!result.ok()) {
      EXPECT_EQ(result.error().kind, ErrorKind::Api) << c.name;
      EXPECT_EQ(result.error().httpStatus, c.finalStatus) << c.name;
    }
    // Each wait is followed by exactly one more request.
    EXPECT_EQ(service.RequestsTo("/v1/acquisitions").size(), c.waits.size() + 1) << c.name;
  }
}

// The code is the fragment after "#" in type, or a string error field, else http_<status>. The
// message is a non-empty string detail, else title or error_description, else "HTTP <status>". The
// Request-Id header wins over the body's request_id. Non-string values are ignored.
TEST_F(RequestTest, MapsErrorBodies) {
  struct Case {
    Reply reply;
    int status;
    const char* code;
    const char* message;
    const char* requestId;
    bool hasDetails;
  };
  Reply html;
  html.status = 500;
  html.contentType = "text/html";
  html.body = "<html><body>oops</body></html>";
  const Case cases[] = {
      {WithHeader(Reply::Json(404, {{"type", "https://kelvara.example/problems#not_found"}, {"title", "Not Found"},
                                    {"detail", "No such kit"}, {"request_id", "body-id"}}),
                  "Request-Id", "hdr-id"),
       404, "not_found", "No such kit", "hdr-id", true},
      {Reply::Json(400, {{"error", "invalid_body"}, {"title", "Bad body"}, {"request_id", "r-2"}}), 400,
       "invalid_body", "Bad body", "r-2", true},
      {Reply::Json(409, {{"type", "about:blank"}, {"detail", ""}, {"error_description", "conflict"}}), 409,
       "http_409", "conflict", "", true},
      {Reply::Json(422, {{"type", "x#"}, {"error", 5}, {"detail", 7}}), 422, "http_422", "HTTP 422", "", true},
      {Reply::Json(403, {{"type", "t#terms_not_accepted"}, {"detail", "Accept the terms"},
                         {"terms_url", "https://kelvara.example/terms"}}),
       403, "terms_not_accepted", "Accept the terms", "", true},
      {Reply::Json(400, json::array({1, 2})), 400, "http_400", "HTTP 400", "", false},
      {html, 500, "http_500", "HTTP 500", "", false},
  };
  for (const Case& c : cases) {
    FakeService service;
    service.Enqueue("GET", "/v1/kits/k1", c.reply);
    const auto client = MakeClient(service.base());
    int32_t status = 0;
    const Result<json> result = client->Request("GET", "/v1/kits/k1", {}, nullptr, AuthMode::None, "", &status);
    ASSERT_FALSE(result.ok()) << c.code;
    const Error& error = result.error();
    EXPECT_EQ(error.kind, ErrorKind::Api);
    EXPECT_EQ(error.httpStatus, c.status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.requestId, c.requestId);
    // Only a JSON object body is kept as details; an array or HTML body leaves them unset.
    EXPECT_EQ(error.details.is_object(), c.hasDetails) << c.code;
    if (c.hasDetails) {
      // Details are the whole parsed object, so its dump matches the sent body.
      EXPECT_EQ(error.details.dump(), c.reply.body);
    }
  }
}

TEST_F(RequestTest, ReadsSuccessfulBodies) {
  struct Case {
    Reply reply;
    json expected;
  };
  Reply noContent;
  noContent.status = 204;
  // A 204 gives an empty object; any other JSON value, null included, comes back as it is.
  const Case cases[] = {
      {noContent, json::object()},
      {Reply::Json(201, {{"id", "k"}}), json({{"id", "k"}})},
      {Reply::Json(200, json::array({1, 2})), json::array({1, 2})},
      {Reply::Json(200, nullptr), json(nullptr)},
  };
  FakeService service;
  // All four replies are queued first and taken in turn by the four calls on one client.
  for (const Case& c : cases) service.Enqueue("GET", "/v1/x", c.reply);
  const auto client = MakeClient(service.base());
  for (const Case& c : cases) {
    int32_t status = 0;
    const Result<json> result = client->Request("GET", "/v1/x", {}, nullptr, AuthMode::None, "", &status);
    ASSERT_TRUE(result.ok()) << result.error().ToString();
    EXPECT_EQ(result.value(), c.expected);
    EXPECT_EQ(status, c.reply.status);
  }
  Reply page;
  page.body = "<html>maintenance</html>";
  service.Enqueue("GET", "/v1/x", page);
  const Result<json> notJson = client->Request("GET", "/v1/x", {}, nullptr, AuthMode::None, "");
  ASSERT_FALSE(notJson.ok());
  // A success status with a body that is not JSON is a parse error.
  EXPECT_EQ(notJson.error().ToString(), "parse bad_response: the response is not JSON");
}

// A redirect the transport does not follow ends a GET at once as an Api error of its 3xx status: it is
// no network failure to try again.
TEST_F(RequestTest, ARefusedRedirectIsOneAttemptAndAnApiError) {
  FakeService service;
  service.Enqueue("GET", "/v1/x", Reply::Redirect(302, "ftp://elsewhere.example/x"));
  const auto client = MakeClient(service.base());
  int32_t status = 0;
  const Result<json> result = client->Request("GET", "/v1/x", {}, nullptr, AuthMode::None, "", &status);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().ToString(), "api 302 http_302: HTTP 302");
  EXPECT_EQ(status, 302);
  // One request and no waits: the redirect is not retried.
  EXPECT_EQ(service.RequestsTo("/v1/x").size(), 1u);
  EXPECT_TRUE(TakeWaits().empty());
}

// Answers nested too deeply or too large to hold end the call once, as parse errors for a success
// and as the bare status for an error, without any recursion over their depth.
TEST_F(RequestTest, DeepAndOversizedAnswersEndTheCall) {
  // 150000 levels of nesting.
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  Reply deepError;
  deepError.status = 400;
  deepError.body = R"({"detail":"bad","nested":)" + deep + "}";
  Reply oversized;
  oversized.body = "\"" + std::string(kMaxAnswerBodyBytes, 'a') + "\"";
  Reply oversizedError = oversized;
  oversizedError.status = 502;
  Reply deepOk;
  deepOk.body = deep;
  Reply limitOk;
  // Exactly kMaxAnswerBodyBytes bytes with both quotes, so the limit is inclusive; oversized is
  // two bytes over.
  limitOk.body = "\"" + std::string(kMaxAnswerBodyBytes - 2, 'a') + "\"";
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {"deep success", deepOk, "parse bad_response: the response is not JSON"},
      {"deep error body", deepError, "api 400 http_400: HTTP 400"},
      {"oversized success", oversized, "parse bad_response: the response is too large"},
      {"oversized error body", oversizedError, "api 502 http_502: HTTP 502"},
      {"a body of exactly the limit", limitOk, nullptr},
  };
  for (const Case& c : cases) {
    FakeService service;
    service.Enqueue("GET", "/v1/x", c.reply);
    const auto client = MakeClient(service.base());
    const Result<json> result = client->Request("GET", "/v1/x", {}, nullptr, AuthMode::None, "");
    EXPECT_EQ(service.RequestsTo("/v1/x").size(), 1u) << c.name;
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().ToString();
      EXPECT_EQ(result.value().get_ref<const std::string&>().size(), kMaxAnswerBodyBytes - 2);
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().ToString(), c.error) << c.name;
    // Even an error body that was refused leaves no details, only the bare status.
    EXPECT_TRUE(result.error().details.is_null()) << c.name;
  }
}

// The first call is refused with the stale token and refreshes once with a form post that carries
// no Authorization. It retries with "fresh" and stores it with refresh token r1. The expiry is one
// hour past kStart, since no wait moved the clock.
TEST_F(RequestTest, RefreshesOnceWhenTheTokenIsRefused) {
  FakeService service;
  service.AcceptRefreshToken("r1", "fresh");
  const auto client = MakeClient(service.base());
  SignIn(service.base(), {"stale", "r1", 0, "", ""});

  const Result<json> me = client->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "");
  ASSERT_TRUE(me.ok()) << me.error().ToString();
  const auto calls = service.RequestsTo("/v1/me");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer stale");
  EXPECT_EQ(calls[1].Header("Authorization"), "Bearer fresh");
  const auto refreshes = service.RequestsTo("/oauth/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&client_id=padloom-test&refresh_token=r1");
  EXPECT_FALSE(refreshes[0].Has("Authorization"));
  const std::optional<Tokens> stored = store_->Load(client->apiBase());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken, "fresh");
  EXPECT_EQ(stored->refreshToken, "r1");
  EXPECT_EQ(stored->expiresAt, kStart + 3600000);

  // A second 401 after the refresh is the answer; only one refresh per call.
  service.Enqueue("GET", "/v1/me", Reply::Json(401, {{"error", "unauthorized"}}));
  service.Enqueue("GET", "/v1/me", Reply::Json(401, {{"error", "unauthorized"}}));
  const Result<json> refused = client->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().httpStatus, 401);
  // The refresh count rises from one to two: one refresh for this call, then the second 401 is
  // returned.
  EXPECT_EQ(service.RequestsTo("/oauth/token").size(), 2u);

  // With no authorisation a 401 is final.
  service.Enqueue("GET", "/v1/assets", Reply::Json(401, {{"error", "unauthorized"}}));
  // The refresh count stays at two.
  EXPECT_EQ(client->Request("GET", "/v1/assets", {}, nullptr, AuthMode::None, "").error().httpStatus, 401);
  EXPECT_EQ(service.RequestsTo("/oauth/token").size(), 2u);
}

TEST_F(RequestTest, SessionStatesDecideTheToken) {
  FakeService service;
  service.AcceptToken("good");
  const auto client = MakeClient(service.base());

  // No session: Required sends nothing, Optional goes without a token and a 401 ends it signed out.
  const Result<json> required = client->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "");
  // Required with no session fails before anything is sent.
  EXPECT_EQ(required.error().ToString(), "not signed in not_signed_in: not signed in");
  EXPECT_TRUE(service.RequestsTo("/v1/me").empty());
  const Result<json> optional = client->Request("GET", "/v1/kits/k1", {}, nullptr, AuthMode::Optional, "");
  EXPECT_EQ(optional.error().kind, ErrorKind::NotSignedIn);
  EXPECT_EQ(optional.error().message, "not signed in");
  ASSERT_EQ(service.RequestsTo("/v1/kits/k1").size(), 1u);
  EXPECT_FALSE(service.RequestsTo("/v1/kits/k1")[0].Has("Authorization"));

  // A token within 60 s of its expiry is refreshed before use; one just outside is used.
  struct Case {
    int64_t expiresIn;
    const char* sent;
  };
  service.AcceptRefreshToken("r2", "renewed");
  // Each case signs in on a new client with an expiry measured from the recorded clock's current
  // time.
  for (const Case& c : {Case{61000, "Bearer good"}, Case{59000, "Bearer renewed"}}) {
    const auto fresh = MakeClient(service.base());
    SignIn(service.base(), {"good", "r2", clock_.now + c.expiresIn, "", ""});
    ASSERT_TRUE(fresh->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "").ok());
    EXPECT_EQ(service.RequestsTo("/v1/me").back().Header("Authorization"), c.sent);
  }

  // A refused refresh ends the session and empties the store.
  const auto ending = MakeClient(service.base());
  SignIn(service.base(), {"revoked", "unknown", 0, "", ""});
  const Result<json> ended = ending->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind, ErrorKind::NotSignedIn);
  EXPECT_EQ(ended.error().message, "the refresh token is not valid");
  // The refused refresh's status 400 stays on the NotSignedIn error.
  EXPECT_EQ(ended.error().httpStatus, 400);
  EXPECT_FALSE(store_->Load(ending->apiBase()));
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

// A call the owner of the thread did not start itself ends when the scope's flag rises, while the service
// (or the wait) would hold it for ten minutes.
TEST(CancelScopeTest, EndsTheRequestsFormPostsAndWaitsOfItsThread) {
  FakeService service;
  ClientConfig config;
  config.apiBaseUrl = service.base();
  config.clientId = "padloom-test";
  Client client(std::move(config));
  const auto slow = [] {
    Reply reply = Reply::Json(200, {});
    reply.delayMs = 600000;
    return reply;
  };
  service.Enqueue("GET", "/v1/slow", slow());
  service.Enqueue("POST", "/oauth/slow", slow());

  const struct {
    const char* name;
    const char* held;  // the path the service holds; none for the wait
    // The wait maps a completed sleep (true) to Network, so only an interrupted one passes.
    std::function<ErrorKind()> call;
  } calls[] = {
      {"request", "/v1/slow", [&] { return client.Request("GET", "/v1/slow", {}, nullptr, AuthMode::None, "").error().kind; }},
      {"form post", "/oauth/slow", [&] { return client.PostForm("/oauth/slow", {}).error().kind; }},
      {"wait", "", [&] { return client.Sleep(600000, nullptr) ? ErrorKind::Network : ErrorKind::Cancelled; }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closing{false};
    std::atomic<bool> inner{false};
    // The scope is made on the worker thread, and only calls on that thread see its flag.
    std::thread worker([&] {
      CancelScope scope(&closing);
      {
        // An inner scope rules while it lives; afterwards the outer one does again.
        CancelScope nested(&inner);
      }
      // The nested scope is gone by now, so closing, not inner, is the flag that ends the call;
      // inner never rises.
      EXPECT_EQ(c.call(), ErrorKind::Cancelled);
    });
    if (*c.held != '\0') {
      // For the two network calls, the flag is raised only once the service holds the request, so
      // it ends a call in progress; for the wait, it is raised at once.
      padloom::test::WaitFor([&] { return !service.RequestsTo(c.held).empty(); });
      EXPECT_FALSE(service.RequestsTo(c.held).empty()) << "the service never saw the call";
    }
    closing = true;
    worker.join();
  }

  // Without a scope, a raised flag elsewhere changes nothing.
  service.Enqueue("GET", "/v1/quick", Reply::Json(200, {{"ok", true}}));
  // This thread never made a scope, so the workers' raised flags do not reach its calls.
  EXPECT_EQ(CancelScope::Current(), nullptr);
  EXPECT_TRUE(client.Request("GET", "/v1/quick", {}, nullptr, AuthMode::None, "").ok());
}

}  // namespace
}  // namespace kelvara
