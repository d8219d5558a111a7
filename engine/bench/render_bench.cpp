// Render time of the tempo-following loop renders for a 10 s stereo loop at 48 kHz, called as the
// render worker calls them. Cold: each render starts from memory handed back to the system, as the
// first render of a batch in a fresh process does (every page it touches faults in). Warm: renders
// one after another with the work memory kept, as the later renders of a batch run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "engine/render_scratch.h"
#include "engine/slicing.h"
#include "engine/stretch.h"
#include "engine/tests/render_test_signals.h"

namespace padloom {
namespace {

constexpr double kRate = 48000.0;

AudioBufferPtr TenSecondLoop() {
  std::vector<size_t> hits;
  for (size_t at = 0; at < 480000; at += 12000) hits.push_back(at);
  std::vector<float> left = test::DrumLoop(480000, kRate, hits, 0.1f);
  std::vector<float> right = test::DrumLoop(480000, kRate, hits, 0.05f);
  return test::Buffer({std::move(left), std::move(right)}, kRate);
}

const AudioBufferPtr& Loop() {
  static const AudioBufferPtr loop = TenSecondLoop();
  return loop;
}

double RatioArg(const benchmark::State& state) { return static_cast<double>(state.range(0)) / 100.0; }

void MonoAndOnsets(RenderScratch& scratch) {
  MixToMono(*Loop(), scratch.mono);
  benchmark::DoNotOptimize(DetectOnsets(scratch.mono, kRate));
}

// Runs `render` once per iteration, with fresh work memory each time when cold.
template <typename Render>
void Run(benchmark::State& state, bool cold, Render render) {
  Loop();
  RenderScratch kept;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      malloc_trim(0);
      state.ResumeTiming();
      RenderScratch fresh;
      render(fresh);
    } else {
      render(kept);
    }
  }
}

void BM_StretchCold(benchmark::State& state) {
  Run(state, true, [&](RenderScratch& s) { benchmark::DoNotOptimize(RenderStretch(Loop(), RatioArg(state), s)); });
}
void BM_StretchWarm(benchmark::State& state) {
  Run(state, false, [&](RenderScratch& s) { benchmark::DoNotOptimize(RenderStretch(Loop(), RatioArg(state), s)); });
}
void BM_SliceCold(benchmark::State& state) {
  Run(state, true, [&](RenderScratch& s) { benchmark::DoNotOptimize(RenderSlice(Loop(), RatioArg(state), nullptr, s)); });
}
void BM_SliceWarm(benchmark::State& state) {
  Run(state, false, [&](RenderScratch& s) { benchmark::DoNotOptimize(RenderSlice(Loop(), RatioArg(state), nullptr, s)); });
}
void BM_MonoOnsetsCold(benchmark::State& state) { Run(state, true, MonoAndOnsets); }
void BM_MonoOnsetsWarm(benchmark::State& state) { Run(state, false, MonoAndOnsets); }

BENCHMARK(BM_StretchCold)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StretchWarm)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SliceCold)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SliceWarm)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoOnsetsCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoOnsetsWarm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace padloom

BENCHMARK_MAIN();
