// The editor as a person uses it: the built module in the test host, a host window on the test's X
// server, input through XTEST (and a file manager's XDND drag), and the host's audio and parameter events
// measured at the blocks that follow.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/tests/fake_oauth.h"
#include "client/tests/fake_service.h"
#include "editor/frame_layout.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_streams.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/host_main_loop.h"
#include "tests/support/x11_test_support.h"

#include <X11/keysym.h>

namespace padloom::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kelvara::fake::SoundId;
namespace fs = std::filesystem;

constexpr int kWidth = 1280;
constexpr int kHeight = 760;
constexpr uint32_t kBlock = 256;
// Places at scale 1: the Kits button, the Kits menu's first item and its second kit file while signed
// out, and the buttons of the unsaved-edits question (from the display's centre).
constexpr int kKitsButtonX = kWidth - 216 + 32;
constexpr int kMenuItemX = kWidth - 152 - 300;
constexpr int kNewKitY = 70;
constexpr int kSecondKitFileY = 200;
constexpr int kQuestionButtonsY = 30;
constexpr int kSaveFirstX = -190;
constexpr int kDiscardX = -105;
constexpr int kCancelX = -28;
// The Kits menu's delete item, and the delete question's buttons for the kit "Live set" with unsaved edits.
constexpr int kDeleteItemY = 490;
constexpr int kDeleteButtonsY = 31;
constexpr int kDeleteX = -175;
constexpr int kDeleteCancelX = -120;

// A 16-bit mono WAV of a steady tone at 48 kHz.
void WriteToneWav(const fs::path& path, double seconds, double hz = 440.0) {
  const auto frames = static_cast<uint32_t>(seconds * 48000.0);
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string wav = "RIFF" + u32(36 + frames * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(48000) +
                    u32(96000) + u16(2) + u16(16) + "data" + u32(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    wav += u16(static_cast<uint16_t>(static_cast<int16_t>(12000.0 * std::sin(i * 2.0 * M_PI * hz / 48000.0))));
  }
  std::ofstream(path, std::ios::binary) << wav;
}

fs::path TestRoot() { return fs::path(std::getenv("PADLOOM_TEST_ROOT")); }

// A state whose bank A pads hold the given pads (each a json object of pad fields).
std::string StateWithPads(const std::vector<json>& pads) {
  return json{{"format", "Kelvara Padloom"}, {"kit", {{"banks", {{{"pads", pads}}}}}}}.dump();
}

json FilePad(const fs::path& path, const char* mode = "oneshot") {
  return {{"asset_id", "file:" + path.string()}, {"mode", mode}};
}

struct Point {
  int x;
  int y;
};

class EditorInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HoldGlDriver();
    // The editor's first frame starts the cloud session: its service calls fail at once on loopback
    // instead of going out to the network and leaving threads that come and go.
    setenv("KELVARA_API", "http://127.0.0.1:9/v1", 1);
    unsetenv("PADLOOM_EDITOR_SCREENSHOT");
    unsetenv("PADLOOM_EDITOR_SCREENSHOT_FRAME");
    ASSERT_TRUE(input_.available()) << "the X server has no XTEST";
    std::string error;
    module_ = ClapModule::Load(BuiltClapPath(), &error);
    ASSERT_NE(module_, nullptr) << error;
  }

  void TearDown() override {
    if (gui_ != nullptr) gui_->destroy(plugin_->plugin());
    plugin_.reset();
  }

  // A processing instance with the state loaded and its editor open in the host window at `scale`.
  void Start(const std::string& state, double scale = 1.0) {
    scale_ = scale;
    host_ = std::make_unique<FakeHost>();
    loop_.Serve(*host_);
    plugin_ = PluginInstance::Create(*module_, *host_);
    ASSERT_NE(plugin_, nullptr);
    ASSERT_TRUE(plugin_->Init());
    loop_.Route(*host_, plugin_->plugin());
    const auto* state_ext = plugin_->Extension<clap_plugin_state>(CLAP_EXT_STATE);
    MemoryIStream stream(state);
    ASSERT_TRUE(state_ext->load(plugin_->plugin(), stream.clap()));
    ASSERT_TRUE(plugin_->Activate(48000.0, 1, kBlock));
    ASSERT_TRUE(plugin_->StartProcessing());
    OpenEditor(scale);
  }

  void OpenEditor(double scale) {
    scale_ = scale;
    gui_ = plugin_->Extension<clap_plugin_gui>(CLAP_EXT_GUI);
    ASSERT_NE(gui_, nullptr);
    const clap_plugin* p = plugin_->plugin();
    ASSERT_TRUE(gui_->create(p, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE(gui_->set_scale(p, scale));
    ASSERT_TRUE(gui_->set_size(p, static_cast<uint32_t>(base_width_ * scale), static_cast<uint32_t>(base_height_ * scale)));
    clap_window window{CLAP_WINDOW_API_X11, {}};
    window.x11 = parent_.window();
    ASSERT_TRUE(gui_->set_parent(p, &window));
    ASSERT_TRUE(gui_->show(p));
    ASSERT_EQ(parent_.Children().size(), 1u);
    editor_ = parent_.Children()[0];
    Frames(3);
  }

  void CloseEditor() {
    gui_->destroy(plugin_->plugin());
    gui_ = nullptr;
  }

  // One turn of the host: its main loop (editor frames, X events, callbacks), then one audio block whose
  // loudest sample and output events are kept.
  void Turn() {
    loop_.RunFor(4ms);
    block_.events.Clear();
    for (const auto& note : pending_notes_) {
      if (note.second) {
        block_.events.NoteOn(0, static_cast<int16_t>(note.first), 1.0);
      } else {
        block_.events.NoteOff(0, static_cast<int16_t>(note.first));
      }
    }
    pending_notes_.clear();
    block_.out.Clear();
    ASSERT_EQ(plugin_->Process(block_.Process(kBlock)), CLAP_PROCESS_CONTINUE);
    level_ = 0.0f;
    for (uint32_t c = 0; c < 2; ++c) {
      for (uint32_t i = 0; i < kBlock; ++i) level_ = std::max(level_, std::fabs(block_.Channel(c)[i]));
    }
    for (size_t i = 0; i < block_.out.size(); ++i) {
      const clap_event_header& e = block_.out.at(i);
      if (e.type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e.type == CLAP_EVENT_PARAM_GESTURE_END) {
        const auto& gesture = block_.out.As<clap_event_param_gesture>(i);
        if (gesture.param_id == watched_param_) {
          param_rows_.push_back(e.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "begin" : "end");
        }
      } else if (e.type == CLAP_EVENT_PARAM_VALUE) {
        const auto& value = block_.out.As<clap_event_param_value>(i);
        if (value.param_id == watched_param_ && (param_rows_.empty() || param_rows_.back() != "value")) {
          param_rows_.push_back("value");
        }
        if (value.param_id == watched_param_) last_volume_ = value.value;
      }
    }
  }

  // Turns until Dear ImGui's double-click time (0.3 s of frame time) has passed since the last click, so
  // that the next click counts as a single one.
  void PassTheDoubleClickTime() {
    const auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until) Turn();
  }

  // Turns until the gesture on the watched parameter has ended.
  bool RunUntilGestureEnds() {
    return RunUntil([&] { return !param_rows_.empty() && param_rows_.back() == "end"; });
  }

  // Turns until done() holds; gives up only once both the wall clock and the audio clock (one block per
  // turn) have passed the timeout, so a loaded machine that runs few blocks per second still hears a sound
  // play out. Without a timeout it waits for done() and gives up only on a hang.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kHangDeadline) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    const auto blocks = static_cast<int64_t>(timeout.count() * 48 / kBlock) + 1;
    for (int64_t turn = 0; turn < blocks || std::chrono::steady_clock::now() < until; ++turn) {
      Turn();
      if (done()) return true;
    }
    return false;
  }

  // Turns until the editor has drawn `count` more frames.
  void Frames(uint64_t count) {
    const uint64_t target = loop_.TimerCalls() + count;
    ASSERT_TRUE(RunUntil([&] { return loop_.TimerCalls() >= target; }));
  }

  // Places in the browser at scale 1 while signed out (the hint line above the search field).
  struct Places {
    float m, iw, search_y, list_top, list_bottom;
  };
  static Places BrowserPlaces() {
    const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
    Places p{};
    p.m = l.browser_x + 12.0f;
    p.iw = l.browser_width - 24.0f;
    const float field = l.top + 10.0f + 6.0f + 11.5f + 13.0f + 6.0f;
    p.search_y = field + 14.0f;
    p.list_top = field + 38.0f + 32.0f + 36.0f + 2.0f;
    p.list_bottom = l.top + l.main_height - 12.0f;
    return p;
  }

  // The browser shows the code of a sign-in under way: its dark blue box where a signed-out browser has
  // its hint line.
  bool SignInCodeShown() const {
    const Places p = BrowserPlaces();
    const std::vector<int> rgb = testing_x11::WindowPixel(parent_.display(), editor_, static_cast<int>(p.m + 4.0f),
                                                          static_cast<int>(p.search_y - 14.0f - 19.0f + 4.0f));
    return !rgb.empty() && rgb[2] > rgb[0] + 6 && rgb[2] < 50;
  }

  // Once the service was asked for the account, turns until the browser no longer shows the code: the
  // account's answer has reached the editor, as a person sees it.
  bool RunUntilSignedIn(const std::function<bool()>& account_asked) {
    return RunUntil([&] { return account_asked() && !SignInCodeShown(); });
  }

  bool Heard() const { return level_ > 1e-3f; }
  bool Silent() const { return level_ < 1e-5f; }

  // Waits until the pad answering `note` plays from the host's note (its sound has arrived), then lets it
  // end.
  void WaitUntilLoaded(int note) {
    ASSERT_TRUE(RunUntil([&] {
      pending_notes_.push_back({note, true});
      return Heard();
    })) << "note " << note;
    pending_notes_.push_back({note, false});
    ASSERT_TRUE(RunUntil([&] { return Silent(); }));
  }

  // Centre of tile `position` of the shown bank (no window manager: root coordinates are the editor's).
  Point PadCentre(int position) const {
    const auto s = static_cast<float>(scale_);
    const FrameLayout l = LayoutFrame(static_cast<float>(kWidth * scale_), static_cast<float>(kHeight * scale_), s);
    const GridLayout g = LayoutPadGrid(l.pad, l.top, l.grid_width, l.main_height, s);
    return {static_cast<int>(PadTileX(g, position) + g.size / 2), static_cast<int>(PadTileY(g, position) + g.size / 2)};
  }

  // Centre of knob `index` of `count` in the row of effect slot card `slot`, and of type segment `type`.
  Point FxSlotKnobCentre(int slot, int index, int count) const {
    const auto s = static_cast<float>(scale_);
    const FrameLayout l = LayoutFrame(static_cast<float>(kWidth * scale_), static_cast<float>(kHeight * scale_), s);
    const CardRect card = FxCardRect(l, s, slot);
    const float w = card.w - 20.0f * s;
    const FxSlotRows rows = LayoutFxSlot(card, s, 11.5f * s, LayoutCardKnobs(w, 4, s, 11.5f * s, 13.0f * s).height);
    const CardKnobs knobs = LayoutCardKnobs(w, count, s, 11.5f * s, 13.0f * s);
    const CardRect knob = CardKnob(knobs, card.x + 10.0f * s, rows.knob_y, w, count, index, s, 11.5f * s, 13.0f * s);
    return {static_cast<int>(knob.x + knob.w / 2.0f), static_cast<int>(knob.y + 17.0f * s)};
  }

  Point FxTypeSegment(int slot, int type) const {
    const auto s = static_cast<float>(scale_);
    const FrameLayout l = LayoutFrame(static_cast<float>(kWidth * scale_), static_cast<float>(kHeight * scale_), s);
    const CardRect card = FxCardRect(l, s, slot);
    const FxSlotRows rows = LayoutFxSlot(card, s, 11.5f * s, 0.0f);
    const float width = (card.w - 20.0f * s) / 4.0f;
    return {static_cast<int>(card.x + 10.0f * s + width * (static_cast<float>(type) + 0.5f)),
            static_cast<int>(rows.segment_y + 13.0f * s)};
  }

  void ShowEffects() {
    const auto s = static_cast<float>(scale_);
    const FrameLayout l = LayoutFrame(static_cast<float>(kWidth * scale_), static_cast<float>(kHeight * scale_), s);
    Click({static_cast<int>(l.pad + 164.0f * s + 78.0f * s), static_cast<int>(l.top + 39.0f * s)});
  }

  // Opens the editor at `scale` with `env` set (a view or an open popup), keeps its screenshot of frame
  // 20 in the build folder as <name>_scale_<10 x scale>.bmp, closes it and reads the picture.
  // With `act`, the picture is taken at frame 60, after what act did in the open editor.
  testing_x11::Bmp Screenshot(const std::string& name, double scale,
                              const std::vector<std::pair<std::string, std::string>>& env = {},
                              const std::function<void()>& act = {}) {
    const fs::path path =
        fs::current_path() / (name + "_scale_" + std::to_string(static_cast<int>(scale * 10)) + ".bmp");
    fs::remove(path);
    setenv("PADLOOM_EDITOR_SCREENSHOT", path.c_str(), 1);
    setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", act ? "60" : "20", 1);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    OpenEditor(scale);
    if (act) act();
    EXPECT_TRUE(RunUntil([&] { return fs::exists(path) && fs::file_size(path) > 54; })) << name;
    unsetenv("PADLOOM_EDITOR_SCREENSHOT");
    for (const auto& entry : env) unsetenv(entry.first.c_str());
    CloseEditor();
    return testing_x11::ReadBmp(path.string());
  }

  // The loudest sample over `blocks` blocks.
  float LevelOver(int blocks) {
    float loudest = 0.0f;
    for (int i = 0; i < blocks; ++i) {
      Turn();
      loudest = std::max(loudest, level_);
    }
    return loudest;
  }

  Point MasterKnobCentre() const {
    const auto s = static_cast<float>(scale_);
    const FrameLayout l = LayoutFrame(static_cast<float>(kWidth * scale_), static_cast<float>(kHeight * scale_), s);
    const CardRect knob = LayoutTopBar(l.pad, l.top, l.grid_width, s).master;
    return {static_cast<int>(knob.x + knob.w / 2.0f), static_cast<int>(knob.y + knob.h / 2.0f)};
  }

  void Click(Point p) {
    input_.MoveTo(p.x, p.y);
    Frames(2);
    input_.Button(1, true);
    Frames(2);
    input_.Button(1, false);
    Frames(2);
  }

  // Press at from, move there in steps (each seen by a frame), release.
  void Drag(Point from, Point to, int steps = 12) {
    input_.MoveTo(from.x, from.y);
    Frames(2);
    input_.Button(1, true);
    Frames(2);
    for (int i = 1; i <= steps; ++i) {
      input_.MoveTo(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
      Frames(1);
    }
    Frames(2);
    input_.Button(1, false);
    Frames(3);
  }

  json SavedKitPads() {
    const auto* state_ext = plugin_->Extension<clap_plugin_state>(CLAP_EXT_STATE);
    MemoryOStream stream;
    EXPECT_TRUE(state_ext->save(plugin_->plugin(), stream.clap()));
    const json state = json::parse(stream.data(), nullptr, false);
    json pads = json::array();
    for (const json& bank : state["kit"]["banks"]) {
      for (const json& pad : bank["pads"]) pads.push_back(pad);
    }
    return pads;
  }

  std::string PadSound(const json& pads, size_t index) {
    if (index >= pads.size() || !pads[index]["asset_id"].is_string()) return {};
    return pads[index]["asset_id"].get<std::string>();
  }

  testing_x11::ParentWindow parent_{1920, 1200};
  testing_x11::XTestInput input_;
  std::unique_ptr<ClapModule> module_;
  HostMainLoop loop_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<PluginInstance> plugin_;
  const clap_plugin_gui* gui_ = nullptr;
  Window editor_ = 0;
  double scale_ = 1.0;
  // The editor's size at scale 1.
  int base_width_ = kWidth;
  int base_height_ = kHeight;
  AudioBlock block_{kBlock};
  std::vector<std::pair<int, bool>> pending_notes_;
  float level_ = 0.0f;
  uint32_t watched_param_ = 0;  // the parameter whose events param_rows_ and last_volume_ follow
  std::vector<std::string> param_rows_;
  double last_volume_ = -1.0;
};

