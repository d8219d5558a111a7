// The account through plug-in objects as a host holds them: the module's shared client against the
// fake service on loopback, the sign-in kept in a real keyring (run by run_with_keyring.sh in a private
// D-Bus session), device sign-in with the service's own timing, sign-out, and closing during each call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/tests/fake_oauth.h"
#include "client/tests/fake_service.h"
#include "cloud/shared_client.h"
#include "plugin/plugin.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/wait_for.h"

namespace padloom {
namespace {

using AccountState = CloudSession::AccountState;
using kelvara::fake::FakeService;
using kelvara::fake::PollAnswer;
using kelvara::fake::Reply;

CloudSession::View ViewOf(PadloomPlugin& plugin) {
  std::lock_guard lock(plugin.Cloud().mutex);
  return plugin.Cloud().view;
}

// Runs the plug-in's main-thread pump, as the host does, until `done` holds.
bool PumpUntil(PadloomPlugin& plugin, const std::function<bool()>& done) {
  return test::WaitFor([&] {
    plugin.OnMainThread();
    return done();
  });
}

class PluginAccountTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.running());
    setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
    keyring->Clear(service.base());
  }
  void TearDown() override { unsetenv("KELVARA_API"); }

  std::unique_ptr<PadloomPlugin> MakePlugin(test::FakeHost& host) {
    auto plugin = std::make_unique<PadloomPlugin>(host.clap());
    EXPECT_TRUE(plugin->Init());
    return plugin;
  }
  // A sign-in kept in the keyring, as an earlier run left it.
  void KeepSignIn(kelvara::Tokens tokens) {
    service.AcceptToken(tokens.accessToken);
    ASSERT_TRUE(keyring->Save(service.base(), tokens));
  }
  static bool Shows(PadloomPlugin& plugin, AccountState state) { return ViewOf(plugin).account_state == state; }

  FakeService service;
  std::shared_ptr<kelvara::TokenStore> keyring = kelvara::MakeSecretServiceTokenStore(kTokenStoreName);
};

TEST_F(PluginAccountTest, DeviceSignInIsSharedByEveryInstanceAndSignOutEndsIt) {
  service.oauth().SetDeviceAnswer({{"interval", 1}});
  test::FakeHost first_host;
  auto first = MakePlugin(first_host);
  ASSERT_TRUE(PumpUntil(*first, [&] { return Shows(*first, AccountState::SignedOut); }));

  first->Cloud().SignIn();
  ASSERT_TRUE(PumpUntil(*first, [&] { return !ViewOf(*first).user_code.empty(); }));
  EXPECT_EQ(ViewOf(*first).account_state, AccountState::SigningIn);
  EXPECT_EQ(ViewOf(*first).user_code, "KLVR-001");
  EXPECT_EQ(ViewOf(*first).verification_url, service.base() + "/device?user_code=KLVR-001");
  // The user confirms the code in a browser a little later.
  service.oauth().ScriptPolls({PollAnswer::Pending, PollAnswer::Approve});
  const size_t wakeups = first_host.Count("request_callback");
  ASSERT_TRUE(PumpUntil(*first, [&] { return Shows(*first, AccountState::SignedIn); }));
  EXPECT_EQ(ViewOf(*first).account_name, "Test User");
  EXPECT_TRUE(ViewOf(*first).user_code.empty());
  // The view shows the sign-in a moment before the worker wakes the host.
  EXPECT_TRUE(PumpUntil(*first, [&] { return first_host.Count("request_callback") > wakeups; }));
  EXPECT_TRUE(first->Cloud().IsSignedIn());
  EXPECT_TRUE(keyring->Load(service.base()).has_value());

  // A second instance in the same process takes the same client and finds the sign-in.
  test::FakeHost second_host;
  auto second = MakePlugin(second_host);
  second->Cloud();
  EXPECT_EQ(SharedClient().use_count(), 3);
  ASSERT_TRUE(PumpUntil(*second, [&] { return Shows(*second, AccountState::SignedIn); }));
  EXPECT_EQ(ViewOf(*second).account_name, "Test User");

  {
    std::lock_guard lock(first->Cloud().mutex);
    first->Cloud().view.my_kits.push_back({"kit_1", "", "Mine", "private · 2 pads"});
  }
  first->Cloud().SignOut();
  ASSERT_TRUE(PumpUntil(*first, [&] { return Shows(*first, AccountState::SignedOut); }));
  EXPECT_TRUE(ViewOf(*first).account_name.empty());
  EXPECT_TRUE(ViewOf(*first).my_kits.empty());
  EXPECT_FALSE(keyring->Load(service.base()).has_value());
  EXPECT_EQ(service.RequestsTo("/oauth/revoke").size(), 1u);

  // With every instance gone the client goes too; the next one starts signed out.
  first.reset();
  second.reset();
  test::FakeHost third_host;
  auto third = MakePlugin(third_host);
  third->Cloud();
  EXPECT_EQ(SharedClient().use_count(), 2);
  ASSERT_TRUE(PumpUntil(*third, [&] { return Shows(*third, AccountState::SignedOut); }));
}

