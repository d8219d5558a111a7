// The pump runs at every host callback and every editor frame: what it costs when idle, what the
// pump timer's tick costs when nothing waits, and what a rebuild of a full kit costs.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"

namespace padloom {
namespace {

// A host that offers timers and nothing else, and ignores request_callback.
bool RegisterTimer(const clap_host*, uint32_t, clap_id* timer_id) {
  *timer_id = 1;
  return true;
}
bool UnregisterTimer(const clap_host*, clap_id) { return true; }
constexpr clap_host_timer_support kTimers = {RegisterTimer, UnregisterTimer};
const void* HostExtension(const clap_host*, const char* id) {
  return std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0 ? &kTimers : nullptr;
}
void Ignore(const clap_host*) {}
constexpr clap_host kTimerHost = {CLAP_VERSION, nullptr, "bench", "", "", "1",
                                  HostExtension, Ignore,  Ignore, Ignore};

// Every pad with a decoded sound of its own; Stretch pads at their sound's tempo need no render.
std::unique_ptr<PadloomPlugin> FullKit() {
  auto plugin = std::make_unique<PadloomPlugin>(&kTimerHost);
  plugin->Init();
  plugin->Activate(48000.0, 1, 512);
  for (int pad = 0; pad < kPadCount; ++pad) {
    const std::string id = "ast_BENCH" + std::string(21 - std::to_string(pad).size(), '0') + std::to_string(pad);
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->channels.assign(2, std::vector<float>(4800, 0.1f));
    Inside(*plugin).buffers[id] = buffer;
    Inside(*plugin).sounds[id].bpm = 120.0;
    Inside(*plugin).kit.pads[static_cast<size_t>(pad)].asset_id = id;
    Inside(*plugin).kit.pads[static_cast<size_t>(pad)].sync = SyncMode::Stretch;
  }
  plugin->Rebuild();
  return plugin;
}

void BM_IdlePump(benchmark::State& state) {
  auto plugin = FullKit();
  for (auto _ : state) plugin->OnMainThread();
}
BENCHMARK(BM_IdlePump);

// What an active instance pays every 30 ms when nothing waits for the pump.
void BM_IdlePumpTimerTick(benchmark::State& state) {
  auto plugin = FullKit();
  const auto* timer =
      static_cast<const clap_plugin_timer_support*>(plugin->clap.get_extension(&plugin->clap, CLAP_EXT_TIMER_SUPPORT));
  for (auto _ : state) timer->on_timer(&plugin->clap, Inside(*plugin).pump_timer);
}
BENCHMARK(BM_IdlePumpTimerTick);

void BM_RebuildFullKit(benchmark::State& state) {
  auto plugin = FullKit();
  for (auto _ : state) plugin->Rebuild();
}
BENCHMARK(BM_RebuildFullKit);

}  // namespace
}  // namespace padloom

BENCHMARK_MAIN();
