// The editor in its window over a plug-in object, under Xvfb: input that comes in one batch before a
// frame acts as the frame would have it act, and what a worker changes reaches the screen within two
// frames with no input at all.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "core/app_folder.h"
#include "editor/editor_ui_content.h"
#include "editor/frame_layout.h"
#include "editor/widgets.h"
#include "editor/x11_window.h"
#include "plugin/tests/plugin_fixture.h"

// Last: Xlib's macros would clash with names above.
#include "tests/support/x11_test_support.h"
#include "tests/support/wait_for.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace padloom::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 760;

struct Point {
  int x;
  int y;
};

// The editor as the plug-in's window draws it, keeping the window's Dear ImGui context so that the test
// can act on the editor between frames as the window's own calls do.
class RecordingContent : public EditorUiContent {
 public:
  RecordingContent(PadloomPlugin& plugin, unsigned long window, ImGuiContext*& context)
      : EditorUiContent(plugin.editor_port, window), context_(context) {}
  void Draw() override {
    context_ = ImGui::GetCurrentContext();
    EditorUiContent::Draw();
  }

 private:
  ImGuiContext*& context_;
};

class EditorFrameTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_TRUE(X11DisplayAvailable()) << "these tests run under Xvfb";
    ASSERT_TRUE(input_.available()) << "the X server has no XTEST";
    testing_x11::HoldGlDriver();
    unsetenv("PADLOOM_EDITOR_SCREENSHOT");
    unsetenv("PADLOOM_EDITOR_SCREENSHOT_FRAME");
  }

  void TearDown() override {
    window_.reset();
    PluginTest::TearDown();
  }

  // A new editor at kWidth x kHeight and scale 1, with the keys (a click on the footer gives it the
  // focus) and the session's answer that nobody is signed in shown.
  void OpenEditor() {
    window_.reset();
    window_ = std::make_unique<EditorWindowX11>(kWidth, kHeight, 1.0, [this](unsigned long native) {
      auto content = std::make_unique<RecordingContent>(P(), native, context_);
      ui_ = &content->ui();
      return content;
    });
    ASSERT_TRUE(window_->Attach(parent_.window()));
    ASSERT_TRUE(WaitFor([&] { return View().account_state == CloudSession::AccountState::SignedOut; }));
    Frames(3);
    Click({300, kHeight - 8});
    Frames(3);
    ASSERT_TRUE(parent_.ChildHasFocus());
    Drain();
  }

  void Frames(int count) {
    for (int i = 0; i < count; ++i) window_->Frame();
  }

  CloudSession::View View() {
    CloudSession::View view;
    uint64_t seen = ~uint64_t{0};
    P().Cloud().CopyViewIfChanged(view, seen);
    return view;
  }

  // Runs `act` on the editor with its Dear ImGui context current, as the window's own calls run.
  void OnEditor(const std::function<void(EditorUi&)>& act) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    act(*ui_);
    ImGui::SetCurrentContext(previous);
  }

  void Click(Point p) {
    input_.MoveTo(p.x, p.y);
    input_.Button(1, true);
    input_.Button(1, false);
  }
  void Tap(KeySym key) {
    input_.Key(key, true);
    input_.Key(key, false);
  }

  // The pads the engine was asked to start since the last call.
  std::vector<int> Drain() {
    std::vector<int> started;
    for (const EngineCommand& c : QueuedCommands(P().engine)) {
      if (c.type == static_cast<uint8_t>(EngineCommandType::NoteOn)) started.push_back(c.target);
    }
    P().engine.command_read.store(P().engine.command_write.load());
    return started;
  }

  static GridLayout Grid(float width, float height, float s) {
    const FrameLayout l = LayoutFrame(width, height, s);
    return LayoutPadGrid(l.pad, l.top, l.grid_width, l.main_height, s);
  }
  static bool InTile(const GridLayout& g, int position, Point p) {
    const float x = PadTileX(g, position);
    const float y = PadTileY(g, position);
    return p.x >= x && p.x < x + g.size && p.y >= y && p.y < y + g.size;
  }

  static Point TileCentre(int position) {
    const GridLayout g = Grid(kWidth, kHeight, 1.0f);
    return {static_cast<int>(PadTileX(g, position) + g.size / 2), static_cast<int>(PadTileY(g, position) + g.size / 2)};
  }

  // A tile laid out at a new size and scale, and a point of it that another tile covered at kWidth x
  // kHeight and scale 1, where the last frame laid them out.
  struct MovedTile {
    int position = -1;
    Point at{0, 0};
  };
  static MovedTile TileThatMoved(float width, float height, float s) {
    const GridLayout now = Grid(width, height, s);
    const GridLayout before = Grid(kWidth, kHeight, 1.0f);
    for (int position = 0; position < 16; ++position) {
      for (int y = static_cast<int>(PadTileY(now, position)) + 1; y < PadTileY(now, position) + now.size; ++y) {
        for (int x = static_cast<int>(PadTileX(now, position)) + 1; x < PadTileX(now, position) + now.size; ++x) {
          for (int other = 0; other < 16; ++other) {
            if (other != position && InTile(before, other, {x, y})) return {position, {x, y}};
          }
        }
      }
    }
    ADD_FAILURE() << "no tile moved onto another";
    return {};
  }

  // The browser's search field, while signed out (under the hint line).
  static Point SearchField() {
    const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
    return {static_cast<int>(l.browser_x + 72.0f), static_cast<int>(l.top + 10.0f + 6.0f + 11.5f + 13.0f + 6.0f + 14.0f)};
  }

  // The footer's left text as the X server shows it: where its last lit column is, and whether any of it
  // is drawn in the bright text colour (a notice or a kit status) rather than the dim one.
  struct FooterInk {
    int end = -1;
    bool bright = false;
  };
  FooterInk ShownFooter() const {
    const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
    const int x0 = static_cast<int>(l.pad);
    const int y0 = kHeight - static_cast<int>(l.footer_height);
    const int width = static_cast<int>(0.8f * (kWidth - 2.0f * l.pad)) + 8;
    FooterInk ink;
    XImage* image = XGetImage(parent_.display(), window_->NativeWindow(), x0, y0, static_cast<unsigned>(width),
                              static_cast<unsigned>(l.footer_height), AllPlanes, ZPixmap);
    if (image == nullptr) return ink;
    for (int y = 0; y < static_cast<int>(l.footer_height); ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        const int top = static_cast<int>(std::max({(pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF}));
        if (top < 70) continue;
        ink.end = std::max(ink.end, x0 + x);
        ink.bright |= top > 190;
      }
    }
    XDestroyImage(image);
    return ink;
  }

  // Where the footer's text ends when it shows `text` (the font's advance, less what the last glyph leaves
  // blank).
  int FooterEndOf(const std::string& text) {
    const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
    return static_cast<int>(l.pad + 4.0f + TextWidth(ui_->font_small, text));
  }

  // After the worker's status reached the session's view: two frames, no input, and the footer shows the
  // status in the bright colour. Only the server's own pace is waited for, never a further frame.
  void ExpectFooterShowsWithinTwoFrames(const std::string& text, const char* what) {
    Frames(2);
    window_->ProcessEvents();  // sends what the frames drew
    const int want = FooterEndOf(text);
    FooterInk ink;
    const bool shown = WaitFor([&] {
      ink = ShownFooter();
      return ink.bright && std::abs(ink.end - want) <= 3;
    });
    EXPECT_TRUE(shown) << what << ": the footer's text ends at " << ink.end << " (bright " << ink.bright
                       << "), \"" << text << "\" ends at " << want;
  }

  // The footer's left part as the X server shows it, column by column: where ink in the warning colour
  // (the standing notice), in the bright text colour (a status) and of any kind lies.
  struct FooterColours {
    int warning_first = -1;
    int warning_last = -1;
    int bright_first = -1;
    int bright_last = -1;
    int lit_last = -1;
  };
  FooterColours ShownFooterColours() const {
    const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
    const int x0 = static_cast<int>(l.pad);
    const int y0 = kHeight - static_cast<int>(l.footer_height);
    const int width = static_cast<int>(0.8f * (kWidth - 2.0f * l.pad)) + 8;
    FooterColours shown;
    XImage* image = XGetImage(parent_.display(), window_->NativeWindow(), x0, y0, static_cast<unsigned>(width),
                              static_cast<unsigned>(l.footer_height), AllPlanes, ZPixmap);
    if (image == nullptr) return shown;
    const auto extend = [](int& first, int& last, int x) {
      if (first < 0) first = x;
      last = x;
    };
    for (int x = 0; x < width; ++x) {
      bool warning = false;
      bool bright = false;
      bool lit = false;
      for (int y = 0; y < static_cast<int>(l.footer_height); ++y) {
        const unsigned long pixel = XGetPixel(image, x, y);
        const int r = static_cast<int>((pixel >> 16) & 0xFF);
        const int g = static_cast<int>((pixel >> 8) & 0xFF);
        const int b = static_cast<int>(pixel & 0xFF);
        lit |= std::max({r, g, b}) >= 70;
        warning |= r > 90 && r - b > 40;
        bright |= std::max({r, g, b}) > 190 && std::abs(r - b) < 30;
      }
      int unused = -1;
      if (warning) extend(shown.warning_first, shown.warning_last, x0 + x);
      if (bright) extend(shown.bright_first, shown.bright_last, x0 + x);
      if (lit) extend(unused, shown.lit_last, x0 + x);
    }
    XDestroyImage(image);
    return shown;
  }

  // After two frames with no input: the standing notice (when not empty) in the warning colour from the
  // footer's left, and the status (when not empty) in the bright colour beside it, or from the left when
  // no notice stands, ending where its text ends; nothing is drawn after it.
  void ExpectFooterParts(const std::string& standing, const std::string& status, const char* what) {
    Frames(2);
    window_->ProcessEvents();
    const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
    const float left = l.pad + 4.0f;
    const float notice_end = left + TextWidth(ui_->font_small, standing);
    const float status_left = standing.empty() ? left : notice_end + 16.0f;
    const float status_end = status_left + TextWidth(ui_->font_small, status);
    const auto near = [](int ink, float want) { return std::abs(static_cast<float>(ink) - want) <= 3.0f; };
    FooterColours ink;
    const bool shown = WaitFor([&] {
      ink = ShownFooterColours();
      const bool notice_ok = standing.empty() ? ink.warning_first < 0
                                              : near(ink.warning_first, left) && near(ink.warning_last, notice_end);
      // Thin glyphs and stops never reach the full text colour: the last ink of any kind tells the end.
      const bool status_ok = status.empty() ? ink.bright_first < 0
                                            : ink.bright_first >= status_left - 3.0f && ink.bright_last >= 0 &&
                                                  ink.bright_last <= status_end + 3.0f;
      return notice_ok && status_ok && near(ink.lit_last, status.empty() ? notice_end : status_end);
    });
    EXPECT_TRUE(shown) << what << ": warning ink " << ink.warning_first << ".." << ink.warning_last << " (want "
                       << left << ".." << notice_end << "), bright ink " << ink.bright_first << ".."
                       << ink.bright_last << " (want " << status_left << ".." << status_end << "), last ink "
                       << ink.lit_last;
  }

  testing_x11::ParentWindow parent_{kWidth, kHeight};
  testing_x11::XTestInput input_;
  std::unique_ptr<EditorWindowX11> window_;
  EditorUi* ui_ = nullptr;
  ImGuiContext* context_ = nullptr;
};

