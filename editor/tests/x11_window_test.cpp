#include "editor/x11_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <functional>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <imgui.h>

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "editor/widgets.h"
#include "tests/support/wait_for.h"
#include "tests/support/x11_test_support.h"

namespace padloom {
namespace {

using testing_x11::ParentWindow;

struct Probe {
  bool draw_button = false;
  bool draw_bottom_bar = false;
  bool draw_text_field = false;
  char typed[64] = {};
  int focus_losses = 0;
  int frames = 0;
  int clicks = 0;
  int key_presses = 0;
  float last_scale = 0;
};

// Draws an optional button and watches the key Z: what a test frame sees of the input.
class ProbeContent : public WindowContent {
 public:
  explicit ProbeContent(Probe& probe) : probe_(probe) {}
  void ApplyScale(float scale) override {
    probe_.last_scale = scale;
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    ImFontConfig config;
    config.SizePixels = 13.0f * scale;
    io.Fonts->AddFontDefault(&config);
    io.Fonts->Build();
  }
  void Draw() override {
    ++probe_.frames;
    if (probe_.draw_bottom_bar) {
      // Red across the bottom 20 rows of whatever size the window has.
      const ImVec2 size = ImGui::GetIO().DisplaySize;
      ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, size.y - 20), size, IM_COL32(255, 0, 0, 255));
    }
    if (!probe_.draw_button) return;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
    if (ImGui::Button("hit", ImVec2(200, 100))) ++probe_.clicks;
    if (ImGui::IsKeyPressed('Z', false)) ++probe_.key_presses;
    if (probe_.draw_text_field) {
      ImGui::SetKeyboardFocusHere();
      ImGui::InputText("##typed", probe_.typed, sizeof probe_.typed);
    }
    ImGui::End();
  }
  void AfterFrame() override {}
  void FocusLost() override { ++probe_.focus_losses; }

 private:
  Probe& probe_;
};

std::unique_ptr<EditorWindowX11> MakeWindow(Probe& probe, int width = 640, int height = 400, double scale = 1.0) {
  return std::make_unique<EditorWindowX11>(width, height, scale, [&probe](unsigned long) {
    return std::make_unique<ProbeContent>(probe);
  });
}

void Frames(EditorWindowX11& window, int count) {
  for (int i = 0; i < count; ++i) window.Frame();
}

class EditorWindowX11Test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(X11DisplayAvailable()) << "these tests run under Xvfb";
    HoldGlDriver();
    unsetenv("PADLOOM_EDITOR_SCREENSHOT");
    unsetenv("PADLOOM_EDITOR_SCREENSHOT_FRAME");
  }
  ParentWindow parent{1400, 900};
  Probe probe;
};

TEST_F(EditorWindowX11Test, LivesAsAChildOfTheHostWindowAndFollowsSizeVisibilityAndParent) {
  auto window = MakeWindow(probe, 1280, 760);
  EXPECT_EQ(window->EventFd(), -1);
  window->SetSize(1300, 700);  // before Attach only stored
  ASSERT_TRUE(window->Attach(parent.window()));
  EXPECT_GE(window->EventFd(), 0);
  ASSERT_EQ(parent.Children(), std::vector<Window>{window->NativeWindow()});
  EXPECT_EQ(parent.SizeOf(window->NativeWindow()), std::make_pair(1300, 700));
  EXPECT_TRUE(parent.Viewable(window->NativeWindow()));

  Frames(*window, 3);
  EXPECT_EQ(probe.frames, 3);
  EXPECT_EQ(window->FrameCount(), 3);

  window->SetSize(1100, 660);
  Frames(*window, 1);
  EXPECT_EQ(parent.SizeOf(window->NativeWindow()), std::make_pair(1100, 660));
  window->Show(false);
  EXPECT_FALSE(parent.Viewable(window->NativeWindow()));
  window->Show(true);
  EXPECT_TRUE(parent.Viewable(window->NativeWindow()));

  // A scale change rebuilds fonts once, at the next frame; the same scale again does nothing.
  window->SetScale(1.5);
  window->SetScale(1.5);
  EXPECT_EQ(probe.last_scale, 1.0f);
  Frames(*window, 1);
  EXPECT_EQ(probe.last_scale, 1.5f);
  for (double bad : {0.0, -2.0, std::nan(""), HUGE_VAL}) window->SetScale(bad);
  Frames(*window, 1);
  EXPECT_EQ(probe.last_scale, 1.5f);

  // A second Attach moves the same window into another parent.
  ParentWindow other(800, 600);
  const Window native = window->NativeWindow();
  ASSERT_TRUE(window->Attach(other.window()));
  EXPECT_EQ(window->NativeWindow(), native);
  EXPECT_TRUE(parent.Children().empty());
  EXPECT_EQ(other.Children(), std::vector<Window>{native});
  Frames(*window, 2);
  EXPECT_EQ(probe.frames, 8);

  window.reset();
  EXPECT_TRUE(other.Children().empty());
}

