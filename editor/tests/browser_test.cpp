// The sound browser on a fake port with Dear ImGui and no window, drawn from a view the test makes: what
// its rows, arrows, drags and sample-type choice ask of the plug-in.

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "editor/browser.h"
#include "editor/editor_ui.h"
#include "editor/tests/headless_editor.h"
#include "editor/widgets.h"

namespace padloom::test {
namespace {

kelvara::Asset Sample(const std::string& id, const std::string& title) {
  kelvara::Asset asset;
  asset.id = id;
  asset.title = title;
  asset.previewMp3 = "http://127.0.0.1:9/media/" + id + "/preview";
  return asset;
}

TEST(BrowserText, SoundInfoAndSubtitleFromAnAsset) {
  kelvara::Asset loop = Sample("ast_LOOP1000000000000000000000", "Dusty Loop");
  loop.publisher = "Kelvara";
  loop.pack = kelvara::PackRef{"pk_1", "starter", "Starter Kit", ""};
  loop.sampleType = "loop";
  loop.durationMs = 4000;
  loop.bpm = 92.4;
  loop.key = "A minor";
  loop.downloadSizeBytes = 12345;
  loop.webAudioUrl = "https://cdn.example/a.flac";
  const SoundInfo info = SoundInfoFromAsset(loop);
  SoundInfo want;
  want.title = "Dusty Loop";
  want.pack = "Starter Kit";
  want.publisher = "Kelvara";
  want.sample_type = "loop";
  want.bpm = 92.4;
  want.key = "A minor";
  want.duration_ms = 4000;
  want.size_bytes = 12345;
  want.audio = "https://cdn.example/a.flac";
  want.preview = loop.previewMp3;
  EXPECT_EQ(info, want);

  kelvara::Asset shot = Sample("ast_KICK0000000000000000000000", "Kick");
  shot.publisher = "Kelvara";
  shot.sampleType = "one_shot";
  shot.durationMs = 450;
  kelvara::Asset odd = Sample("ast_ODD00000000000000000000000", "Odd");
  odd.sampleType = "midi";
  const std::string dot = "  \xC2\xB7  ";
  EXPECT_EQ(ResultSubtitle(loop), "Loop" + dot + "92.4 BPM" + dot + "A minor" + dot + "4.0 s" + dot + "Starter Kit");
  EXPECT_EQ(ResultSubtitle(shot), "One-shot" + dot + "0.5 s" + dot + "Kelvara");
  EXPECT_EQ(ResultSubtitle(odd), "");
  EXPECT_EQ(SoundInfoFromAsset(shot).pack, "");
}

class BrowserTest : public HeadlessEditorTest {
 protected:
  void SetUp() override {
    HeadlessEditorTest::SetUp();
    view_.results = {Sample("ast_KICK0100000000000000000000", "Round Kick"), Sample("", "No id"),
                     Sample("bad id!", "Bad id"), Sample("as_kick01", "Not the service's form")};
    view_.searched = true;
  }

  // One frame of the browser at (0, 0), 400 x 700, with the mouse at (x, y).
  void Frame(float x, float y, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
    // As the editor's frame does: the preview the session marks now.
    if (live_preview_) view_.preview_id = Previewing();
    HeadlessEditorTest::Frame([&] {
      ui_->frame_view = &view_;
      ui_->DrawBrowser(view_, 0, 0, 400, 700);
      ui_->frame_view = nullptr;
      payload_seen_ = ImGui::GetDragDropPayload() != nullptr;
      if (payload_seen_) {
        const ImGuiPayload* payload = ImGui::GetDragDropPayload();
        payload_type_ = payload->DataType;
        payload_bytes_.assign(static_cast<const char*>(payload->Data), static_cast<size_t>(payload->DataSize));
      }
    });
  }

  void Click(float x, float y) {
    Frame(x, y, false);
    Frame(x, y, true);
    Frame(x, y, false);
  }