// The host closes the plug-in while a call of the account line runs, held by the service (or a poll
// interval) for minutes: destroy returns while it is held and the host hears nothing more from the plug-in.
TEST_F(PluginAccountTest, ClosingDuringEachAccountCallReturnsWhileTheCallIsHeld) {
  const auto slow = [] {
    Reply reply;
    reply.processFirst = true;
    reply.delayMs = 600000;
    return reply;
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const struct {
    const char* name;
    const char* path;  // the call that is held
    bool signed_in;
    bool expired;  // the kept sign-in needs a refresh first
    std::function<void(PadloomPlugin&)> start;
  } cases[] = {
      {"account check", "/v1/me", true, false, [](PadloomPlugin&) {}},
      {"token refresh", "/oauth/token", true, true, [](PadloomPlugin&) {}},
      {"sign-in start", "/oauth/device_authorization", false, false, [](PadloomPlugin& p) { p.Cloud().SignIn(); }},
      {"device-code poll", "/oauth/token", false, false, [](PadloomPlugin& p) { p.Cloud().SignIn(); }},
      {"device-code wait", "", false, false, [](PadloomPlugin& p) { p.Cloud().SignIn(); }},
      {"sign-out", "/oauth/revoke", true, false, [](PadloomPlugin& p) { p.Cloud().SignOut(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyring->Clear(service.base());
    // The longest interval the client takes, for the wait between polls.
    service.oauth().SetDeviceAnswer({{"interval", std::string_view(c.path).empty() ? 300 : 1}});
    service.oauth().SetDefaultPollAnswer(PollAnswer::Pending);
    if (c.signed_in) {
      service.oauth().AcceptRefreshToken("rt_kept", "at_renewed");
      KeepSignIn({"at_kept", "rt_kept", c.expired ? now - 3600000 : 0, "", kOAuthClientId});
    }
    const std::string path = c.path;
    const size_t before = path.empty() ? 0 : service.RequestsTo(path).size();
    if (!path.empty()) service.Enqueue(path == "/v1/me" ? "GET" : "POST", path, slow());

    test::FakeHost host;
    auto plugin = MakePlugin(host);
    plugin->Cloud();
    if (!c.signed_in) {
      ASSERT_TRUE(PumpUntil(*plugin, [&] { return Shows(*plugin, AccountState::SignedOut); }));
    }
    c.start(*plugin);
    if (path.empty()) {
      ASSERT_TRUE(PumpUntil(*plugin, [&] { return !ViewOf(*plugin).user_code.empty(); }));
    } else {
      ASSERT_TRUE(PumpUntil(*plugin, [&] { return service.RequestsTo(path).size() > before; }));
    }
    const size_t wakeups = host.Count("request_callback");
    plugin.reset();
    EXPECT_EQ(host.Count("request_callback"), wakeups);
  }
}

}  // namespace
}  // namespace padloom
