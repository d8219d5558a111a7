// Real-time cost of the sound engine at 48 kHz: a dense pattern that keeps all 96 voices busy
// (64 note starts per block, stealing all the time), with the master chain off and fully on; the
// same voices with two note starts per block; and the master chain alone. rt_factor is audio
// seconds rendered per second of CPU time.
#include <benchmark/benchmark.h>

#include <random>

#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"

namespace padloom {
namespace {

constexpr double kRate = 48000.0;
constexpr int kNotesPerBlock = 64;

FxSettings EverythingOn() {
  FxSettings fx;
  fx.fx_type = {1, 2, 3, 1, 3};
  fx.fx_knob = {{{0.4f, 0.8f, 1.0f, 0.8f}, {0.5f, 0.4f, 0.3f, 1.0f}, {0.35f, 0.6f, 0.75f, 0.5f},
                 {0.6f, 0.5f, 1.0f, 0.8f}, {0.3f, 0.5f, 0.6f, 0.4f}}};
  fx.delay_mix = 0.3f;
  fx.reverb_mix = 0.3f;
  fx.reverb_size = 0.8f;
  fx.comp_threshold = 0.5f;
  fx.comp_ratio = 0.6f;
  return fx;
}

void SetRates(benchmark::State& state, uint32_t block, double voice_frames) {
  const double frames = static_cast<double>(state.iterations()) * block;
  state.counters["rt_factor"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
  if (voice_frames > 0.0) {
    state.counters["voice_frame"] =
        benchmark::Counter(voice_frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

// One host block: `notes_per_block` note starts spread over the block, voices rendered between
// them, then the master section.
void RenderNotes(benchmark::State& state, const FxSettings& fx, int notes_per_block) {
  const auto block = static_cast<uint32_t>(state.range(0));
  SamplerEngine engine;
  engine.Prepare(kRate, block);
  engine.PublishSnapshot(test::BusySnapshot());
  std::vector<float> left(block), right(block);
  uint32_t key = 0;
  double voice_frames = 0.0;
  for (auto _ : state) {
    engine.BeginBlock(block, 128.0);
    uint32_t cursor = 0;
    for (int n = 0; n < notes_per_block; ++n) {
      const uint32_t at = static_cast<uint32_t>(n) * block / static_cast<uint32_t>(notes_per_block);
      if (at > cursor) {
        engine.RenderVoices(cursor, at);
        cursor = at;
      }
      key = (key + 23) % kPadCount;
      engine.NoteOnByKey(36 + static_cast<int>(key), 100);
    }
    engine.RenderVoices(cursor, block);
    voice_frames += static_cast<double>(test::CountActiveVoices(engine)) * block;
    engine.ProcessMaster(left.data(), right.data(), block, fx, 128.0);
    benchmark::DoNotOptimize(left.data());
  }
  SetRates(state, block, voice_frames);
}

void BM_DenseVoices(benchmark::State& state) { RenderNotes(state, FxSettings{}, kNotesPerBlock); }
void BM_DenseEverythingOn(benchmark::State& state) { RenderNotes(state, EverythingOn(), kNotesPerBlock); }

// The same 96 busy voices with few events: after a warm-up that fills every voice, two note starts
// per block, so the voices render in long spans as in most host blocks.
void BM_SustainedVoices(benchmark::State& state) {
  const auto block = static_cast<uint32_t>(state.range(0));
  SamplerEngine engine;
  engine.Prepare(kRate, block);
  engine.PublishSnapshot(test::BusySnapshot());
  std::vector<float> left(block), right(block);
  const FxSettings fx;
  for (int key = 0; key < kVoiceCount; ++key) {
    engine.BeginBlock(block, 128.0);
    engine.NoteOnByKey(36 + key % kPadCount, 100);
    engine.RenderVoices(0, block);
    engine.ProcessMaster(left.data(), right.data(), block, fx, 128.0);
  }
  int key = 0;
  double voice_frames = 0.0;
  for (auto _ : state) {
    engine.BeginBlock(block, 128.0);
    engine.RenderVoices(0, block / 2);
    engine.NoteOnByKey(36 + (key++ % kPadCount), 100);
    engine.RenderVoices(block / 2, block);
    engine.NoteOnByKey(36 + (key++ % kPadCount), 100);
    voice_frames += static_cast<double>(test::CountActiveVoices(engine)) * block;
    engine.ProcessMaster(left.data(), right.data(), block, fx, 128.0);
    benchmark::DoNotOptimize(left.data());
  }
  SetRates(state, block, voice_frames);
}

// The master chain with every effect on over a noisy mix, without voices.
void BM_MasterChain(benchmark::State& state) {
  const auto block = static_cast<uint32_t>(state.range(0));
  SamplerEngine engine;
  engine.Prepare(kRate, block);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  std::vector<float> mix(block);
  for (float& sample : mix) sample = noise(random);
  std::vector<float> left(block), right(block);
  const FxSettings fx = EverythingOn();
  for (auto _ : state) {
    engine.BeginBlock(block, 128.0);
    for (size_t b = 0; b < kBusCount; ++b) {
      std::copy(mix.begin(), mix.end(), SamplerEngineProbe::Buses(engine)[b].left.begin());
      std::copy(mix.begin(), mix.end(), SamplerEngineProbe::Buses(engine)[b].right.begin());
    }
    engine.ProcessMaster(left.data(), right.data(), block, fx, 128.0);
    benchmark::DoNotOptimize(left.data());
  }
  SetRates(state, block, 0.0);
  state.counters["frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * block,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_DenseVoices)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_DenseEverythingOn)->Arg(64)->Arg(256);
BENCHMARK(BM_SustainedVoices)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_MasterChain)->Arg(64)->Arg(256);

}  // namespace
}  // namespace padloom

BENCHMARK_MAIN();