TEST_F(EditorWindowX11Test, ScreenshotIsWrittenOnceAtTheChosenFrameInTheBackgroundColour) {
  const std::filesystem::path path = std::filesystem::path(std::getenv("PADLOOM_TEST_ROOT")) / "editor.bmp";
  setenv("PADLOOM_EDITOR_SCREENSHOT", path.c_str(), 1);
  setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", "3", 1);
  auto window = MakeWindow(probe, 320, 203);
  ASSERT_TRUE(window->Attach(parent.window()));
  Frames(*window, 2);
  EXPECT_FALSE(std::filesystem::exists(path));
  Frames(*window, 1);
  ASSERT_TRUE(std::filesystem::exists(path));

  const auto bmp = testing_x11::ReadBmp(path.string());
  ASSERT_TRUE(bmp.valid);
  EXPECT_EQ(bmp.width, 320);
  EXPECT_EQ(bmp.height, 203);
  // #0D1015: the clear colour (0.051, 0.063, 0.082) as bytes, blue first.
  for (auto [x, y] : {std::pair{0, 0}, {319, 0}, {160, 100}, {0, 202}, {319, 202}}) {
    const auto bgr = bmp.Pixel(x, y);
    EXPECT_NEAR(bgr[0], 21, 1) << x << "," << y;
    EXPECT_NEAR(bgr[1], 16, 1) << x << "," << y;
    EXPECT_NEAR(bgr[2], 13, 1) << x << "," << y;
  }

  std::filesystem::remove(path);
  Frames(*window, 5);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EditorWindowX11Test, AnUnchangedPictureIsDrawnAgainOnlyWhenTheWindowIsExposed) {
  probe.draw_button = true;
  auto window = MakeWindow(probe);
  ASSERT_TRUE(window->Attach(parent.window()));
  Frames(*window, 5);
  const int drawn = window->DrawnFrameCount();
  EXPECT_GE(drawn, 1);
  Frames(*window, 10);
  EXPECT_EQ(window->FrameCount(), 15);
  EXPECT_EQ(probe.frames, 15) << "every frame still runs the content";
  EXPECT_EQ(window->DrawnFrameCount(), drawn);

  XClearArea(parent.display(), window->NativeWindow(), 0, 0, 0, 0, True);
  XSync(parent.display(), False);
  Frames(*window, 3);
  EXPECT_EQ(window->DrawnFrameCount(), drawn + 1);

  probe.draw_button = false;
  Frames(*window, 3);
  EXPECT_EQ(window->DrawnFrameCount(), drawn + 2);
}

// Overlapping see-through shapes that move, fade and change size from step to step over a gradient, and a
// window whose text changes: what one step of an animation shows.
class AnimationContent : public WindowContent {
 public:
  explicit AnimationContent(const int& step) : step_(step) {}
  void ApplyScale(float) override {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    io.Fonts->AddFontDefault();
    io.Fonts->Build();
  }
  void Draw() override {
    const auto t = static_cast<float>(step_);
    ImDrawList& back = *ImGui::GetBackgroundDrawList();
    back.AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(640, 400), IM_COL32(44, 46, 50, 255),
                                 IM_COL32(44, 46, 50, 255), IM_COL32(24, 25, 27, 255), IM_COL32(24, 25, 27, 255));
    for (int i = 0; i < 12; ++i) {
      const float x = 40.0f + 45.0f * static_cast<float>(i);
      back.AddRectFilled(ImVec2(x, 60), ImVec2(x + 40, 100), IM_COL32(62, 73, 85, 255), 8.0f);
      // Some tiles flash and fade while others stay as they were.
      if ((i + step_) % 3 == 0) {
        back.AddCircleFilled(ImVec2(x + 20, 80), 6.0f + t, IM_COL32(191, 227, 255, 23 + 10 * (step_ % 4)), 32);
      }
    }
    back.AddCircleFilled(ImVec2(100 + 17 * t, 200 + 5 * t), 40, IM_COL32(124, 196, 255, 90));
    back.AddLine(ImVec2(0, 300), ImVec2(640, 300 - 7 * t), IM_COL32(255, 122, 122, 200), 2.5f);
    ImGui::SetNextWindowPos(ImVec2(380, 150));
    ImGui::SetNextWindowSize(ImVec2(220, 200));
    ImGui::Begin("list", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
    for (int i = 0; i < 30; ++i) ImGui::Text(i == step_ ? "row %d, now" : "row %d", i);
    ImGui::End();
  }
  void AfterFrame() override {}

