// The real editor at 1280 x 760 beside Dear ImGui's demo window (ImGui::ShowDemoWindow, drawn every frame
// as its own program draws it) in a window of the same size on the same GL stack:
// - a busy frame: all 64 pads hold a looping sound; 0, the shown bank's 16 or all 64 of them play and four
//   of those are started again every frame (flashes), meters and playheads move; the median CPU time of one
//   frame (build, render, swap), triangles per frame, frames drawn only where the picture changed, and the
//   editor's median over the demo's;
// - idle: nothing plays and nothing moves, frames come every 16 ms; CPU time per second;
// - a busy frame with a filter menu of 1024 terms open (the taxonomy's most): only the rows in sight count.
// Mesa's software renderer is made to rasterise on the calling thread (LP_NUM_THREADS=0), so the calling
// thread's CPU time holds all of a frame's cost but the X server's copy of the picture, and a loaded
// machine's waits are not in it. Editor and demo frames take turns, so both see the same load.
// Audio blocks run between the frames on the same thread and are not counted.
// Run under a display, e.g. tests/support/run_with_xvfb.sh ./editor_frame_benchmark [frames] [idle seconds]
#include <time.h>

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/x11_window.h"
#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/x11_test_support.h"

namespace {

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The middle of a set of figures.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The quarter of the figures at or below it.
double LowerQuartile(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 4];
}

double UpperQuartile(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() * 3 / 4];
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string LoadAverages() {
  std::ifstream file("/proc/loadavg");
  double one = 0.0;
  double five = 0.0;
  double fifteen = 0.0;
  if (!(file >> one >> five >> fifteen)) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", one, five, fifteen);
  return text;
}

// Triangles the last frame handed the renderer; read after the frame, with its Dear ImGui context current.
int Triangles() { return ImGui::GetDrawData() != nullptr ? ImGui::GetDrawData()->TotalIdxCount / 3 : 0; }

class EditorContent : public padloom::WindowContent {
 public:
  enum class Scene { Pads, EffectsAndKits, FilterMenu };
  // EffectsAndKits: the effects view with the kits menu open; FilterMenu: the pads view with the
  // Instrument menu open.
  EditorContent(padloom::PadloomPlugin& plugin, unsigned long window, Scene scene, int& triangles)
      : ui_(padloom::Inside(plugin).editor_port, window), triangles_(triangles) {
    if (scene == Scene::EffectsAndKits) {
      ui_.view_mode = 1;
      ui_.open_kits_menu = true;
    }
    if (scene == Scene::FilterMenu) ui_.open_filter_menu = true;
  }
  void ApplyScale(float scale) override { ui_.ApplyScale(scale, 1.0f); }
  void Draw() override { ui_.Draw(); }
  void AfterFrame() override {
    triangles_ = Triangles();
    ui_.AfterFrame();
  }

 private:
  padloom::EditorUi ui_;
  int& triangles_;
};

// Dear ImGui's demo window with its default font and style. Its own program draws the whole picture every
// frame: one pixel in the corner changes from frame to frame, too little to see or to cost anything, so
// every frame is drawn, and a callback that only sets the render state again makes the window draw all of it,
// not just what changed.
class DemoContent : public padloom::WindowContent {
 public:
  DemoContent(int& triangles, std::string& renderer) : triangles_(triangles), renderer_(renderer) {}
  void ApplyScale(float) override {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    io.Fonts->AddFontDefault();
    io.Fonts->Build();
    ImGui::StyleColorsDark();
  }
  void Draw() override {
    if (renderer_.empty()) {
      const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      renderer_ = name != nullptr ? name : "unknown";
    }
    ImGui::ShowDemoWindow();
    ++frames_;
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(1, 1), IM_COL32(0, 0, frames_ % 2, 255));
    ImGui::GetForegroundDrawList()->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  }
  void AfterFrame() override { triangles_ = Triangles(); }

 private:
  int& triangles_;
  std::string& renderer_;
  int frames_ = 0;
};

