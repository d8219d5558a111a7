/*
 * Builds a signed-in Client for tests on the real curl transport, whose time is a counter that
 * only its own sleeps move. Each sleep records its length, runs the hook set by OnWait, then moves
 * the counter forward unless the cancel flag is raised. Tests can then read every wait the client
 * made, and act while one is in progress.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"

namespace kelvara {

// A signed-in Client on the real transport, whose clocks only its recorded waits move.
class AccountClient {
 public:
  explicit AccountClient(const std::string& base, const std::string& token = "good") {
    ClientConfig config;
    config.apiBaseUrl = base + "/v1";
    config.clientId = "padloom-test";
    config.transport = MakeCurlTransport();
    config.tokenStore = MakeMemoryTokenStore();
    // An empty token saves nothing, so the client starts signed out.
    if (!token.empty()) config.tokenStore->Save(NormalizeBaseUrl(base), {token, "", 0, "", "padloom-test"});
    config.clock = [this] { return kStart + now_.load(); };
    config.steadyClock = [this] { return now_.load(); };
    // A raised cancel returns false before the counter moves, so a cancelled wait takes no time.
    config.sleep = [this](int32_t ms, const std::atomic<bool>* cancel) {
      std::function<void()> hook;
      {
        const std::lock_guard lock(mutex_);
        waits_.push_back(ms);
        // The hook is copied under the lock and run after it is released, so a hook may call Waits
        // or OnWait without deadlocking on mutex_.
        hook = onWait_;
      }
      if (hook) hook();
      if (cancel != nullptr && cancel->load()) return false;
      now_ += ms;
      return true;
    };
    client_ = std::make_shared<Client>(std::move(config));
  }

  Client* operator->() const { return client_.get(); }

  std::vector<int32_t> Waits() const {
    const std::lock_guard lock(mutex_);
    return waits_;
  }
  // Runs at the start of every wait, before the cancel flag is looked at.
  void OnWait(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    onWait_ = std::move(hook);
  }

 private:
  static constexpr int64_t kStart = 1800000000000;
  std::shared_ptr<Client> client_;
  std::atomic<int64_t> now_{0};
  mutable std::mutex mutex_;
  std::vector<int32_t> waits_;
  std::function<void()> onWait_;
};

}  // namespace kelvara
