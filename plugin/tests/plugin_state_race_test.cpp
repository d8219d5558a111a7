// State loads on the main thread while the audio thread processes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"

namespace padloom {
namespace {

// The audio thread keeps processing blocks while the main thread alternates between loading the
// two states and saving, so loads and saves race the process calls; one final load of the second
// state must then leave its values exactly.
TEST(PluginStateRace, LoadsWhileProcessingLeaveTheLastStateInPlace) {
  test::FakeHost host;
  PadloomPlugin plugin(host.clap());
  ASSERT_TRUE(plugin.Init());
  ASSERT_TRUE(plugin.Activate(48000.0, 1, 256));

  const std::string states[] = {
      R"({"format":"Kelvara Padloom","params":{"volume":0.3,"fx0_type":1,"fx0_k1":0.9,"delay_mix":0.5},)"
      R"("kit":{"bpm":90,"banks":[{"pads":[{"mode":"loop","sync":"pitch"},{"note":60}]}]},"follow_host_tempo":false})",
      R"({"format":"Kelvara Padloom","params":{"volume":0.7,"reverb_mix":0.4},"kit":{"bpm":140}})",
  };
  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    test::AudioBlock block(256);
    // Each block plays a note on one of keys 36 to 39 and sets parameter 11 to a value stepping
    // from 0.0 to 0.9, so process calls also change parameters while loads run.
    for (int n = 0; !done.load(); ++n) {
      block.events.Clear();
      block.events.NoteOn(0, static_cast<int16_t>(36 + n % 4), 1.0);
      block.events.ParamValue(10, 11, (n % 10) / 10.0);
      const clap_process process = block.Process(256);
      EXPECT_EQ(plugin.Process(&process), CLAP_PROCESS_CONTINUE);
      blocks.fetch_add(1);
    }
  });
  std::string saved;
  // At least 200 rounds, and more until the audio thread has finished 200 blocks, so that the two
  // threads truly overlap.
  for (int round = 0; round < 200 || blocks.load() < 200; ++round) {
    ASSERT_TRUE(plugin.LoadStateText(states[round % 2]));
    ASSERT_TRUE(plugin.SaveStateText(saved));
    plugin.OnMainThread();
  }
  done.store(true);
  audio.join();

  ASSERT_TRUE(plugin.LoadStateText(states[1]));
  EXPECT_EQ(plugin.GetParam(0), 0.7);
  // Id 11 is the parameter the audio thread's events kept setting; after the final load it must
  // read 0.5.
  EXPECT_EQ(plugin.GetParam(11), 0.5);
  EXPECT_EQ(Inside(plugin).tempo.load(), 140.0);
  // The second state has no follow_host_tempo field, and the test expects following to be on after
  // loading it, even though the first state turned it off.
  EXPECT_TRUE(Inside(plugin).follow_host_tempo.load());
}

}  // namespace
}  // namespace padloom
