#pragma once
// Sessions against the fake service on loopback: KELVARA_API names it, the sign-in lives in a memory
// store that outlives every client, and the client's waits take no time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/tests/fake_service.h"
#include "client/token_store.h"
#include "cloud/cloud_session.h"
#include "cloud/shared_client.h"
#include "cloud/tests/session_waits.h"

namespace padloom::test {

class ServiceSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.running());
    setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
    SetClientConfigAdjustment([this](kelvara::ClientConfig& config) {
      config.tokenStore = store;
      config.sleep = sleep;
      if (steady_clock) config.steadyClock = steady_clock;
      config.unreachablePauses = unreachable_pauses;
    });
  }
  void TearDown() override {
    SetClientConfigAdjustment({});
    unsetenv("KELVARA_API");
  }

  // A stored sign-in the service accepts; sessions made after it start signed in.
  void StoreSignIn() {
    service.AcceptToken("at_session");
    store->Save(service.base(), {"at_session", "", 0, "", kOAuthClientId});
  }

  // The client's wait between retries: a short one unless a test sets another before SetUp.
  std::function<bool(int32_t, const std::atomic<bool>*)> sleep = [](int32_t, const std::atomic<bool>* cancel) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return cancel == nullptr || !cancel->load();
  };
  // The client's clock of deadlines and back-off pauses: the real one unless a test sets another before SetUp.
  std::function<int64_t()> steady_clock;
  kelvara::BackoffPauses unreachable_pauses;
  kelvara::fake::FakeService service;
  std::shared_ptr<kelvara::TokenStore> store = kelvara::MakeMemoryTokenStore();
};

}  // namespace padloom::test
