/*
 * Tests FrameDamage, which compares each rendered Dear ImGui frame with the one before and returns
 * the pixel rectangles that need redrawing. Each frame is built in a fresh context through Frame
 * and passed to Update, and the tests then read Whole and the returned rectangles. Restricted then
 * cuts a frame's draw commands to those rectangles. The second test checks that the first frame, a
 * forced flag, a size change, a callback command and a coordinate that is no number each lead to a
 * single rectangle covering the whole window.
 */
#include "editor/frame_damage.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <imgui.h>

namespace padloom {
namespace {

// Both axes are half-open, so two rectangles that only share an edge, such as one with x1 == 100
// and one with x0 == 100, do not overlap.
bool Overlap(const PixelRect& a, const PixelRect& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// x1 and y1 are exclusive here too; an empty list covers no pixel.
bool Covered(const std::vector<PixelRect>& rects, int x, int y) {
  for (const PixelRect& r : rects) {
    if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
  }
  return false;
}

// Frames of a Dear ImGui context of its own, 640 x 400, drawn into its background list.
class FrameDamageTest : public testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Reading the texture data builds the font atlas, which NewFrame needs before it can run; the
    // pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  // The returned draw data belongs to the context and is replaced by the next Render, so a test
  // must finish with it before calling Frame again.
  const ImDrawData& Frame(const std::function<void(ImDrawList&)>& draw, ImVec2 size = ImVec2(640, 400)) {
    ImGui::GetIO().DisplaySize = size;
    ImGui::NewFrame();
    draw(*ImGui::GetBackgroundDrawList());
    ImGui::Render();
    return *ImGui::GetDrawData();
  }

  // Only box_x and text vary between calls, so two scenes differ exactly where the 40 x 40 box or
  // the text line differ.
  static void Scene(ImDrawList& draw, float box_x, const char* text) {
    draw.AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(640, 400), IM_COL32(40, 40, 40, 255),
                                 IM_COL32(40, 40, 40, 255), IM_COL32(10, 10, 10, 255), IM_COL32(10, 10, 10, 255));
    draw.AddRectFilled(ImVec2(box_x, 100), ImVec2(box_x + 40, 140), IM_COL32(200, 0, 0, 255), 6.0f);
    draw.AddCircleFilled(ImVec2(500, 300), 30, IM_COL32(0, 200, 0, 128));
    draw.AddText(ImVec2(20, 360), IM_COL32(255, 255, 255, 255), text);
  }

