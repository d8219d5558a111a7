// A drummer's roll on the computer keyboard and on the pad tiles: the plug-in object with its editor open
// through the GUI extension in a host loop with timers, keys typed and tiles clicked with XTest, the
// engine's trigger counters read after each audio block.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <memory>
#include <numeric>

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "editor/frame_layout.h"
#include "engine/tests/engine_probe.h"
#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/click_sound.h"
#include "tests/support/wait_for.h"
#include "tests/support/host_main_loop.h"
#include "tests/support/x11_test_support.h"

namespace padloom::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBlock = 256;
// Pads A01 to A03: with a tap every 4 ms one frame often sees the same key tapped twice.
constexpr KeySym kPadKeys[] = {XK_z, XK_x, XK_c};
constexpr int kWidth = 1280;
constexpr int kHeight = 760;
// A minute of audio: far longer than any roll here takes to play out.
constexpr uint64_t kPlayOutBlocks = 60 * 48000 / kBlock;

struct Point {
  int x;
  int y;
};

// The centre of the tile of position 0..15 in the editor at scale 1 (the host window is at the origin).
Point TileCentre(int position) {
  const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
  const GridLayout grid = LayoutPadGrid(l.pad, l.top, l.grid_width, l.main_height, 1.0f);
  return {static_cast<int>(PadTileX(grid, position) + grid.size / 2),
          static_cast<int>(PadTileY(grid, position) + grid.size / 2)};
}

// The centre of the button of bank 0..3.
Point BankButton(int bank) {
  const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
  const CardRect b = LayoutTopBar(l.pad, l.top, l.grid_width, 1.0f).banks[bank];
  return {static_cast<int>(b.x + b.w / 2), static_cast<int>(b.y + b.h / 2)};
}

class KeyboardRollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HoldGlDriver();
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

  // One audio block, kept when recording.
  void PlayBlock() {
    const clap_process process = block_.Process(kBlock);
    plugin_->Process(&process);
    if (recording_) recorded_.insert(recorded_.end(), block_.Channel(0), block_.Channel(0) + kBlock);
  }

  // A little of the host's main loop (editor frames, X events), then one audio block.
  void Turn() {
    loop_.RunFor(1ms);
    PlayBlock();
  }

  // Turns until done() holds (false only on a hang).
  bool TurnUntil(const std::function<bool()>& done) {
    return WaitFor(
        [&] {
          if (done()) return true;
          Turn();
          return false;
        },
        0ms);
  }

  void Frames(uint64_t count) {
    const uint64_t target = loop_.TimerCalls() + count;
    while (loop_.TimerCalls() < target) Turn();
  }

  // A click on the footer gives the editor the keyboard; nothing there plays. Keys typed before the
  // server has moved the focus would go to the host's window, so this waits until it has.
  void TakeKeyboard() {
    input_.MoveTo(640, 750);
    Frames(3);
    input_.Button(1, true);
    input_.Button(1, false);
    TurnUntil([&] { return parent_.ChildHasFocus(); });
    ASSERT_TRUE(parent_.ChildHasFocus());
    Frames(3);
  }

  int Triggers() const {
    const EngineMeters meters = Inside(*plugin_).engine.ReadMeters();
    return std::accumulate(meters.pad_triggers.begin(), meters.pad_triggers.begin() + 3, 0);
  }

  // The taps the editor has passed on: pads started, and note-ons still waiting for their moment.
  int TapsTaken() const {
    int waiting = 0;
    for (const EngineCommand& command : SamplerEngineProbe::QueuedCommands(Inside(*plugin_).engine)) {
      if (command.type == static_cast<uint8_t>(EngineCommandType::NoteOn) && command.target < 3) ++waiting;
    }
    return Triggers() + waiting;
  }

  // Turns until the editor has passed on `count` taps since `before`, then plays audio alone until every
  // one has started its pad. A roll keeps its spacing in the output, so it takes as many blocks as it
  // took time to tap; a busy machine's slow frames must not stand in for those blocks.
  void PlayOut(int before, int count) {
    TurnUntil([&] { return TapsTaken() - before >= count; });
    for (uint64_t block = 0; Triggers() - before < count && block < kPlayOutBlocks; ++block) PlayBlock();
  }

  // Short clicks of rising loudness on pads A01 to A03, loaded and ready to play.
  void LoadClicks();

  // tap(hands, i) for i from 0 to count - 1, 10 ms apart, from a drummer thread on an X connection of its
  // own, while the host's loop and audio run here, however slow its frames; recorded until every tap
  // started its pad and the last one played out.
  void Drum(int count, const std::function<void(testing_x11::XTestInput&, int)>& tap);

  // A left click at p, then turns until done() holds.
  void ClickUntil(Point p, const std::function<bool()>& done) {
    input_.MoveTo(p.x, p.y);
    input_.Button(1, true);
    input_.Button(1, false);
    TurnUntil(done);
    ASSERT_TRUE(done()) << "the click at " << p.x << ", " << p.y << " took no effect";
  }

  testing_x11::ParentWindow parent_{kWidth, kHeight};
  testing_x11::XTestInput input_;
  FakeHost host_;
  HostMainLoop loop_;
  std::unique_ptr<PadloomPlugin> plugin_;
  const clap_plugin_gui* gui_ = nullptr;
  AudioBlock block_{kBlock};
  bool recording_ = false;
  std::vector<float> recorded_;
};

