// The editor through the built module: the "clap.gui" extension with its sizes and scale, and the window
// driven by the host's timers and fd, in a host window of the test's own.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/clap_test_host.h"
#include "tests/support/host_main_loop.h"
#include "tests/support/x11_test_support.h"

namespace padloom::test {
namespace {

using namespace std::chrono_literals;
using testing_x11::ParentWindow;

std::pair<uint32_t, uint32_t> SizeOf(const clap_plugin* plugin, const clap_plugin_gui* gui) {
  uint32_t width = 0;
  uint32_t height = 0;
  EXPECT_TRUE(gui->get_size(plugin, &width, &height));
  return {width, height};
}

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HoldGlDriver();
    // The editor's first frame starts the cloud session: its service calls fail at once on loopback
    // instead of going out to the network and leaving threads that come and go.
    setenv("KELVARA_API", "http://127.0.0.1:9/v1", 1);
    unsetenv("PADLOOM_EDITOR_SCREENSHOT");
    unsetenv("PADLOOM_EDITOR_SCREENSHOT_FRAME");
    std::string error;
    module_ = ClapModule::Load(BuiltClapPath(), &error);
    ASSERT_NE(module_, nullptr) << error;
  }

  struct Instance {
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<PluginInstance> plugin;
    const clap_plugin_gui* gui = nullptr;
    const clap_plugin* p() const { return plugin->plugin(); }
  };

  Instance Make(bool timers = true, bool fds = true) {
    Instance instance;
    instance.host = std::make_unique<FakeHost>();
    loop_.Serve(*instance.host, timers, fds);
    instance.plugin = PluginInstance::Create(*module_, *instance.host);
    EXPECT_NE(instance.plugin, nullptr);
    EXPECT_TRUE(instance.plugin->Init());
    loop_.Route(*instance.host, instance.p());
    instance.gui = instance.plugin->Extension<clap_plugin_gui>(CLAP_EXT_GUI);
    EXPECT_NE(instance.gui, nullptr);
    return instance;
  }

