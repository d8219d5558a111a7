#include "editor/input_queue.h"

#include <functional>

#include <imgui.h>

#include <gtest/gtest.h>

namespace padloom {
namespace {

class InputQueueTest : public testing::Test {
 protected:
  InputQueueTest() : context_(ImGui::CreateContext()) {}
  ~InputQueueTest() override { ImGui::DestroyContext(context_); }

  ImGuiIO& io() { return ImGui::GetIO(); }
  // What a frame hands to Dear ImGui; the characters are consumed like a frame would.
  std::vector<ImWchar> Frame() {
    queue.ApplyTo(io());
    std::vector<ImWchar> chars(io().InputQueueCharacters.begin(), io().InputQueueCharacters.end());
    io().InputQueueCharacters.resize(0);
    return chars;
  }

  ImGuiContext* context_;
  InputQueue queue;
};

TEST_F(InputQueueTest, ClickBetweenFramesIsPressInOnePassAndReleaseInTheNext) {
  queue.MouseMove(40, 30);
  queue.MouseButton(0, true);
  queue.MouseButton(0, false);
  queue.MouseMove(90, 90);
  Frame();
  EXPECT_TRUE(io().MouseDown[0]);
  EXPECT_EQ(io().MousePos.x, 40);  // the press is seen where it happened
  Frame();
  EXPECT_FALSE(io().MouseDown[0]);
  EXPECT_EQ(io().MousePos.x, 40);
  Frame();
  EXPECT_EQ(io().MousePos.x, 90);
  EXPECT_TRUE(queue.Empty());
}

// A fast run of letter keys with their text takes a pass per tap of the same key, text included.
TEST_F(InputQueueTest, KeyTapsWithTheirTextShareAPassUntilAKeyChangesAgain) {
  queue.Key('Z', true);
  queue.Text('z');
  queue.Key('X', true);
  queue.Text('x');
  queue.Key('Z', false);
  queue.Key('X', false);
  EXPECT_EQ(Frame(), (std::vector<ImWchar>{'z', 'x'}));
  EXPECT_TRUE(io().KeysDown[int{'Z'}]);
  EXPECT_TRUE(io().KeysDown[int{'X'}]);
  EXPECT_TRUE(Frame().empty());
  EXPECT_FALSE(io().KeysDown[int{'Z'}]);
  EXPECT_FALSE(io().KeysDown[int{'X'}]);
  EXPECT_TRUE(queue.Empty());
}

// Keys that edit text keep their order with the text around them.
TEST_F(InputQueueTest, EditingKeysAndTextTakePassesInTheirOrder) {
  constexpr int kBackspace = 256 + 0x08;
  queue.Text('a');
  queue.Key(kBackspace, true);
  queue.Key(kBackspace, false);
  queue.Text('b');
  EXPECT_EQ(Frame(), std::vector<ImWchar>{'a'});
  EXPECT_FALSE(io().KeysDown[kBackspace]);
  EXPECT_TRUE(Frame().empty());
  EXPECT_TRUE(io().KeysDown[kBackspace]);
  EXPECT_TRUE(Frame().empty());
  EXPECT_FALSE(io().KeysDown[kBackspace]);
  EXPECT_EQ(Frame(), std::vector<ImWchar>{'b'});
  EXPECT_TRUE(queue.Empty());
}

TEST_F(InputQueueTest, RepeatedPressOfAHeldKeyAndInvalidIndicesChangeNothing) {
  queue.Key('A', true);
  queue.Key('A', true);
  queue.Key(-1, true);
  queue.Key(kKeyIndexCount, true);
  queue.MouseButton(7, true);
  Frame();
  EXPECT_TRUE(io().KeysDown[int{'A'}]);
  EXPECT_TRUE(queue.Empty());
  queue.Text(0x08);  // control characters are not text
  EXPECT_TRUE(queue.Empty());
}

TEST_F(InputQueueTest, FocusLossReleasesEverythingHeld) {
  queue.Key('Q', true);
  queue.Key(kKeyControlLeft, true);
  queue.MouseButton(1, true);
  Frame();
  EXPECT_TRUE(io().KeyCtrl);
  queue.ReleaseAll();
  Frame();
  EXPECT_FALSE(io().KeysDown[int{'Q'}]);
  EXPECT_FALSE(io().MouseDown[1]);
  EXPECT_FALSE(io().KeyCtrl);
  EXPECT_FALSE(queue.KeyHeld('Q'));
}

TEST_F(InputQueueTest, WheelAfterAMoveWaitsForTheNextFrame) {
  queue.MouseMove(5, 5);
  queue.Wheel(0, 1);
  queue.Wheel(0, 1);
  Frame();
  EXPECT_EQ(io().MouseWheel, 0.0f);
  io().MouseWheel = 0;
  Frame();
  EXPECT_EQ(io().MouseWheel, 2.0f);
}

// What keeps a tap from acting before the frame: input waiting that may change where it goes.
TEST_F(InputQueueTest, WhatWaitsForTheFrame) {
  struct Case {
    const char* what;
    std::function<void(InputQueue&)> queued;
    bool other;      // for a click
    bool unsettled;  // for a key
  } const cases[] = {
      {"nothing", [](InputQueue&) {}, false, false},
      {"pointer moves and focus",
       [](InputQueue& q) {
         q.MouseMove(1, 1);
         q.Focus(true);
       },
       false, false},
      {"a press and release that played a pad",
       [](InputQueue& q) {
         q.MouseButton(0, true, true);
         q.MouseButton(0, false, true);
       },
       false, false},
      {"a press left to the frame", [](InputQueue& q) { q.MouseButton(0, true); }, false, true},
      {"a key", [](InputQueue& q) { q.Key(kKeyIndexCount - 1, true); }, true, true},
      {"text", [](InputQueue& q) { q.Text('a'); }, true, true},
      {"the right button", [](InputQueue& q) { q.MouseButton(1, true); }, true, true},
  };
  for (const Case& c : cases) {
    InputQueue q;
    c.queued(q);
    EXPECT_EQ(q.OtherInputWaiting(), c.other) << c.what;
    EXPECT_EQ(q.UnsettledInputWaiting(), c.unsettled) << c.what;
  }
}

}  // namespace
}  // namespace padloom
