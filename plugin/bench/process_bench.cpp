// The plug-in's whole process call through its CLAP record at 48 kHz: the dense pattern of the
// engine benchmark (64 CLAP note-ons per block keep all 96 voices busy, every effect on), so its
// rt_factor compares directly with engine_bench's BM_DenseEverythingOn.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/tests/engine_fixture.h"
#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"

namespace padloom {
namespace {

// The 48 kHz rate is both what activate gets and the divisor of rt_factor, which turns frames
// rendered into seconds of audio.
constexpr double kRate = 48000.0;
constexpr int kNotesPerBlock = 64;
// 23 and 64 share no factor: after 64 blocks the key sequence repeats.
constexpr int kDistinctBlocks = 64;

void EveryEffectOn(PadloomPlugin& plugin) {
  // Slots 0 and 3 take one effect type and slots 2 and 4 another. These values, and the bus
  // settings below, are written straight into the atomic parameter array, with no editor event
  // queued.
  const int types[kFxSlotCount] = {1, 2, 3, 1, 3};
  const float knobs[kFxSlotCount][kFxKnobCount] = {
      {0.4f, 0.8f, 1.0f, 0.8f}, {0.5f, 0.4f, 0.3f, 1.0f}, {0.35f, 0.6f, 0.75f, 0.5f},
      {0.6f, 0.5f, 1.0f, 0.8f}, {0.3f, 0.5f, 0.6f, 0.4f}};
  for (int slot = 0; slot < kFxSlotCount; ++slot) {
    Inside(plugin).params[FxTypeParamId(slot)].store(types[slot]);
    for (int knob = 0; knob < kFxKnobCount; ++knob)
      Inside(plugin).params[FxKnobParamId(slot, knob)].store(knobs[slot][knob]);
  }
  Inside(plugin).params[kParamDelayMix].store(0.3);
  Inside(plugin).params[kParamReverbMix].store(0.3);
  Inside(plugin).params[kParamReverbSize].store(0.8);
  Inside(plugin).params[kParamCompThreshold].store(0.5);
  Inside(plugin).params[kParamCompRatio].store(0.6);
}

void BM_ProcessDenseEverythingOn(benchmark::State& state) {
  // The benchmark argument is used twice: as the largest block passed to activate and as the size
  // of every processed block.
  const auto block = static_cast<uint32_t>(state.range(0));
  test::FakeHost host;
  PadloomPlugin plugin(host.clap());
  const clap_plugin& clap = plugin.clap;
  clap.init(&clap);
  clap.activate(&clap, kRate, 1, block);
  clap.start_processing(&clap);
  Inside(plugin).engine.PublishSnapshot(test::BusySnapshot());
  EveryEffectOn(plugin);

  std::vector<std::unique_ptr<test::AudioBlock>> blocks;
  int key = 0;
  // All blocks and their note events are built before the timed loop, so their cost stays out of
  // the measurement. With 64 pads the keys run 23, 46, 5, 28, and so on, which gives notes 59, 82,
  // 41, 64.
  for (int b = 0; b < kDistinctBlocks; ++b) {
    blocks.push_back(std::make_unique<test::AudioBlock>(block));
    blocks.back()->SetTempo(128.0);
    for (int n = 0; n < kNotesPerBlock; ++n) {
      key = (key + 23) % kPadCount;
      // The note-ons are spread evenly over the block. At 64 frames there is one on each frame; at
      // 256 frames there is one every fourth frame, 0 to 252.
      const auto at = static_cast<uint32_t>(n) * block / kNotesPerBlock;
      blocks.back()->events.NoteOn(at, static_cast<int16_t>(36 + key), 100.0 / 127.0);
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    const clap_process process = blocks[next]->Process(block);
    benchmark::DoNotOptimize(clap.process(&clap, &process));
    // The loop steps through the 64 prepared blocks and wraps back to the first.
    next = (next + 1) % blocks.size();
  }
  const double frames = static_cast<double>(state.iterations()) * block;
  // kIsRate divides by elapsed time, giving seconds of audio per second of wall time; any value
  // above 1 is faster than real time.
  state.counters["rt_factor"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
  // destroy is never called: the instance lives on the stack, and its destructor runs when the
  // function returns.
  clap.stop_processing(&clap);
  clap.deactivate(&clap);
}

BENCHMARK(BM_ProcessDenseEverythingOn)->Arg(64)->Arg(256);

}  // namespace
}  // namespace padloom

BENCHMARK_MAIN();