TEST_F(EditorInputTest, ClickingAPadPlaysItAndComputerKeysPlayAndReleaseGatePads) {
  const fs::path shot = TestRoot() / "short.wav";
  const fs::path held = TestRoot() / "long.wav";
  WriteToneWav(shot, 0.3);
  WriteToneWav(held, 8.0, 220.0);
  Start(StateWithPads({FilePad(shot), FilePad(held, "gate")}));
  WaitUntilLoaded(36);
  WaitUntilLoaded(37);

  // A click on A01 plays its sound at the next blocks.
  input_.MoveTo(PadCentre(0).x, PadCentre(0).y);
  Frames(2);
  input_.Button(1, true);
  EXPECT_TRUE(RunUntil([&] { return Heard(); }));
  input_.Button(1, false);
  EXPECT_TRUE(RunUntil([&] { return Silent(); }));

  // X holds A02 (a Gate pad, eight seconds long): it sounds while held and stops when released.
  input_.Key(XK_x, true);
  EXPECT_TRUE(RunUntil([&] { return Heard(); }));
  LevelOver(static_cast<int>(0.3 * 48000 / kBlock));  // a stretch of audio with the key held
  EXPECT_TRUE(Heard());
  input_.Key(XK_x, false);
  EXPECT_TRUE(RunUntil([&] { return Silent(); }));

  // Held across a bank change, the key's release still ends the pad it started.
  input_.Key(XK_x, true);
  EXPECT_TRUE(RunUntil([&] { return Heard(); }));
  const auto s = static_cast<float>(scale_);
  const FrameLayout l = LayoutFrame(kWidth, kHeight, s);
  Click({static_cast<int>(l.pad + 12 * s + 36 * s + 16 * s), static_cast<int>(l.top + 24 * s + 15 * s)});  // bank B
  input_.Key(XK_x, false);
  EXPECT_TRUE(RunUntil([&] { return Silent(); }));
}

