// What a voice costs: one one-shot pad, a 2.9 s mono sound at 44.1 kHz played at 48 kHz, started N
// times together every 3 s, so that N voices sound nearly all the time. Each iteration renders one
// second of audio in blocks of 256 frames through the engine as the plug-in drives it, master
// section included: the CPU time is CPU per second of audio, and the cost of N voices is that less
// the N = 0 figure.
//
// With --fluidsynth, first times FluidSynth (Debian package fluidsynth) beside it: the same sound as
// a SoundFont and the same notes as a MIDI file, 60 s rendered offline at 48 kHz with reverb and
// chorus off, each side's CPU time less its own N = 0 run, the lowest of several runs taken in turns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/bench/child_cpu.h"
#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"
#include "engine/tests/render_test_signals.h"

namespace padloom {
namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kSoundRate = 44100;
constexpr uint32_t kSoundFrames = 127890;  // 2.9 s
constexpr uint32_t kRestartFrames = 144000;  // 3 s at 48 kHz
constexpr uint32_t kBlock = 256;
constexpr int kFirstKey = 24;  // FluidSynth's notes, one key per voice

// A tom-like hit: a falling tone under a short noise burst, decaying over the whole sound, as
// 16-bit samples (FluidSynth reads those; the engine plays the same values).
const std::vector<int16_t>& Sound() {
  static const std::vector<int16_t> sound = [] {
    std::vector<int16_t> samples(kSoundFrames);
    test::Noise noise;
    double phase = 0.0;
    for (uint32_t i = 0; i < kSoundFrames; ++i) {
      const double t = static_cast<double>(i) / kSoundRate;
      phase += 2.0 * std::numbers::pi * (90.0 + 80.0 * std::exp(-t / 0.05)) / kSoundRate;
      const double value = 0.6 * std::sin(phase) * std::exp(-t / 0.8) + 0.3 * static_cast<double>(noise.Next()) * std::exp(-t / 0.03);
      samples[i] = static_cast<int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32767.0));
    }
    return samples;
  }();
  return sound;
}

std::unique_ptr<KitSnapshot> OnePadKit() {
  std::vector<float> samples(Sound().size());
  std::transform(Sound().begin(), Sound().end(), samples.begin(), [](int16_t v) { return static_cast<float>(v) / 32768.0f; });
  auto snapshot = test::Snapshot();
  snapshot->pads[0].asset_id = "local:tom";
  snapshot->play[0] = test::MakeBuffer({std::move(samples)}, kSoundRate);
  snapshot->source[0] = snapshot->play[0];
  return snapshot;
}

// Renders on from `frame` (frames since the start) for `frames` frames, starting the pad `voices`
// times at every restart.
void Render(SamplerEngine& engine, int voices, uint64_t& frame, uint64_t frames, std::vector<float>& left,
            std::vector<float>& right) {
  const FxSettings fx;
  for (const uint64_t end = frame + frames; frame < end; frame += kBlock) {
    engine.BeginBlock(kBlock, 120.0);
    if (frame % kRestartFrames < kBlock) {
      for (int v = 0; v < voices; ++v) engine.NoteOnByKey(36, 127);
    }
    engine.RenderVoices(0, kBlock);
    engine.ProcessMaster(left.data(), right.data(), kBlock, fx, 120.0);
    benchmark::DoNotOptimize(left.data());
  }
}

struct OnePadEngine {
  OnePadEngine() {
    engine.Prepare(kRate, kBlock);
    engine.PublishSnapshot(OnePadKit());
  }
  SamplerEngine engine;
  std::vector<float> left = std::vector<float>(kBlock);
  std::vector<float> right = std::vector<float>(kBlock);
  uint64_t frame = 0;
};

void BM_OneShotVoices(benchmark::State& state) {
  const auto voices = static_cast<int>(state.range(0));
  OnePadEngine e;
  for (auto _ : state) Render(e.engine, voices, e.frame, static_cast<uint64_t>(kRate), e.left, e.right);
  state.counters["voices"] = voices;
}

BENCHMARK(BM_OneShotVoices)->Arg(0)->Arg(16)->Arg(64)->Arg(96)->Unit(benchmark::kMillisecond);

// ---- FluidSynth beside it ----

