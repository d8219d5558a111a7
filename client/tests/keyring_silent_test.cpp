// The keyring token store when the session bus takes connections and never answers: the caller's
// cancel flag ends every wait, and a cancelled read is no answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/token_store.h"
#include "tests/support/hang_deadline.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// A UNIX socket that takes every connection and says nothing until it goes; after a minute it hangs up on
// all of them and says so, so a store that waits regardless fails the test instead of hanging it.
class SilentBus {
 public:
  SilentBus() {
    path_ = std::string(std::getenv("PADLOOM_TEST_ROOT") != nullptr ? std::getenv("PADLOOM_TEST_ROOT") : "/tmp") +
            "/silent-bus-" + std::to_string(getpid());
    unlink(path_.c_str());
    socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(socket_, 16);
    thread_ = std::thread([this] {
      std::vector<int> taken;
      const auto until = std::chrono::steady_clock::now() + padloom::test::kHangDeadline;
      while (!stop_) {
        if (std::chrono::steady_clock::now() > until) {
          gave_up_ = true;
          break;
        }
        timeval wait{0, 20000};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (const int connection = accept(socket_, nullptr, nullptr); connection >= 0) {
          taken.push_back(connection);
          ++accepted_;
        }
      }
      for (const int connection : taken) close(connection);
    });
  }
  ~SilentBus() {
    stop_ = true;
    thread_.join();
    close(socket_);
    unlink(path_.c_str());
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string address() const { return "unix:path=" + path_; }
  int accepted() const { return accepted_; }
  // Whether it hung up for the minute being over.
  bool gave_up() const { return gave_up_; }

 private:
  std::string path_;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> gave_up_{false};
  std::thread thread_;
};

TEST(SilentSecretServiceTest, CancellingEndsEveryKeyringCall) {
  SilentBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const auto store = MakeSecretServiceTokenStore("Padloom Test");
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"load", [&] { EXPECT_FALSE(store->Load("k")); }},
      {"save", [&] { EXPECT_FALSE(store->Save("k", {"at", "", 0, "", ""})); }},
      {"clear", [&] { EXPECT_FALSE(store->Clear("k")); }},
  };
  for (const auto& [name, call] : calls) {
    std::atomic<bool> cancel{false};
    // Raised once the store is connected to the bus and waits for its answer (from the second call on, the
    // connection of the first may serve).
    std::thread canceller([&] {
      while (bus.accepted() == 0 && !bus.gave_up()) std::this_thread::sleep_for(1ms);
      cancel = true;
    });
    {
      CancelScope scope(&cancel);
      call();
    }
    EXPECT_FALSE(bus.gave_up()) << name << " waited for the bus to hang up";
    canceller.join();
  }
}

// A store that, like the keyring, reads nothing once its caller's flag is raised.
class CancellableStore final : public TokenStore {
 public:
  std::optional<Tokens> Load(const std::string& key) override {
    const std::atomic<bool>* cancel = CancelScope::Current();
    if (cancel != nullptr && cancel->load()) return std::nullopt;
    return memory_.Load(key);
  }
  bool Save(const std::string& key, const Tokens& tokens) override { return memory_.Save(key, tokens); }
  bool Clear(const std::string& key) override { return memory_.Clear(key); }

 private:
  MemoryTokenStore memory_;
};

// One plug-in closing while the shared client reads the store does not leave the others signed out.
TEST(SilentSecretServiceTest, ACancelledReadLeavesTheStoreToBeReadAgain) {
  auto store = std::make_shared<CancellableStore>();
  ClientConfig config;
  config.apiBaseUrl = "http://127.0.0.1:1";
  config.tokenStore = store;
  Client client(config);
  ASSERT_TRUE(store->Save(client.apiBase(), {"at", "", 0, "", ""}));
  const std::atomic<bool> closing{true};
  {
    CancelScope scope(&closing);
    EXPECT_FALSE(client.IsSignedIn());
  }
  EXPECT_TRUE(client.IsSignedIn());
}

}  // namespace
}  // namespace kelvara