TEST_F(EditorInputTest, HeldNotesEndWhenTheEditorLosesFocusOrCloses) {
  const fs::path held = TestRoot() / "long.wav";
  WriteToneWav(held, 8.0, 220.0);
  Start(StateWithPads({FilePad(held, "gate"), FilePad(held, "gate")}));
  WaitUntilLoaded(36);
  Click(PadCentre(3));  // the editor takes the keyboard focus
  ASSERT_TRUE(RunUntil([&] { return parent_.ChildHasFocus(); }));

  struct Case {
    const char* what;
    std::function<void()> start;
    std::function<void()> interrupt;
  } const cases[] = {
      {"key held, focus goes to the host window", [&] { input_.Key(XK_z, true); },
       [&] {
         // The person goes on in the host's window: pointer and focus leave the editor (with the pointer
         // still over it, X would hand the held key's repeats to the editor as new presses).
         input_.MoveTo(kWidth + 100, kHeight + 100);
         XSetInputFocus(parent_.display(), parent_.window(), RevertToParent, CurrentTime);
         XSync(parent_.display(), False);
       }},
      {"key held, focus goes to the host window with the pointer left over the editor",
       [&] {
         input_.MoveTo(PadCentre(3).x, PadCentre(3).y);
         Click(PadCentre(3));
         EXPECT_TRUE(RunUntil([&] { return parent_.ChildHasFocus(); }));
         input_.Key(XK_z, true);
       },
       [&] {
         XSetInputFocus(parent_.display(), parent_.window(), RevertToParent, CurrentTime);
         XSync(parent_.display(), False);
       }},
      {"mouse held on a pad, editor closed", [&] {
         input_.MoveTo(PadCentre(1).x, PadCentre(1).y);
         Frames(2);
         input_.Button(1, true);
       },
       [&] { CloseEditor(); }},
  };
  for (const Case& c : cases) {
    c.start();
    EXPECT_TRUE(RunUntil([&] { return Heard(); })) << c.what;
    c.interrupt();
    EXPECT_TRUE(RunUntil([&] { return Silent(); })) << c.what;
    // Past the keyboard's repeat delay: a repeat of the key still held starts nothing.
    EXPECT_FALSE(RunUntil([&] { return Heard(); }, 1500ms)) << c.what;
    input_.Key(XK_z, false);
    input_.Button(1, false);
    Frames(2);
  }
}

TEST_F(EditorInputTest, DraggingOnePadOntoAnotherMovesIt) {
  const fs::path a = TestRoot() / "a.wav";
  const fs::path b = TestRoot() / "b.wav";
  WriteToneWav(a, 0.2);
  WriteToneWav(b, 0.2, 330.0);
  Start(StateWithPads({FilePad(a), json::object(), FilePad(b)}));

  Drag(PadCentre(0), PadCentre(5));  // onto an empty pad: a move
  json pads = SavedKitPads();
  EXPECT_EQ(PadSound(pads, 0), "");
  EXPECT_EQ(PadSound(pads, 5), "file:" + a.string());
  EXPECT_EQ(pads[5].value("note", 0), 41);  // the pad keeps its own note

  Drag(PadCentre(2), PadCentre(5));  // onto a pad with a sound: a swap
  pads = SavedKitPads();
  EXPECT_EQ(PadSound(pads, 2), "file:" + a.string());
  EXPECT_EQ(PadSound(pads, 5), "file:" + b.string());

  Drag(PadCentre(0), PadCentre(1));  // an empty pad is no drag source
  EXPECT_EQ(SavedKitPads(), pads);
}

TEST_F(EditorInputTest, MasterKnobSendsWholeGesturesToTheHost) {
  Start(StateWithPads({}));
  const Point knob = MasterKnobCentre();
  const size_t dirty_before = host_->Count("state.mark_dirty");

  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> rows;
    bool marks_dirty;
  } const cases[] = {
      {"click without movement", [&] { Click(knob); }, {}, false},
      {"drag 40 px up", [&] { Drag(knob, {knob.x, knob.y - 40}, 8); }, {"begin", "value", "end"}, true},
      {"double-click resets", [&] {
         // Dear ImGui pairs presses by the time between the frames that take them: the presses come only
         // once the drag's press (or an earlier attempt's) is past pairing, and a busy machine may take
         // the second too late. Then the pair is sent again, at most three times, until one is taken as a
         // double click.
         for (int attempt = 0; attempt < 3 && param_rows_.empty(); ++attempt) {
           input_.MoveTo(knob.x, knob.y);
           PassTheDoubleClickTime();
           for (int i = 0; i < 2; ++i) {
             input_.Button(1, true);
             input_.Button(1, false);
           }
           Frames(3);
           const uint64_t frames = loop_.TimerCalls();
           (void)RunUntil([&] { return !param_rows_.empty() || loop_.TimerCalls() >= frames + 10; });
         }
       },
       {"begin", "value", "end"}, true},
  };
  size_t dirty = dirty_before;
  for (const Case& c : cases) {
    param_rows_.clear();
    c.act();
    // The gesture's end, or two more frames and blocks after a click that sends none.
    if (!c.rows.empty()) {
      EXPECT_TRUE(RunUntilGestureEnds()) << c.what;
    }
    Frames(2);
    EXPECT_EQ(param_rows_, c.rows) << c.what;
    EXPECT_EQ(host_->Count("state.mark_dirty") > dirty, c.marks_dirty) << c.what;
    dirty = host_->Count("state.mark_dirty");
  }
  EXPECT_NEAR(last_volume_, 0.8, 1e-6);  // back at the default after the double-click
}

// A steady tone held on A01: the master knob dragged from 0.8 to 0.4 halves it; on the effects view the
// Bank A card switched to Distort and its OUTPUT knob turned down changes the host's parameter in one
// gesture and lowers the sound.
TEST_F(EditorInputTest, EffectAndMasterKnobsChangeTheirParametersAndTheSound) {
  const fs::path tone = TestRoot() / "steady.wav";
  WriteToneWav(tone, 30.0, 220.0);
  Start(StateWithPads({FilePad(tone, "gate")}));
  WaitUntilLoaded(36);
  pending_notes_.push_back({36, true});  // one voice, held throughout
  LevelOver(20);  // settled, counted in audio blocks: a loaded machine may run few in a wall-clock wait
  const float full = LevelOver(40);

  param_rows_.clear();
  const Point master = MasterKnobCentre();
  Drag(master, {master.x, master.y + 80}, 10);  // 0.005 per pixel: 0.8 -> 0.4
  EXPECT_TRUE(RunUntilGestureEnds());
  EXPECT_EQ(param_rows_, (std::vector<std::string>{"begin", "value", "end"}));
  EXPECT_NEAR(last_volume_, 0.4, 1e-4);
  LevelOver(40);  // ten times the volume's 20 ms smoothing
  EXPECT_NEAR(LevelOver(40) / full, 0.5, 0.03);

  ShowEffects();
  watched_param_ = 10;  // Bank A effect type
  param_rows_.clear();
  Click(FxTypeSegment(0, 1));
  EXPECT_TRUE(RunUntilGestureEnds());
  EXPECT_EQ(param_rows_, (std::vector<std::string>{"begin", "value", "end"}));
  EXPECT_EQ(last_volume_, 1.0);
  LevelOver(40);
  const float distorted = LevelOver(40);

  watched_param_ = 14;  // Bank A knob 4
  param_rows_.clear();
  const Point output = FxSlotKnobCentre(0, 3, 4);
  Drag(output, {output.x, output.y + 100}, 10);  // OUTPUT 0.8 -> 0.3
  EXPECT_TRUE(RunUntilGestureEnds());
  EXPECT_EQ(param_rows_, (std::vector<std::string>{"begin", "value", "end"}));
  EXPECT_NEAR(last_volume_, 0.3, 1e-4);
  LevelOver(40);
  EXPECT_LT(LevelOver(40), 0.7f * distorted);
  pending_notes_.push_back({36, false});
}