// CPU milliseconds of each of `rounds` rounds of one editor frame and one demo frame, after 30 rounds to
// settle; `between` (audio blocks) runs before each round and is not counted.
struct Rounds {
  std::vector<double> editor_ms;
  std::vector<double> demo_ms;
};

Rounds TakeTurns(padloom::EditorWindowX11& editor, padloom::EditorWindowX11& demo, int rounds,
                 const std::function<void(int)>& between) {
  Rounds figures;
  for (int i = -30; i < rounds; ++i) {
    between(i + 30);
    double start = ThreadSeconds();
    editor.Frame();
    const double editor_seconds = ThreadSeconds() - start;
    start = ThreadSeconds();
    demo.Frame();
    const double demo_seconds = ThreadSeconds() - start;
    if (i < 0) continue;
    figures.editor_ms.push_back(editor_seconds * 1e3);
    figures.demo_ms.push_back(demo_seconds * 1e3);
  }
  return figures;
}

// CPU time per second of frames every 16 ms for `seconds`, after two seconds to settle.
double IdleMillisecondsPerSecond(padloom::EditorWindowX11& window, double seconds) {
  const auto paced = [&window](double span) {
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(span));
    while (next < end) {
      window.Frame();
      next += std::chrono::milliseconds(16);
      std::this_thread::sleep_until(next);
    }
  };
  paced(2.0);
  const double start = ThreadSeconds();
  const auto wall = std::chrono::steady_clock::now();
  paced(seconds);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  return (ThreadSeconds() - start) * 1e3 / elapsed;
}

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
  const double idle_seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  if (!padloom::X11DisplayAvailable() || frames <= 0 || !(idle_seconds > 0.0)) {
    std::fprintf(stderr, "needs an X display, a positive frame count and idle seconds\n");
    return 1;
  }
  // Before the first GL context: llvmpipe then starts no rasteriser threads of its own.
  setenv("LP_NUM_THREADS", "0", 1);
  char folder_pattern[] = "/tmp/padloom-bench-XXXXXX";
  if (mkdtemp(folder_pattern) == nullptr) return 1;
  const std::filesystem::path folder = folder_pattern;
  // The plug-in's folders go to the temporary folder, not the user's home.
  setenv("HOME", folder.c_str(), 1);
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  // The browser's searches fail at once on loopback instead of waiting on the network.
  setenv("KELVARA_API", "http://127.0.0.1:9/v1", 1);
  const std::string tone = WriteTone(folder);
  const std::string load_before = LoadAverages();

  padloom::test::FakeHost host;
  auto plugin = std::make_unique<padloom::PadloomPlugin>(host.clap());
  if (!plugin->Init() || !plugin->Activate(48000.0, 1, 256)) return 1;
  std::vector<std::string> paths(16, tone);
  for (int bank = 0; bank < 4; ++bank) plugin->LoadFilesToPads(bank * 16, paths);
  for (auto& pad : Inside(*plugin).kit.pads) pad.mode = padloom::PadMode::Loop;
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

  padloom::testing_x11::ParentWindow demo_parent(1280, 760);
  padloom::testing_x11::ParentWindow editor_parent(1280, 760);
  padloom::test::AudioBlock block(256);
  int playing = 0;
  const auto audio = [&](int frame) {
    // Four of the playing pads are started again every frame, so some pad is always flashing.
    for (int i = 0; i < 4 && playing > 0; ++i) Inside(*plugin).engine.QueueNoteOn((frame * 4 + i) % playing, 100);
    const clap_process process = block.Process(256);
    plugin->Process(&process);
  };

  int demo_triangles = 0;
  std::string renderer;
  padloom::EditorWindowX11 demo(1280, 760, 1.0, [&demo_triangles, &renderer](unsigned long) {
    return std::make_unique<DemoContent>(demo_triangles, renderer);
  });
  if (!demo.Attach(demo_parent.window())) return 1;
  demo.Frame();
  std::printf("GL renderer: %s, rasterising on the calling thread (LP_NUM_THREADS=0); load average %s\n",
              renderer.c_str(), load_before.c_str());
  std::printf("CPU per frame: median (quartiles) of %d frames each, editor and demo frames taking turns\n", frames);

  // All voices end, then `count` pads (the shown bank's first) start their loops.
  const auto start_playing = [&](int count) {
    Inside(*plugin).engine.ReleaseAllVoices();
    for (int i = 0; i < 200; ++i) {
      const clap_process process = block.Process(256);
      plugin->Process(&process);
    }
    playing = count;
    for (int k = 0; k < count; ++k) Inside(*plugin).engine.QueueNoteOn(k, 100);
  };
  using Scene = EditorContent::Scene;
  struct Run {
    Scene scene;
    int playing;
  };
  for (const Run measured : {Run{Scene::Pads, 0}, Run{Scene::Pads, 16}, Run{Scene::Pads, 64},
                        Run{Scene::EffectsAndKits, 64}, Run{Scene::FilterMenu, 64}}) {
    const Scene scene = measured.scene;
    const int run_playing = measured.playing;
    if (scene == Scene::Pads) start_playing(run_playing);
    if (scene == Scene::FilterMenu) {
      // The most the taxonomy holds: 1024 terms in each filter menu.
      std::vector<padloom::CloudSession::FacetValue> terms;
      for (int i = 0; i < 1024; ++i) terms.push_back({"term-" + std::to_string(i), "Term " + std::to_string(i), i % 3});
      std::lock_guard lock(plugin->Cloud().mutex);
      auto& view = plugin->Cloud().view;
      view.instruments = view.characters = view.genres = terms;
    }
    int editor_triangles = 0;
    padloom::EditorWindowX11 window(1280, 760, 1.0, [&plugin, scene, &editor_triangles](unsigned long native) {
      return std::make_unique<EditorContent>(*plugin, native, scene, editor_triangles);
    });
    if (!window.Attach(editor_parent.window())) return 1;
    const int drawn_before = window.DrawnFrameCount();
    const int partly_before = window.PartlyDrawnFrameCount();
    const int run_before = window.FrameCount();
    const Rounds rounds = TakeTurns(window, demo, frames, audio);
    const double editor_ms = Median(rounds.editor_ms);
    const double demo_ms = Median(rounds.demo_ms);
    std::printf("editor, %d pads playing, %s: %.2f ms (%.2f-%.2f), %d triangles, %d of %d frames drawn (%d only "
                "where changed); demo window: %.2f ms (%.2f-%.2f), %d triangles; editor/demo %.1fx\n",
                run_playing, scene == Scene::EffectsAndKits ? "effects view with the kits menu open"
                : scene == Scene::FilterMenu   ? "pads view with a filter menu of 1024 terms open"
                                               : "pads view",
                editor_ms, LowerQuartile(rounds.editor_ms), UpperQuartile(rounds.editor_ms), editor_triangles,
                window.DrawnFrameCount() - drawn_before, window.FrameCount() - run_before,
                window.PartlyDrawnFrameCount() - partly_before, demo_ms,
                LowerQuartile(rounds.demo_ms), UpperQuartile(rounds.demo_ms), demo_triangles, editor_ms / demo_ms);
    if (scene != Scene::Pads || run_playing != 64) continue;
    // Idle: the voices stop and everything settles.
    Inside(*plugin).engine.ReleaseAllVoices();
    for (int i = 0; i < 200; ++i) {
      const clap_process process = block.Process(256);
      plugin->Process(&process);
    }
    const int drawn_idle = window.DrawnFrameCount();
    const int run_idle = window.FrameCount();
    const double editor_idle = IdleMillisecondsPerSecond(window, idle_seconds);
    const int drawn = window.DrawnFrameCount() - drawn_idle;
    const int run = window.FrameCount() - run_idle;
    const double demo_idle = IdleMillisecondsPerSecond(demo, idle_seconds);
    std::printf("a frame every 16 ms, nothing moving: editor %.1f ms CPU per second (%d of %d frames drawn), "
                "demo window %.1f ms CPU per second\n",
                editor_idle, drawn, run, demo_idle);
  }
  std::printf("load average at the end: %s\n", LoadAverages().c_str());
  std::filesystem::remove_all(folder);
  return 0;
}
