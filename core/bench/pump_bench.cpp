// The pump runs at every host callback and every editor frame: what it costs when idle, and what a
// rebuild of a full kit costs.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/plugin.h"

namespace padloom {
namespace {

// Every pad with a decoded sound of its own; Stretch pads at their sound's tempo need no render.
std::unique_ptr<PadloomPlugin> FullKit() {
  auto plugin = std::make_unique<PadloomPlugin>(nullptr);
  plugin->Init();
  plugin->Activate(48000.0, 1, 512);
  for (int pad = 0; pad < kPadCount; ++pad) {
    const std::string id = "ast_BENCH" + std::string(17 - std::to_string(pad).size(), '0') + std::to_string(pad);
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->channels.assign(2, std::vector<float>(4800, 0.1f));
    plugin->buffers[id] = buffer;
    plugin->sounds[id].bpm = 120.0;
    plugin->kit.pads[static_cast<size_t>(pad)].asset_id = id;
    plugin->kit.pads[static_cast<size_t>(pad)].sync = SyncMode::Stretch;
  }
  plugin->Rebuild();
  return plugin;
}

void BM_IdlePump(benchmark::State& state) {
  auto plugin = FullKit();
  for (auto _ : state) plugin->OnMainThread();
}
BENCHMARK(BM_IdlePump);

void BM_RebuildFullKit(benchmark::State& state) {
  auto plugin = FullKit();
  for (auto _ : state) plugin->Rebuild();
}
BENCHMARK(BM_RebuildFullKit);

}  // namespace
}  // namespace padloom

BENCHMARK_MAIN();