  // create, set_scale, set_size, set_parent, show: the order hosts use.
  void Open(const Instance& in, Window parent, double scale = 1.0) {
    ASSERT_TRUE(in.gui->create(in.p(), CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE(in.gui->set_scale(in.p(), scale));
    const auto [width, height] = SizeOf(in.p(), in.gui);
    ASSERT_TRUE(in.gui->set_size(in.p(), width, height));
    clap_window window{CLAP_WINDOW_API_X11, {}};
    window.x11 = parent;
    ASSERT_TRUE(in.gui->set_parent(in.p(), &window));
    ASSERT_TRUE(in.gui->show(in.p()));
  }

  std::filesystem::path Screenshot(const char* frame) {
    const auto path = std::filesystem::path(std::getenv("PADLOOM_TEST_ROOT")) / "gui.bmp";
    std::filesystem::remove(path);
    setenv("PADLOOM_EDITOR_SCREENSHOT", path.c_str(), 1);
    setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", frame, 1);
    return path;
  }

  std::unique_ptr<ClapModule> module_;
  HostMainLoop loop_;
};

TEST_F(GuiTest, SizesScaleAndCallOrderAsHostsUseThem) {
  Instance in = Make();
  const clap_plugin* p = in.p();
  const clap_plugin_gui* gui = in.gui;

  const char* api = nullptr;
  bool floating = true;
  ASSERT_TRUE(gui->get_preferred_api(p, &api, &floating));
  EXPECT_STREQ(api, "x11");
  EXPECT_FALSE(floating);
  EXPECT_TRUE(gui->is_api_supported(p, "x11", false));
  for (auto [name, is_floating] : {std::pair{"x11", true}, {"wayland", false}, {"X11", false}, {"", false}}) {
    EXPECT_FALSE(gui->is_api_supported(p, name, is_floating)) << name << is_floating;
    EXPECT_FALSE(gui->create(p, name, is_floating)) << name << is_floating;
  }
  EXPECT_FALSE(gui->is_api_supported(p, nullptr, false));

  // Nothing to show, hide or place before create; a size is stored.
  clap_window window{CLAP_WINDOW_API_X11, {}};
  window.x11 = 1;
  EXPECT_FALSE(gui->show(p));
  EXPECT_FALSE(gui->hide(p));
  EXPECT_FALSE(gui->set_parent(p, &window));
  EXPECT_FALSE(gui->set_transient(p, &window));
  gui->suggest_title(p, "ignored");
  EXPECT_TRUE(gui->can_resize(p));
  clap_gui_resize_hints hints{false, false, true, 7, 7};
  ASSERT_TRUE(gui->get_resize_hints(p, &hints));
  EXPECT_TRUE(hints.can_resize_horizontally && hints.can_resize_vertically);
  EXPECT_FALSE(hints.preserve_aspect_ratio);
  EXPECT_EQ(hints.aspect_ratio_width, 0u);
  EXPECT_EQ(hints.aspect_ratio_height, 0u);

  struct Step {
    const char* what;
    double scale;             // set before the step (0: leave)
    uint32_t set_w, set_h;    // set_size before the step (0: none)
    uint32_t want_w, want_h;  // get_size afterwards
  } const steps[] = {
      {"default at 1.0", 1.0, 0, 0, 1280, 760},
      {"default at 1.5", 1.5, 0, 0, 1920, 1140},
      {"below the minimum at 1.0", 1.0, 800, 500, 1100, 660},
      {"below the minimum at 2.0", 2.0, 800, 500, 2200, 1320},
      {"a size set at 1.0 is kept", 1.0, 1300, 700, 1300, 700},
      {"a stored size below the minimum of a larger scale opens at that minimum", 2.0, 0, 0, 2200, 1320},
      {"the stored size itself is kept", 1.0, 0, 0, 1300, 700},
      {"huge sizes stay inside what the window takes", 1.0, 4000000000u, 4000000000u, 16384, 16384},
  };
  for (const Step& step : steps) {
    if (step.scale != 0) {
      ASSERT_TRUE(gui->set_scale(p, step.scale)) << step.what;
    }
    if (step.set_w != 0) {
      ASSERT_TRUE(gui->set_size(p, step.set_w, step.set_h)) << step.what;
    }
    EXPECT_EQ(SizeOf(p, gui), std::make_pair(step.want_w, step.want_h)) << step.what;
  }

  ASSERT_TRUE(gui->set_scale(p, 1.25));
  uint32_t w = 1200;
  uint32_t h = 600;
  ASSERT_TRUE(gui->adjust_size(p, &w, &h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(1375u, 825u));
  w = 3000;
  h = 2000;
  ASSERT_TRUE(gui->adjust_size(p, &w, &h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(3000u, 2000u));

  // Scales that are not above 0 or not finite are refused; large ones are clamped.
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), -HUGE_VAL}) {
    EXPECT_FALSE(gui->set_scale(p, bad)) << bad;
  }
  ASSERT_TRUE(gui->set_size(p, 1, 1));
  EXPECT_EQ(SizeOf(p, gui), std::make_pair(1375u, 825u));  // still 1.25
  ASSERT_TRUE(gui->set_scale(p, 1e300));
  ASSERT_TRUE(gui->set_size(p, 1, 1));
  EXPECT_EQ(SizeOf(p, gui), std::make_pair(8800u, 5280u));  // clamped to 8

  // A second create keeps the window object; destroy twice is harmless.
  ASSERT_TRUE(gui->create(p, "x11", false));
  ASSERT_TRUE(gui->create(p, "x11", false));
  EXPECT_TRUE(gui->show(p));
  gui->destroy(p);
  gui->destroy(p);
  EXPECT_FALSE(gui->show(p));
}

TEST_F(GuiTest, EditorRunsOnTheHostsTimerAndFdThenGoesAway) {
  const auto shot = Screenshot("5");
  ParentWindow parent(1600, 1000);
  Instance in = Make();
  Open(in, parent.window());
  EXPECT_EQ(loop_.TimerPeriods(), std::vector<uint32_t>{16});
  EXPECT_EQ(loop_.TimerCount(), 1u);
  EXPECT_EQ(loop_.FdCount(), 1u);
  const auto children = parent.Children();
  ASSERT_EQ(children.size(), 1u);
  const Window editor = children[0];
  EXPECT_EQ(parent.SizeOf(editor), std::make_pair(1280, 760));
  EXPECT_TRUE(parent.Viewable(editor));

  // Frames run on the timer: the fifth one writes the screenshot.
  ASSERT_TRUE(loop_.RunUntil([&] { return std::filesystem::exists(shot); }));
  EXPECT_GE(loop_.TimerCalls(), 5u);
  const auto bmp = testing_x11::ReadBmp(shot.string());
  ASSERT_TRUE(bmp.valid);
  EXPECT_EQ(std::make_pair(bmp.width, bmp.height), std::make_pair(1280, 760));
  // The editor's frame: the header band's gradient half way down, the background's at the bottom corner.
  struct Probe {
    int x, y;
    int blue, green, red;
  } const probes[] = {{1, 29, 47, 43, 41}, {1278, 758, 0x1B, 0x19, 0x18}};
  for (const Probe& probe : probes) {
    const auto bgr = bmp.Pixel(probe.x, probe.y);
    EXPECT_NEAR(bgr[0], probe.blue, 3) << probe.x << "," << probe.y;
    EXPECT_NEAR(bgr[1], probe.green, 3) << probe.x << "," << probe.y;
    EXPECT_NEAR(bgr[2], probe.red, 3) << probe.x << "," << probe.y;
  }

  // Mouse movement reaches the window through the host's fd.
  parent.SendClick(editor, 10, 10);
  EXPECT_TRUE(loop_.RunUntil([&] { return loop_.FdCalls() >= 1; }));

  ASSERT_TRUE(in.gui->set_size(in.p(), 1500, 900));
  EXPECT_EQ(parent.SizeOf(editor), std::make_pair(1500, 900));
  ASSERT_TRUE(in.gui->set_scale(in.p(), 2.0));
  EXPECT_EQ(parent.SizeOf(editor), std::make_pair(2200, 1320)) << "the window follows the larger minimum";
  EXPECT_EQ(SizeOf(in.p(), in.gui), std::make_pair(2200u, 1320u));
  ASSERT_TRUE(in.gui->set_size(in.p(), 1500, 900));
  EXPECT_EQ(parent.SizeOf(editor), std::make_pair(2200, 1320));
  loop_.RunFor(100ms);
  ASSERT_TRUE(in.gui->hide(in.p()));
  EXPECT_FALSE(parent.Viewable(editor));
  loop_.RunFor(50ms);
  ASSERT_TRUE(in.gui->show(in.p()));
  EXPECT_TRUE(parent.Viewable(editor));

  in.gui->destroy(in.p());
  EXPECT_TRUE(parent.Children().empty());
  EXPECT_EQ(loop_.TimerCount(), 0u);
  EXPECT_EQ(loop_.FdCount(), 0u);
  const auto timer_calls = loop_.TimerCalls();
  loop_.RunFor(60ms);
  EXPECT_EQ(loop_.TimerCalls(), timer_calls);

  // Scale and size outlive the window: a new one opens at the last size.
  ASSERT_TRUE(in.gui->create(in.p(), "x11", false));
  EXPECT_EQ(SizeOf(in.p(), in.gui), std::make_pair(2200u, 1320u));
}

TEST_F(GuiTest, HostWithoutTimersGetsFramesThroughRequestCallback) {
  const auto shot = Screenshot("4");
  ParentWindow parent(1400, 900);
  Instance in = Make(/*timers=*/false, /*fds=*/false);
  Open(in, parent.window());
  EXPECT_EQ(loop_.TimerCount(), 0u);
  ASSERT_TRUE(loop_.RunUntil([&] { return std::filesystem::exists(shot); }));
  EXPECT_GE(loop_.MainThreadCalls(), 4u);
  EXPECT_TRUE(testing_x11::ReadBmp(shot.string()).valid);

  in.gui->destroy(in.p());
  const size_t requests = in.host->Count("request_callback");
  loop_.RunFor(80ms);
  EXPECT_EQ(in.host->Count("request_callback"), requests);
}

TEST_F(GuiTest, TwoInstancesWithEditorsOpenAtOnce) {
  ParentWindow parent(1600, 1000);
  Instance first = Make();
  Instance second = Make();
  Open(first, parent.window());
  Open(second, parent.window(), 1.25);
  EXPECT_EQ(parent.Children().size(), 2u);
  EXPECT_EQ(loop_.TimerCount(), 2u);
  ASSERT_TRUE(loop_.RunUntil([&] { return loop_.TimerCalls() >= 10; }));
  const auto calls = loop_.TimerCalls();
  first.gui->destroy(first.p());
  EXPECT_EQ(parent.Children().size(), 1u);
  EXPECT_TRUE(loop_.RunUntil([&] { return loop_.TimerCalls() > calls; }));
  second.plugin.reset();  // the plug-in's destruction closes an editor the host left open
  EXPECT_TRUE(parent.Children().empty());
  EXPECT_EQ(loop_.TimerCount(), 0u);
}

TEST_F(GuiTest, HostDestroyingItsWindowBeforeTheEditorEndsNothing) {
  auto parent = std::make_unique<ParentWindow>(1400, 900);
  Instance in = Make();
  Open(in, parent->window());
  loop_.RunFor(60ms);
  parent->Destroy();
  loop_.RunFor(60ms);
  ASSERT_TRUE(in.gui->hide(in.p()));
  in.gui->destroy(in.p());
  EXPECT_EQ(loop_.TimerCount(), 0u);
  EXPECT_EQ(loop_.FdCount(), 0u);

  // The instance opens another editor, which draws.
  ParentWindow other(1400, 900);
  const auto ticks = loop_.TimerCalls();
  Open(in, other.window());
  EXPECT_EQ(other.Children().size(), 1u);
  EXPECT_TRUE(loop_.RunUntil([&] { return loop_.TimerCalls() > ticks; }));
  in.gui->destroy(in.p());
}

TEST_F(GuiTest, FiftyEditorsOpenedAndClosedLeakNoXClientsWindowsFdsOrThreads) {
  ParentWindow parent(1400, 900);
  Instance in = Make();
  auto cycle = [&] {
    // At least one frame each time: the first frame starts the session's workers, which then stay,
    // so the warm-up cycle must have drawn one before the threads are counted.
    const auto ticks = loop_.TimerCalls();
    Open(in, parent.window());
    EXPECT_TRUE(loop_.RunUntil([&] { return loop_.TimerCalls() > ticks; }));
    in.gui->destroy(in.p());
  };
  testing_x11::ExpectCyclesLeaveNothing(cycle, 50);
  EXPECT_TRUE(parent.Children().empty());
  EXPECT_EQ(loop_.TimerCount(), 0u);
  EXPECT_EQ(loop_.FdCount(), 0u);
}

TEST_F(GuiTest, LostXServerEndsFramesAndFdWatchWithoutEndingTheHost) {
  testing_x11::PrivateServer server;
  ASSERT_TRUE(server.running());
  const Window parent = server.HostWindow(1400, 900);
  ASSERT_NE(parent, 0u);

  Instance in = Make();
  Open(in, parent);
  loop_.RunFor(100ms);
  ASSERT_EQ(loop_.FdCount(), 1u);
  server.Kill();
  // The dead connection's fd would fire for ever: the editor stops the host watching it.
  EXPECT_TRUE(loop_.RunUntil([&] { return loop_.FdCount() == 0; }));
  in.gui->destroy(in.p());
  EXPECT_EQ(loop_.TimerCount(), 0u);
}

}  // namespace
}  // namespace padloom::test
