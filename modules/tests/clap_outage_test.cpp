// Instances of the built module whose pads hold service sounds while the service is down: activated, and
// never activated (a host whose engine is stopped). Once the service serves again, every pad gets its
// sound with only the host's main loop running, and each sound is fetched once for all instances.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/tests/fake_service.h"
#include "core/clap_abi/clap.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_streams.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/host_main_loop.h"

namespace padloom::test {
namespace {

using kelvara::fake::SoundId;
using nlohmann::json;

constexpr uint32_t kBlock = 256;
constexpr int16_t kFirstPadKey = 36;

// A state whose first pads hold the service sounds, each with its direct address on the service.
std::string StateWithSounds(const std::vector<std::string>& ids, const std::string& base) {
  json pads = json::array();
  json sounds = json::object();
  for (const std::string& id : ids) {
    pads.push_back({{"asset_id", id}});
    sounds[id] = {{"audio", base + "/media/" + id + "/audio"}};
  }
  return json{{"format", "Kelvara Padloom"}, {"kit", {{"banks", {{{"pads", pads}}}}}}, {"sounds", sounds}}.dump();
}

// The level of what a note on `key` plays.
double Loudness(PluginInstance& instance, AudioBlock& block, int16_t key) {
  double sum = 0.0;
  for (int i = 0; i < 8; ++i) {
    block.events.Clear();
    if (i == 0) block.events.NoteOn(0, key, 1.0);
    const clap_process process = block.Process(kBlock);
    EXPECT_EQ(instance.Process(process), CLAP_PROCESS_CONTINUE);
    for (uint32_t f = 0; f < kBlock; ++f) {
      const auto sample = static_cast<double>(block.Channel(0)[f]);
      sum += sample * sample;
    }
  }
  return std::sqrt(sum / (8.0 * kBlock));
}

TEST(ClapOutageTest, PadsOfActiveAndInactiveInstancesComeBackWhenTheServiceDoes) {
  kelvara::fake::FakeService service;
  ASSERT_TRUE(service.running());
  setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
  std::string error;
  const std::unique_ptr<ClapModule> module = ClapModule::Load(BuiltClapPath(), &error);
  ASSERT_NE(module, nullptr) << error;
  const std::vector<std::vector<std::string>> kits = {
      {SoundId("kick01"), SoundId("snare01"), SoundId("hat01"), SoundId("loop01")},
      {SoundId("kick02"), SoundId("snare02"), SoundId("hat02"), SoundId("clap01")}};

  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "activated" : "never activated");
    const std::vector<std::string>& ids = kits[active ? 0 : 1];
    service.RefuseConnections();
    const int refused_before = service.Count(kelvara::fake::kRefused);
    HostMainLoop loop;
    std::vector<std::unique_ptr<FakeHost>> hosts;
    std::vector<std::unique_ptr<PluginInstance>> instances;
    for (int i = 0; i < 2; ++i) {
      hosts.push_back(std::make_unique<FakeHost>());
      loop.Serve(*hosts.back(), /*timers=*/true, /*fds=*/false);
      instances.push_back(PluginInstance::Create(*module, *hosts.back()));
      ASSERT_NE(instances.back(), nullptr);
      ASSERT_TRUE(instances.back()->Init());
      loop.Route(*hosts.back(), instances.back()->plugin());
      MemoryIStream stream(StateWithSounds(ids, service.base()));
      const auto* state = instances.back()->Extension<clap_plugin_state>(CLAP_EXT_STATE);
      ASSERT_TRUE(state->load(instances.back()->plugin(), stream.clap()));
      if (active) {
        ASSERT_TRUE(instances.back()->Activate(48000.0, 1, kBlock));
      }
    }
    // The first loads find the service down, and then its probes do.
    ASSERT_TRUE(loop.RunUntil([&] { return service.Count(kelvara::fake::kRefused) >= refused_before + 2; }));

    ASSERT_TRUE(service.Serve());
    const auto fetched = [&] {
      for (const std::string& id : ids) {
        if (service.Count("GET /media/" + id + "/audio") == 0) return false;
      }
      return true;
    };
    ASSERT_TRUE(loop.RunUntil(fetched));
    // The decoded sounds reach every instance through its timer; an instance activated only now plays
    // them.
    AudioBlock block(kBlock);
    for (auto& instance : instances) {
      if (!active) {
        ASSERT_TRUE(instance->Activate(48000.0, 1, kBlock));
      }
      for (size_t pad = 0; pad < ids.size(); ++pad) {
        const auto key = static_cast<int16_t>(kFirstPadKey + pad);
        EXPECT_TRUE(loop.RunUntil([&] { return Loudness(*instance, block, key) > 1e-3; })) << ids[pad];
      }
    }
    for (const std::string& id : ids) EXPECT_EQ(service.Count("GET /media/" + id + "/audio"), 1) << id;
    instances.clear();
  }
  unsetenv("KELVARA_API");
}

}  // namespace
}  // namespace padloom::test