 private:
  const int& step_;
};

// A window that draws again only what changed shows, after steps of an animation, exactly the picture it
// shows when it draws everything (as it does when exposed).
TEST_F(EditorWindowX11Test, APictureDrawnOnlyWhereItChangedIsTheWholePictureToThePixel) {
  const std::filesystem::path root = std::getenv("PADLOOM_TEST_ROOT");
  constexpr int kSteps = 12;
  int step = 0;
  auto window = std::make_unique<EditorWindowX11>(
      640, 400, 1.0, [&step](unsigned long) { return std::make_unique<AnimationContent>(step); });
  ASSERT_TRUE(window->Attach(parent.window()));
  setenv("PADLOOM_EDITOR_SCREENSHOT", (root / "animated.bmp").c_str(), 1);
  setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", std::to_string(kSteps).c_str(), 1);
  for (step = 1; step <= kSteps; ++step) window->Frame();
  const int partly = window->PartlyDrawnFrameCount();
  EXPECT_GE(partly, kSteps - 3) << "Mesa's software renderer keeps its back buffer";

  // The same step again after an expose, which has the window draw everything; a screenshot is taken of
  // every frame until the expose has been read.
  step = kSteps;
  setenv("PADLOOM_EDITOR_SCREENSHOT", (root / "whole.bmp").c_str(), 1);
  XClearArea(parent.display(), window->NativeWindow(), 0, 0, 0, 0, True);
  XSync(parent.display(), False);
  int partly_before = 0;
  test::WaitFor(
      [&] {
        partly_before = window->PartlyDrawnFrameCount();
        setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", std::to_string(window->FrameCount() + 1).c_str(), 1);
        window->Frame();
        return window->PartlyDrawnFrameCount() == partly_before;
      },
      std::chrono::milliseconds(0));
  ASSERT_EQ(window->PartlyDrawnFrameCount(), partly_before) << "the expose was never drawn";
  window.reset();

  const auto a = testing_x11::ReadBmp((root / "animated.bmp").string());
  const auto b = testing_x11::ReadBmp((root / "whole.bmp").string());
  ASSERT_TRUE(a.valid && b.valid);
  ASSERT_EQ(a.bytes.size(), b.bytes.size());
  size_t differing = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) differing += a.bytes[i] != b.bytes[i] ? 1 : 0;
  EXPECT_EQ(differing, 0u) << "bytes of the picture";
}

// See-through shadows and a gradient under opaque rounded tiles at whole and fractional positions, the
// shadows and the gradient drawn either whole or only around what the tiles cover.
class CoveredContent : public WindowContent {
 public:
  explicit CoveredContent(bool around) : around_(around) {}
  void ApplyScale(float) override {}
  void Draw() override {
    ImDrawList& draw = *ImGui::GetBackgroundDrawList();
    const auto fill = [this, &draw](std::span<const ImVec4> holes, const std::function<void(ImDrawList&)>& f) {
      if (around_) {
        FillAround(&draw, holes, f);
      } else {
        f(draw);
      }
    };
    std::vector<ImVec4> holes;
    for (int i = 0; i < 6; ++i) {
      const float x = 20.0f + 101.3f * static_cast<float>(i);
      const ImVec2 min(x, 40.0f + 7.7f * static_cast<float>(i));
      const ImVec2 max(min.x + 90.0f, min.y + 90.0f);
      for (const ImVec4& h : CoveredPixels(min, max, 8.0f)) holes.push_back(h);
    }
    fill(holes, [](ImDrawList& d) {
      d.AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(640, 400), IM_COL32(44, 46, 50, 255), IM_COL32(44, 46, 50, 255),
                                IM_COL32(24, 25, 27, 255), IM_COL32(24, 25, 27, 255));
    });
    for (int i = 0; i < 6; ++i) {
      const float x = 20.0f + 101.3f * static_cast<float>(i);
      const ImVec2 min(x, 40.0f + 7.7f * static_cast<float>(i));
      const ImVec2 max(min.x + 90.0f, min.y + 90.0f);
      fill(CoveredPixels(min, max, 8.0f), [&](ImDrawList& d) {
        d.AddRectFilled(ImVec2(min.x, min.y + 2.0f), ImVec2(max.x, max.y + 3.0f), IM_COL32(0, 0, 0, 0x73), 8.0f);
      });
      const ImDrawListFlags flags = draw.Flags;
      draw.Flags &= ~ImDrawListFlags_AntiAliasedFill;
      GradientRect(&draw, min, max, 0x3E4955, 0x2E3742, 8.0f, 1.0f);
      draw.Flags = flags;
    }
  }
  void AfterFrame() override {}

 private:
  bool around_;
};