  ImGuiContext* context_ = nullptr;
  FrameDamage damage_;
};

TEST_F(FrameDamageTest, OnlyWhatChangedIsRedrawnAndTheRestrictedFrameHoldsEverythingDrawnThere) {
  // With no earlier frame to compare against, the first Update must cover the whole 640 x 400
  // window.
  std::vector<PixelRect> rects = damage_.Update(Frame([](ImDrawList& d) { Scene(d, 100, "12 pads"); }), false);
  ASSERT_TRUE(damage_.Whole()) << "nothing was drawn before";
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].x1, 640);
  EXPECT_EQ(rects[0].y1, 400);

  rects = damage_.Update(Frame([](ImDrawList& d) { Scene(d, 100, "12 pads"); }), false);
  EXPECT_FALSE(damage_.Whole());
  EXPECT_TRUE(rects.empty()) << "the same picture again";

  // The box moves right by 30 pixels: where it was and where it is now differ, the circle and the text do not.
  const ImDrawData& moved = Frame([](ImDrawList& d) { Scene(d, 130, "12 pads"); });
  rects = damage_.Update(moved, false);
  ASSERT_FALSE(damage_.Whole());
  ASSERT_FALSE(rects.empty());
  // With box_x 130 the box spans 130..170. (100,100) is the old box's corner, (115,139) its bottom
  // row, and (169,120) the new box's last column. The circle centre, the text and a far background
  // corner must stay out.
  for (auto [x, y] : {std::pair{100, 100}, {115, 139}, {169, 120}}) EXPECT_TRUE(Covered(rects, x, y)) << x << "," << y;
  for (auto [x, y] : {std::pair{500, 300}, {30, 365}, {600, 20}}) EXPECT_FALSE(Covered(rects, x, y)) << x << "," << y;
  for (size_t i = 0; i < rects.size(); ++i) {
    for (size_t j = i + 1; j < rects.size(); ++j) EXPECT_FALSE(Overlap(rects[i], rects[j])) << "drawn twice";
  }

  // The restricted frame keeps the order of the triangles and cuts every command to one rectangle.
  const ImDrawData& restricted = damage_.Restricted(moved);
  ASSERT_EQ(restricted.CmdListsCount, moved.CmdListsCount);
  int triangles = 0;
  for (int l = 0; l < restricted.CmdListsCount; ++l) {
    for (const ImDrawCmd& cmd : restricted.CmdLists[l]->CmdBuffer) {
      const PixelRect clip{static_cast<int>(cmd.ClipRect.x), static_cast<int>(cmd.ClipRect.y),
                           static_cast<int>(cmd.ClipRect.z), static_cast<int>(cmd.ClipRect.w)};
      bool inside_one = false;
      for (const PixelRect& r : rects) {
        inside_one |= clip.x0 >= r.x0 && clip.y0 >= r.y0 && clip.x1 <= r.x1 && clip.y1 <= r.y1;
      }
      EXPECT_TRUE(inside_one);
      EXPECT_EQ(cmd.ElemCount % 3, 0u);
      triangles += static_cast<int>(cmd.ElemCount / 3);
    }
  }
  // The background quad and the rounded box each give at least two triangles.
  EXPECT_GE(triangles, 2 + 2) << "the background and the box are drawn there";
  EXPECT_LT(triangles, moved.TotalIdxCount / 3) << "the text and the circle are not";
}

TEST_F(FrameDamageTest, WhatCannotBeToldApartIsRedrawnWhole) {
  damage_.Update(Frame([](ImDrawList& d) { Scene(d, 100, "a"); }), false);
  const struct {
    const char* what;
    std::function<void(ImDrawList&)> draw;
    ImVec2 size;
    bool whole;
  } cases[] = {
      {"asked for", [](ImDrawList& d) { Scene(d, 100, "a"); }, ImVec2(640, 400), true},
      {"a new size", [](ImDrawList& d) { Scene(d, 100, "a"); }, ImVec2(600, 400), false},
      {"a callback",
       [](ImDrawList& d) {
         Scene(d, 100, "a");
         d.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
       },
       ImVec2(600, 400), false},
      {"a coordinate that is no number",
       [](ImDrawList& d) {
         Scene(d, 100, "a");
         d.AddRectFilled(ImVec2(std::nanf(""), 0), ImVec2(10, 10), IM_COL32(255, 255, 255, 255));
       },
       ImVec2(600, 400), false},
  };
  for (const auto& c : cases) {
    // The first case sets the flag on an unchanged picture. Each later case differs only in what
    // its name says, because the size it uses was already set by the case before.
    const std::vector<PixelRect>& rects = damage_.Update(Frame(c.draw, c.size), c.whole);
    EXPECT_TRUE(damage_.Whole()) << c.what;
    ASSERT_EQ(rects.size(), 1u) << c.what;
    EXPECT_EQ(rects[0].x1, static_cast<int>(c.size.x)) << c.what;
  }
  damage_.Update(Frame([](ImDrawList& d) { Scene(d, 100, "a"); }, ImVec2(600, 400)), false);
  damage_.Clear();
  // Clear makes this unchanged frame count as a first frame again.
  damage_.Update(Frame([](ImDrawList& d) { Scene(d, 100, "a"); }, ImVec2(600, 400)), false);
  EXPECT_TRUE(damage_.Whole()) << "after Clear";
}

}  // namespace
}  // namespace padloom