// Each onset of the recording: its first frame above the threshold after at least a millisecond below it,
// and the loudest sample of its burst.
struct Onset {
  size_t frame;
  float peak;
};
std::vector<Onset> Onsets(const std::vector<float>& samples, float threshold) {
  std::vector<Onset> onsets;
  size_t quiet = 48;
  for (size_t i = 0; i < samples.size(); ++i) {
    const float level = std::fabs(samples[i]);
    if (level < threshold) {
      ++quiet;
      continue;
    }
    if (quiet >= 48) onsets.push_back({i, 0.0f});
    quiet = 0;
    onsets.back().peak = std::max(onsets.back().peak, level);
  }
  return onsets;
}

// 100 taps in 0.4 s, the host's loop and audio running meanwhile: every tap starts its pad once.
TEST_F(KeyboardRollTest, EveryTapOfAFastRollStartsItsPadWithoutDelay) {
  TakeKeyboard();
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
  PlayOut(before, kTaps);
  Frames(6);
  EXPECT_EQ(Triggers() - before, kTaps);
}

void KeyboardRollTest::LoadClicks() {
  const auto root = std::filesystem::path(std::getenv("PADLOOM_TEST_ROOT"));
  std::vector<std::string> clicks;
  for (int pad = 0; pad < 3; ++pad) {
    clicks.push_back((root / ("click" + std::to_string(pad) + ".wav")).string());
    WriteClickWav(clicks.back(), 0.2 * (pad + 1));
  }
  ASSERT_EQ(plugin_->LoadFilesToPads(0, clicks), 3);
  TurnUntil([&] {
    const KitSnapshot* current = SamplerEngineProbe::Current(Inside(*plugin_).engine);
    return current != nullptr && current->play[2] != nullptr;
  });
  ASSERT_NE(SamplerEngineProbe::Current(Inside(*plugin_).engine)->play[2], nullptr) << "the clicks did not load";
}

void KeyboardRollTest::Drum(int count, const std::function<void(testing_x11::XTestInput&, int)>& tap) {
  const int before = Triggers();
  recording_ = true;
  std::atomic<bool> drummer_done{false};
  testing_x11::XTestInput hands;  // opened here: Xlib's process-wide state is not the thread's to touch
  std::thread drummer([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + i * 10ms);
      tap(hands, i);
    }
    drummer_done = true;
  });
  while (!drummer_done) Turn();
  drummer.join();
  PlayOut(before, count);
  for (int i = 0; i < 20; ++i) PlayBlock();  // the last click plays out
  recording_ = false;
}

// The recording holds `count` onsets of pads A01, A02, A03 over and over: louder, louder, then the quiet
// one again.
void ExpectOnsetsInTapOrder(const std::vector<float>& recorded, int count) {
  const std::vector<Onset> onsets = Onsets(recorded, 0.01f);
  ASSERT_EQ(onsets.size(), static_cast<size_t>(count));
  for (size_t i = 0; i + 1 < onsets.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_LT(onsets[i + 1].peak, onsets[i].peak) << "onset " << i + 1;
    } else {
      EXPECT_GT(onsets[i + 1].peak, onsets[i].peak) << "onset " << i + 1;
    }
  }
}

// Taps 10 ms apart on three pads of different loudness, read by the editor as they come: each is its own
// onset in the host's audio output, in the order tapped, however the frames fall.
TEST_F(KeyboardRollTest, TapsBecomeOnsetsOfTheirOwnInTheOrderTapped) {
  LoadClicks();
  TakeKeyboard();
  const int before = Triggers();
  constexpr int kTaps = 40;
  Drum(kTaps, [](testing_x11::XTestInput& hands, int tap) {
    hands.Key(kPadKeys[tap % 3], true);
    hands.Key(kPadKeys[tap % 3], false);
  });
  ASSERT_EQ(Triggers() - before, kTaps);
  ExpectOnsetsInTapOrder(recorded_, kTaps);
}

// Clicks 10 ms apart on the tiles of three pads of different loudness, each played when the editor reads
// it: each is its own onset in the host's audio output, in the order clicked, and the frames that later
// see the clicks (selecting the tiles) play none of them again.
TEST_F(KeyboardRollTest, ClicksOnTilesBecomeOnsetsOfTheirOwnInTheOrderClicked) {
  LoadClicks();
  Frames(2);
  const int before = Triggers();
  constexpr int kTaps = 40;
  Drum(kTaps, [](testing_x11::XTestInput& hands, int tap) {
    const Point tile = TileCentre(tap % 3);
    hands.MoveTo(tile.x, tile.y);
    hands.Button(1, true);
    hands.Button(1, false);
  });
  // Once a click after them took effect, every click went through a frame.
  ClickUntil(BankButton(1), [&] { return Inside(*plugin_).bank == 1; });
  EXPECT_EQ(Inside(*plugin_).selected, (kTaps - 1) % 3);
  EXPECT_EQ(Triggers() - before, kTaps);
  ExpectOnsetsInTapOrder(recorded_, kTaps);
}

}  // namespace
}  // namespace padloom::test