TEST_F(EditorWindowX11Test, FillsDrawnAroundWhatOpaqueTilesCoverLeaveThePictureAsItWas) {
  const std::filesystem::path root = std::getenv("PADLOOM_TEST_ROOT");
  setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", "2", 1);
  for (const bool around : {false, true}) {
    setenv("PADLOOM_EDITOR_SCREENSHOT", (root / (around ? "around.bmp" : "whole.bmp")).c_str(), 1);
    EditorWindowX11 window(640, 400, 1.0, [around](unsigned long) { return std::make_unique<CoveredContent>(around); });
    ASSERT_TRUE(window.Attach(parent.window()));
    Frames(window, 2);
  }
  const auto a = testing_x11::ReadBmp((root / "whole.bmp").string());
  const auto b = testing_x11::ReadBmp((root / "around.bmp").string());
  ASSERT_TRUE(a.valid && b.valid);
  ASSERT_EQ(a.bytes.size(), b.bytes.size());
  size_t differing = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) differing += a.bytes[i] != b.bytes[i] ? 1 : 0;
  EXPECT_EQ(differing, 0u) << "bytes of the picture";
}

// Tiles with the hover and flash overlays and four stacked see-through discs over their gradient body, at
// whole and fractional positions and several strengths: drawn as stacked fills, or folded into the body's
// colours and rings that fill each pixel once.
class FlashingTilesContent : public WindowContent {
 public:
  explicit FlashingTilesContent(bool folded) : folded_(folded) {}
  void ApplyScale(float) override {}
  void Draw() override {
    ImDrawList& draw = *ImGui::GetBackgroundDrawList();
    draw.AddRectFilled(ImVec2(0, 0), ImVec2(640, 400), IM_COL32(27, 28, 30, 255));
    const ImDrawListFlags flags = draw.Flags;
    draw.Flags &= ~ImDrawListFlags_AntiAliasedFill;
    constexpr float kFlashes[] = {1.0f, 0.7f, 0.33f, 0.05f, 0.9f, 0.5f};
    for (int i = 0; i < 6; ++i) {
      const float flash = kFlashes[i];
      const bool hovered = i % 2 == 1;
      const float size = 90.0f + 13.0f * static_cast<float>(i % 3);
      const ImVec2 min(15.0f + 104.3f * static_cast<float>(i), 60.0f + 37.7f * static_cast<float>(i % 3));
      const ImVec2 max(min.x + size, min.y + size);
      const ImVec2 centre(min.x + size / 2.0f, min.y + size / 2.0f);
      const int body = draw.VtxBuffer.Size;
      GradientRect(&draw, min, max, 0x3E4955, 0x2E3742, 8.0f, 1.0f);
      if (folded_) {
        if (hovered) BlendVertexColours(&draw, body, Rgb(0xFFFFFF, 9.0f / 255.0f));
        BlendVertexColours(&draw, body, Rgb(0x4DA3FF, 0.18f * flash));
        StackedDiscs(&draw, centre, 0.14f * size, 4, 0xBFE3FF, 0.09f * flash, 32);
      } else {
        if (hovered) draw.AddRectFilled(min, max, Rgb(0xFFFFFF, 9.0f / 255.0f), 8.0f);
        draw.AddRectFilled(min, max, Rgb(0x4DA3FF, 0.18f * flash), 8.0f);
        for (int n = 4; n >= 1; --n) {
          draw.AddCircleFilled(centre, static_cast<float>(n) * 0.14f * size, Rgb(0xBFE3FF, 0.09f * flash), 32);
        }
      }
    }
    draw.Flags = flags;
  }
  void AfterFrame() override {}