// The effects view with every effect type on the bank cards and the master section in use, at scales 1
// and 2: the cards' plots are drawn where the layout puts them.
TEST_F(EditorInputTest, ScreenshotsOfTheEffectsView) {
  json state = json::parse(StateWithPads({}));
  state["params"] = {{"fx0_type", 0},     {"fx1_type", 1},      {"fx2_type", 2},        {"fx3_type", 3},
                     {"fx4_type", 1},     {"delay_mix", 0.5},   {"delay_feedback", 0.7}, {"reverb_mix", 0.6},
                     {"reverb_size", 0.8}, {"comp_threshold", 0.6}, {"comp_ratio", 0.5}};
  Start(state.dump());
  input_.MoveTo(1919, 1199);
  CloseEditor();
  for (const double scale : {1.0, 1.5, 2.0}) {
    const testing_x11::Bmp bmp = Screenshot("editor_effects", scale, {{"PADLOOM_EDITOR_VIEW", "fx"}});
    ASSERT_TRUE(bmp.valid) << scale;
    const auto s = static_cast<float>(scale);
    const FrameLayout l = LayoutFrame(static_cast<float>(bmp.width), static_cast<float>(bmp.height), s);
    for (int card = 0; card < 5; ++card) {
      const CardRect c = FxCardRect(l, s, card);
      const FxSlotRows rows = LayoutFxSlot(c, s, 11.5f * s, 0.0f);
      // Near the plot's top left corner, inside: its dark blue gradient.
      const auto plot =
          bmp.Pixel(static_cast<int>(c.x + 10.0f * s + 4.0f * s), static_cast<int>(rows.graph_y + 3.0f * s));
      EXPECT_GT(plot[0], plot[2] + 6) << scale << " card " << card;
      EXPECT_LT(plot[0], 60) << scale << " card " << card;
    }
  }
}

// Both views at the plug-in's smallest size, 1100 x 660 times the scale, for a person to look at.
TEST_F(EditorInputTest, ScreenshotsAtTheSmallestSize) {
  const fs::path tone = TestRoot() / "tone.wav";
  WriteToneWav(tone, 0.3);
  Start(StateWithPads({FilePad(tone)}));
  input_.MoveTo(1919, 1199);
  CloseEditor();
  base_width_ = 1100;
  base_height_ = 660;
  for (const double scale : {1.0, 1.5, 2.0}) {
    for (const char* view : {"pads", "fx"}) {
      const testing_x11::Bmp bmp =
          Screenshot(std::string("editor_smallest_") + view, scale, {{"PADLOOM_EDITOR_VIEW", view}});
      ASSERT_TRUE(bmp.valid) << view << " " << scale;
      EXPECT_EQ(bmp.width, static_cast<int>(1100 * scale)) << view;
      EXPECT_EQ(bmp.height, static_cast<int>(660 * scale)) << view;
    }
  }
}

// The help, opened with the top bar's "?" button, centred on the display; pictures at scales 1 and 2.
TEST_F(EditorInputTest, HelpOpensCentredFromTheQuestionMarkButton) {
  Start(StateWithPads({}));
  CloseEditor();
  for (const double scale : {1.0, 2.0}) {
    const auto s = static_cast<float>(scale);
    const FrameLayout l = LayoutFrame(static_cast<float>(kWidth * scale), static_cast<float>(kHeight * scale), s);
    const Point question{static_cast<int>(l.pad + 164.0f * s + 192.0f * s), static_cast<int>(l.top + 39.0f * s)};
    const testing_x11::Bmp bmp = Screenshot("editor_help", scale, {}, [&] {
      Click(question);
      input_.MoveTo(1919, 1199);
    });
    ASSERT_TRUE(bmp.valid) << scale;
    // The popup's plain background (#1D1F22) in the middle, where the frame shows its panels.
    const auto p = bmp.Pixel(bmp.width / 2, bmp.height / 2);
    EXPECT_NEAR(p[0], 0x22, 6) << scale;
    EXPECT_NEAR(p[2], 0x1D, 6) << scale;
  }
}

// Sign in from the header's account button against the fake service, which approves the code at its
// second poll: the device code is asked for, then the account is read; the account menu signs out.
TEST_F(EditorInputTest, SignInAndOutFromTheHeader) {
  kelvara::fake::FakeService service;
  ASSERT_TRUE(service.running());
  service.oauth().SetDeviceAnswer({{"interval", 1}});
  service.oauth().ScriptPolls({kelvara::fake::PollAnswer::Pending, kelvara::fake::PollAnswer::Approve});
  setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
  Start(StateWithPads({}));
  const Point account{kWidth - 14 - 65, 29};
  const auto requested = [&](const char* path) { return !service.RequestsTo(path).empty(); };
  // The account check at the first frame finds no sign-in (it asks nothing): the button offers it.
  Frames(10);
  Click(account);
  ASSERT_TRUE(RunUntil([&] { return requested("/oauth/device_authorization"); }));
  EXPECT_FALSE(requested("/v1/me"));
  ASSERT_TRUE(RunUntilSignedIn([&] { return requested("/v1/me"); }));

  Click(account);  // the account menu: its third line signs out
  Click({account.x - 40, 29 + 16 + 4 + 10 + 2 * 21 + 8});
  EXPECT_TRUE(RunUntil([&] { return requested("/oauth/revoke"); }));
  unsetenv("KELVARA_API");
}

// The kits menu, the delete question, the upload question and the question about unsaved edits, each at
// scales 1 and 2, for a kit file of the Kits folder whose pad plays a file from this computer.
TEST_F(EditorInputTest, ScreenshotsOfTheKitsMenuAndItsQuestions) {
  const fs::path tone = TestRoot() / "local kick.wav";
  WriteToneWav(tone, 0.2);
  const fs::path kits = fs::path(std::getenv("XDG_DATA_HOME")) / "Kelvara" / "Padloom" / "Kits";
  fs::create_directories(kits);
  const fs::path kit_file = kits / "Live set.json";
  std::ofstream(kit_file) << R"({"format":"Kelvara kit","title":"Live set","kit":{}})";
  json state = json::parse(StateWithPads({FilePad(tone)}));
  state["kit_file"] = kit_file.string();
  state["meta"] = {{"title", "Live set"}};
  Start(state.dump());
  input_.MoveTo(1919, 1199);
  CloseEditor();
  const auto is_popup = [](const std::vector<int>& bgr) {
    return std::abs(bgr[0] - 0x22) <= 6 && std::abs(bgr[1] - 0x1F) <= 6 && std::abs(bgr[2] - 0x1D) <= 6;
  };
  for (const double scale : {1.0, 2.0}) {
    const auto s = static_cast<float>(scale);
    const testing_x11::Bmp menu = Screenshot("editor_kits_menu", scale, {{"PADLOOM_EDITOR_VIEW", "kits"}});
    ASSERT_TRUE(menu.valid) << scale;
    // Under the Kits button (W - 216 s to W - 152 s), its right edge at the button's: the browser shows
    // beside it.
    const int button_right = menu.width - static_cast<int>(152.0f * s);
    EXPECT_TRUE(is_popup(menu.Pixel(button_right - static_cast<int>(30.0f * s), static_cast<int>(300.0f * s)))) << scale;
    EXPECT_FALSE(is_popup(menu.Pixel(button_right + static_cast<int>(30.0f * s), static_cast<int>(300.0f * s)))) << scale;
    for (const char* view : {"delete", "upload", "unsaved"}) {
      const testing_x11::Bmp bmp = Screenshot(std::string("editor_") + view, scale, {{"PADLOOM_EDITOR_VIEW", view}});
      ASSERT_TRUE(bmp.valid) << view << " " << scale;
      // Centred: the popup's left padding, clear of its text, sits where a centred question puts it.
      const int inset = std::string_view(view) == "delete" ? 20 : 226;
      EXPECT_TRUE(is_popup(bmp.Pixel(bmp.width / 2 - static_cast<int>(static_cast<float>(inset) * s), bmp.height / 2)))
          << view << " " << scale;
    }
  }
  EXPECT_TRUE(fs::exists(kit_file));  // pictures only: nothing was deleted
}