// Keys and clicks that came in one batch, before the frame that sees them: which pads they play and what
// the search field then holds.
TEST_F(EditorFrameTest, InputThatRacesTheFrameActsAsTheFrameSeesIt) {
  const Point field = SearchField();
  // Tiles that lie, once the window is 1100 x 700 or the scale 1.5, where others were at the last frame.
  const MovedTile smaller = TileThatMoved(1100, 700, 1.0f);
  const MovedTile larger = TileThatMoved(kWidth, kHeight, 1.5f);
  const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
  const CardRect bank_b = LayoutTopBar(l.pad, l.top, l.grid_width, 1.0f).banks[1];
  const Point bank_b_button{static_cast<int>(bank_b.x + bank_b.w / 2), static_cast<int>(bank_b.y + bank_b.h / 2)};
  struct Case {
    const char* what;
    std::function<void()> before;  // with frames of its own
    std::function<void()> batch;   // all of it before one frame
    std::vector<int> played;
    std::string query;
  } const cases[] = {
      {"a key alone plays at once", [] {}, [&] { Tap(XK_z); }, {0}, ""},
      {"a click into the search field, then a letter: the letter is typed", [] {},
       [&] {
         Click(field);
         Tap(XK_z);
       },
       {}, "z"},
      {"a letter while the field has the keys is typed", [&] { Click(field); }, [&] { Tap(XK_c); }, {}, "c"},
      {"Enter ends the typing, and a pad key after it in the same frame plays", [&] {
         Click(field);
         Frames(2);
         Tap(XK_a);
       },
       [&] {
         Tap(XK_Return);
         Tap(XK_x);
       },
       {1}, "a"},
      {"so does Esc", [&] {
         Click(field);
         Frames(2);
         Tap(XK_a);
       },
       [&] {
         Tap(XK_Escape);
         Tap(XK_v);
       },
       {3}, ""},
      {"a press after a resize plays the tile laid out at the new size",
       [] {},
       [&] {
         window_->SetSize(1100, 700);
         Click(smaller.at);
       },
       {smaller.position}, ""},
      {"a press after a scale change plays the tile laid out at the new scale", [] {},
       [&] {
         window_->SetScale(1.5);
         Click(larger.at);
       },
       {larger.position}, ""},
      {"a press after a bank change plays the tile of the new bank", [] {},
       [&] {
         Click(bank_b_button);
         Click(TileCentre(5));
       },
       {21}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    P().SetBank(0);
    OpenEditor();
    c.before();
    Frames(3);
    Drain();
    c.batch();
    Frames(1);
    EXPECT_EQ(Drain(), c.played);
    EXPECT_EQ(std::string(ui_->query), c.query);
  }
}

// A kit status from the save worker, with nothing else happening: two frames later the footer shows it,
// over an editor notice given before it, also when its words are those of the status before.
TEST_F(EditorFrameTest, AWorkersStatusReachesTheFooterWithinTwoFramesWithNoInput) {
  const std::string saved = "Saved on this computer (sign in to save on Kelvara).";
  const auto notice = [&] {
    // A drop of nothing the editor can place gives a notice and changes no pad.
    OnEditor([](EditorUi& ui) { ui.OnDropFiles({"/nowhere/notes.txt"}, 10, 10); });
    Frames(2);
  };
  // Starts a save as the header's Save does, and waits (without frames) for its status in the view.
  const auto save = [&] {
    const uint64_t serial = View().kit_status_serial;
    OnEditor([](EditorUi& ui) { ui.OnSave(false); });
    ASSERT_TRUE(WaitFor([&] {
      const CloudSession::View view = View();
      return view.kit_status_serial >= serial + 2 && !view.kit_busy;
    }));
  };
  OpenEditor();

  notice();
  save();
  ExpectFooterShowsWithinTwoFrames(saved, "a save after a notice");

  notice();
  save();
  ExpectFooterShowsWithinTwoFrames(saved, "a second save in the same words");

  // The kit opened from its file, saved over it.
  const std::string kit_file = P().kit_file;
  ASSERT_FALSE(kit_file.empty());
  P().NewKit();
  const uint64_t before_open = View().kit_status_serial;
  OnEditor([&](EditorUi& ui) { ui.ReplaceKit({EditorUi::KitReplacement::Kind::OpenKitFile, kit_file, "kit"}); });
  ASSERT_TRUE(WaitFor([&] { return View().kit_status_serial > before_open; }));
  P().OnMainThread();
  ASSERT_EQ(P().kit_file, kit_file);
  notice();
  save();
  ExpectFooterShowsWithinTwoFrames(saved, "a save of a kit opened from its file");

  // A Kits folder that cannot be written to: the save is refused.
  P().NewKit();
  fs::remove_all(KitsFolder());
  std::ofstream(KitsFolder()) << "a file where the Kits folder belongs";
  notice();
  save();
  const std::string refused = View().kit_status;
  EXPECT_EQ(refused.rfind("Could not write", 0), 0u) << refused;
  ExpectFooterShowsWithinTwoFrames(refused, "a refused save");
}

// What the host program says of itself (here: no sound) stays in the footer for as long as it holds,
// while statuses come and go beside it; with no status the hint gives way to it, and once it no longer
// holds the status takes the footer's left again.
TEST_F(EditorFrameTest, AStandingNoticeStaysBesideTheLatestStatus) {
  const std::string standing = "no audio device: nothing is heard";
  P().host_notice = standing;
  fs::remove_all(KitsFolder());
  OpenEditor();
  ExpectFooterParts(standing, "", "no status: the hint gives way");

  // A drop of nothing the editor can place gives a notice and changes no pad.
  OnEditor([](EditorUi& ui) { ui.OnDropFiles({"/nowhere/notes.txt"}, 10, 10); });
  const std::string dropped = ui_->status;
  ASSERT_FALSE(dropped.empty());
  ExpectFooterParts(standing, dropped, "a drop's notice");

  const uint64_t serial = View().kit_status_serial;
  OnEditor([](EditorUi& ui) { ui.OnSave(false); });
  ASSERT_TRUE(WaitFor([&] {
    const CloudSession::View view = View();
    return view.kit_status_serial >= serial + 2 && !view.kit_busy;
  }));
  const std::string saved = View().kit_status;
  EXPECT_EQ(saved, "Saved on this computer (sign in to save on Kelvara).");
  ExpectFooterParts(standing, saved, "a save's status");

  OnEditor([](EditorUi& ui) { ui.OnDropFiles({"/nowhere/notes.txt"}, 10, 10); });
  ExpectFooterParts(standing, dropped, "a notice after the save");
  // Older than a notice stays: the kit status comes back, the standing notice never left.
  OnEditor([](EditorUi& ui) { ui.status_time -= 9.0; });
  ExpectFooterParts(standing, saved, "the notice gone by");

  P().host_notice.clear();
  ExpectFooterParts("", saved, "the condition no longer holds");
}

}  // namespace
}  // namespace padloom::test