 private:
  bool folded_;
};

// Folding only rounds differently (the stacked form rounds to whole steps after each of up to seven fills):
// no gap or overlap where rings meet, every channel within a few steps.
TEST_F(EditorWindowX11Test, TileOverlaysFoldedToOneFillPerPixelLookAsTheStackedFills) {
  const std::filesystem::path root = std::getenv("PADLOOM_TEST_ROOT");
  setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", "2", 1);
  for (const bool folded : {false, true}) {
    setenv("PADLOOM_EDITOR_SCREENSHOT", (root / (folded ? "folded.bmp" : "stacked.bmp")).c_str(), 1);
    EditorWindowX11 window(640, 400, 1.0, [folded](unsigned long) {
      return std::make_unique<FlashingTilesContent>(folded);
    });
    ASSERT_TRUE(window.Attach(parent.window()));
    Frames(window, 2);
  }
  const auto a = testing_x11::ReadBmp((root / "stacked.bmp").string());
  const auto b = testing_x11::ReadBmp((root / "folded.bmp").string());
  ASSERT_TRUE(a.valid && b.valid);
  ASSERT_EQ(a.bytes.size(), b.bytes.size());
  int largest = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) largest = std::max(largest, std::abs(a.bytes[i] - b.bytes[i]));
  EXPECT_LE(largest, 5) << "largest difference of a channel";
}

// The red of the probe's bottom bar at a point of the window as the X server shows it.
bool RedAt(Display* display, Window window, int x, int y) {
  const std::vector<int> rgb = testing_x11::WindowPixel(display, window, x, y);
  return !rgb.empty() && rgb[0] > 200 && rgb[1] < 50 && rgb[2] < 50;
}

// A new size or an expose is drawn as soon as its event is read, without waiting for the next frame,
// and at the new size (the bottom bar at the new bottom, not where the old one was).
TEST_F(EditorWindowX11Test, ResizeAndExposeAreDrawnWhenTheirEventsAreRead) {
  probe.draw_bottom_bar = true;
  auto window = MakeWindow(probe, 640, 400);
  ASSERT_TRUE(window->Attach(parent.window()));
  Frames(*window, 3);
  const Window native = window->NativeWindow();
  ASSERT_TRUE(RedAt(parent.display(), native, 10, 395));

  for (const auto& [width, height] : {std::pair{640, 300}, {500, 420}, {640, 260}}) {
    const int frames = window->FrameCount();
    window->SetSize(width, height);
    window->ProcessEvents();  // what the host's fd watch does when the configure arrives
    EXPECT_EQ(window->FrameCount(), frames + 1) << width << "x" << height;
    EXPECT_TRUE(RedAt(parent.display(), native, 10, height - 5)) << width << "x" << height;
    EXPECT_FALSE(RedAt(parent.display(), native, 10, height - 30)) << width << "x" << height;
  }

  const int drawn = window->DrawnFrameCount();
  XClearArea(parent.display(), native, 0, 0, 0, 0, True);
  XSync(parent.display(), False);
  window->ProcessEvents();
  EXPECT_EQ(window->DrawnFrameCount(), drawn + 1);
}

// Presses and releases that all come between two frames act in the next frame, in order.
TEST_F(EditorWindowX11Test, ClicksAndKeyTapsBetweenTwoFramesAllActInTheNextFrame) {
  probe.draw_button = true;
  auto window = MakeWindow(probe);
  ASSERT_TRUE(window->Attach(parent.window()));
  Frames(*window, 2);
  for (int i = 0; i < 3; ++i) {
    parent.SendClick(window->NativeWindow(), 60, 50);
    parent.SendKeyTap(window->NativeWindow(), XK_z);
  }
  Frames(*window, 1);
  EXPECT_EQ(probe.clicks, 3);
  EXPECT_EQ(probe.key_presses, 3);
}

