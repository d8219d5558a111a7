// Render time of the tempo-following loop renders for a 10 s stereo loop at 48 kHz.
#include <benchmark/benchmark.h>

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

void BM_RenderSlice(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RenderSlice(Loop(), RatioArg(state), nullptr));
}

void BM_RenderStretch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RenderStretch(Loop(), RatioArg(state)));
}

BENCHMARK(BM_RenderSlice)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderStretch)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace padloom

BENCHMARK_MAIN();
