// Render time of the tempo-following loop renders for a 10 s stereo loop at 48 kHz, called as the
// render worker calls them. Cold: each render starts from memory handed back to the system, as the
// first render of a batch in a fresh process does (every page it touches faults in). Warm: renders
// one after another with the work memory kept and each output given back once it is let go, as the
// later renders of a batch run. `faults` counts the minor page faults per render.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "engine/bench/child_cpu.h"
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

AudioBufferPtr MonoAndOnsets(RenderScratch& scratch) {
  MixToMono(*Loop(), scratch.mono);
  benchmark::DoNotOptimize(DetectOnsets(scratch.mono, kRate));
  return nullptr;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Runs `render` once per iteration, with fresh work memory each time when cold; a render's output
// is given back to the kept work memory when warm.
template <typename Render>
void Run(benchmark::State& state, bool cold, Render render) {
  Loop();
  RenderScratch kept;
  long faults = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      malloc_trim(0);
      state.ResumeTiming();
      const long before = MinorFaults();
      RenderScratch fresh;
      benchmark::DoNotOptimize(render(fresh));
      faults += MinorFaults() - before;
    } else {
      const long before = MinorFaults();
      AudioBufferPtr out = render(kept);
      faults += MinorFaults() - before;
      kept.GiveBack(std::move(out));
    }
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

AudioBufferPtr Stretch(RenderScratch& s, double ratio) { return RenderStretch(Loop(), ratio, s); }
AudioBufferPtr Slice(RenderScratch& s, double ratio) { return RenderSlice(Loop(), ratio, nullptr, s); }

void BM_StretchCold(benchmark::State& state) { Run(state, true, [&](RenderScratch& s) { return Stretch(s, RatioArg(state)); }); }
void BM_StretchWarm(benchmark::State& state) { Run(state, false, [&](RenderScratch& s) { return Stretch(s, RatioArg(state)); }); }
void BM_SliceCold(benchmark::State& state) { Run(state, true, [&](RenderScratch& s) { return Slice(s, RatioArg(state)); }); }
void BM_SliceWarm(benchmark::State& state) { Run(state, false, [&](RenderScratch& s) { return Slice(s, RatioArg(state)); }); }
void BM_MonoOnsetsCold(benchmark::State& state) { Run(state, true, MonoAndOnsets); }
void BM_MonoOnsetsWarm(benchmark::State& state) { Run(state, false, MonoAndOnsets); }

// The loop (or its first `frames`) as a 16-bit stereo WAV file.
void WriteWav(const std::string& path, size_t frames) {
  const AudioBuffer& loop = *Loop();
  frames = std::min(frames, loop.Frames());
  std::ofstream out(path, std::ios::binary);
  const auto put = [&out](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i)));
  };
  const auto data = static_cast<uint32_t>(frames * 4);
  out.write("RIFF", 4);
  put(36 + data, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(48000, 4);
  put(48000 * 4, 4);
  put(4, 2);
  put(16, 2);
  out.write("data", 4);
  put(data, 4);
  for (size_t f = 0; f < frames; ++f) {
    for (const auto& channel : loop.channels) {
      const long value = std::lround(std::clamp(channel[f], -1.0f, 1.0f) * 32767.0f);
      put(static_cast<uint32_t>(value) & 0xFFFF, 2);
    }
  }
}

// CPU seconds of one soundstretch run changing the tempo so that the output is `ratio` times as
// long; negative when the program could not be run.
double SoundstretchSeconds(const std::string& in, const std::string& out, double ratio) {
  const std::string tempo = "-tempo=" + std::to_string((1.0 / ratio - 1.0) * 100.0);
  return bench::ChildCpuSeconds({"soundstretch", in, out, tempo});
}

// The cold stretch beside soundstretch on the same loop, in CPU time, the lowest of several runs
// taken in turns; soundstretch's start-up (the same run on 10 ms of the loop) is taken off its time.
void CompareWithSoundstretch() {
  constexpr int kRuns = 7;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("padloom_render_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string loop = (folder / "loop.wav").string();
  const std::string tiny = (folder / "tiny.wav").string();
  const std::string out = (folder / "out.wav").string();
  WriteWav(loop, Loop()->Frames());
  WriteWav(tiny, 480);
  std::printf("cold stretch of the 10 s loop beside soundstretch, CPU ms, lowest of %d\n", kRuns);
  std::printf("%6s %10s %14s %8s\n", "ratio", "stretch", "soundstretch", "ratio");
  for (const double ratio : {0.8, 1.25, 2.0}) {
    double ours = std::numeric_limits<double>::infinity();
    double theirs = std::numeric_limits<double>::infinity();
    double startup = std::numeric_limits<double>::infinity();
    for (int run = 0; run < kRuns; ++run) {
      const double whole = SoundstretchSeconds(loop, out, ratio);
      const double little = SoundstretchSeconds(tiny, out, ratio);
      if (whole < 0.0 || little < 0.0) {
        std::printf("soundstretch is not installed (Debian package soundstretch): no comparison\n");
        std::filesystem::remove_all(folder);
        return;
      }
      theirs = std::min(theirs, whole);
      startup = std::min(startup, little);
      malloc_trim(0);
      const double start = bench::ThreadCpuSeconds();
      RenderScratch fresh;
      benchmark::DoNotOptimize(RenderStretch(Loop(), ratio, fresh));
      ours = std::min(ours, bench::ThreadCpuSeconds() - start);
    }
    const double compute = theirs - startup;
    std::printf("%6.2f %10.1f %14.1f %8.2f\n", ratio, 1e3 * ours, 1e3 * compute, ours / compute);
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_StretchCold)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StretchWarm)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SliceCold)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SliceWarm)->Arg(80)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoOnsetsCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoOnsetsWarm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace padloom

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  padloom::CompareWithSoundstretch();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