// Dead keys, compose sequences and keys of any layout type through the input method. Two spare keycodes
// get a dead acute and a Cyrillic letter (a keysym outside Latin-1 and outside the Unicode keysym range).
TEST_F(EditorWindowX11Test, TypedTextGoesThroughTheInputMethodAndFocusLossIsReported) {
  probe.draw_text_field = true;
  probe.draw_button = true;
  auto window = MakeWindow(probe);
  ASSERT_TRUE(window->Attach(parent.window()));
  Display* display = parent.display();
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  std::vector<KeyCode> spare;
  for (int code = max_code; code >= min_code && spare.size() < 2; --code) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(code), 1, &per);
    if (syms != nullptr && syms[0] == NoSymbol) spare.push_back(static_cast<KeyCode>(code));
    if (syms != nullptr) XFree(syms);
  }
  ASSERT_EQ(spare.size(), 2u);
  KeySym dead_acute = XK_dead_acute;
  KeySym cyrillic_ef = XK_Cyrillic_ef;
  XChangeKeyboardMapping(display, spare[0], 1, &dead_acute, 1);
  XChangeKeyboardMapping(display, spare[1], 1, &cyrillic_ef, 1);
  XSync(display, False);

  testing_x11::XTestInput input;
  ASSERT_TRUE(input.available());
  Frames(*window, 2);
  input.MoveTo(60, 50);
  input.Button(1, true);
  input.Button(1, false);  // the window takes the focus
  Frames(*window, 4);
  for (KeySym sym : {XK_dead_acute, XK_e, XK_Cyrillic_ef, XK_a}) {
    input.Key(sym, true);
    input.Key(sym, false);
    Frames(*window, 3);
  }
  Frames(*window, 4);
  EXPECT_STREQ(probe.typed, "\xC3\xA9\xD1\x84" "a");  // é, ф, a
  // Ctrl+A selects the whole text, which the next letter replaces.
  input.Key(XK_Control_L, true);
  input.Key(XK_a, true);
  input.Key(XK_a, false);
  input.Key(XK_Control_L, false);
  Frames(*window, 3);
  input.Key(XK_x, true);
  input.Key(XK_x, false);
  Frames(*window, 4);
  EXPECT_STREQ(probe.typed, "x");

  XSetInputFocus(display, parent.window(), RevertToParent, CurrentTime);
  XSync(display, False);
  Frames(*window, 2);
  EXPECT_EQ(probe.focus_losses, 1);
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(display, spare[0], 1, &none, 1);
  XChangeKeyboardMapping(display, spare[1], 1, &none, 1);
  XSync(display, False);
}

TEST_F(EditorWindowX11Test, ClipboardGoesBothWaysThroughTheClipboardSelection) {
  auto window = MakeWindow(probe);
  ASSERT_TRUE(window->Attach(parent.window()));
  window->SetClipboardText("https://example.test/kits/1");
  EXPECT_STREQ(window->ClipboardText(), "https://example.test/kits/1");

  // Another client reads what the editor copied.
  Display* display = parent.display();
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "TEST_PASTE", False);
  XConvertSelection(display, clipboard, utf8, property, parent.window(), CurrentTime);
  XSync(display, False);
  XEvent event{};
  for (int i = 0; i < 12000 && !XCheckTypedWindowEvent(display, parent.window(), SelectionNotify, &event); ++i) {
    window->ProcessEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(event.type, SelectionNotify);
  ASSERT_EQ(event.xselection.property, property);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, parent.window(), property, 0, 1024, True, AnyPropertyType, &type, &format,
                               &count, &after, &data),
            Success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), "https://example.test/kits/1");
  XFree(data);

  // And the editor pastes what another client owns (served from a thread with a connection of its own).
  std::atomic<bool> owning{false};
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    Display* own = XOpenDisplay(nullptr);
    const Window w = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 1, 1, 0, 0, 0);
    const Atom clip = XInternAtom(own, "CLIPBOARD", False);
    XSetSelectionOwner(own, clip, w, CurrentTime);
    XSync(own, False);
    owning = true;
    while (!stop) {
      XEvent request;
      if (!XCheckTypedWindowEvent(own, w, SelectionRequest, &request)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const std::string text = "pasted \xC3\xA9";
      XChangeProperty(own, request.xselectionrequest.requestor, request.xselectionrequest.property,
                      request.xselectionrequest.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.xselectionrequest.requestor;
      reply.xselection.selection = request.xselectionrequest.selection;
      reply.xselection.target = request.xselectionrequest.target;
      reply.xselection.property = request.xselectionrequest.property;
      XSendEvent(own, request.xselectionrequest.requestor, False, NoEventMask, &reply);
      XSync(own, False);
    }
    XDestroyWindow(own, w);
    XCloseDisplay(own);
  });
  while (!owning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string pasted = window->ClipboardText();
  stop = true;
  owner.join();
  EXPECT_EQ(pasted, "pasted \xC3\xA9");
}