class RiffWriter {
 public:
  explicit RiffWriter(std::string& out) : out_(out) {}
  void Bytes(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
  void Text(const char* text, size_t size) {
    std::string padded(text);
    padded.resize(size, '\0');
    out_ += padded;
  }
  void U8(uint32_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint32_t v) {
    U8(v & 0xFF);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  // A chunk with its size filled in when `body` has written it.
  template <typename Body>
  void Chunk(const char* id, Body body) {
    out_.append(id, 4);
    const size_t at = out_.size();
    U32(0);
    body();
    const auto size = static_cast<uint32_t>(out_.size() - at - 4);
    for (int i = 0; i < 4; ++i) out_[at + static_cast<size_t>(i)] = static_cast<char>(size >> (8 * i));
    if (size % 2 != 0) U8(0);
  }

 private:
  std::string& out_;
};

// A SoundFont with one preset whose instrument plays the sound once at its own pitch on every key.
std::string SoundFont() {
  std::string sf;
  RiffWriter w(sf);
  const std::vector<int16_t>& sound = Sound();
  w.Chunk("RIFF", [&] {
    w.Text("sfbk", 4);
    w.Chunk("LIST", [&] {
      w.Text("INFO", 4);
      w.Chunk("ifil", [&] { w.U16(2); w.U16(1); });
      w.Chunk("isng", [&] { w.Text("EMU8000", 8); });
      w.Chunk("INAM", [&] { w.Text("tom", 4); });
    });
    w.Chunk("LIST", [&] {
      w.Text("sdta", 4);
      w.Chunk("smpl", [&] {
        for (int16_t v : sound) w.U16(static_cast<uint16_t>(v));
        for (int i = 0; i < 46; ++i) w.U16(0);  // the zeros each sample must be followed by
      });
    });
    w.Chunk("LIST", [&] {
      w.Text("pdta", 4);
      const auto header = [&](const char* name, uint32_t bag) {
        w.Text(name, 20);
        w.U16(0);  // preset
        w.U16(0);  // bank
        w.U16(bag);
        w.U32(0);
        w.U32(0);
        w.U32(0);
      };
      w.Chunk("phdr", [&] { header("tom", 0); header("EOP", 1); });
      w.Chunk("pbag", [&] { w.U16(0); w.U16(0); w.U16(1); w.U16(0); });
      w.Chunk("pmod", [&] { for (int i = 0; i < 5; ++i) w.U16(0); });
      w.Chunk("pgen", [&] { w.U16(41); w.U16(0); w.U16(0); w.U16(0); });  // instrument 0
      w.Chunk("inst", [&] { w.Text("tom", 20); w.U16(0); w.Text("EOI", 20); w.U16(1); });
      w.Chunk("ibag", [&] { w.U16(0); w.U16(0); w.U16(3); w.U16(0); });
      w.Chunk("imod", [&] { for (int i = 0; i < 5; ++i) w.U16(0); });
      w.Chunk("igen", [&] {
        w.U16(56);  // scale tuning 0: every key plays at the root pitch
        w.U16(0);
        w.U16(54);  // no loop
        w.U16(0);
        w.U16(53);  // the sample
        w.U16(0);
        w.U16(0);
        w.U16(0);
      });
      w.Chunk("shdr", [&] {
        w.Text("tom", 20);
        w.U32(0);
        w.U32(static_cast<uint32_t>(sound.size()));
        w.U32(0);
        w.U32(static_cast<uint32_t>(sound.size()));
        w.U32(kSoundRate);
        w.U8(60);
        w.U8(0);
        w.U16(0);
        w.U16(1);  // mono
        w.Text("EOS", 46 - 20);
      });
    });
  });
  return sf;
}

// The notes of the benchmark for `seconds` s: `voices` keys struck together every 3 s, each let go
// just before it is struck again. 960 ticks a second.
std::string NotesFile(int voices, int seconds) {
  std::string track;
  RiffWriter t(track);
  uint32_t last_tick = 0;
  const auto event = [&](uint32_t tick, uint8_t status, uint8_t a, uint8_t b) {
    uint32_t delta = tick - last_tick;
    last_tick = tick;
    uint8_t bytes[4];
    int count = 0;
    bytes[count++] = delta & 0x7F;
    while ((delta >>= 7) != 0) bytes[count++] = static_cast<uint8_t>(0x80 | (delta & 0x7F));
    while (count > 0) t.U8(bytes[--count]);
    t.U8(status);
    t.U8(a);
    t.U8(b);
  };
  const uint32_t restart_ticks = 960 * kRestartFrames / static_cast<uint32_t>(kRate);
  const auto end = static_cast<uint32_t>(960 * seconds);
  for (uint32_t tick = 0; tick < end; tick += restart_ticks) {
    for (int v = 0; v < voices; ++v) event(tick, 0x90, static_cast<uint8_t>(kFirstKey + v), 127);
    const uint32_t off = std::min(end, tick + restart_ticks) - 1;
    for (int v = 0; v < voices; ++v) event(off, 0x80, static_cast<uint8_t>(kFirstKey + v), 0);
  }
  event(end, 0xFF, 0x2F, 0x00);  // end of track
  std::string file;
  file += "MThd";
  RiffWriter f(file);
  const auto be32 = [&](uint32_t v) { for (int i = 3; i >= 0; --i) f.U8((v >> (8 * i)) & 0xFF); };
  be32(6);
  f.U8(0); f.U8(0);  // format 0
  f.U8(0); f.U8(1);  // one track
  f.U8(480 >> 8); f.U8(480 & 0xFF);  // ticks per quarter note, at the default 120 bpm
  file += "MTrk";
  be32(static_cast<uint32_t>(track.size()));
  return file + track;
}

// CPU seconds of one offline FluidSynth run; negative when it could not be run.
double FluidSynthSeconds(const std::string& font, const std::string& notes) {
  return bench::ChildCpuSeconds({"fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", "48000", "-o",
                                 "synth.polyphony=256", "-o", "synth.cpu-cores=1", "-T", "raw", "-F", "/dev/null",
                                 font, notes});
}

double EngineSeconds(int voices, int seconds) {
  OnePadEngine e;
  const double start = bench::ThreadCpuSeconds();
  Render(e.engine, voices, e.frame, static_cast<uint64_t>(seconds) * static_cast<uint64_t>(kRate), e.left, e.right);
  return bench::ThreadCpuSeconds() - start;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void CompareWithFluidSynth() {
  constexpr int kRuns = 5;
  constexpr int kSeconds = 60;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("padloom_voice_cost_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string font = (folder / "tom.sf2").string();
  WriteFile(font, SoundFont());
  const std::vector<int> counts = {0, 16, 64, 96};
  std::vector<double> ours(counts.size(), std::numeric_limits<double>::infinity());
  std::vector<double> theirs(counts.size(), std::numeric_limits<double>::infinity());
  for (size_t c = 0; c < counts.size(); ++c) {
    const std::string notes = (folder / ("notes" + std::to_string(counts[c]) + ".mid")).string();
    WriteFile(notes, NotesFile(counts[c], kSeconds));
    for (int run = 0; run < kRuns; ++run) {
      const double fluid = FluidSynthSeconds(font, notes);
      if (fluid < 0.0) {
        std::printf("fluidsynth could not be run (Debian package fluidsynth): no comparison\n");
        std::filesystem::remove_all(folder);
        return;
      }
      theirs[c] = std::min(theirs[c], fluid);
      ours[c] = std::min(ours[c], EngineSeconds(counts[c], kSeconds));
    }
  }
  std::filesystem::remove_all(folder);
  std::printf("%d s at 48 kHz, CPU ms less N = 0 (ours %.1f, FluidSynth %.1f), lowest of %d\n", kSeconds,
              1e3 * ours[0], 1e3 * theirs[0], kRuns);
  std::printf("%6s %10s %12s %8s %14s %14s\n", "voices", "ours", "FluidSynth", "ratio", "ours ns/vf", "theirs ns/vf");
  for (size_t c = 1; c < counts.size(); ++c) {
    const double a = ours[c] - ours[0];
    const double b = theirs[c] - theirs[0];
    const double voice_frames = counts[c] * kSeconds * kRate;
    std::printf("%6d %10.1f %12.1f %8.2f %14.2f %14.2f\n", counts[c], 1e3 * a, 1e3 * b, a / b, 1e9 * a / voice_frames,
                1e9 * b / voice_frames);
  }
}

}  // namespace
}  // namespace padloom

int main(int argc, char** argv) {
  bool compare = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fluidsynth") == 0) {
      compare = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (compare) padloom::CompareWithFluidSynth();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