// Pads with unsaved edits, and each thing that would replace them: a new kit and a kit file from the Kits
// menu, and a kit file dropped from a file manager. Each asks first: Cancel keeps the pads, "Discard
// changes" lets the kit in; "Save first" (signed out: the kit file) saves the edits, then lets it in.
TEST_F(EditorInputTest, UnsavedEditsAreAskedAboutBeforeAnythingReplacesThePads) {
  kelvara::fake::FakeService service;
  ASSERT_TRUE(service.running());
  setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
  const fs::path tone = TestRoot() / "edited kick.wav";
  WriteToneWav(tone, 0.2);
  const fs::path kits = fs::path(std::getenv("XDG_DATA_HOME")) / "Kelvara" / "Padloom" / "Kits";
  fs::create_directories(kits);
  const fs::path live = kits / "Live set.json";
  const fs::path other = kits / "Other.json";
  const json other_kit = {{"format", "Kelvara kit"}, {"title", "Other"}, {"kit", json::object()}};
  std::ofstream(other) << other_kit.dump();
  json state = json::parse(StateWithPads({FilePad(tone)}));
  state["kit_file"] = live.string();
  state["meta"] = {{"title", "Live set"}};
  state["unsaved"] = true;
  Start(state.dump());
  const auto* state_ext = plugin_->Extension<clap_plugin_state>(CLAP_EXT_STATE);
  const auto reset = [&] {
    std::ofstream(live) << R"({"format":"Kelvara kit","title":"Live set","kit":{}})";
    MemoryIStream stream(state.dump());
    ASSERT_TRUE(state_ext->load(plugin_->plugin(), stream.clap()));
    Frames(3);
  };
  const std::string edited = "file:" + tone.string();
  const auto pads_kept = [&] { return PadSound(SavedKitPads(), 0) == edited; };

  const Point kits_button{kKitsButtonX, 29};
  const Point save_first{kWidth / 2 + kSaveFirstX, kHeight / 2 + kQuestionButtonsY};
  const Point discard{kWidth / 2 + kDiscardX, kHeight / 2 + kQuestionButtonsY};
  const Point cancel{kWidth / 2 + kCancelX, kHeight / 2 + kQuestionButtonsY};
  // The menu's lists have come once the service answered the public list: the kit files are read
  // right after.
  const auto open_kits_menu = [&] {
    const size_t listed = service.RequestsTo("/v1/kits").size();
    Click(kits_button);
    ASSERT_TRUE(RunUntil([&] { return service.RequestsTo("/v1/kits").size() > listed; }));
    Frames(10);
  };
  const auto drop = [&](const fs::path& file) {
    testing_x11::XdndSource source("file://" + file.string() + "\r\n");
    source.EnterAndMove(editor_, PadCentre(5).x, PadCentre(5).y);
    ASSERT_TRUE(RunUntil([&] {
      source.Poll();
      return source.status_seen();
    }));
    source.Drop();
    ASSERT_TRUE(RunUntil([&] {
      source.Poll();
      return source.finished();
    }));
  };
  struct Case {
    const char* what;
    std::function<void()> replace;
  } const cases[] = {
      {"New kit", [&] {
         open_kits_menu();
         Click({kMenuItemX, kNewKitY});
       }},
      {"a kit file of the Kits menu", [&] {
         open_kits_menu();
         Click({kMenuItemX, kSecondKitFileY});
       }},
      {"a kit file dropped", [&] { drop(other); }},
  };
  for (const Case& c : cases) {
    reset();
    c.replace();
    Frames(10);
    EXPECT_TRUE(pads_kept()) << c.what << ": replaced without a question";
    Click(cancel);
    Frames(10);
    EXPECT_TRUE(pads_kept()) << c.what << ": Cancel";

    c.replace();
    Frames(10);
    Click(discard);
    EXPECT_TRUE(RunUntil([&] { return PadSound(SavedKitPads(), 0).empty(); })) << c.what << ": Discard";
  }

  // Deleting the open kit file asks as ever, and says that the pads are cleared: Cancel keeps file and
  // pads, Delete removes the file and clears them.
  const auto ask_to_delete = [&] {
    open_kits_menu();
    Click({kMenuItemX, kDeleteItemY});
    Frames(5);
  };
  reset();
  ask_to_delete();
  Click({kWidth / 2 + kDeleteCancelX, kHeight / 2 + kDeleteButtonsY});
  Click({300, kHeight - 8});  // on the footer: the Kits menu closes
  Frames(10);
  EXPECT_TRUE(pads_kept()) << "Cancel of the delete question";
  EXPECT_TRUE(fs::exists(live));
  ask_to_delete();
  Click({kWidth / 2 + kDeleteX, kHeight / 2 + kDeleteButtonsY});
  EXPECT_TRUE(RunUntil([&] { return PadSound(SavedKitPads(), 0).empty() && !fs::exists(live); }));
  Click({300, kHeight - 8});

  // Save first: the edits reach the kit file, and only then does the new kit replace them.
  reset();
  fs::remove(live);
  cases[0].replace();
  Frames(10);
  Click(save_first);
  ASSERT_TRUE(RunUntil([&] { return PadSound(SavedKitPads(), 0).empty(); }));
  const json saved = json::parse(std::ifstream(live), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << live;
  EXPECT_NE(saved["kit"].dump().find(tone.string()), std::string::npos) << saved.dump();
  unsetenv("KELVARA_API");
}

// Signed in, Save asks about the pad's local file; "Upload and save" once the rights box is ticked
// sends it with the kit. A fresh instance opens the kit from the Kits menu's account list and plays it
// (its sound comes from the direct-audio cache: the fake service keeps uploads but serves no audio).
TEST_F(EditorInputTest, AKitSavedWithItsLocalFileOpensFromTheKitsMenuInAFreshInstance) {
  kelvara::fake::FakeService service;
  ASSERT_TRUE(service.running());
  service.oauth().SetDeviceAnswer({{"interval", 1}});
  service.oauth().ScriptPolls({kelvara::fake::PollAnswer::Approve});
  setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
  const fs::path tone = TestRoot() / "round trip.wav";
  WriteToneWav(tone, 0.5);
  json state = json::parse(StateWithPads({FilePad(tone)}));
  state["meta"] = {{"title", "Round trip"}};
  Start(state.dump());
  WaitUntilLoaded(36);
  const auto requested = [&](const char* method, const char* path) {
    const auto found = service.RequestsTo(path);
    return std::count_if(found.begin(), found.end(), [&](const auto& r) { return r.method == method; });
  };
  Frames(10);
  Click({kWidth - 14 - 65, 29});  // Sign in
  ASSERT_TRUE(RunUntilSignedIn([&] { return requested("GET", "/v1/me") > 0; }));

  Click({kWidth - 456 + 31, 29});  // Save: the upload question, centred
  Click({kWidth / 2 - 208, kHeight / 2 + 40});  // the rights box
  Click({kWidth / 2 - 174, kHeight / 2 + 77});  // Upload and save
  ASSERT_TRUE(RunUntil([&] { return service.KitCount() == 1 && service.Uploads().size() == 1; }));
  std::string sound_id;
  ASSERT_TRUE(RunUntil([&] {
    sound_id = PadSound(SavedKitPads(), 0);
    return !sound_id.empty() && sound_id.rfind("file:", 0) != 0;
  })) << sound_id;
  const fs::path cache = fs::path(std::getenv("XDG_DATA_HOME")) / "Kelvara" / "Padloom" / "cache" / "web";
  fs::create_directories(cache);
  fs::copy_file(tone, cache / (sound_id + ".flac"), fs::copy_options::overwrite_existing);  // read by content

  CloseEditor();
  // The first instance stays while the fresh one runs; its host outlives it.
  std::unique_ptr<FakeHost> first_host = std::move(host_);
  std::unique_ptr<PluginInstance> first = std::move(plugin_);
  Start(StateWithPads({}));
  Frames(10);
  Click({kWidth - 216 + 32, 29});  // Kits: the lists load
  ASSERT_TRUE(RunUntil([&] { return requested("GET", "/v1/kits") >= 2; }));
  Frames(10);
  Click({1000, 136});  // the first kit of MY KITS ON KELVARA
  WaitUntilLoaded(36);
  EXPECT_EQ(PadSound(SavedKitPads(), 0), sound_id);
  unsetenv("KELVARA_API");
}

// Both clicks of a double click reach the editor before its next frame, which reads them as one double
// click however busy the machine is: the second belongs to the first one's gesture, whether the first
// save is still running or done by then, and makes no second kit.
TEST_F(EditorInputTest, ADoubleClickOnSaveAsNewMakesOneKit) {
  kelvara::fake::FakeService service;
  ASSERT_TRUE(service.running());
  service.oauth().SetDeviceAnswer({{"interval", 1}});
  service.oauth().ScriptPolls({kelvara::fake::PollAnswer::Approve});
  setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
  Start(StateWithPads({}));
  Frames(10);
  Click({kWidth - 14 - 65, 29});  // Sign in
  ASSERT_TRUE(RunUntilSignedIn([&] { return !service.RequestsTo("/v1/me").empty(); }));

  const Point save_as_new{kWidth - 456 + 68 + 49, 29};
  input_.MoveTo(save_as_new.x, save_as_new.y);
  Frames(2);
  for (int i = 0; i < 2; ++i) {
    input_.Button(1, true);
    input_.Button(1, false);
  }
  ASSERT_TRUE(RunUntil([&] { return service.KitCount() == 1; }));
  Frames(30);
  EXPECT_EQ(service.KitCount(), 1u);
  const auto posts = service.RequestsTo("/v1/kits");
  EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [](const auto& r) { return r.method == "POST"; }), 1);

  // A later click is a new gesture: it makes the second kit.
  PassTheDoubleClickTime();
  Click(save_as_new);
  ASSERT_TRUE(RunUntil([&] { return service.KitCount() == 2; }));
  unsetenv("KELVARA_API");
}

