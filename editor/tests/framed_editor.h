#pragma once
// The editor in its window on the test's X server (run under Xvfb), over a port the test gives it: frames
// drawn on demand, input through XTEST, and the footer read back from the server's pixels.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "editor/editor_port.h"
#include "editor/editor_ui_content.h"
#include "editor/frame_layout.h"
#include "editor/widgets.h"
#include "editor/x11_window.h"

// Last: Xlib's macros would clash with names above.
#include "tests/support/wait_for.h"
#include "tests/support/x11_test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace padloom::test {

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
  RecordingContent(EditorPort& port, unsigned long window, ImGuiContext*& context)
      : EditorUiContent(port, window), context_(context) {}
  void Draw() override {
    context_ = ImGui::GetCurrentContext();
    EditorUiContent::Draw();
  }

 private:
  ImGuiContext*& context_;
};

// The editor in a window of its own on the test's X server, over the port a test gives it.
class FramedEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(X11DisplayAvailable()) << "these tests run under Xvfb";
    ASSERT_TRUE(input_.available()) << "the X server has no XTEST";
    HoldGlDriver();
    unsetenv("PADLOOM_EDITOR_SCREENSHOT");
    unsetenv("PADLOOM_EDITOR_SCREENSHOT_FRAME");
  }

  void TearDown() override { window_.reset(); }

  // A new editor at kWidth x kHeight and scale 1 over `port`, with the keys (a click on the footer gives
  // it the focus); `attached` runs once the window is in place, before the first frame is drawn.
  void OpenEditor(EditorPort& port, const std::function<void()>& attached = [] {}) {
    window_.reset();
    window_ = std::make_unique<EditorWindowX11>(kWidth, kHeight, 1.0, [this, &port](unsigned long native) {
      auto content = std::make_unique<RecordingContent>(port, native, context_);
      ui_ = &content->ui();
      return content;
    });
    ASSERT_TRUE(window_->Attach(parent_.window()));
    attached();
    Frames(3);
    Click({300, kHeight - 8});
    Frames(3);
    ASSERT_TRUE(parent_.ChildHasFocus());
  }

  void Frames(int count) {
    for (int i = 0; i < count; ++i) window_->Frame();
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

}  // namespace padloom::test
