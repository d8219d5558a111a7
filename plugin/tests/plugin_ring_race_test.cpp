// The editor-to-host parameter ring with its producer and consumer on two threads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"

namespace padloom {
namespace {

TEST(ParamEventRing, EveryEntryArrivesOnceAndInOrderAcrossThreads) {
  test::FakeHost host;
  host.Withhold(CLAP_EXT_PARAMS);  // keeps the call log small; request_flush is not under test here
  PadloomPlugin plugin(host.clap());
  ASSERT_TRUE(plugin.Init());
  constexpr uint32_t kEntries = 50000;
  const uint32_t ids[] = {41, 42, 43, 44, 45, 46, 47};

  std::atomic<bool> done{false};
  std::vector<uint32_t> received;
  received.reserve(kEntries);
  std::thread audio([&] {
    test::OutputEvents out(2048);
    while (true) {
      const bool finished = done.load();
      plugin.FlushParamEvents(out.clap());
      for (size_t i = 0; i < out.size(); ++i) {
        const auto& e = out.As<clap_event_param_value>(i);
        EXPECT_GE(e.value, 0.0);
        EXPECT_LE(e.value, 1.0);
        received.push_back(e.param_id);
      }
      out.Clear();
      if (finished) break;
    }
  });

  for (uint32_t n = 0; n < kEntries; ++n) {
    // Waits for room, so that nothing is dropped and every entry can be checked.
    while (Inside(plugin).param_events_write.load() - Inside(plugin).param_events_read.load() >= kParamEventRingSize) {
      std::this_thread::yield();
    }
    plugin.SetParam(ids[n % std::size(ids)], static_cast<double>(n % 100) / 100.0);
  }
  done.store(true);
  audio.join();

  ASSERT_EQ(received.size(), kEntries);
  for (uint32_t n = 0; n < kEntries; ++n) ASSERT_EQ(received[n], ids[n % std::size(ids)]) << "entry " << n;
}

}  // namespace
}  // namespace padloom
