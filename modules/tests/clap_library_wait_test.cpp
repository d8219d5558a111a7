// Two instances of the built module, signed in against the fake service, load sounds into the shared
// library: one downloads while the other waits for the library. Closing either returns while the transfer,
// which would trickle for minutes, and the wait for the library are still held.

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
#include "tests/support/hang_deadline.h"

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
    const auto deadline = std::chrono::steady_clock::now() + padloom::test::kHangDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (PluginInstance* instance : instances) instance->plugin()->on_main_thread(instance->plugin());
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  kelvara::fake::FakeService service_;
  std::unique_ptr<ClapModule> module_;
};

TEST_F(ClapLibraryWaitTest, ClosingReturnsWhileOneInstanceDownloadsAndAnotherWaits) {
  const std::vector<std::string> files = {"/dl/" + SoundId("kick01") + "-0", "/dl/" + SoundId("snare01") + "-0"};
  const auto transfers = [&] { return service_.RequestsTo(files[0]).size() + service_.RequestsTo(files[1]).size(); };
  // Every transfer of either file trickles, so whichever instance gets the library first keeps it.
  kelvara::fake::Reply trickle;
  trickle.processFirst = true;
  trickle.fault = kelvara::fake::Fault::Trickle;
  trickle.trickleMs = 50;
  for (int i = 0; i < 4; ++i) {
    for (const std::string& file : files) service_.Enqueue("GET", file, trickle);
  }

  for (const bool waiting_first : {true, false}) {
    SCOPED_TRACE(waiting_first ? "the waiting instance closes first" : "the downloading instance closes first");
    // Counted before the instances start: their workers ask at once.
    const size_t acquisitions = service_.RequestsTo("/v1/acquisitions").size();
    const size_t transfers_before = transfers();
    const size_t kick_before = service_.RequestsTo(files[0]).size();
    // Both acquisitions are held until both have arrived: an instance that found the library already
    // taken would not ask at all, and there would be no wait to close over.
    service_.HoldAnswers(kelvara::fake::Hold::Silent, "POST /v1/acquisitions");
    FakeHost first_host;
    FakeHost second_host;
    std::unique_ptr<PluginInstance> first = LoadingSound(first_host, SoundId("kick01"));
    std::unique_ptr<PluginInstance> second = LoadingSound(second_host, SoundId("snare01"));
    ASSERT_TRUE(first != nullptr && second != nullptr);
    ASSERT_TRUE(PumpUntil({first.get(), second.get()},
                          [&] { return service_.RequestsTo("/v1/acquisitions").size() >= acquisitions + 2; }));
    service_.ReleaseHeld();
    ASSERT_TRUE(PumpUntil({first.get(), second.get()}, [&] { return transfers() > transfers_before; }));
    const bool first_downloads = service_.RequestsTo(files[0]).size() > kick_before;
    std::unique_ptr<PluginInstance>& downloading = first_downloads ? first : second;
    std::unique_ptr<PluginInstance>& waiting = first_downloads ? second : first;
    for (std::unique_ptr<PluginInstance>* closing :
         waiting_first ? std::vector{&waiting, &downloading} : std::vector{&downloading, &waiting}) {
      closing->reset();
      // Closed while the other still holds the library, the waiting instance never transferred.
      if (closing == &waiting && waiting_first) {
        EXPECT_EQ(transfers(), transfers_before + 1);
      }
    }
  }
}

}  // namespace
}  // namespace padloom::test