TEST_F(EditorInputTest, FilesDroppedFromAFileManagerLandOnThePadUnderThePointerAndPlay) {
  const fs::path first = TestRoot() / "drop one.wav";
  const fs::path second = TestRoot() / "drop é two.wav";
  WriteToneWav(first, 0.3);
  WriteToneWav(second, 0.3, 330.0);
  Start(StateWithPads({}));

  std::string encoded = second.string();
  encoded.replace(encoded.find("é"), std::string("é").size(), "%C3%A9");
  encoded.replace(encoded.find(' '), 1, "%20");
  testing_x11::XdndSource source("# dragged from a file manager\r\nfile://" + first.string() +
                                 "\r\nhttps://example.com/x.wav\r\nfile://localhost" + encoded + "\r\n");
  EXPECT_EQ(source.version_announced(editor_), 5);
  const Point target = PadCentre(4);
  source.EnterAndMove(editor_, target.x, target.y);
  ASSERT_TRUE(RunUntil([&] {
    source.Poll();
    return source.status_seen();
  }));
  EXPECT_TRUE(source.accepted());
  source.Drop();
  ASSERT_TRUE(RunUntil([&] {
    source.Poll();
    return source.finished();
  }));
  EXPECT_TRUE(source.finished_ok());

  const json pads = SavedKitPads();
  EXPECT_EQ(PadSound(pads, 4), "file:" + first.string());
  EXPECT_EQ(PadSound(pads, 5), "file:" + second.string());
  EXPECT_EQ(PadSound(pads, 6), "");
  WaitUntilLoaded(40);
  WaitUntilLoaded(41);
}

// Pictures for a person to look at, left in the build folder, with a few probes: tile fills, the selected
// bank and pad, and a pad that the engine keeps starting.
TEST_F(EditorInputTest, ScreenshotsAtEachScaleShowTilesTheSelectedBankAndAFlash) {
  const fs::path tone = TestRoot() / "tone.wav";
  const fs::path held = TestRoot() / "held.wav";
  WriteToneWav(tone, 0.3);
  WriteToneWav(held, 4.0);
  Start(StateWithPads({FilePad(tone), json::object(), FilePad(held, "gate")}));
  WaitUntilLoaded(36);
  input_.MoveTo(1919, 1199);  // nothing hovered
  CloseEditor();

  // Bright, bluish: the most of blue over red in a few pixels around a point.
  const auto blueness = [](const testing_x11::Bmp& bmp, int x, int y) {
    int best = -255;
    for (int dx = -1; dx <= 2; ++dx) {
      const auto bgr = bmp.Pixel(x + dx, y);
      best = std::max(best, bgr[0] - bgr[2]);
    }
    return best;
  };
  for (const double scale : {1.0, 1.5, 2.0}) {
    const fs::path path = fs::current_path() / ("editor_pads_scale_" + std::to_string(static_cast<int>(scale * 10)) + ".bmp");
    fs::remove(path);
    setenv("PADLOOM_EDITOR_SCREENSHOT", path.c_str(), 1);
    setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", "20", 1);
    OpenEditor(scale);
    // Pad A03 is started at every block, so it flashes in every frame.
    ASSERT_TRUE(RunUntil([&] {
      pending_notes_.push_back({38, true});
      return fs::exists(path) && fs::file_size(path) > 54;
    })) << scale;
    unsetenv("PADLOOM_EDITOR_SCREENSHOT");
    CloseEditor();
    pending_notes_.push_back({38, false});
    Turn();

    const testing_x11::Bmp bmp = testing_x11::ReadBmp(path.string());
    ASSERT_TRUE(bmp.valid) << scale;
    ASSERT_EQ(bmp.width, static_cast<int>(kWidth * scale));
    const auto s = static_cast<float>(scale);
    const FrameLayout l = LayoutFrame(static_cast<float>(bmp.width), static_cast<float>(bmp.height), s);
    const GridLayout g = LayoutPadGrid(l.pad, l.top, l.grid_width, l.main_height, s);
    const auto at = [&](int position, float fx, float fy) {
      return bmp.Pixel(static_cast<int>(PadTileX(g, position) + fx * g.size),
                       static_cast<int>(PadTileY(g, position) + fy * g.size));
    };
    // An empty tile is grey; a local file's tile violet-blue; the flashing tile bluer and brighter still.
    const auto empty = at(1, 0.85f, 0.7f);
    EXPECT_NEAR(empty[0], 54, 6) << scale;
    EXPECT_NEAR(empty[1], 50, 6) << scale;
    EXPECT_NEAR(empty[2], 48, 6) << scale;
    const auto local = at(0, 0.85f, 0.7f);
    EXPECT_NEAR(local[0], 73, 6) << scale;
    EXPECT_NEAR(local[1], 54, 6) << scale;
    EXPECT_NEAR(local[2], 56, 6) << scale;
    const auto flashing = at(2, 0.85f, 0.7f);
    EXPECT_GT(flashing[0], local[0] + 15) << scale;
    EXPECT_GT(flashing[0] - flashing[2], local[0] - local[2] + 10) << scale;
    // The accent outlines the shown bank's button (A) and the selected tile (A01), not the others.
    const int bank_y = static_cast<int>(l.top + 39.0f * s);
    const auto bank_x = [&](int i) { return static_cast<int>(l.pad + 12.0f * s + 36.0f * s * static_cast<float>(i)); };
    EXPECT_GT(blueness(bmp, bank_x(0), bank_y), blueness(bmp, bank_x(1), bank_y) + 40) << scale;
    const int tile_mid = static_cast<int>(PadTileY(g, 0) + g.size / 2);
    EXPECT_GT(blueness(bmp, static_cast<int>(PadTileX(g, 0)), tile_mid),
              blueness(bmp, static_cast<int>(PadTileX(g, 1)), tile_mid) + 40)
        << scale;
  }
}

// "Host" is lit while the plug-in follows a tempo the host sends; a host that sends no transport leaves it
// unlit though following is on, since the kit's tempo is then the one in use.
TEST_F(EditorInputTest, HostIsLitOnlyWhileTheHostsTempoIsInUse) {
  Start(StateWithPads({}));
  CloseEditor();
  const auto host_button_blueness = [&](const fs::path& path) {
    const testing_x11::Bmp bmp = testing_x11::ReadBmp(path.string());
    if (!bmp.valid) return -1000;
    const int x = bmp.width - 762 + 97;  // the header's tempo box, then the button's left edge, at scale 1
    int best = -255;
    for (int dx = -1; dx <= 2; ++dx) {
      const auto bgr = bmp.Pixel(x + dx, 29);
      best = std::max(best, bgr[0] - bgr[2]);
    }
    return best;
  };
  const auto shot = [&](const char* name) {
    const fs::path path = TestRoot() / name;
    fs::remove(path);
    setenv("PADLOOM_EDITOR_SCREENSHOT", path.c_str(), 1);
    setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", "5", 1);
    OpenEditor(1.0);
    EXPECT_TRUE(RunUntil([&] { return fs::exists(path) && fs::file_size(path) > 54; })) << name;
    unsetenv("PADLOOM_EDITOR_SCREENSHOT");
    CloseEditor();
    return host_button_blueness(path);
  };

  block_.ClearTransport();
  Turn();
  const int without_transport = shot("host_without_transport.bmp");
  block_.SetTempo(128.0);
  Turn();
  const int with_tempo = shot("host_with_tempo.bmp");
  EXPECT_GT(with_tempo, without_transport + 40);
}

// The pad panel: its knobs and markers change what a note plays, its Load button fills pads through the
// desktop's file dialog and its Sound page button opens the sound's page. Stand-in zenity and xdg-open
// scripts first on PATH record what they were given.

// 16-bit mono WAV at 48 kHz: `seconds` of `hz1`, then the same length of `hz2`.
void WriteTwoToneWav(const fs::path& path, double seconds, double hz1, double hz2) {
  const auto half = static_cast<uint32_t>(seconds * 48000.0);
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string wav = "RIFF" + u32(36 + half * 4) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(48000) + u32(96000) +
                    u16(2) + u16(16) + "data" + u32(half * 4);
  for (uint32_t i = 0; i < 2 * half; ++i) {
    const double hz = i < half ? hz1 : hz2;
    wav += u16(static_cast<uint16_t>(static_cast<int16_t>(12000.0 * std::sin(i * 2.0 * M_PI * hz / 48000.0))));
  }
  std::ofstream(path, std::ios::binary) << wav;
}

