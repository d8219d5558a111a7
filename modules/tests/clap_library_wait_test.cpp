// Two instances of the built module, signed in against the fake service, load sounds into the shared
// library: each transfer trickles, and neither holds the library for the other meanwhile. Closing either
// returns while the transfers, which would trickle for minutes, are still held.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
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
using kelvara::fake::SoundId;
using nlohmann::json;

class ClapLibraryWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.running());
    const std::string api = service_.base() + "/v1";
    setenv("KELVARA_API", api.c_str(), 1);
    kelvara::ClientConfig config;
    config.apiBaseUrl = api;
    const kelvara::Client client(config);
    service_.AcceptToken("at_library_wait");
    ASSERT_TRUE(kelvara::MakeSecretServiceTokenStore(kTokenStoreName)
                    ->Save(client.apiBase(), {"at_library_wait", "", 0, "", kOAuthClientId}));
    std::string error;
    module_ = ClapModule::Load(BuiltClapPath(), &error);
    ASSERT_NE(module_, nullptr) << error;
  }
  void TearDown() override { unsetenv("KELVARA_API"); }

  // An active instance whose pad 0 holds the service sound.
  std::unique_ptr<PluginInstance> LoadingSound(FakeHost& host, const std::string& id) {
    auto instance = PluginInstance::Create(*module_, host);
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

  // Runs both instances' main-thread callbacks until `done` holds (false only on a hang).
  bool PumpUntil(const std::vector<PluginInstance*>& instances, const std::function<bool()>& done) {
    return WaitFor([&] {
      if (done()) return true;
      for (PluginInstance* instance : instances) instance->plugin()->on_main_thread(instance->plugin());
      return false;
    });
  }

  kelvara::fake::FakeService service_;
  std::unique_ptr<ClapModule> module_;
};

TEST_F(ClapLibraryWaitTest, BothInstancesDownloadAtOnceAndClosingEitherReturns) {
  const std::vector<std::string> files = {"/dl/" + SoundId("kick01") + "-0", "/dl/" + SoundId("snare01") + "-0"};
  const auto transfers = [&] { return service_.RequestsTo(files[0]).size() + service_.RequestsTo(files[1]).size(); };
  // Every transfer of either file trickles: an instance that held the library through its transfer would
  // keep the other out for minutes.
  kelvara::fake::Reply trickle;
  trickle.processFirst = true;
  trickle.fault = kelvara::fake::Fault::Trickle;
  trickle.trickleMs = 50;
  for (int i = 0; i < 4; ++i) {
    for (const std::string& file : files) service_.Enqueue("GET", file, trickle);
  }

  for (const bool firstClosesFirst : {true, false}) {
    SCOPED_TRACE(firstClosesFirst ? "the first instance closes first" : "the second instance closes first");
    // Counted before the instances start: their workers ask at once.
    const size_t acquisitions = service_.RequestsTo("/v1/acquisitions").size();
    const size_t transfersBefore = transfers();
    // Both acquisitions are held until both have arrived, so that both downloads run at once.
    service_.HoldAnswers(kelvara::fake::Hold::Silent, "POST /v1/acquisitions");
    FakeHost first_host;
    FakeHost second_host;
    std::unique_ptr<PluginInstance> first = LoadingSound(first_host, SoundId("kick01"));
    std::unique_ptr<PluginInstance> second = LoadingSound(second_host, SoundId("snare01"));
    ASSERT_TRUE(first != nullptr && second != nullptr);
    ASSERT_TRUE(PumpUntil({first.get(), second.get()},
                          [&] { return service_.RequestsTo("/v1/acquisitions").size() >= acquisitions + 2; }));
    service_.ReleaseHeld();
    ASSERT_TRUE(PumpUntil({first.get(), second.get()}, [&] { return transfers() >= transfersBefore + 2; }));
    for (std::unique_ptr<PluginInstance>* closing :
         firstClosesFirst ? std::vector{&first, &second} : std::vector{&second, &first}) {
      closing->reset();
    }
    EXPECT_EQ(transfers(), transfersBefore + 2);
  }
}

}  // namespace
}  // namespace padloom::test
