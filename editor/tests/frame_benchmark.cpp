// CPU time of one frame of the real editor at 1280 x 760 with a full kit playing: all 64 pads hold a
// looping sound, every pad is started again now and then (flashes), meters and playheads move. Audio
// blocks run between the frames on the same thread and are not counted.
// Run under a display, e.g. tests/support/run_with_xvfb.sh ./editor_frame_benchmark [frames]
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/x11_window.h"
#include "plugin/plugin.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/x11_test_support.h"

namespace {

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class EditorContent : public padloom::WindowContent {
 public:
  // effects_and_kits: the effects view with the kits menu open instead of the pads view.
  EditorContent(padloom::PadloomPlugin& plugin, unsigned long window, bool effects_and_kits)
      : ui_(plugin, window) {
    if (effects_and_kits) {
      ui_.view_mode = 1;
      ui_.open_kits_menu = true;
    }
  }
  void ApplyScale(float scale) override { ui_.ApplyScale(scale, 1.0f); }
  void Draw() override { ui_.Draw(); }
  void AfterFrame() override { ui_.AfterFrame(); }

 private:
  padloom::EditorUi ui_;
};

// One second of a 16-bit mono tone at 48 kHz.
std::string WriteTone(const std::filesystem::path& folder) {
  constexpr uint32_t kFrames = 48000;
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string wav = "RIFF" + u32(36 + kFrames * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(48000) +
                    u32(96000) + u16(2) + u16(16) + "data" + u32(kFrames * 2);
  for (uint32_t i = 0; i < kFrames; ++i) {
    wav += u16(static_cast<uint16_t>(static_cast<int16_t>(3000.0 * std::sin(i * 2.0 * M_PI * 220.0 / 48000.0))));
  }
  const auto path = folder / "bench tone.wav";
  std::ofstream(path, std::ios::binary) << wav;
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  if (!padloom::X11DisplayAvailable() || frames <= 0) {
    std::fprintf(stderr, "needs an X display and a positive frame count\n");
    return 1;
  }
  char folder_pattern[] = "/tmp/padloom-bench-XXXXXX";
  if (mkdtemp(folder_pattern) == nullptr) return 1;
  const std::filesystem::path folder = folder_pattern;
  // The plug-in's folders go to the temporary folder, not the user's home.
  setenv("HOME", folder.c_str(), 1);
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  const std::string tone = WriteTone(folder);

  padloom::test::FakeHost host;
  auto plugin = std::make_unique<padloom::PadloomPlugin>(host.clap());
  if (!plugin->Init() || !plugin->Activate(48000.0, 1, 256)) return 1;
  std::vector<std::string> paths(16, tone);
  for (int bank = 0; bank < 4; ++bank) plugin->LoadFilesToPads(bank * 16, paths);
  for (auto& pad : plugin->kit.pads) pad.mode = padloom::PadMode::Loop;
  plugin->Rebuild();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (plugin->GetSoundBuffer("file:" + tone) == nullptr && std::chrono::steady_clock::now() < give_up) {
    plugin->OnMainThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (plugin->GetSoundBuffer("file:" + tone) == nullptr) {
    std::fprintf(stderr, "the sound did not load\n");
    return 1;
  }
  for (int k = 0; k < 64; ++k) plugin->engine.QueueNoteOn(k, 100);

  padloom::testing_x11::ParentWindow parent(1280, 760);
  padloom::test::AudioBlock block(256);
  const auto audio = [&](int frame) {
    // Four pads are started again every frame, so some pad is always flashing.
    for (int i = 0; i < 4; ++i) plugin->engine.QueueNoteOn((frame * 4 + i) % 64, 100);
    const clap_process process = block.Process(256);
    plugin->Process(&process);
  };
  for (const bool effects_and_kits : {false, true}) {
    padloom::EditorWindowX11 window(1280, 760, 1.0, [&plugin, effects_and_kits](unsigned long native) {
      return std::make_unique<EditorContent>(*plugin, native, effects_and_kits);
    });
    if (!window.Attach(parent.window())) return 1;
    for (int i = 0; i < 30; ++i) {
      audio(i);
      window.Frame();
    }
    double frame_seconds = 0.0;
    for (int i = 0; i < frames; ++i) {
      audio(i);
      const double start = ThreadSeconds();
      window.Frame();
      frame_seconds += ThreadSeconds() - start;
    }
    std::printf("editor frame at 1280x760, 64 pads playing, %s, over %d frames: %.3f ms CPU on the main thread\n",
                effects_and_kits ? "effects view with the kits menu open" : "pads view", frames,
                frame_seconds * 1e3 / frames);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
