/*
 * Tests device-code sign-in, token refresh, session sharing and sign-out against a fake OAuth
 * service over the real curl transport. The fixture builds clients that share one ScriptedStore
 * and a manual clock. Only recorded sleeps and ClockedTransport's per-request cost move that
 * clock, so poll intervals, deadlines and the store re-read interval are checked exactly without
 * real waiting. ScriptedStore can refuse saves or clears, counts its loads, and runs a hook right
 * after one load to act as another process would. Several tests print every part of an Error to
 * check that no token or device code leaks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "client/client.h"
#include "client/tests/fake_oauth.h"
#include "client/tests/fake_service.h"

namespace kelvara {
namespace {

using fake::FakeService;
using fake::PollAnswer;
using fake::Reply;
using nlohmann::json;

constexpr int64_t kStart = 1800000000000;

// A token store standing in for another process's keyring: it can refuse, count its reads and let a
// test act right after a read, as another process would.
class ScriptedStore final : public TokenStore {
 public:
  // std::exchange empties afterNextLoad before calling the hook, so the hook runs once, and any
  // Load the hook itself causes does not run it again.
  std::optional<Tokens> Load(const std::string& key) override {
    ++loads;
    std::optional<Tokens> tokens = inner_->Load(key);
    if (afterNextLoad) std::exchange(afterNextLoad, {})();
    return tokens;
  }
  // With refuseSave set, the inner store is not written, so a refused save also leaves the
  // previously stored session in place.
  bool Save(const std::string& key, const Tokens& tokens) override {
    return !refuseSave && inner_->Save(key, tokens);
  }
  bool Clear(const std::string& key) override { return !refuseClear && inner_->Clear(key); }

  int loads = 0;
  bool refuseSave = false;
  bool refuseClear = false;
  std::function<void()> afterNextLoad;

 private:
  std::shared_ptr<TokenStore> inner_ = MakeMemoryTokenStore();
};

// The real transport, with requests that take as long on the configured clock as a test says.
class ClockedTransport final : public HttpTransport {
 public:
  // Holds references to the fixture's atomics, so the fixture must outlive the transport.
  ClockedTransport(std::atomic<int64_t>& now, std::atomic<int64_t>& costMs) : now_(now), costMs_(costMs) {}
  using HttpTransport::Send;
  // The clock advances by costMs after every send, whether or not it succeeded, so each request
  // seems to take that long on the client's clock.
  Result<HttpResponse> Send(const HttpRequest& request, const BodySink& sink, const std::atomic<bool>* cancel) override {
    Result<HttpResponse> response = inner_->Send(request, sink, cancel);
    now_ += costMs_.load();
    return response;
  }

 private:
  std::shared_ptr<HttpTransport> inner_ = MakeCurlTransport();
  std::atomic<int64_t>& now_;
  std::atomic<int64_t>& costMs_;
};

// The real transport against the fake service; every wait moves the configured clock only.
class SignInTest : public testing::Test {
 protected:
  // The sleep records each wait, advances now_ by it, and then runs onSleep. It returns false when
  // cancel is set, so a hook that sets cancel is seen by the client as soon as that sleep returns.
  std::shared_ptr<Client> MakeClient(std::string clientId = "padloom-test") {
    ClientConfig config;
    config.apiBaseUrl = base_ + "/v1";
    config.clientId = std::move(clientId);
    config.scope = "profile:read catalog:read";
    config.deviceName = "studio";
    config.transport = transport_;
    config.tokenStore = store_;
    config.clock = [this] { return now_.load(); };
    config.sleep = [this](int32_t ms, const std::atomic<bool>* cancel) {
      waits_.push_back(ms);
      now_ += ms;
      if (onSleep) onSleep();
      return cancel == nullptr || !cancel->load();
    };
    return std::make_shared<Client>(std::move(config));
  }

  // Both helpers use NormalizeBaseUrl(base_) as the key, which is where the tests expect the
  // client's session to be.
  void Store(Tokens tokens) { store_->Save(NormalizeBaseUrl(base_), tokens); }
  std::optional<Tokens> Stored() { return store_->Load(NormalizeBaseUrl(base_)); }

  FakeService service_;
  // Members are initialised in declaration order: base_ needs service_, and transport_ binds now_
  // and requestCostMs_, so all three must be declared first.
  std::string base_ = service_.base();
  std::atomic<int64_t> now_{kStart};
  std::atomic<int64_t> requestCostMs_{0};
  const std::shared_ptr<HttpTransport> transport_ = std::make_shared<ClockedTransport>(now_, requestCostMs_);
  const std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
  std::vector<int32_t> waits_;
  std::function<void()> onSleep;
};

// The fake drops this reply partway through the body; tests use it to make one token request fail
// at the network level.
Reply DroppedTokenAnswer() {
  Reply reply;
  reply.body = "{}";
  reply.fault = fake::Fault::DropMidBody;
  return reply;
}

// No secret of a session may leave in an Error, whatever part of it a caller prints.
void ExpectNoSecret(const Error& error, const std::vector<std::string>& secrets) {
  // Joins the message, the details JSON and the request id, so a secret in any part a caller could
  // print is caught.
  const std::string shown = error.ToString() + " " + error.details.dump() + " " + error.requestId;
  for (const std::string& secret : secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
}

TEST_F(SignInTest, AsksForADeviceCode) {
  const auto client = MakeClient();
  const Result<DeviceAuthorization> auth = client->BeginSignIn();
  ASSERT_TRUE(auth.ok()) << auth.error().ToString();
  EXPECT_EQ(auth.value().deviceCode, "dc_1");
  EXPECT_EQ(auth.value().userCode, "KLVR-001");
  EXPECT_EQ(auth.value().verificationUriComplete, auth.value().verificationUri + "?user_code=KLVR-001");
  EXPECT_EQ(auth.value().interval, 5);
  EXPECT_EQ(auth.value().expiresAt, kStart + 600000);
  const auto sent = service_.RequestsTo("/oauth/device_authorization");
  ASSERT_EQ(sent.size(), 1u);
  // The form body encodes the colon as %3A and the space as %20, and sends the configured device
  // name and the platform.
  EXPECT_EQ(sent[0].body, "client_id=padloom-test&scope=profile%3Aread%20catalog%3Aread&device_name=studio&platform=Linux");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(sent[0].Has("Authorization"));

  // An explicit scope replaces the configured one in the second request.
  ASSERT_TRUE(client->StartDeviceAuthorization("catalog:read").ok());
  EXPECT_EQ(service_.RequestsTo("/oauth/device_authorization")[1].body,
            "client_id=padloom-test&scope=catalog%3Aread&device_name=studio&platform=Linux");

  // With an empty client id, BeginSignIn fails before sending anything, so the request count stays
  // at 2.
  const Result<DeviceAuthorization> noClient = MakeClient("")->BeginSignIn();
  EXPECT_EQ(noClient.error().ToString(), "invalid argument no_client_id: ClientConfig::clientId is not set");
  EXPECT_EQ(service_.RequestsTo("/oauth/device_authorization").size(), 2u);
}

TEST_F(SignInTest, ReadsTheDeviceAnswerWithinBounds) {
  struct Case {
    json members;
    int32_t interval;
    int64_t expiresInMs;
    bool samePages;
  };
  // Cases in order: null members fall back to 5 s and 600000 ms. An interval of 0 is raised to 1,
  // and 30 s becomes 30000 ms. A null complete URI falls back to the plain one. Negative values
  // give 1 and 0. Huge doubles and int64 extremes are capped at 300 s and seven days without
  // overflow. String numbers are ignored and the defaults are used.
  const Case cases[] = {
      {{{"interval", nullptr}, {"expires_in", nullptr}}, 5, 600000, false},
      {{{"interval", 0}, {"expires_in", 30}}, 1, 30000, false},
      {{{"interval", 1}, {"verification_uri_complete", nullptr}}, 1, 600000, true},
      {{{"interval", 2}}, 2, 600000, false},
      {{{"interval", -40}, {"expires_in", -5}}, 1, 0, false},
      {{{"interval", 1e12}, {"expires_in", 1e30}}, 300, int64_t{7} * 24 * 3600 * 1000, false},
      {{{"interval", 9223372036854775807}, {"expires_in", -9223372036854775807}}, 300, 0, false},
      {{{"interval", "3"}, {"expires_in", "90"}}, 5, 600000, false},
  };
  const auto client = MakeClient();
  for (const Case& c : cases) {
    service_.oauth().SetDeviceAnswer(c.members);
    const Result<DeviceAuthorization> auth = client->BeginSignIn();
    ASSERT_TRUE(auth.ok()) << c.members.dump();
    EXPECT_EQ(auth.value().interval, c.interval) << c.members.dump();
    EXPECT_EQ(auth.value().expiresAt - kStart, c.expiresInMs) << c.members.dump();
    EXPECT_EQ(auth.value().verificationUriComplete == auth.value().verificationUri, c.samePages);
  }

  // An empty user_code makes the whole answer incomplete.
  service_.oauth().SetDeviceAnswer({{"user_code", ""}});
  EXPECT_EQ(client->BeginSignIn().error().ToString(),
            "parse bad_response: the device authorization response is incomplete");
  // The error text comes from error and error_description only; the device_code in the same body
  // must not appear anywhere in the Error.
  service_.Enqueue("POST", "/oauth/device_authorization",
                   Reply::Json(401, {{"error", "invalid_client"}, {"error_description", "unknown client"},
                                     {"device_code", "dc_secret"}}));
  const Error refused = client->BeginSignIn().error();
  EXPECT_EQ(refused.ToString(), "oauth 401 invalid_client: unknown client");
  EXPECT_EQ(refused.httpStatus, 401);
  ExpectNoSecret(refused, {"dc_secret"});
  // A body that is not an object gives no OAuth code, so the code falls back to http_503.
  service_.Enqueue("POST", "/oauth/device_authorization", Reply::Json(503, json::array()));
  EXPECT_EQ(client->BeginSignIn().error().ToString(), "oauth 503 http_503: http_503");
}

TEST_F(SignInTest, WaitsForTheUserAsTheServiceSays) {
  struct Case {
    const char* name;
    json deviceMembers;
    std::vector<PollAnswer> polls;
    std::vector<int32_t> waits;
    const char* error;  // "" for a sign-in
  };
  using enum PollAnswer;
  // With the default 5 s interval, each poll comes after a 5000 ms wait. Each slow_down adds 5 s
  // to every later wait: 5000, then 10000 twice, then 15000. In the last case, polls run at 5 s
  // and 10 s; the third wait reaches 15 s, past the 12 s deadline, so the wait ends with an expiry
  // instead of a third poll.
  const Case cases[] = {
      {"approved after two pending polls", json::object(), {Pending, Pending, Approve}, {5000, 5000, 5000}, ""},
      {"slow_down raises every later wait", json::object(), {SlowDown, Pending, SlowDown, Approve},
       {5000, 10000, 10000, 15000}, ""},
      {"an interval below 2 polls every second", {{"interval", 0}}, {Pending, Approve}, {1000, 1000}, ""},
      {"refused", json::object(), {Pending, Denied}, {5000, 5000},
       "oauth access_denied: the sign-in was refused"},
      {"expired at the service", json::object(), {Expired}, {5000},
       "oauth expired_token: the sign-in code expired; start again"},
      {"expired here: no poll after the deadline", {{"expires_in", 12}}, {}, {5000, 5000, 5000},
       "oauth expired_token: the sign-in code expired; start again"},
  };
  for (const Case& c : cases) {
    FakeService service;
    // Each case gets a fresh service, and base_ is pointed at it so that MakeClient and Stored use
    // it.
    base_ = service.base();
    service.oauth().SetDeviceAnswer(c.deviceMembers);
    service.oauth().ScriptPolls(c.polls);
    waits_.clear();
    const auto client = MakeClient();
    Result<DeviceAuthorization> auth = client->BeginSignIn();
    ASSERT_TRUE(auth.ok()) << c.name;
    std::atomic<bool> cancel{false};
    const Result<void> waited = client->WaitForDeviceAuthorization(auth.value(), &cancel);
    EXPECT_EQ(waits_, c.waits) << c.name;
    const auto polls = service.RequestsTo("/oauth/token");
    // A case with no scripted polls expects the two polls made before the deadline.
    const size_t expectedPolls = c.polls.empty() ? 2 : c.polls.size();
    ASSERT_EQ(polls.size(), expectedPolls) << c.name;
    EXPECT_EQ(polls[0].body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=padloom-test"
                             "&device_code=dc_1");
    if (*c.error == '\0') {
      ASSERT_TRUE(waited.ok()) << c.name << ": " << waited.error().ToString();
      EXPECT_TRUE(auth.value().sessionSaved);
      EXPECT_TRUE(client->IsSignedIn());
      const std::optional<Tokens> stored = Stored();
      ASSERT_TRUE(stored) << c.name;
      // The expiry is counted from now_ after all the waits, which is when the approving poll was
      // answered.
      EXPECT_EQ(*stored, (Tokens{"at_1", "rt_1", now_ + 3600000, "profile:read catalog:read", "padloom-test"}));
    } else {
      EXPECT_EQ(waited.error().ToString(), c.error) << c.name;
      EXPECT_FALSE(client->IsSignedIn()) << c.name;
    }
  }
}

TEST_F(SignInTest, NetworkFailuresCountOnlyUntilTheCodeExpires) {
  // Deadline is 20 s. The dropped first poll at 5 s is retried, then Pending at 10 s and Approve
  // at 15 s, giving three token requests.
  service_.oauth().SetDeviceAnswer({{"expires_in", 20}});
  service_.oauth().ScriptPolls({PollAnswer::Pending, PollAnswer::Approve});
  service_.Enqueue("POST", "/oauth/token", DroppedTokenAnswer());
  const auto client = MakeClient();
  DeviceAuthorization auth = client->BeginSignIn().value();
  ASSERT_TRUE(client->WaitForDeviceAuthorization(auth, nullptr).ok());
  EXPECT_EQ(service_.RequestsTo("/oauth/token").size(), 3u);

  // A poll that fails once the deadline has passed gives its network failure, not an expiry.
  service_.oauth().SetDeviceAnswer({{"expires_in", 10}});
  auth = client->BeginSignIn().value();
  service_.Enqueue("POST", "/oauth/token", DroppedTokenAnswer());
  // Set only after BeginSignIn, so the deadline is 10 s from the start. The poll after a 5000 ms
  // wait then costs 6000 ms and ends at 11 s, past the deadline.
  requestCostMs_ = 6000;
  const Result<void> waited = client->WaitForDeviceAuthorization(auth, nullptr);
  requestCostMs_ = 0;
  EXPECT_EQ(waited.error().kind, ErrorKind::Network);
  EXPECT_EQ(service_.RequestsTo("/oauth/token").size(), 4u);

  // Any other failure ends the wait at once.
  auth = client->BeginSignIn().value();
  service_.Enqueue("POST", "/oauth/token", Reply::Json(400, {{"error", "invalid_client"}}));
  EXPECT_EQ(client->WaitForDeviceAuthorization(auth, nullptr).error().ToString(), "oauth 400 invalid_client: invalid_client");
  EXPECT_EQ(service_.RequestsTo("/oauth/token").size(), 5u);
}

TEST_F(SignInTest, CancellingEndsTheWaitWithoutAnotherPoll) {
  const auto client = MakeClient();
  DeviceAuthorization auth = client->BeginSignIn().value();
  std::atomic<bool> cancel{false};
  int sleeps = 0;
  onSleep = [&] {
    // Sleeps one and two are each followed by a poll; the third sets cancel, and its sleep returns
    // false before any third poll.
    if (++sleeps == 3) cancel = true;
  };
  const Result<void> waited = client->WaitForDeviceAuthorization(auth, &cancel);
  EXPECT_EQ(waited.error().ToString(), "cancelled cancelled: cancelled");
  EXPECT_EQ(service_.RequestsTo("/oauth/token").size(), 2u);
  EXPECT_FALSE(client->IsSignedIn());
}

TEST_F(SignInTest, AnUnsavedSignInIsStillASignIn) {
  store_->refuseSave = true;
  service_.oauth().ScriptPolls({PollAnswer::Approve});
  const auto client = MakeClient();
  DeviceAuthorization auth = client->BeginSignIn().value();
  ASSERT_TRUE(client->WaitForDeviceAuthorization(auth, nullptr).ok());
  // The save was refused, so sessionSaved is false, yet the session lives in memory and serves
  // requests while the store stays empty.
  EXPECT_FALSE(auth.sessionSaved);
  EXPECT_TRUE(client->IsSignedIn());
  EXPECT_TRUE(client->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "").ok());
  EXPECT_FALSE(Stored());

  // Called directly, the refused save is reported as such, with the session held.
  const Result<void> stored = client->StoreTokens({{"access_token", "at_x"}, {"expires_in", 60}});
  EXPECT_EQ(stored.error().ToString(), "io token_store: could not save the session");
  EXPECT_EQ(client->AccessToken(false).value(), "at_x");
  // A token answer without access_token is rejected as a parse error, not as a store error.
  EXPECT_EQ(client->StoreTokens({{"refresh_token", "rt"}}).error().ToString(),
            "parse bad_response: the token response has no access_token");
}

TEST_F(SignInTest, ReadsTokenLifetimesWithoutOverflow) {
  struct Case {
    json expiresIn;
    int64_t expiresAt;
  };
  // Ten years here uses 366-day years; that is the cap the client is expected to apply.
  const int64_t tenYears = int64_t{10} * 366 * 24 * 3600 * 1000;
  // Missing, zero, negative and string values all give expiresAt 0. 59.9 s is cut to 59000 ms.
  // Values beyond the cap, including ones too large for int64, are clamped to ten years. -1e300
  // gives 0.
  const Case cases[] = {
      {nullptr, 0},         {0, 0},      {-5, 0},  {"60", 0}, {59.9, kStart + 59000}, {3600, kStart + 3600000},
      {1.9e19, kStart + tenYears},  {18446744073709551615u, kStart + tenYears}, {-1e300, 0},
  };
  for (const Case& c : cases) {
    json body = {{"access_token", "at"}, {"refresh_token", "rt"}, {"scope", "s"}};
    if (!c.expiresIn.is_null()) body["expires_in"] = c.expiresIn;
    const std::optional<Tokens> tokens = ParseTokenResponse(body, kStart, "cid");
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, (Tokens{"at", "rt", c.expiresAt, "s", "cid"})) << c.expiresIn.dump();
  }
  // An empty access_token, or a body that is not an object, gives no tokens at all.
  EXPECT_FALSE(ParseTokenResponse({{"access_token", ""}}, kStart, "cid"));
  EXPECT_FALSE(ParseTokenResponse(json::array(), kStart, "cid"));
}

TEST_F(SignInTest, RefreshKeepsOrRotatesTheRefreshToken) {
  for (const bool rotate : {false, true}) {
    FakeService service;
    base_ = service.base();
    service.oauth().SetRotation(rotate);
    service.oauth().AcceptRefreshToken("rt_0");
    // The stored expiry is 59 s after the clock, so the request refreshes before it is sent.
    Store({"at_0", "rt_0", kStart + 59000, "", ""});
    const auto client = MakeClient();
    ASSERT_TRUE(client->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "").ok());
    const auto refreshes = service.RequestsTo("/oauth/token");
    ASSERT_EQ(refreshes.size(), 1u);
    // The session gave no client id: the configured one is sent.
    EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&client_id=padloom-test&refresh_token=rt_0");
    const Tokens expected{"at_1", rotate ? "rt_1" : "rt_0", kStart + 3600000, "profile:read catalog:read",
                          "padloom-test"};
    EXPECT_EQ(Stored(), expected) << rotate;
    EXPECT_EQ(service.RequestsTo("/v1/me").back().Header("Authorization"), "Bearer at_1");
    // With rotation the fake forgets rt_0 once it issues rt_1; without rotation rt_0 stays valid
    // and stays stored.
    EXPECT_EQ(service.oauth().KnowsRefreshToken("rt_0"), !rotate);
  }
}

TEST_F(SignInTest, ARefusedRefreshKeepsTheSessionAnotherProcessRenewed) {
  struct Case {
    const char* name;
    bool otherRenews;
  };
  for (const Case& c : {Case{"another process renewed first", true}, Case{"nobody renewed", false}}) {
    FakeService service;
    base_ = service.base();
    service.oauth().SetRotation(true);
    service.oauth().AcceptRefreshToken("rt_0");
    // In the case where nobody renews, rt_0 is already retired, so our refresh is the only one and
    // it is refused.
    if (!c.otherRenews) service.oauth().RetireRefreshToken("rt_0");
    Store({"at_0", "rt_0", kStart + 30000, "", ""});
    const auto ours = MakeClient();
    const auto other = MakeClient();
    ASSERT_TRUE(ours->IsSignedIn());
    ASSERT_TRUE(other->IsSignedIn());

    // Right after our read of the store, the other process refreshes with the same refresh token.
    if (c.otherRenews) {
      // Right after our load, the other client refreshes with rt_0, which rotates it away. Our
      // refresh with the same token is then refused, and the request must still succeed with the
      // at_1 session the other client saved. The ASSERT inside the lambda only returns from the
      // lambda.
      store_->afterNextLoad = [&other] { ASSERT_EQ(other->AccessToken(false).value(), "at_1"); };
    }
    const Result<json> me = ours->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "");
    const auto refreshes = service.RequestsTo("/oauth/token");
    ASSERT_EQ(refreshes.size(), c.otherRenews ? 2u : 1u) << c.name;
    EXPECT_NE(refreshes.back().body.find("refresh_token=rt_0"), std::string::npos) << c.name;
    if (c.otherRenews) {
      ASSERT_TRUE(me.ok()) << me.error().ToString();
      EXPECT_EQ(service.RequestsTo("/v1/me").back().Header("Authorization"), "Bearer at_1");
      EXPECT_EQ(Stored(), (Tokens{"at_1", "rt_1", kStart + 3600000, "profile:read catalog:read", "padloom-test"}));
      EXPECT_TRUE(ours->IsSignedIn());
      EXPECT_TRUE(other->IsSignedIn());
    } else {
      EXPECT_EQ(me.error().ToString(), "not signed in 400 not_signed_in: the refresh token is not valid");
      EXPECT_EQ(me.error().httpStatus, 400);
      EXPECT_EQ(me.error().details, json({{"error", "invalid_grant"}, {"error_description", "the refresh token is not valid"}}));
      // A refused refresh with no newer session in the store clears the store and ends the
      // session.
      EXPECT_FALSE(Stored()) << c.name;
      EXPECT_FALSE(ours->IsSignedIn());
    }
  }
}

TEST_F(SignInTest, SessionEndsClearOnlyTheirOwnSession) {
  // A refusal while the store already holds another sign-in leaves that sign-in alone.
  service_.oauth().SetRotation(true);
  // The stored session is already expired at kStart, and the fake does not accept rt_old, so
  // AccessToken(false) refreshes and is refused.
  Store({"at_old", "rt_old", kStart, "", ""});
  const auto client = MakeClient();
  ASSERT_TRUE(client->IsSignedIn());
  // Right after the load, another sign-in is written that reuses rt_old.
  store_->afterNextLoad = [this] { Store({"at_new", "rt_old", kStart, "", ""}); };
  // The new session shares the refused refresh token, so it is just as dead: cleared.
  EXPECT_EQ(client->AccessToken(false).error().kind, ErrorKind::NotSignedIn);
  EXPECT_FALSE(Stored());

  // A forced refresh without a refresh token ends the session and clears the store.
  Store({"at_plain", "", 0, "", ""});
  now_ += 2000;
  ASSERT_EQ(client->AccessToken(false).value(), "at_plain");
  EXPECT_EQ(client->AccessToken(true).error().ToString(),
            "not signed in not_signed_in: the token was rejected; sign in again");
  EXPECT_FALSE(Stored());
  // The forced refresh sent nothing: the only token request is the refused one above.
  EXPECT_TRUE(service_.RequestsTo("/oauth/token").size() == 1u);
}

TEST_F(SignInTest, ASignedOutClientSeesASignInMadeElsewhere) {
  const auto signedOut = MakeClient();
  ASSERT_FALSE(signedOut->IsSignedIn());
  // The store's load count is saved here, so any load during the 1999 ms window below can be
  // detected.
  const int loads = store_->loads;

  service_.AcceptToken("at_elsewhere");
  const auto other = MakeClient();
  ASSERT_TRUE(other->StoreTokens({{"access_token", "at_elsewhere"}, {"expires_in", 3600}}).ok());

  // The store is read again at most every two seconds while signed out.
  now_ += 1999;
  // Fifty checks within 1999 ms must not touch the store; one more millisecond reaches the
  // two-second interval, and the new sign-in is seen.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(signedOut->IsSignedIn());
  EXPECT_EQ(store_->loads, loads);
  now_ += 1;
  EXPECT_TRUE(signedOut->IsSignedIn());
  EXPECT_TRUE(signedOut->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "").ok());
}

TEST_F(SignInTest, SignsOutWithRevocation) {
  struct Case {
    const char* name;
    std::optional<Tokens> session;
    bool reachable;
    bool refuseClear;
    const char* revoked;  // "" when nothing is sent
  };
  // The refresh token is revoked when present, otherwise the access token. The configured client
  // id is sent even when the session holds another one. An unreachable service or an empty session
  // sends nothing, but sign-out still succeeds. A store that refuses to clear gives an io error
  // after the revocation is sent.
  const Case cases[] = {
      {"refresh token revoked", Tokens{"at", "rt", 0, "", "other-app"}, true, false, "token=rt&client_id=padloom-test"},
      {"access token revoked when alone", Tokens{"at", "", 0, "", ""}, true, false, "token=at&client_id=padloom-test"},
      {"no session: nothing sent", std::nullopt, true, false, ""},
      {"service unreachable", Tokens{"at", "rt", 0, "", ""}, false, false, ""},
      {"store refuses to forget", Tokens{"at", "rt", 0, "", ""}, true, true, "token=rt&client_id=padloom-test"},
  };
  for (const Case& c : cases) {
    FakeService service;
    base_ = c.reachable ? service.base() : "http://127.0.0.1:1";
    store_->refuseClear = c.refuseClear;
    if (c.session) Store(*c.session);
    const auto client = MakeClient();
    const Result<void> signedOut = client->SignOut();
    if (c.refuseClear) {
      EXPECT_EQ(signedOut.error().ToString(), "io token_store: could not remove the saved session") << c.name;
    } else {
      EXPECT_TRUE(signedOut.ok()) << c.name;
      EXPECT_FALSE(Stored()) << c.name;
    }
    const auto revokes = service.RequestsTo("/oauth/revoke");
    ASSERT_EQ(revokes.size(), *c.revoked == '\0' ? 0u : 1u) << c.name;
    if (!revokes.empty()) {
      EXPECT_EQ(revokes[0].body, c.revoked) << c.name;
    }
    // The local session ends in every case, and a store that could not forget it does not bring it back.
    EXPECT_FALSE(client->IsSignedIn()) << c.name;
    // 5000 ms is past the two-second re-read interval, so a store still holding the session after
    // a refused clear is read again, and the client must still be signed out.
    now_ += 5000;
    EXPECT_FALSE(client->IsSignedIn()) << c.name;
    EXPECT_EQ(client->AccessToken(false).error().kind, ErrorKind::NotSignedIn) << c.name;
    // store_ is shared by every case, so it is reset here for the next one.
    store_->refuseClear = false;
    store_->Clear(NormalizeBaseUrl(base_));
  }
}

TEST_F(SignInTest, ErrorsNeverCarryTokens) {
  // Secrets sit both at the top level and nested under echo, so a leak through copied details
  // would be caught either way.
  const json leaky = {{"error", "server_error"},
                      {"error_description", "try later"},
                      {"access_token", "at_secret"},
                      {"refresh_token", "rt_secret"},
                      {"device_code", "dc_1"},
                      {"echo", {{"refresh_token", "rt_secret"}}}};
  // rt_0 is the session's own refresh token, which the request itself sends, so it must not appear
  // in the Error either.
  const std::vector<std::string> secrets = {"at_secret", "rt_secret", "dc_1", "rt_0"};

  // A refresh refused with an unexpected error keeps the session.
  service_.oauth().AcceptRefreshToken("rt_0");
  Store({"at_0", "rt_0", kStart, "", ""});
  const auto client = MakeClient();
  service_.Enqueue("POST", "/oauth/token", Reply::Json(500, leaky));
  const Error refreshFailed = client->AccessToken(true).error();
  EXPECT_EQ(refreshFailed.ToString(), "oauth 500 server_error: try later");
  // The details keep only error and error_description, and the session survives this unexpected
  // refusal.
  EXPECT_EQ(refreshFailed.details, json({{"error", "server_error"}, {"error_description", "try later"}}));
  ExpectNoSecret(refreshFailed, secrets);
  EXPECT_TRUE(client->IsSignedIn());

  // A refresh that ends the session.
  json ending = leaky;
  ending["error"] = "invalid_grant";
  ending.erase("error_description");
  service_.Enqueue("POST", "/oauth/token", Reply::Json(400, ending));
  const Error ended = client->AccessToken(true).error();
  // With no error_description, invalid_grant gets the client's own message and ends the session.
  EXPECT_EQ(ended.ToString(), "not signed in 400 not_signed_in: the session ended; sign in again");
  ExpectNoSecret(ended, secrets);

  // A poll answered with an unexpected error.
  DeviceAuthorization auth = client->BeginSignIn().value();
  service_.Enqueue("POST", "/oauth/token", Reply::Json(400, leaky));
  const Error pollFailed = client->PollDeviceToken(auth).error();
  // An unexpected error code from a poll is passed through as the Error code, still without
  // secrets.
  EXPECT_EQ(pollFailed.code, "server_error");
  ExpectNoSecret(pollFailed, secrets);
}

}  // namespace
}  // namespace kelvara
