// CPU time of one editor frame (Dear ImGui build, GL submit and swap) at 1280 x 760.
// Run under a display, e.g. tests/support/run_with_xvfb.sh ./editor_frame_benchmark [frames]
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <imgui.h>

#include "tests/support/x11_test_support.h"
#include "editor/x11_window.h"

namespace {

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A stand-in load of many widgets: Dear ImGui's demo window, full size, all sections open.
class DemoContent : public padloom::WindowContent {
 public:
  void ApplyScale(float scale) override {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    ImFontConfig config;
    config.SizePixels = 15.0f * scale;
    io.Fonts->AddFontDefault(&config);
    io.Fonts->Build();
  }
  void Draw() override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::SetNextItemOpen(true);
    ImGui::ShowDemoWindow();
  }
  void AfterFrame() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  if (!padloom::X11DisplayAvailable() || frames <= 0) {
    std::fprintf(stderr, "needs an X display and a positive frame count\n");
    return 1;
  }
  padloom::testing_x11::ParentWindow parent(1280, 760);
  padloom::EditorWindowX11 window(1280, 760, 1.0, [](unsigned long) { return std::make_unique<DemoContent>(); });
  if (!window.Attach(parent.window())) return 1;
  for (int i = 0; i < 30; ++i) window.Frame();
  const double thread0 = ThreadSeconds();
  const double process0 = ProcessSeconds();
  const double wall0 = WallSeconds();
  for (int i = 0; i < frames; ++i) window.Frame();
  const double n = frames;
  std::printf("editor frame at 1280x760 over %d frames: %.3f ms CPU on the main thread, %.3f ms CPU in the "
              "process (GL driver threads included), %.3f ms wall\n",
              frames, (ThreadSeconds() - thread0) * 1e3 / n, (ProcessSeconds() - process0) * 1e3 / n,
              (WallSeconds() - wall0) * 1e3 / n);
  return 0;
}