class PadPanelInputTest : public EditorInputTest {
 protected:
  void SetUp() override {
    EditorInputTest::SetUp();
    bin_ = TestRoot() / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "bin";
    fs::create_directories(bin_);
    saved_path_ = std::getenv("PATH");
    setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }

  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    EditorInputTest::TearDown();
  }

  // A stand-in helper that records its arguments one per line into <name>.args beside bin_.
  void Helper(const std::string& name, const std::string& body) {
    const fs::path script = bin_ / name;
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << Args(name).string() << ".tmp'\nmv '"
                          << Args(name).string() << ".tmp' '" << Args(name).string() << "'\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path Args(const std::string& name) const { return bin_.parent_path() / (name + ".args"); }

  std::vector<std::string> Recorded(const std::string& name) const {
    std::ifstream in(Args(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The panel's places at scale 1, as it lays itself out beside the pad grid.
  struct Panel {
    float g, w, l, b, r, knobs, wave_x0, wave_v, wave_y;
  };
  Panel PanelPlaces() const {
    const FrameLayout f = LayoutFrame(kWidth, kHeight, 1.0f);
    Panel p{};
    p.g = f.panel_x + 12.0f;
    p.w = f.browser_x - f.pad - f.panel_x - 24.0f;
    p.l = p.w / 4.0f;
    p.b = f.top + 216.0f;
    constexpr float kCaps = 11.5f;
    p.r = p.b + 36.0f + kCaps + 3.0f;
    const float choke_row = p.r + 38.0f + kCaps + 3.0f;
    p.knobs = choke_row + 24.0f + 10.0f;
    p.wave_x0 = p.g + 4.0f;
    p.wave_v = p.w - 8.0f;
    p.wave_y = f.top + 112.0f + 48.0f;
    return p;
  }

  Point Knob(int column) const {
    const Panel p = PanelPlaces();
    return {static_cast<int>(p.g + p.l * static_cast<float>(column) + p.l / 2.0f), static_cast<int>(p.knobs + 18.0f)};
  }

  // What pad A01 plays for about 85 ms from its note: the left channel's frequency and each channel's peak.
  struct Heard {
    double hz = 0.0;
    float left = 0.0f;
    float right = 0.0f;
  };
  Heard Listen() {
    pending_notes_.push_back({36, true});
    Turn();
    Turn();  // past the attack
    Heard heard;
    int crossings = 0;
    float previous = 0.0f;
    constexpr int kTurns = 16;
    for (int t = 0; t < kTurns; ++t) {
      Turn();
      for (uint32_t i = 0; i < kBlock; ++i) {
        const float left = block_.Channel(0)[i];
        if (previous <= 0.0f && left > 0.0f) ++crossings;
        previous = left;
        heard.left = std::max(heard.left, std::fabs(left));
        heard.right = std::max(heard.right, std::fabs(block_.Channel(1)[i]));
      }
    }
    heard.hz = crossings * 48000.0 / (kTurns * kBlock);
    pending_notes_.push_back({36, false});
    EXPECT_TRUE(RunUntil([&] { return Silent(); }));
    return heard;
  }

  fs::path bin_;
  std::string saved_path_;
};

TEST_F(PadPanelInputTest, KnobsAndMarkersChangeWhatTheNotePlays) {
  const fs::path tones = TestRoot() / "two tones.wav";
  WriteTwoToneWav(tones, 1.0, 440.0, 660.0);
  Start(StateWithPads({FilePad(tones)}));
  WaitUntilLoaded(36);
  const Heard before = Listen();
  ASSERT_NEAR(before.hz, 440.0, 25.0);
  ASSERT_GT(before.right, 0.1f);

  const Panel p = PanelPlaces();
  const Point wave_start{static_cast<int>(p.wave_x0), static_cast<int>(p.wave_y)};
  const Point wave_middle{static_cast<int>(p.wave_x0 + 0.6f * p.wave_v), static_cast<int>(p.wave_y)};
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* field;
    double value;
    double tolerance;
    std::function<void(const Heard&)> check;
  } const cases[] = {
      {"TUNE up 25 px: +12 semitones", [&] { Drag(Knob(2), {Knob(2).x, Knob(2).y - 25}, 5); }, "tune", 12.0, 1e-6,
       [&](const Heard& h) { EXPECT_NEAR(h.hz / before.hz, 2.0, 0.1); }},
      {"LEVEL down 100 px: -36 dB", [&] { Drag(Knob(0), {Knob(0).x, Knob(0).y + 100}, 10); }, "gain_db", -36.0, 1e-6,
       [&](const Heard& h) { EXPECT_NEAR(20.0 * std::log10(static_cast<double>(h.left / before.left)), -36.0, 1.5); }},
      {"PAN down 100 px: hard left", [&] { Drag(Knob(1), {Knob(1).x, Knob(1).y + 100}, 10); }, "pan", -1.0, 1e-6,
       [&](const Heard& h) {
         EXPECT_GT(h.left, 0.0f);
         EXPECT_LT(h.right, 1e-5f);
       }},
      {"start marker to 60 %: the second tone, an octave up", [&] { Drag(wave_start, wave_middle, 10); }, "start",
       0.6, 2.0 / static_cast<double>(p.wave_v), [&](const Heard& h) { EXPECT_NEAR(h.hz / before.hz, 3.0, 0.15); }},
  };
  for (const Case& c : cases) {
    c.act();
    Frames(2);
    const json pads = SavedKitPads();
    EXPECT_NEAR(pads[0].value(c.field, 99.0), c.value, c.tolerance) << c.what;
    c.check(Listen());
  }

  // A picture of the panel with its waveform for a person to look at: the tone's columns are bright
  // blue after the start marker and dim before it.
  const fs::path shot = fs::current_path() / "editor_pad_panel.bmp";
  fs::remove(shot);
  CloseEditor();
  setenv("PADLOOM_EDITOR_SCREENSHOT", shot.c_str(), 1);
  setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", "20", 1);
  OpenEditor(1.0);
  ASSERT_TRUE(RunUntil([&] { return fs::exists(shot) && fs::file_size(shot) > 54; }));
  unsetenv("PADLOOM_EDITOR_SCREENSHOT");
  const testing_x11::Bmp bmp = testing_x11::ReadBmp(shot.string());
  ASSERT_TRUE(bmp.valid);
  const auto blue_at = [&](float fraction) {
    int best = 0;
    for (int dy = -20; dy <= 20; ++dy) {
      const auto bgr = bmp.Pixel(static_cast<int>(p.wave_x0 + fraction * p.wave_v), static_cast<int>(p.wave_y) + dy);
      best = std::max(best, bgr[0]);
    }
    return best;
  };
  EXPECT_GT(blue_at(0.8f), blue_at(0.3f) + 60);
}

TEST_F(PadPanelInputTest, LoadDialogPutsTheChosenFilesOnPadsAndTheSoundPageOpens) {
  const fs::path one = TestRoot() / "one \"kick\".wav";
  const fs::path two = TestRoot() / "two snare.wav";
  WriteToneWav(one, 0.2);
  WriteToneWav(two, 0.2, 330.0);
  Helper("zenity", "printf '%s\\n%s\\n' '" + one.string() + "' '" + two.string() + "'");
  const fs::path opened = TestRoot() / "xdg-open.log";
  fs::remove(opened);
  Helper("xdg-open", "printf '%s\\n' \"$@\" >> '" + opened.string() + "'");
  Start(StateWithPads({json::object(), json::object(), json::object(), json::object(), json::object(),
                       {{"asset_id", "ast_0123456789ABCDEFGHIJKLMNOP"}}}));

  // Load file... on the selected pad, A03: the dialog's two files fill A03 and A04.
  Click(PadCentre(2));
  const Panel p = PanelPlaces();
  Click({static_cast<int>(p.g + 46.0f), static_cast<int>(p.b + 13.0f)});
  ASSERT_TRUE(RunUntil([&] { return PadSound(SavedKitPads(), 3) == "file:" + two.string(); }));
  const json pads = SavedKitPads();
  EXPECT_EQ(PadSound(pads, 2), "file:" + one.string());
  const std::vector<std::string> args = Recorded("zenity");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], "--file-selection");
  EXPECT_EQ(args[1], "--title=Load sounds onto pads");
  WaitUntilLoaded(38);
  WaitUntilLoaded(39);

  // A local file has no sound page; a service sound has one.
  const Point page{static_cast<int>(p.g + 164.0f + 45.0f), static_cast<int>(p.b + 13.0f)};
  // Every start of the helper is logged: once the service sound's page is, a start for the local file's
  // click, which came first, would be too.
  Click(page);
  Click(PadCentre(5));
  Click(page);
  const auto logged = [&] {
    std::ifstream log(opened);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(RunUntil([&] { return !logged().empty(); }));
  EXPECT_EQ(Recorded("xdg-open"), std::vector<std::string>{"https://kelvara.com/sounds/ast_0123456789ABCDEFGHIJKLMNOP"});
  EXPECT_EQ(logged(), std::vector<std::string>{"https://kelvara.com/sounds/ast_0123456789ABCDEFGHIJKLMNOP"});
}

// The sound browser against the fake service: typing searches, a click previews, a row dragged onto a pad
// puts its sound there, and "More" fetches the next page until there is none.
class BrowserInputTest : public EditorInputTest {
 protected:
  void SetUp() override {
    EditorInputTest::SetUp();
    // The tests' catalogue with sixty more sounds named "Zebra tone": more than one page of results.
    json catalogue = json::parse(std::ifstream(PADLOOM_FAKE_CATALOGUE), nullptr, false);
    ASSERT_TRUE(catalogue.is_object());
    const json model = catalogue["assets"][0];
    for (int i = 0; i < 60; ++i) {
      const std::string id = SoundId("zebra" + std::to_string(i));
      json asset = model;
      asset["id"] = id;
      asset["title"] = "Zebra tone " + std::to_string(i);
      asset["fake"]["files"][0]["audio"] = {{"voice", "tone"}, {"hz", 330}, {"ms", 1500}};
      catalogue["assets"].push_back(asset);
    }
    const fs::path file = TestRoot() / "zebra_catalogue.json";
    std::ofstream(file) << catalogue.dump();
    kelvara::fake::Options options;
    options.cataloguePath = file.string();
    service_ = std::make_unique<kelvara::fake::FakeService>(options);
    ASSERT_TRUE(service_->running());
    setenv("KELVARA_API", (service_->base() + "/v1").c_str(), 1);
  }

  void TearDown() override {
    EditorInputTest::TearDown();
    setenv("KELVARA_API", "http://127.0.0.1:9", 1);
  }

  Point Row(int i) const {
    const Places p = BrowserPlaces();
    return {static_cast<int>(p.m + 100.0f), static_cast<int>(p.list_top + 48.0f * static_cast<float>(i) + 23.0f)};
  }

  // The cursors of the searches for `word` (or a longer word that starts with it) the service has seen.
  std::vector<std::string> SearchCursors(const std::string& word = "zebra") const {
    std::vector<std::string> cursors;
    for (const auto& request : service_->RequestsTo("/v1/assets")) {
      if (request.target.find("q=" + word) == std::string::npos) continue;
      const size_t at = request.target.find("cursor=");
      cursors.push_back(at == std::string::npos ? "" : request.target.substr(at + 7, 4));
    }
    return cursors;
  }

  // A keystroke as a person makes it: down and up, then a frame that has taken both. Held across a slow
  // frame past the X server's repeat delay, the key would type its letter twice.
  void Tap(KeySym key) {
    input_.Key(key, true);
    input_.Key(key, false);
    Frames(1);
  }

  void Type(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) Tap(XStringToKeysym(std::string(1, *c).c_str()));
  }

  // Turns until the list shows the answer to a search for `word`: once the service has seen the request,
  // a frame begun after it shows no "Searching..." on the list (the frame that sent the search drew the
  // list before it). A person reads the rows then.
  bool RunUntilResultsShown(const std::string& word, bool signed_in = false) {
    std::optional<uint64_t> asked_at;
    return RunUntil([&] {
      if (!asked_at) {
        if (!SearchCursors(word).empty()) asked_at = loop_.TimerCalls();
        return false;
      }
      return loop_.TimerCalls() >= *asked_at + 2 && !SearchingShown(signed_in);
    });
  }

  // The list's "Searching..." label is drawn: its blue fill just inside its top edge, above the text.
  // Signed in, the browser has no hint line and its list starts 19 px higher.
  bool SearchingShown(bool signed_in = false) const {
    const Places p = BrowserPlaces();
    const float top = p.list_top - (signed_in ? 19.0f : 0.0f);
    const std::vector<int> rgb = testing_x11::WindowPixel(
        parent_.display(), editor_, static_cast<int>(p.m + p.iw / 2.0f), static_cast<int>(top + 10.0f));
    return !rgb.empty() && rgb[2] > 80 && rgb[2] > rgb[0] + 30;
  }

  // Every request the service saw, for a failure's message.
  std::string SeenTargets() const {
    std::string seen;
    for (const auto& request : service_->Requests()) seen += "\n  " + request.method + " " + request.target;
    return seen;
  }

  std::unique_ptr<kelvara::fake::FakeService> service_;
};

