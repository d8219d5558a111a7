// A drummer's roll on the computer keyboard: the plug-in object with its editor open through the GUI
// extension in a host loop with timers, keys typed with XTest, the engine's trigger counters read after
// each audio block.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <numeric>

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "plugin/plugin.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/host_main_loop.h"
#include "tests/support/x11_test_support.h"

namespace padloom::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBlock = 256;
// Pads A01 to A03: with a tap every 4 ms one frame often sees the same key tapped twice.
constexpr KeySym kPadKeys[] = {XK_z, XK_x, XK_c};

class KeyboardRollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_x11::HoldGlDriver();
    // The editor's first frame starts the cloud session: its calls fail at once on loopback.
    setenv("KELVARA_API", "http://127.0.0.1:9/v1", 1);
    ASSERT_TRUE(input_.available()) << "the X server has no XTEST";
    loop_.Serve(host_);
    plugin_ = std::make_unique<PadloomPlugin>(host_.clap());
    loop_.Route(host_, &plugin_->clap);
    ASSERT_TRUE(plugin_->Init());
    ASSERT_TRUE(plugin_->Activate(48000.0, 1, kBlock));
    ASSERT_TRUE(plugin_->StartProcessing());
    gui_ = static_cast<const clap_plugin_gui*>(plugin_->clap.get_extension(&plugin_->clap, CLAP_EXT_GUI));
    ASSERT_NE(gui_, nullptr);
    ASSERT_TRUE(gui_->create(&plugin_->clap, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE(gui_->set_size(&plugin_->clap, 1280, 760));
    clap_window window{CLAP_WINDOW_API_X11, {}};
    window.x11 = parent_.window();
    ASSERT_TRUE(gui_->set_parent(&plugin_->clap, &window));
    ASSERT_TRUE(gui_->show(&plugin_->clap));
  }

  void TearDown() override {
    if (gui_ != nullptr) gui_->destroy(&plugin_->clap);
    plugin_.reset();
  }

  // A little of the host's main loop (editor frames, X events), then one audio block.
  void Turn() {
    loop_.RunFor(1ms);
    const clap_process process = block_.Process(kBlock);
    plugin_->Process(&process);
  }

  void Frames(uint64_t count) {
    const uint64_t target = loop_.TimerCalls() + count;
    while (loop_.TimerCalls() < target) Turn();
  }

  int Triggers() const {
    return std::accumulate(plugin_->engine.pad_triggers.begin(), plugin_->engine.pad_triggers.begin() + 3, 0,
                           [](int sum, const auto& count) { return sum + count.load(); });
  }

  testing_x11::ParentWindow parent_{1280, 760};
  testing_x11::XTestInput input_;
  FakeHost host_;
  HostMainLoop loop_;
  std::unique_ptr<PadloomPlugin> plugin_;
  const clap_plugin_gui* gui_ = nullptr;
  AudioBlock block_{kBlock};
};

// 100 taps in 0.4 s, the host's loop and audio running meanwhile: every tap starts its pad, the last ones
// within six frames (100 ms at the editor's 16 ms pace).
TEST_F(KeyboardRollTest, EveryTapOfAFastRollStartsItsPadWithoutDelay) {
  // A click on the footer gives the editor the keyboard; nothing there plays.
  input_.MoveTo(640, 750);
  Frames(2);
  input_.Button(1, true);
  input_.Button(1, false);
  Frames(3);
  const int before = Triggers();

  constexpr int kTaps = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kTaps;) {
    if (std::chrono::steady_clock::now() < start + sent * 4ms) {
      Turn();
      continue;
    }
    const KeySym key = kPadKeys[sent % 3];
    input_.Key(key, true);
    input_.Key(key, false);
    ++sent;
  }
  Frames(6);
  EXPECT_EQ(Triggers() - before, kTaps);
}

}  // namespace
}  // namespace padloom::test