  void Rest() {
    for (int i = 0; i < 30; ++i) Frame(900, 700, false);
  }

  // Row `i`'s text area, and its arrow button: the result list starts 2 px inside its inset, under the
  // caption, the search field, the sample types and the facet menus.
  static constexpr float kListTop = 10.0f + 6.0f + 11.5f + 38.0f + 32.0f + 36.0f + 2.0f;
  static float RowY(int i) { return kListTop + 48.0f * static_cast<float>(i) + 23.0f; }
  static constexpr float kRowX = 120.0f;
  static constexpr float kArrowX = 14.0f + 372.0f - 32.0f + 14.0f;

  // The sound the preview commands sent so far leave playing; empty for none.
  std::string Previewing() const {
    std::string id;
    for (const EditorCommand& sent : port_.commands) {
      if (const auto* preview = std::get_if<editor_command::PreviewSound>(&sent)) id = preview->id;
      if (std::holds_alternative<editor_command::StopPreview>(sent)) id.clear();
    }
    return id;
  }

  std::vector<editor_command::AssignSound> Assigned() const { return port_.Sent<editor_command::AssignSound>(); }

  SessionView view_;
  bool live_preview_ = false;
  bool payload_seen_ = false;
  std::string payload_type_;
  std::string payload_bytes_;
};

TEST_F(BrowserTest, ClickingARowPreviewsItAndClickingItAgainWhilePlayingStops) {
  Click(kRowX, RowY(0));
  EXPECT_EQ(ui_->selected_asset, "ast_KICK0100000000000000000000");
  EXPECT_EQ(Previewing(), "ast_KICK0100000000000000000000");
  const std::vector<editor_command::PreviewSound> previews = port_.Sent<editor_command::PreviewSound>();
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].preview_url, "http://127.0.0.1:9/media/ast_KICK0100000000000000000000/preview");
  Rest();
  view_.preview_id = "ast_KICK0100000000000000000000";
  Click(kRowX, RowY(0));
  EXPECT_EQ(Previewing(), "");
  EXPECT_EQ(ui_->selected_asset, "ast_KICK0100000000000000000000");
}

TEST_F(BrowserTest, ArrowAndDoubleClickPutTheSoundOnTheSelectedPadOfTheShownBank) {
  port_.Edit().bank = 1;
  port_.Edit().selected = 2;
  port_.Send(editor_command::PreviewSound{"ast_KICK0100000000000000000000", ""});  // a preview plays
  Click(kArrowX, RowY(0));
  ASSERT_EQ(Assigned().size(), 1u);
  EXPECT_EQ(Assigned()[0].pad, 18);
  EXPECT_EQ(Assigned()[0].id, "ast_KICK0100000000000000000000");
  EXPECT_EQ(Assigned()[0].info.title, "Round Kick");
  EXPECT_EQ(Previewing(), "");

  Rest();
  port_.Edit().selected = 3;
  live_preview_ = true;
  Click(kRowX, RowY(0));
  EXPECT_EQ(Previewing(), "ast_KICK0100000000000000000000");
  Frame(kRowX, RowY(0), true);
  Frame(kRowX, RowY(0), false);
  ASSERT_EQ(Assigned().size(), 2u);
  EXPECT_EQ(Assigned()[1].pad, 19);
  EXPECT_EQ(Assigned()[1].id, "ast_KICK0100000000000000000000");
  // The double-click's release does not start the row's preview again.
  EXPECT_EQ(Previewing(), "");
}

// Rows whose id is no service sound id cannot go onto a pad by any road: an empty drag payload would
// abort the host inside Dear ImGui, and an id of another form would vanish from the kit at its next
// save or restart.
TEST_F(BrowserTest, RowsWithoutAUsableIdGoNowhere) {
  for (int row : {1, 2, 3}) {
    Rest();
    port_.Edit().selected = row;
    Click(kArrowX, RowY(row));
    Frame(kRowX, RowY(row), true);
    Frame(kRowX, RowY(row), false);
    Frame(kRowX, RowY(row), true);
    for (float dx = 0; dx <= 60; dx += 10) Frame(kRowX + dx, RowY(row), true);
    EXPECT_FALSE(payload_seen_) << row;
    Frame(kRowX + 60, RowY(row), false);
    EXPECT_TRUE(Assigned().empty()) << row;
    EXPECT_TRUE(port_.Sent<editor_command::MoveOrCopyPad>().empty()) << row;
  }
}