TEST_F(EditorWindowX11Test, BadParentsFailWithoutEndingTheProcess) {
  const int clients = testing_x11::XClientCount();
  auto window = MakeWindow(probe);
  EXPECT_FALSE(window->Attach(0));
  EXPECT_FALSE(window->Attach(0x1FFFFFFF));  // no such window: an X error, swallowed
  EXPECT_EQ(window->EventFd(), -1);
  window->Frame();
  EXPECT_EQ(probe.frames, 0);
  EXPECT_EQ(testing_x11::XClientCount(), clients);
  // The window can still go into a real parent afterwards.
  EXPECT_TRUE(window->Attach(parent.window()));
}

// The X errors of a window that is gone are swallowed: the editor's connection closes and another editor
// opens and draws.
TEST_F(EditorWindowX11Test, HostDestroyingItsWindowFirstEndsNothing) {
  const int clients = testing_x11::XClientCount();
  auto window = MakeWindow(probe);
  ASSERT_TRUE(window->Attach(parent.window()));
  Frames(*window, 2);
  EXPECT_EQ(probe.frames, 2);
  parent.Destroy();
  Frames(*window, 3);
  window->SetSize(700, 500);
  window->Show(false);
  window.reset();
  EXPECT_EQ(testing_x11::XClientCount(), clients);

  ParentWindow other(800, 600);
  Probe again;
  auto next = MakeWindow(again);
  ASSERT_TRUE(next->Attach(other.window()));
  Frames(*next, 2);
  EXPECT_EQ(again.frames, 2);
  EXPECT_EQ(other.Children(), std::vector<Window>{next->NativeWindow()});
}

TEST_F(EditorWindowX11Test, TwoWindowsAtOnceEachWithItsOwnContexts) {
  Probe other_probe;
  auto first = MakeWindow(probe);
  auto second = MakeWindow(other_probe);
  ASSERT_TRUE(first->Attach(parent.window()));
  ASSERT_TRUE(second->Attach(parent.window()));
  EXPECT_EQ(parent.Children().size(), 2u);
  for (int i = 0; i < 3; ++i) {
    first->Frame();
    second->Frame();
  }
  first.reset();
  Frames(*second, 3);
  EXPECT_EQ(probe.frames, 3);
  EXPECT_EQ(other_probe.frames, 6);
  auto third = MakeWindow(probe);
  ASSERT_TRUE(third->Attach(parent.window()));
  Frames(*third, 1);
  EXPECT_EQ(probe.frames, 4);
}

TEST_F(EditorWindowX11Test, FiftyOpenAndCloseCyclesLeakNoClientsWindowsOrDescriptors) {
  auto cycle = [&] {
    auto window = MakeWindow(probe);
    ASSERT_TRUE(window->Attach(parent.window()));
    Frames(*window, 2);
  };
  testing_x11::ExpectCyclesLeaveNothing(cycle, 50);
  EXPECT_TRUE(parent.Children().empty());
}

}  // namespace
}  // namespace padloom

namespace padloom {
namespace {

// The X server going away under an open editor ends nothing: frames stop, and closing still works.
TEST(EditorWindowX11ServerLoss, LostConnectionStopsFramesWithoutEndingTheProcess) {
  HoldGlDriver();
  testing_x11::PrivateServer server;
  ASSERT_TRUE(server.running());

  const Window parent = server.HostWindow(400, 300);
  ASSERT_NE(parent, 0u);

  Probe probe;
  auto window = MakeWindow(probe, 300, 200);
  ASSERT_TRUE(window->Attach(parent));
  Frames(*window, 2);
  server.Kill();
  for (int i = 0; i < 3; ++i) {
    window->ProcessEvents();
    window->Frame();
  }
  EXPECT_LE(probe.frames, 3);
  window->SetSize(500, 400);
  window->Show(false);
  window.reset();
}

}  // namespace
}  // namespace padloom
