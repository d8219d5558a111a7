// The editor in its window over a fake port, under Xvfb: input that comes in one batch before a frame acts
// as the frame would have it act, and the footer shows a standing notice beside the latest status.

#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "editor/tests/fake_editor_port.h"
#include "editor/tests/framed_editor.h"

namespace padloom::test {
namespace {

class EditorFrameTest : public FramedEditorTest {
 protected:
  void OpenEditor() {
    port_.EditView().account_state = AccountState::SignedOut;
    FramedEditorTest::OpenEditor(port_);
    Played();
  }

  // The pads the editor played since the last call.
  std::vector<int> Played() {
    std::vector<int> pads;
    for (const editor_command::PlayPad& play : port_.Sent<editor_command::PlayPad>()) pads.push_back(play.pad);
    port_.Forget();
    return pads;
  }

  FakeEditorPort port_;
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
    port_.Edit().bank = 0;
    OpenEditor();
    c.before();
    Frames(3);
    Played();
    c.batch();
    Frames(1);
    EXPECT_EQ(Played(), c.played);
    EXPECT_EQ(std::string(ui_->query), c.query);
  }
}

// What the host program says of itself (here: no sound) stays in the footer for as long as it holds,
// while statuses come and go beside it; with no status the hint gives way to it, and once it no longer
// holds the status takes the footer's left again.
TEST_F(EditorFrameTest, AStandingNoticeStaysBesideTheLatestStatus) {
  const std::string standing = "no audio device: nothing is heard";
  port_.Edit().host_notice = standing;
  OpenEditor();
  ExpectFooterParts(standing, "", "no status: the hint gives way");

  // A drop of nothing the editor can place gives a notice and changes no pad.
  OnEditor([](EditorUi& ui) { ui.OnDropFiles({"/nowhere/notes.txt"}, 10, 10); });
  const std::string dropped = ui_->status;
  ASSERT_FALSE(dropped.empty());
  ExpectFooterParts(standing, dropped, "a drop's notice");

  // A save the plug-in starts, and the status the session gives when it has ended.
  port_.answer = [](const EditorCommand& sent) {
    return std::holds_alternative<editor_command::SaveKitToCloud>(sent) ? 1 : 0;
  };
  OnEditor([](EditorUi& ui) { ui.OnSave(false); });
  ASSERT_EQ(port_.Sent<editor_command::SaveKitToCloud>().size(), 1u);
  const std::string saved = "Saved on this computer (sign in to save on Kelvara).";
  SessionView& view = port_.EditView();
  view.kit_status = saved;
  view.kit_status_serial += 2;
  ExpectFooterParts(standing, saved, "a save's status");

  OnEditor([](EditorUi& ui) { ui.OnDropFiles({"/nowhere/notes.txt"}, 10, 10); });
  ExpectFooterParts(standing, dropped, "a notice after the save");
  // Older than a notice stays: the kit status comes back, the standing notice never left.
  OnEditor([](EditorUi& ui) { ui.status_time -= 9.0; });
  ExpectFooterParts(standing, saved, "the notice gone by");

  port_.Edit().host_notice.clear();
  ExpectFooterParts("", saved, "the condition no longer holds");
}

// While a question is open (here the upload question, open from the first frame) keys play nothing.
TEST_F(EditorFrameTest, KeysPlayNothingWhileAQuestionIsOpen) {
  setenv("PADLOOM_EDITOR_VIEW", "upload", 1);
  OpenEditor();
  unsetenv("PADLOOM_EDITOR_VIEW");
  for (const KeySym key : {XK_z, XK_x, XK_c}) {
    Tap(key);
    Frames(2);
  }
  EXPECT_EQ(Played(), std::vector<int>{});
}

// A tile's menu open: a click on another tile only closes the menu, as it does when the frame sees it
// first, and the next click plays once.
TEST_F(EditorFrameTest, AClickThatClosesATilesMenuPlaysNothing) {
  const FrameLayout l = LayoutFrame(kWidth, kHeight, 1.0f);
  const auto bank_button = [&](int bank) {
    const CardRect b = LayoutTopBar(l.pad, l.top, l.grid_width, 1.0f).banks[bank];
    return Point{static_cast<int>(b.x + b.w / 2), static_cast<int>(b.y + b.h / 2)};
  };
  const auto click_then_frames = [&](Point p) {
    Click(p);
    Frames(3);
  };
  OpenEditor();
  const Point a02 = TileCentre(1);
  input_.MoveTo(a02.x, a02.y);
  input_.Button(3, true);
  input_.Button(3, false);
  click_then_frames(TileCentre(0));
  click_then_frames(bank_button(1));
  EXPECT_EQ(port_.state().bank, 1) << "the click after it took effect";
  EXPECT_EQ(Played(), std::vector<int>{});
  click_then_frames(bank_button(0));
  click_then_frames(TileCentre(0));
  click_then_frames(bank_button(2));
  EXPECT_EQ(port_.state().bank, 2);
  EXPECT_EQ(Played(), std::vector<int>{0});
}

}  // namespace
}  // namespace padloom::test
