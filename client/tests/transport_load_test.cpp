/*
 * Checks that one curl transport can be shared across threads: 32 threads each send 200 requests
 * to the fake service, and every answer must succeed with the expected body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/http_transport.h"
#include "client/tests/fake_service.h"

namespace kelvara {
namespace {

using fake::SoundId;

TEST(TransportLoadTest, ManyThreadsShareOneTransport) {
  constexpr int kThreads = 32;
  constexpr int kRequestsPerThread = 200;
  fake::FakeService service;
  const auto transport = MakeCurlTransport();
  std::atomic<int> failures{0};
  std::atomic<int> wrongBodies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        HttpRequest request;
        // The parity of t + i alternates each thread between a search and a single asset lookup;
        // the body check picks its expected text by the same parity.
        request.url = service.base() + ((t + i) % 2 == 0 ? "/v1/assets?q=Kick" : "/v1/assets/ast_LOOP0100000000000000000000");
        request.headers = {{"User-Agent", "load/" + std::to_string(t)}};
        const Result<HttpResponse> result = transport->Send(request, nullptr);
        if (!result.ok() || result.value().status != 200) {
          ++failures;
        } else if (result.value().body.find((t + i) % 2 == 0 ? SoundId("kick01") : "Dusty Break") == std::string::npos) {
          ++wrongBodies;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrongBodies.load(), 0);
  // All 6400 requests must reach the service, and more than one must have been in flight at once,
  // so they did not run one after another.
  EXPECT_EQ(service.Requests().size(), static_cast<size_t>(kThreads * kRequestsPerThread));
  EXPECT_GT(service.MaxConcurrentRequests(), 1);
}

}  // namespace
}  // namespace kelvara
