/*
 * Stress tests for one shared Client, run against a fake service over the curl transport with a
 * clock fixed at kStart and a sleep that never waits. In the first test, sixteen threads are
 * released together by a latch while the stored access token expires 30000 ms after the fixed
 * clock. The test checks that one slow token refresh serves all eighty requests and that each
 * request carries the new token. In the second test, four threads keep making requests and reading
 * the sign-in state while the main thread stores a token and signs out thirty times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/tests/fake_service.h"

namespace kelvara {
namespace {

constexpr int64_t kStart = 1800000000000;

// The clock always returns kStart, so time never moves during a test. The sleep returns true at
// once, so any wait the client asks for takes no time.
std::shared_ptr<Client> MakeClient(const fake::FakeService& service, std::shared_ptr<TokenStore> store) {
  ClientConfig config;
  config.apiBaseUrl = service.base();
  config.clientId = "padloom-test";
  config.transport = MakeCurlTransport();
  config.tokenStore = std::move(store);
  config.clock = [] { return kStart; };
  config.sleep = [](int32_t, const std::atomic<bool>*) { return true; };
  return std::make_shared<Client>(std::move(config));
}

TEST(SessionLoadTest, ManyThreadsFindingTheTokenExpiringRefreshOnce) {
  constexpr int kThreads = 16;
  constexpr int kRequestsPerThread = 5;
  fake::FakeService service;
  service.AcceptRefreshToken("rt_0", "at_fresh");
  // A slow refresh, so that every thread arrives while it runs.
  fake::Reply slow;
  slow.processFirst = true;
  slow.delayMs = 200;
  service.Enqueue("POST", "/oauth/token", slow);
  const auto store = MakeMemoryTokenStore();
  store->Save(service.base(), {"at_old", "rt_0", kStart + 30000, "", ""});
  const auto client = MakeClient(service, store);

  // Every thread blocks in arrive_and_wait until all sixteen have arrived, so their first requests
  // start together and overlap the 200 ms refresh.
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRequestsPerThread; ++i) {
        if (!client->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "").ok()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly one refresh reached the token endpoint, so the threads that found the token expiring
  // shared that one refresh instead of each starting their own.
  EXPECT_EQ(service.RequestsTo("/oauth/token").size(), 1u);
  const auto calls = service.RequestsTo("/v1/me");
  // 16 threads times 5 requests gives 80 calls, and each one must carry at_fresh, so no request
  // went out with at_old.
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kRequestsPerThread));
  for (const auto& call : calls) EXPECT_EQ(call.Header("Authorization"), "Bearer at_fresh");
}

TEST(SessionLoadTest, SignInAndSignOutRaceRequestsSafely) {
  fake::FakeService service;
  service.AcceptToken("at_1");
  const auto client = MakeClient(service, MakeMemoryTokenStore());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const Result<nlohmann::json> me = client->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "");
        // Signed in or not, every answer is one of the two.
        if (!me.ok()) {
          // Only NotSignedIn is accepted as a failure; a request caught between StoreTokens and
          // SignOut may see either state but nothing else.
          EXPECT_EQ(me.error().kind, ErrorKind::NotSignedIn) << me.error().ToString();
        }
        // The result is ignored; the call only makes reads of the sign-in state race the stores
        // and sign-outs below.
        client->IsSignedIn();
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(client->StoreTokens({{"access_token", "at_1"}}).ok());
    EXPECT_TRUE(client->SignOut().ok());
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  // The last round ended with SignOut, so the client must finish signed out.
  EXPECT_FALSE(client->IsSignedIn());
}

}  // namespace
}  // namespace kelvara