TEST_F(BrowserInputTest, SearchPreviewDragOntoAPadAndPagesToTheEnd) {
  Start(StateWithPads({}));
  Frames(10);
  const Places p = BrowserPlaces();
  Click({static_cast<int>(p.m + 60.0f), static_cast<int>(p.search_y)});
  Type("zebra");
  // The rows are clicked once the list shows them, as a person would: after the one search of the word.
  ASSERT_TRUE(RunUntilResultsShown("zebra")) << "the service saw " << SeenTargets();
  EXPECT_EQ(SearchCursors(), std::vector<std::string>{""}) << "the service saw " << SeenTargets();

  // A click on the first row previews it: the preview voice sounds.
  Click(Row(0));
  EXPECT_TRUE(RunUntil([&] { return Heard(); })) << "the preview; the service saw " << SeenTargets();
  PassTheDoubleClickTime();  // a double click would put the sound on the selected pad
  Click(Row(0));  // stops it
  EXPECT_TRUE(RunUntil([&] { return Silent(); }));

  // The second row dragged onto pad A03 goes there; once it has arrived a note plays it.
  Drag(Row(1), PadCentre(2), 16);
  ASSERT_TRUE(RunUntil([&] { return PadSound(SavedKitPads(), 2).starts_with("ast_ZEBRA"); }));
  const json pads = SavedKitPads();
  EXPECT_TRUE(PadSound(pads, 2).starts_with("ast_ZEBRA"));
  EXPECT_EQ(PadSound(pads, 0), "");
  WaitUntilLoaded(38);

  // The list scrolled to its end shows "More"; it fetches the second and last page, and then no "More".
  const Point list{Row(0).x, static_cast<int>(p.list_top + 100.0f)};
  const auto scroll_to_end_and_click_more = [&] {
    input_.MoveTo(list.x, list.y);
    for (int i = 0; i < 80; ++i) {
      input_.Button(5, true);
      input_.Button(5, false);
      Frames(1);
    }
    Frames(5);
    Click({static_cast<int>(p.m + p.iw / 2.0f), static_cast<int>(p.list_bottom - 4.0f - 4.0f - 14.0f)});
  };
  scroll_to_end_and_click_more();
  ASSERT_TRUE(RunUntil([&] { return SearchCursors().size() >= 2; }));
  EXPECT_EQ(SearchCursors(), (std::vector<std::string>{"", "c_50"})) << "the service saw " << SeenTargets();
  Frames(10);
  scroll_to_end_and_click_more();
  // A search typed after that click goes to the search worker after any page the click asked for.
  Click({static_cast<int>(p.m + 60.0f), static_cast<int>(p.search_y)});
  Tap(XK_End);
  Type("s");
  ASSERT_TRUE(RunUntil([&] {
    const auto requests = service_->RequestsTo("/v1/assets");
    return std::any_of(requests.begin(), requests.end(),
                       [](const auto& r) { return r.target.find("q=zebras") != std::string::npos; });
  }));
  EXPECT_EQ(SearchCursors(), (std::vector<std::string>{"", "c_50", ""}));
  Tap(XK_BackSpace);

  // A picture of the browser with results (the reopened editor's first search) for a person to look at.
  CloseEditor();
  EXPECT_TRUE(Screenshot("editor_browser_results", 1.0).valid);
}

// The sign-in started from the header's account button: the browser shows the code to confirm, with its
// "Open page" button. A picture for a person to look at.
TEST_F(BrowserInputTest, SigningInShowsTheCodeToConfirm) {
  Start(StateWithPads({}));
  Frames(10);
  Click({kWidth - 14 - 65, 29});
  ASSERT_TRUE(RunUntil([&] { return !service_->RequestsTo("/oauth/device_authorization").empty(); }));
  Frames(10);
  CloseEditor();
  const testing_x11::Bmp bmp = Screenshot("editor_browser_sign_in", 1.0);
  ASSERT_TRUE(bmp.valid);
  // The code box: dark blue where the hint line of a signed-out browser would be grey on the panel.
  const Places p = BrowserPlaces();
  const auto box = bmp.Pixel(static_cast<int>(p.m + 4.0f), static_cast<int>(p.search_y - 14.0f - 19.0f + 4.0f));
  EXPECT_GT(box[0], box[2] + 6);
  EXPECT_LT(box[0], 50);
}

// A signed-in user drags a sound of a pack whose terms wait to be accepted: the browser asks, and Accept
// lets the sound arrive on its pad. A picture of the prompt for a person to look at.
TEST_F(BrowserInputTest, TermsPromptHoldsTheSoundUntilAccepted) {
  service_->oauth().SetDefaultPollAnswer(kelvara::fake::PollAnswer::Approve);
  Start(StateWithPads({}));
  Frames(10);
  Click({kWidth - 14 - 65, 29});
  ASSERT_TRUE(RunUntilSignedIn([&] { return !service_->RequestsTo("/v1/me").empty(); }));

  // Signed in, the browser has no hint line: its rows sit 19 px higher.
  const Places p = BrowserPlaces();
  Click({static_cast<int>(p.m + 60.0f), static_cast<int>(p.search_y - 19.0f)});
  Type("conga");
  ASSERT_TRUE(RunUntilResultsShown("conga", /*signed_in=*/true)) << "the service saw " << SeenTargets();
  const Point row{Row(0).x, Row(0).y - 19};
  Drag(row, PadCentre(2), 16);
  ASSERT_TRUE(RunUntil([&] { return PadSound(SavedKitPads(), 2).starts_with("ast_TAPE"); }));

  CloseEditor();
  const testing_x11::Bmp bmp = Screenshot("editor_browser_terms", 1.0);
  ASSERT_TRUE(bmp.valid);
  // The prompt's amber box where the search field would be.
  const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
  const auto box = bmp.Pixel(static_cast<int>(p.m + 30.0f), static_cast<int>(l.top + 27.5f + 60.0f));
  EXPECT_GT(box[2], box[0] + 15);

  OpenEditor(1.0);
  Frames(10);
  Click({static_cast<int>(p.m + 74.0f + 35.0f), static_cast<int>(l.top + 27.5f + 28.0f + 13.0f)});
  WaitUntilLoaded(38);
}

}  // namespace
}  // namespace padloom::test
