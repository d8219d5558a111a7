// The built module, signed in against the fake service with a keyring of its own: an instance whose pad
// loads a service sound is closed while the service holds back, silent or trickling, the manifest renewal
// that the download's threads asked for after its links answered 403, or the refresh of an expired token.
// Destroy returns while the answer is still held; the hang guard lets it go only to fail the case.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/tests/fake_service.h"
#include "client/token_store.h"
#include "cloud/shared_client.h"
#include "core/clap_abi/clap.h"
#include "tests/support/clap_streams.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/wait_for.h"

namespace padloom::test {
namespace {

using namespace std::chrono_literals;
using kelvara::fake::FakeService;
using kelvara::fake::SoundId;
using nlohmann::json;

// Shorter than the transport's 30-second limit of a service call, so only cancellation ends a held call
// before it.
constexpr auto kHangGuard = 20s;

class ClapClosingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.running());
    api_ = service_.base() + "/v1";
    setenv("KELVARA_API", api_.c_str(), 1);
    std::string error;
    module_ = ClapModule::Load(BuiltClapPath(), &error);
    ASSERT_NE(module_, nullptr) << error;
  }
  void TearDown() override {
    service_.ReleaseHeld();
    unsetenv("KELVARA_API");
  }

  // The keyring holds a session; an expired one is refreshed by the first call that needs it.
  void StoreSession(bool expired) {
    kelvara::ClientConfig config;
    config.apiBaseUrl = api_;
    const kelvara::Client client(config);
    service_.AcceptToken("at_closing");
    service_.AcceptRefreshToken("rt_closing", "at_closing");
    ASSERT_TRUE(kelvara::MakeSecretServiceTokenStore(kTokenStoreName)
                    ->Save(client.apiBase(), {"at_closing", "rt_closing", expired ? 1 : 0, "", kOAuthClientId}));
  }

  // An active instance whose pad 0 holds the service sound.
  std::unique_ptr<PluginInstance> LoadingSound(const std::string& id) {
    auto instance = PluginInstance::Create(*module_, host_);
    EXPECT_NE(instance, nullptr);
    if (instance == nullptr) return instance;
    EXPECT_TRUE(instance->Init());
    const std::string state =
        json{{"format", "Kelvara Padloom"}, {"kit", {{"banks", {{{"pads", {{{"asset_id", id}}}}}}}}}}.dump();
    MemoryIStream stream(state);
    const auto* ext = instance->Extension<clap_plugin_state>(CLAP_EXT_STATE);
    EXPECT_TRUE(ext->load(instance->plugin(), stream.clap()));
    EXPECT_TRUE(instance->Activate());
    return instance;
  }

  // Runs the instance's main-thread callbacks until the service holds an answer.
  bool PumpUntilHeld(PluginInstance& instance) {
    return WaitFor([&] {
      if (service_.HeldAnswers() != 0) return true;
      instance.plugin()->on_main_thread(instance.plugin());
      return false;
    });
  }

  // False when destroy returned only after the hang guard let the held answer go.
  bool DestroyWhileHeld(std::unique_ptr<PluginInstance>& instance) {
    return service_.ReturnsWhileHeld([&] { instance.reset(); }, kHangGuard);
  }

  FakeService service_;
  std::string api_;
  FakeHost host_;
  std::unique_ptr<ClapModule> module_;
};

TEST_F(ClapClosingTest, DestroyReturnsWhileTheServiceHoldsARenewalOrARefresh) {
  struct Case {
    const char* name;
    bool expired_token;
    std::string held;
    int skip;
  };
  const Case cases[] = {
      {"manifest renewal after 403", false, "POST /v1/downloads", 1},
      {"token refresh", true, "POST /oauth/token", 0},
  };
  const std::string id = SoundId("kick01");
  for (const kelvara::fake::HoldModeName& mode : kelvara::fake::kHoldModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      StoreSession(c.expired_token);
      if (!c.expired_token) {
        // Four files whose links all answer 403: the download's own threads ask for a new manifest.
        std::vector<json> files;
        for (int i = 0; i < 4; ++i) {
          const std::string key = "closing" + std::to_string(i);
          service_.AddFile(key, std::string(1024, 'x'));
          files.push_back(service_.ManifestEntry(key, "Kick " + std::to_string(i) + ".wav", 1));
        }
        service_.ExpireLinksBefore(2);
        service_.Enqueue("POST", "/v1/downloads", kelvara::fake::Reply::Json(200, FakeService::Manifest(id, files)));
      }
      service_.HoldAnswers(mode.mode, c.held, c.skip);
      std::unique_ptr<PluginInstance> instance = LoadingSound(id);
      ASSERT_NE(instance, nullptr);
      ASSERT_TRUE(PumpUntilHeld(*instance));
      EXPECT_TRUE(DestroyWhileHeld(instance)) << "destroy waited for the service's answer";
      service_.ReleaseHeld();
      ASSERT_TRUE(WaitFor([&] { return service_.HeldAnswers() == 0; }));
    }
  }
}

}  // namespace
}  // namespace padloom::test