TEST_F(BrowserTest, DraggingARowCarriesExactlyItsIdsBytes) {
  Frame(kRowX, RowY(0), false);
  Frame(kRowX, RowY(0), true);
  for (float dx = 0; dx <= 60; dx += 10) Frame(kRowX + dx, RowY(0), true);
  EXPECT_TRUE(payload_seen_);
  EXPECT_EQ(payload_type_, "PLM_ASSET");
  EXPECT_EQ(payload_bytes_, "ast_KICK0100000000000000000000");
  Frame(kRowX + 60, RowY(0), false);
}

// A list of any length costs what its visible rows cost.
TEST_F(BrowserTest, LongListsDrawOnlyTheRowsInSight) {
  const auto vertices = [&](size_t rows) {
    view_.results.assign(rows, Sample("as_row", "Row"));
    Frame(900, 700, false);
    return ImGui::GetDrawData()->TotalVtxCount;
  };
  const int few = vertices(40);
  EXPECT_LE(vertices(300000), few + 200);
}

// A new search shows at the top of the list however far it is scrolled, over the old rows dimmed; the
// next page's search ("More") does neither.
TEST_F(BrowserTest, ANewSearchShowsAtTheTopOfTheListOverItsOldRows) {
  const ImU32 badge = Rgb(0x2B4A63);
  const ImU32 dim = Rgb(0x141516, 0.65f);
  // The topmost vertex of each colour in the frame's draw data; FLT_MAX where none.
  const auto topmost = [](ImU32 colour) {
    float top = FLT_MAX;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.col == colour) top = std::min(top, v.pos.y);
      }
    }
    return top;
  };
  view_.results.assign(200, Sample("ast_ROW00000000000000000000000", "Row"));
  for (int i = 0; i < 20; ++i) {
    ImGui::GetIO().MouseWheel = -20.0f;
    Frame(kRowX, RowY(3), false);
  }
  view_.searching = true;
  Frame(kRowX, RowY(3), false);
  EXPECT_LT(topmost(badge), kListTop + 20.0f);
  EXPECT_LT(topmost(dim), kListTop + 2.0f);

  ui_->searching_more = true;
  Frame(kRowX, RowY(3), false);
  EXPECT_EQ(topmost(badge), FLT_MAX);
  EXPECT_EQ(topmost(dim), FLT_MAX);
}

TEST_F(BrowserTest, SampleTypeChoiceSearchesAtOnceOnlyWhenItChanges) {
  const float types_y = 10.0f + 6.0f + 11.5f + 38.0f + 13.0f;
  std::strcpy(ui_->query, "kick");
  Click(12.0f + 376.0f / 2.0f, types_y);  // "One-shots"
  ASSERT_EQ(port_.searches.size(), 1u);
  EXPECT_EQ(port_.calls, std::vector<std::string>{"Search"}) << "a new list, not the next page";
  EXPECT_EQ(port_.searches[0].sample_type, "one_shot");
  EXPECT_EQ(port_.searches[0].query, "kick");
  Rest();
  Click(12.0f + 376.0f / 2.0f, types_y);  // "One-shots" again: no search
  EXPECT_EQ(port_.searches.size(), 1u);
  Rest();
  Click(20.0f, types_y);  // "All": an empty sample type
  ASSERT_EQ(port_.searches.size(), 2u);
  EXPECT_EQ(port_.searches[1].sample_type, "");
  EXPECT_EQ(ui_->filters.sample_type, "");
}

}  // namespace
}  // namespace padloom::test
