// The editor's controls, its file drops and its computer keyboard, on a fake port and Dear ImGui without
// a window: each scripted frame sets the mouse and keys, runs the control and is rendered without a GPU;
// what the editor asks of the plug-in is read from the commands the port recorded. Times come from Dear
// ImGui's clock, a fixed 1/60 s per frame.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "core/app_folder.h"
#include "editor/editor_ui.h"
#include "editor/frame_layout.h"
#include "editor/tests/headless_editor.h"
#include "editor/widgets.h"
#include "engine/fx_mapping.h"

namespace padloom::test {
namespace {

namespace command = editor_command;

// What the host sees of the parameter commands: gesture begins, values and ends.
enum class RowKind { Begin, Value, End };
struct Row {
  RowKind kind;
  uint32_t id;
  bool operator==(const Row&) const = default;
};

constexpr Row Begin(uint32_t id) { return {RowKind::Begin, id}; }
constexpr Row Value(uint32_t id) { return {RowKind::Value, id}; }
constexpr Row End(uint32_t id) { return {RowKind::End, id}; }

class EditorUiTest : public HeadlessEditorTest {
 protected:
  ImGuiIO& Io() { return ImGui::GetIO(); }

  // The parameter commands sent since the last call as the host sees them. Runs of values are one row:
  // how many a drag makes depends on the frames; a change with its gesture is a begin, a value and an end.
  std::vector<Row> TakeParamRows() {
    std::vector<Row> rows;
    const auto value = [&rows](uint32_t id) {
      if (rows.empty() || rows.back() != Value(id)) rows.push_back(Value(id));
    };
    for (const EditorCommand& sent : std::exchange(port_.commands, {})) {
      if (const auto* begin = std::get_if<command::BeginParamGesture>(&sent)) rows.push_back(Begin(begin->id));
      if (const auto* end = std::get_if<command::EndParamGesture>(&sent)) rows.push_back(End(end->id));
      if (std::holds_alternative<command::SetMasterVolume>(sent)) value(kParamVolume);
      if (const auto* set = std::get_if<command::SetParam>(&sent)) {
        if (set->with_gesture) rows.push_back(Begin(set->id));
        value(set->id);
        if (set->with_gesture) rows.push_back(End(set->id));
      }
    }
    return rows;
  }

  // The notes sent since the last call: "on 24", "off 24", "off 24 now" (due at once).
  std::vector<std::string> TakeNotes() {
    std::vector<std::string> notes;
    for (const EditorCommand& sent : std::exchange(port_.commands, {})) {
      if (const auto* on = std::get_if<command::PlayPad>(&sent)) {
        notes.push_back("on " + std::to_string(on->pad) + (on->due_ns == 0 ? " now" : ""));
      }
      if (const auto* off = std::get_if<command::ReleasePad>(&sent)) {
        notes.push_back("off " + std::to_string(off->pad) + (off->due_ns == 0 ? " now" : ""));
      }
    }
    return notes;
  }
};

// A knob at (100, 100), 60 x 40: what each gesture does to the value and the two flags.
TEST_F(EditorUiTest, KnobDragWheelDoubleClickAndClamps) {
  struct Step {
    float x, y;
    bool down;
    float wheel = 0.0f;
    bool shift = false;
  };
  struct Case {
    const char* what;
    float start;
    std::vector<Step> steps;
    float want;
    bool changed;  // in any frame
    bool activated, deactivated;
  } const cases[] = {
      {"click without moving", 0.3f, {{130, 120, false}, {130, 120, true}, {130, 120, false}}, 0.3f, false, true, true},
      {"drag 40 px up", 0.3f, {{130, 120, false}, {130, 120, true}, {130, 100, true}, {130, 80, true}, {130, 80, false}},
       0.5f, true, true, true},
      {"drag 40 px up with Shift", 0.3f,
       {{130, 120, false}, {130, 120, true, 0, true}, {130, 80, true, 0, true}, {130, 80, false, 0, true}}, 0.34f, true,
       true, true},
      {"dragged past the top", 0.9f, {{130, 120, false}, {130, 120, true}, {130, -300, true}, {130, -300, false}}, 1.0f,
       true, true, true},
      {"dragged past the bottom", 0.1f, {{130, 120, false}, {130, 120, true}, {130, 700, true}, {130, 700, false}},
       0.0f, true, true, true},
      {"wheel step", 0.5f, {{130, 120, false}, {130, 120, false, 1.0f}}, 0.525f, true, true, true},
      {"wheel step with Shift", 0.5f, {{130, 120, false}, {130, 120, false, -1.0f, true}}, 0.495f, true, true, true},
      {"double-click at the default still reports a change", 0.8f,
       {{130, 120, false}, {130, 120, true}, {130, 120, false}, {130, 120, true}, {130, 120, false}}, 0.8f, true, true,
       true},
      {"double-click resets", 0.2f,
       {{130, 120, false}, {130, 120, true}, {130, 120, false}, {130, 120, true}, {130, 120, false}}, 0.8f, true, true,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    float value = c.start;
    bool changed = false;
    bool activated = false;
    bool deactivated = false;
    const std::string id = "##k" + std::to_string(n++);
    for (const Step& step : c.steps) {
      Io().MousePos = ImVec2(step.x, step.y);
      Io().MouseDown[0] = step.down;
      Io().MouseWheel = step.wheel;
      Io().KeyShift = step.shift;
      Frame([&] {
        changed |= ui_->Knob(id.c_str(), &value, 0.8f, 100, 100, 60, 40, "GAIN", "x", &activated, &deactivated, true);
      });
    }
    Io().KeyShift = false;
    for (int i = 0; i < 30; ++i) Frame([] {});  // no double-click across cases
    EXPECT_NEAR(value, c.want, 1e-5) << c.what;
    EXPECT_EQ(changed, c.changed) << c.what;
    EXPECT_EQ(activated, c.activated) << c.what;
    EXPECT_EQ(deactivated, c.deactivated) << c.what;
  }
}

TEST_F(EditorUiTest, DisabledButtonNeverClicksAndSegmentsReportTheirIndex) {
  int clicks[2] = {0, 0};
  int segment = -1;
  static constexpr const char* kLabels[] = {"One", "Two", "Three"};
  for (const float x : {20.0f, 80.0f}) {
    for (const bool down : {false, true, false}) {
      Io().MousePos = ImVec2(x, 20);
      Io().MouseDown[0] = down;
      Frame([&] {
        clicks[0] += ui_->Button("off", "Off", 0, 0, 50, 30, false, false) ? 1 : 0;
        clicks[1] += ui_->Button("on", "On", 60, 0, 50, 30, false, true) ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(clicks[0], 0);
  EXPECT_EQ(clicks[1], 1);
  for (const bool down : {false, true, false}) {
    Io().MousePos = ImVec2(250, 215);
    Io().MouseDown[0] = down;
    Frame([&] {
      const int got = ui_->Segmented("seg", kLabels, 3, 0, 100, 200, 300, 30);
      if (got >= 0) segment = got;
    });
  }
  EXPECT_EQ(segment, 1);
}

TEST_F(EditorUiTest, EllipsisNeverCutsACharacterInHalf) {
  const ImFont* font = ui_->font_body;
  const std::string text = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 long title";
  EXPECT_EQ(EllipsisFit(font, text, 10000), text);
  EXPECT_EQ(EllipsisFit(font, text, 0), "");
  EXPECT_EQ(EllipsisFit(font, text, TextWidth(font, "...") - 1), "...");
  for (float width = TextWidth(font, "..."); width < TextWidth(font, text); width += 1.0f) {
    const std::string cut = EllipsisFit(font, text, width);
    ASSERT_TRUE(IsValidUtf8(cut)) << width;
    ASSERT_LE(TextWidth(font, cut), width);
    ASSERT_EQ(cut.substr(cut.size() - 3), "...");
    ASSERT_EQ(text.compare(0, cut.size() - 3, cut, 0, cut.size() - 3), 0);
  }
}

// Titles of any length from kit files or the service: cutting one reads only what can show, so the
// result for a 100,000-character title is the one for its first thousand characters, and a frame that
// shows it everywhere draws about as much as one with a short title.
TEST_F(EditorUiTest, HugeTitlesCostWhatShows) {
  const ImFont* font = ui_->font_body;
  std::string huge;
  while (huge.size() < 100000) huge += "Wide \xC3\xA9 title ";
  EXPECT_EQ(EllipsisFit(font, huge, 300), EllipsisFit(font, huge.substr(0, 1000), 300));
  EXPECT_EQ(EllipsisFit(font, huge, 0), "");
  // A title of many short lines shows its first line, marked as cut.
  std::string lines;
  while (lines.size() < 100000) lines += "a\n";
  EXPECT_EQ(EllipsisFit(font, lines, 300), "a...");
  EXPECT_EQ(EllipsisFit(font, "Kick\r\nSnare", 300), "Kick...");

  const auto frame_vertices = [&](const std::string& title) {
    EditorState& state = port_.Edit();
    state.kit.pads[0].asset_id = "as_long";
    state.sounds["as_long"].title = title;
    SessionView view;
    view.results.assign(40, kelvara::Asset{});
    for (kelvara::Asset& asset : view.results) {
      asset.id = "as_long";
      asset.title = title;
      asset.publisher = title;
    }
    Frame([&] {
      ui_->frame_view = &view;
      ui_->DrawTopBar(12, 64, 500, 680);
      ui_->DrawPanel(530, 64, 330, 680);
      ui_->DrawBrowser(view, 870, 64, 400, 680);
      ui_->frame_view = nullptr;
    });
    return ImGui::GetDrawData()->TotalVtxCount;
  };
  const int short_title = frame_vertices("Short");
  EXPECT_LT(frame_vertices(huge), short_title + 40000);
}

// The host sees one whole gesture per change, nothing for a click, and an end for a gesture the editor
// was closed in the middle of.
TEST_F(EditorUiTest, ParameterKnobGesturesAreAlwaysWhole) {
  constexpr uint32_t kDelayMix = 43;
  const auto knob = [&](uint32_t id) { ui_->ParamKnob(id, "MIX", 100, 100, 60, 40, "x", true); };
  const auto press_move_release = [&](uint32_t id, std::vector<float> ys) {
    Io().MousePos = ImVec2(130, 120);
    Io().MouseDown[0] = false;
    Frame([&] { knob(id); });
    Io().MouseDown[0] = true;
    Frame([&] { knob(id); });
    for (float y : ys) {
      Io().MousePos = ImVec2(130, y);
      Frame([&] { knob(id); });
    }
    Io().MouseDown[0] = false;
    Frame([&] { knob(id); });
    for (int i = 0; i < 30; ++i) Frame([] {});
  };

  press_move_release(kDelayMix, {});
  EXPECT_TRUE(port_.commands.empty()) << "a click changes nothing and marks nothing unsaved";

  press_move_release(kDelayMix, {110, 100, 90});
  EXPECT_EQ(TakeParamRows(), (std::vector<Row>{Begin(kDelayMix), Value(kDelayMix), End(kDelayMix)}));
  EXPECT_NEAR(port_.state().Param(kDelayMix), 0.15, 1e-6);

  // The master volume: the kit follows, and is marked unsaved once, at the end, inside the gesture.
  press_move_release(0, {100});
  const std::vector<command::SetMasterVolume> volumes = port_.Sent<command::SetMasterVolume>();
  ASSERT_GE(volumes.size(), 2u);
  for (size_t i = 0; i + 1 < volumes.size(); ++i) EXPECT_FALSE(volumes[i].mark_unsaved) << i;
  EXPECT_TRUE(volumes.back().mark_unsaved);
  EXPECT_DOUBLE_EQ(volumes.back().value, volumes[volumes.size() - 2].value) << "the value the drag left";
  EXPECT_TRUE(std::holds_alternative<command::EndParamGesture>(port_.commands.back())) << "marked inside the gesture";
  EXPECT_EQ(TakeParamRows(), (std::vector<Row>{Begin(0), Value(0), End(0)}));

  // Closed in the middle of a drag.
  Io().MousePos = ImVec2(130, 120);
  Frame([&] { knob(kDelayMix); });
  Io().MouseDown[0] = true;
  Frame([&] { knob(kDelayMix); });
  Io().MousePos = ImVec2(130, 60);
  Frame([&] { knob(kDelayMix); });
  ui_.reset();
  EXPECT_EQ(TakeParamRows(), (std::vector<Row>{Begin(kDelayMix), Value(kDelayMix), End(kDelayMix)}));
}

// Choosing a type on a slot card: the type's gesture, then one gesture per knob with the type's
// defaults; the current type again does nothing.
TEST_F(EditorUiTest, ChoosingAnEffectTypeSetsItsKnobsToTheirDefaults) {
  const CardRect card{20, 20, 280, 300};
  const FxSlotRows rows = LayoutFxSlot(card, 1.0f, ui_->font_caps->FontSize, 0.0f);
  const float segment = (card.w - 20.0f) / 4.0f;
  const auto choose = [&](int type) {
    Io().MousePos = ImVec2(card.x + 10.0f + segment * (static_cast<float>(type) + 0.5f), rows.segment_y + 13.0f);
    for (const bool down : {false, true, false}) {
      Io().MouseDown[0] = down;
      Frame([&] { ui_->DrawFxSlot(1, card.x, card.y, card.w, card.h); });
    }
  };
  const uint32_t type_id = FxTypeParamId(1);
  struct Case {
    int type;
    std::array<float, 4> knobs;
  } const cases[] = {
      {3, {FxKnobTable(3)[0].default_value, FxKnobTable(3)[1].default_value, FxKnobTable(3)[2].default_value,
           FxKnobTable(3)[3].default_value}},
      {0, {0, 0, 0, 0}},
      {2, {FxKnobTable(2)[0].default_value, FxKnobTable(2)[1].default_value, FxKnobTable(2)[2].default_value,
           FxKnobTable(2)[3].default_value}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) port_.Edit().params[FxKnobParamId(1, i)] = 0.33;
    port_.Forget();
    choose(c.type);
    std::vector<Row> want = {Begin(type_id), Value(type_id), End(type_id)};
    for (int i = 0; i < 4; ++i) {
      const uint32_t id = FxKnobParamId(1, i);
      want.insert(want.end(), {Begin(id), Value(id), End(id)});
      EXPECT_NEAR(port_.state().Param(id), c.knobs[static_cast<size_t>(i)], 1e-6) << c.type << " knob " << i;
    }
    EXPECT_EQ(TakeParamRows(), want) << c.type;
    EXPECT_EQ(port_.state().Param(type_id), c.type);
    for (int i = 0; i < 30; ++i) Frame([] {});
  }
  choose(2);
  EXPECT_EQ(TakeParamRows(), std::vector<Row>{});
}

// Each card of the effects view draws at every type and setting, also squeezed below its picture's
// height, with no Dear ImGui assertion and no id clash between slots.
TEST_F(EditorUiTest, EffectCardsDrawAtEveryTypeAndSize) {
  for (const float height : {300.0f, 60.0f, 8.0f}) {
    for (int type = 0; type < 4; ++type) {
      for (int slot = 0; slot < 5; ++slot) port_.Edit().params[FxTypeParamId(slot)] = type;
      port_.Edit().params[kParamCompRatio] = type == 3 ? 1.0 : 0.3;
      port_.meters.compressor_gain_reduction_db = 30.0f;
      port_.meters.compressor_level_db = -6.0f;
      Frame([&] {
        for (int slot = 0; slot < 5; ++slot)
          ui_->DrawFxSlot(slot, 10.0f + 250.0f * static_cast<float>(slot % 4), 10, 240, height);
        ui_->DrawDelay(10, 400, 240, height);
        ui_->DrawReverb(260, 400, 240, height);
        ui_->DrawCompressor(510, 400, 240, height);
      });
    }
  }
}

TEST(EffectPictures, EchoesDecayTitlesAndMeters) {
  const auto quarters = [](const std::vector<DelayEcho>& echoes) {
    std::vector<double> out;
    for (const DelayEcho& e : echoes) out.push_back(e.quarters);
    return out;
  };
  // 1/1 at full feedback: echoes at 4 and 8 quarters only.
  EXPECT_EQ(quarters(DelayEchoes(4.0, DelayFeedbackGain(1.0f), 1.0f)), (std::vector<double>{4.0, 8.0}));
  // 1/32 (an eighth of a quarter) at full feedback: the cap of 63 echoes.
  EXPECT_EQ(DelayEchoes(0.125, 1.0f, 1.0f).size(), 63u);
  // Falling feedback stops once the level is under 0.01: 1, 0.5, ..., 1/64.
  EXPECT_EQ(DelayEchoes(0.125, 0.5f, 1.0f).size(), 7u);
  // Mix 0: no wet level, no echo.
  float dry = 0.0f;
  float wet = 0.0f;
  DryWetGains(0.0f, dry, wet);
  EXPECT_TRUE(DelayEchoes(0.5, 0.9f, wet).empty());
  EXPECT_FLOAT_EQ(ReverbDecayMs(1.0f), 3800.0f);
  EXPECT_FLOAT_EQ(ReverbDecayMs(0.0f), 300.0f);
  EXPECT_STREQ(CompressorTitle(CompRatio(0.995f)), "LIMITER");
  EXPECT_STREQ(CompressorTitle(CompRatio(0.99f)), "COMPRESSOR");
  EXPECT_EQ(GainReductionColour(0.5f), kDimGrey);
  EXPECT_EQ(GainReductionColour(0.51f), 0xFFC46Bu);
  EXPECT_FLOAT_EQ(GainReductionFill(30.0f), 1.0f);
  EXPECT_FLOAT_EQ(GainReductionFill(12.0f), 0.5f);
  EXPECT_FLOAT_EQ(GainReductionFill(-1.0f), 0.0f);
}

// The title field: a long title shows cut on a character; focusing and leaving changes nothing; a kit
// loaded while the user types reaches the field only once editing ends; an edit reaches the kit on leaving.
TEST_F(EditorUiTest, TheTitleFieldChangesTheKitOnlyWhenLeftAfterAnEdit) {
  const SessionView view;
  const auto frame = [&] { Frame([&] { ui_->DrawHeader(view, 58.0f); }); };
  const auto click = [&](float x, float y) {
    Io().MousePos = ImVec2(x, y);
    for (const bool down : {false, true, false}) {
      Io().MouseDown[0] = down;
      frame();
    }
  };
  const std::string long_title = std::string(126, 'k') + "\xC3\xA9 and more";
  port_.Edit().meta.title = long_title;
  frame();
  EXPECT_EQ(std::string(ui_->title_buf), std::string(126, 'k'));
  click(150, 29);
  EXPECT_TRUE(ui_->title_editing);
  port_.Edit().meta.title = "Loaded meanwhile";
  frame();
  EXPECT_EQ(std::string(ui_->title_buf), std::string(126, 'k'));
  click(600, 400);
  EXPECT_FALSE(ui_->title_editing);
  EXPECT_TRUE(port_.Sent<command::SetKitTitle>().empty()) << "leaving without an edit changes no title";
  frame();
  EXPECT_EQ(std::string(ui_->title_buf), "Loaded meanwhile");

  click(360, 29);  // right of the text: the cursor at its end
  Io().AddInputCharactersUTF8("!");
  frame();
  click(600, 400);
  const std::vector<command::SetKitTitle> titles = port_.Sent<command::SetKitTitle>();
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0].title, "Loaded meanwhile!");
}

// Save goes straight to the session when signed out or without local files that can be uploaded, and asks
// first otherwise; a save refused because another still runs says so.
TEST_F(EditorUiTest, SaveAsksAboutLocalFilesOnlyWhenSignedInAndSomeCanBeUploaded) {
  const std::string sound = "/sounds/kick.wav";
  const LocalUploads offered{{sound}, {}};
  const LocalUploads none_offered{{}, {"/sounds/notes.wav (not a sound)"}};
  struct Case {
    const char* what;
    AccountState state;
    int local_pads;
    LocalUploads uploads;
    bool asks;
  } const cases[] = {
      {"signed out with a local pad", AccountState::SignedOut, 1, offered, false},
      {"signed in without local pads", AccountState::SignedIn, 0, {}, false},
      {"signed in with a local pad", AccountState::SignedIn, 1, offered, true},
      {"signed in, no pad's file can be uploaded", AccountState::SignedIn, 1, none_offered, false},
  };
  port_.answer = [](const EditorCommand&) { return 1; };
  for (const Case& c : cases) {
    port_.EditView().account_state = c.state;
    port_.local_pads = c.local_pads;
    port_.local_uploads = c.uploads;
    port_.Forget();
    ui_->open_upload = false;
    ui_->upload_files = true;
    ui_->OnSave(true);
    EXPECT_EQ(ui_->open_upload, c.asks) << c.what;
    const std::vector<command::SaveKitToCloud> saves = port_.Sent<command::SaveKitToCloud>();
    EXPECT_EQ(saves.size(), c.asks ? 0u : 1u) << c.what;
    if (!saves.empty()) {
      EXPECT_TRUE(saves[0].as_new) << c.what;
      EXPECT_FALSE(saves[0].upload_local_files) << c.what;
    }
    if (c.asks) {
      EXPECT_TRUE(ui_->upload_as_new) << c.what;
      EXPECT_FALSE(ui_->upload_files) << c.what;
    }
  }

  // The plug-in turns a save down while an earlier one's result has not come back.
  port_.answer = [](const EditorCommand&) { return 0; };
  port_.EditView().account_state = AccountState::SignedOut;
  const struct {
    const char* what;
    std::function<void()> save;
  } refused[] = {
      {"Save", [&] { ui_->OnSave(false); }},
      {"Save as a file", [&] { ui_->SaveToFile(); }},
      {"Upload and save", [&] { ui_->SaveToCloud(false, true); }},
  };
  for (const auto& r : refused) {
    ui_->status.clear();
    r.save();
    EXPECT_EQ(ui_->status, "Not saved: another save is still running. Save again once it has ended.") << r.what;
  }
}

// Whatever would replace pads with unsaved edits asks first; "Save first" goes on only once the save
// stored the pads, and a save that failed keeps them.
TEST_F(EditorUiTest, UnsavedEditsAreAskedAboutAndSaveFirstGoesOnOnlyAfterASave) {
  using Kind = EditorUi::KitReplacement::Kind;
  const auto new_kits = [&] { return port_.Sent<command::NewKit>().size(); };
  const auto question_open = [&] {
    bool open = false;
    Frame([&] {
      ui_->DrawUnsavedModal();
      open = ImGui::IsPopupOpen("unsaved_kit");
    });
    return open;
  };

  // Nothing unsaved: replaced at once, no question.
  ui_->ReplaceKit({Kind::NewKit, "", ""});
  EXPECT_EQ(new_kits(), 1u);
  EXPECT_FALSE(question_open());

  // Unsaved: the question, and the pads stay.
  port_.Edit().unsaved = true;
  ui_->ReplaceKit({Kind::NewKit, "", ""});
  EXPECT_TRUE(question_open());
  EXPECT_EQ(new_kits(), 1u);

  // The plug-in starts the save; when it has ended, the pads are saved or still unsaved.
  port_.answer = [&](const EditorCommand& sent) {
    if (!std::holds_alternative<command::SaveKitToCloud>(sent)) return 0;
    port_.Edit().saving = true;
    return 1;
  };
  struct Case {
    const char* what;
    bool stored;
    bool replaced;
  } const cases[] = {
      {"the save stored the pads: the new kit follows", true, true},
      {"the save failed: the pads stay", false, false},
  };
  for (const Case& c : cases) {
    port_.Forget();
    port_.Edit().unsaved = true;
    ui_->replace_after_save = EditorUi::KitReplacement{Kind::NewKit, "", ""};
    ui_->OnSave(false);  // signed out: the kit goes to a file
    ASSERT_EQ(port_.Sent<command::SaveKitToCloud>().size(), 1u) << c.what;
    ui_->FinishReplacementAfterSave();
    EXPECT_EQ(new_kits(), 0u) << c.what << ": not before the save ended";
    EditorState& ended = port_.Edit();
    ended.saving = false;
    ended.unsaved = !c.stored;
    ui_->FinishReplacementAfterSave();
    EXPECT_EQ(new_kits(), c.replaced ? 1u : 0u) << c.what;
    EXPECT_FALSE(ui_->replace_after_save.has_value()) << c.what;
  }
}

TEST_F(EditorUiTest, EscapeClosesTheKitsMenu) {
  ImGuiIO& io = ImGui::GetIO();
  constexpr int kEscape = 9;
  io.KeyMap[ImGuiKey_Escape] = kEscape;
  SessionView view;
  bool open = false;
  const auto frame = [&](bool escape) {
    io.KeysDown[kEscape] = escape;
    Frame([&] {
      ui_->DrawKitsMenu(view);
      open = ImGui::IsPopupOpen("kits");
    });
  };
  ui_->open_kits_menu = true;
  frame(false);
  frame(false);
  EXPECT_TRUE(open);
  frame(true);
  frame(false);
  EXPECT_FALSE(open);
}

TEST_F(EditorUiTest, DroppedFilesGoToThePadUnderThePointerOrTheSelectedOne) {
  const std::string root = std::getenv("PADLOOM_TEST_ROOT");
  for (const char* name : {"one.wav", "a.wav", "b.flac", "c.ogg", "d.wav"}) std::ofstream(root + "/" + name) << "RIFF";
  // Tiles of 100 px with 10 px gaps from (100, 100): position i at column i % 4 and row 3 - i / 4, so
  // (150, 370) is on position 4 and (250, 480) on position 1; the selected position is 2.
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    int bank;
    bool fx_view;
    float x, y;
    int first_pad;  // -1: nothing placed
    std::string status;
  } const cases[] = {
      {"one file on the tile of A05", {root + "/one.wav"}, 0, false, 150, 370, 4, "1 sound placed on A05"},
      {"three files from B02", {root + "/a.wav", root + "/b.flac", root + "/c.ogg"}, 1, false, 250, 480, 17,
       "3 sounds placed from B02"},
      {"between tiles: the selected pad", {root + "/one.wav"}, 1, false, 205, 370, 18, "1 sound placed on B03"},
      {"the FX view: the selected pad", {root + "/one.wav"}, 1, true, 150, 370, 18, "1 sound placed on B03"},
      {"a kit file with a sound: both taken as sounds", {root + "/kit.JSON", root + "/one.wav"}, 0, false, 150, 370, 4,
       "1 sound placed on A05. 1 file skipped: not WAV, AIFF, FLAC, MP3 or Ogg."},
      {"five files, one of them unreadable",
       {root + "/a.wav", root + "/b.flac", root + "/gone.wav", root + "/c.ogg", root + "/d.wav"}, 0, false, 150, 370, 4,
       "4 sounds placed from A05. 1 file cannot be read: gone.wav."},
      {"more files than the bank has pads after A15", {root + "/a.wav", root + "/b.flac", root + "/c.ogg"}, 0, false,
       370, 150, 14, "2 sounds placed from A15. 1 file not placed: the bank ends at A16."},
      {"only unreadable files", {root + "/gone.wav"}, 0, false, 150, 370, -1,
       "Nothing to place: drop WAV, AIFF, FLAC, MP3 or Ogg files, or a kit (.json). 1 file cannot be read: gone.wav."},
      {"nothing playable", {root + "/notes.txt", root + "/image.png"}, 0, false, 150, 370, -1,
       "Nothing to place: drop WAV, AIFF, FLAC, MP3 or Ogg files, or a kit (.json)."},
      {"a name that is not UTF-8 is skipped", {root + "/caf\xE9.wav", root + "/one.wav"}, 0, false, 150, 370, 4,
       "1 sound placed on A05. 1 file skipped: its name is not valid UTF-8."},
      {"only names that are not UTF-8", {root + "/\xFF.wav", root + "/\xC0\xAF.wav"}, 0, false, 150, 370, -1,
       "Nothing to place: drop WAV, AIFF, FLAC, MP3 or Ogg files, or a kit (.json). 2 files skipped: their names "
       "are not valid UTF-8."},
      {"a name with a control character is skipped", {root + "/tab\there.wav", root + "/one.wav"}, 0, false, 150, 370,
       4, "1 sound placed on A05. 1 file skipped: its name holds a control character or is too long."},
  };
  // The plug-in places the files from the first pad up to the end of its bank.
  port_.answer = [](const EditorCommand& sent) {
    const auto* load = std::get_if<command::LoadFilesToPads>(&sent);
    if (load == nullptr) return 0;
    return std::min(static_cast<int>(load->paths.size()), kPadsPerBank - load->first_pad % kPadsPerBank);
  };
  for (const Case& c : cases) {
    port_.Forget();
    EditorState& state = port_.Edit();
    state.bank = c.bank;
    state.selected = 2;
    for (int i = 0; i < 16; ++i) ui_->pad_rects[i] = {100.0f + (i % 4) * 110.0f, 100.0f + (3 - i / 4) * 110.0f, 100.0f};
    ui_->pad_rects_valid = 1.0f;
    ui_->view_mode = c.fx_view ? 1 : 0;
    ui_->OnDropFiles(c.paths, c.x, c.y);
    EXPECT_EQ(ui_->status, c.status) << c.what;
    const std::vector<command::LoadFilesToPads> loads = port_.Sent<command::LoadFilesToPads>();
    if (c.first_pad < 0) {
      EXPECT_TRUE(loads.empty()) << c.what;
      EXPECT_EQ(port_.state().selected, 2) << c.what;
      continue;
    }
    ASSERT_EQ(loads.size(), 1u) << c.what;
    EXPECT_EQ(loads[0].first_pad, c.first_pad) << c.what;
    // Only files that can be read and kept as a sound id reach the plug-in.
    for (const std::string& path : loads[0].paths) {
      EXPECT_TRUE(IsLocalFileId("file:" + path)) << c.what << ": " << path;
      EXPECT_TRUE(std::filesystem::exists(path)) << c.what << ": " << path;
    }
    EXPECT_EQ(c.bank * 16 + port_.state().selected, c.first_pad) << c.what;
  }
}

TEST_F(EditorUiTest, AKitFileDroppedAloneOpensAsAKit) {
  const std::string root = std::getenv("PADLOOM_TEST_ROOT");
  ui_->OnDropFiles({root + "/My Kit.JSON"}, 10, 10);
  EXPECT_EQ(ui_->status, "");
  EXPECT_EQ(port_.calls, std::vector<std::string>{"OpenKitFile " + root + "/My Kit.JSON"});
  EXPECT_TRUE(port_.commands.empty()) << "no file went onto a pad";
}

// Titles and names from files or the service reach the screen as text: a name full of conversions is drawn
// (and shown in the drag tooltip) as it is.
TEST_F(EditorUiTest, TilesDrawNamesWithFormatCharactersAsText) {
  const std::string id = "file:/tmp/%s%n%s%d %x%%.wav";
  port_.Edit().kit.pads[0].asset_id = id;
  port_.Edit().kit.pads[0].mode = PadMode::Gate;
  EXPECT_EQ(ui_->SoundName(id), "%s%n%s%d %x%%.wav");
  // The grid of a 500 x 700 column from (12, 64); A01 is the bottom-left tile.
  const auto bar = [&] { ui_->DrawTopBar(12, 64, 500, 700); };
  Frame(bar);
  ASSERT_EQ(ui_->pad_rects_valid, 1.0f);
  const EditorUi::PadRect a01 = ui_->pad_rects[0];
  const ImVec2 centre(a01.x + a01.size / 2, a01.y + a01.size / 2);
  Io().MousePos = centre;
  Frame(bar);
  Io().MouseDown[0] = true;
  Frame(bar);
  for (float dx = 10; dx <= 60; dx += 10) {
    Io().MousePos = ImVec2(centre.x + dx, centre.y);
    Frame(bar);
  }
  EXPECT_NE(ImGui::GetDragDropPayload(), nullptr);
  Io().MouseDown[0] = false;
  Frame(bar);
  for (const command::MoveOrCopyPad& moved : port_.Sent<command::MoveOrCopyPad>()) {
    EXPECT_EQ(moved.from, moved.to) << "dropped back on its own tile, the sound goes nowhere else";
  }
  EXPECT_TRUE(port_.Sent<command::ClearPad>().empty());
}

// The footer's kit status, step by step: a status given while the kit was as saved no longer shows once
// the pads are edited; what stays true of unsaved pads stays; the newest message shows, a notice only until
// a kit status comes after it, even one in the words of the last.
TEST_F(EditorUiTest, TheFooterShowsTheNewestMessageAndNeverCallsEditedPadsSaved) {
  const std::string hint =
      "Play the pads with the mouse, the keys Z-V, A-F, Q-R, 1-4, or MIDI notes. Drag sounds and files onto pads.";
  const std::string placed = "1 sound placed on A01";
  struct Step {
    const char* what;
    bool given;  // the session gives a kit status at this step
    std::string kit_status;
    bool busy;
    bool unsaved;
    std::string notice;  // the editor's notice set in this step's frame
    std::string footer;
  } const steps[] = {
      {"saved", true, "Saved on Kelvara.", false, false, "", "Saved on Kelvara."},
      {"edited after the save", false, "Saved on Kelvara.", false, true, "", hint},
      {"saving the edits", true, "Saving...", true, true, "", "Saving..."},
      {"saved with a pad left out", true, "Saved; 1 pad(s) with files from this computer are empty on Kelvara: A01.",
       false, true, "", "Saved; 1 pad(s) with files from this computer are empty on Kelvara: A01."},
      {"the save failed", true, "Not saved: the kit is too large.", false, true, "", "Not saved: the kit is too large."},
      {"saved as a file", true, "Saved on this computer.", false, false, "", "Saved on this computer."},
      {"edited again", false, "Saved on this computer.", false, true, "", hint},
      {"a drop's notice", false, "Saved on this computer.", false, true, placed, placed},
      {"the notice still new", false, "Saved on this computer.", false, true, "", placed},
      {"saved again, in the same words", true, "Saved on this computer.", false, false, "", "Saved on this computer."},
      {"a notice after the save", false, "Saved on this computer.", false, false, placed, placed},
      {"a failed save after it", true, "Could not write /ro/Kits/Untitled kit.json", false, false, "",
       "Could not write /ro/Kits/Untitled kit.json"},
  };
  SessionView view;
  for (const Step& step : steps) {
    view.kit_status = step.kit_status;
    view.kit_status_serial += step.given ? 1 : 0;
    view.kit_busy = step.busy;
    port_.Edit().unsaved = step.unsaved;
    std::string shown;
    Frame([&] {
      if (!step.notice.empty()) ui_->SetStatus(step.notice);
      shown = ui_->FooterText(view);
    });
    EXPECT_EQ(shown, step.footer) << step.what;
  }
}

// Opening the kits menu asks for its lists, which count as loading before the view says so; a sign-in
// that ends while it is open asks again, so the account's kits appear without reopening it.
TEST_F(EditorUiTest, TheKitsMenuLoadsItsListsAndAgainAfterASignIn) {
  SessionView view;
  view.account_state = AccountState::SignedOut;
  const auto frame = [&] { Frame([&] { ui_->DrawKitsMenu(view); }); };
  const auto loads_asked = [&] {
    const bool asked = !port_.calls.empty();
    EXPECT_EQ(port_.calls, std::vector<std::string>(asked ? 1 : 0, "LoadKits"));
    port_.Forget();
    return asked;
  };
  ui_->open_kits_menu = true;
  frame();
  EXPECT_TRUE(loads_asked());
  frame();
  EXPECT_FALSE(loads_asked());
  view.account_state = AccountState::SigningIn;
  frame();
  EXPECT_FALSE(loads_asked());
  view.account_state = AccountState::SignedIn;
  frame();
  EXPECT_TRUE(loads_asked());
  frame();
  EXPECT_FALSE(loads_asked());
}

// The computer keyboard as the window hands keys over when it reads them: the notes the plug-in is sent,
// and the time each is stamped with.
TEST_F(EditorUiTest, ComputerKeysPlayTheShownBankAtTheirOwnTimeAndAlwaysEndTheirNotes) {
  constexpr int64_t kAt = 5'000'000'000;
  const auto frame = [&] { Frame([&] { ui_->PlayComputerKeyboard(); }); };
  const auto key = [&](int k, bool down, bool modifier = false) {
    return ui_->OnPadKey(k, down, modifier, kAt, false);
  };
  const auto commands = [&] { return TakeNotes(); };
  port_.Edit().bank = 1;
  // Q is position 8: pad 24 in bank B; its repeats while held start nothing. Both notes are due a fixed
  // delay after the key was made.
  EXPECT_TRUE(key('Q', true));
  EXPECT_TRUE(key('Q', true));
  EXPECT_TRUE(key('Q', false));
  const std::vector<command::PlayPad> on = port_.Sent<command::PlayPad>();
  const std::vector<command::ReleasePad> off = port_.Sent<command::ReleasePad>();
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(on[0].due_ns, off[0].due_ns);
  EXPECT_GT(on[0].due_ns, kAt);
  EXPECT_LE(on[0].due_ns, kAt + 30'000'000);
  EXPECT_EQ(commands(), (std::vector<std::string>{"on 24", "off 24"}));
  EXPECT_FALSE(key('P', true)) << "not a pad key";

  // Ctrl or Alt held, or a text field taking the keys: the key is left to Dear ImGui.
  EXPECT_FALSE(key('Z', true, true));
  EXPECT_FALSE(key('Z', false, true));
  ui_->text_field_active = true;
  EXPECT_FALSE(key('Z', true));
  EXPECT_FALSE(key('Z', false));
  ui_->text_field_active = false;
  EXPECT_EQ(commands(), std::vector<std::string>{});

  // A key released while typing ends its pad at the first frame that looks at keys again.
  EXPECT_TRUE(key('Z', true));
  ui_->text_field_active = true;
  EXPECT_FALSE(key('Z', false));
  EXPECT_EQ(commands(), std::vector<std::string>{"on 16"});
  frame();
  EXPECT_EQ(commands(), std::vector<std::string>{"off 16 now"});
  ui_->text_field_active = false;

  // A key held across a bank change ends the pad it started.
  EXPECT_TRUE(key('1', true));
  port_.Edit().bank = 3;
  EXPECT_TRUE(key('1', false));
  EXPECT_EQ(commands(), (std::vector<std::string>{"on 28", "off 28"}));

  // Focus loss and closing end what keys and the mouse hold.
  EXPECT_TRUE(key('X', true));
  ui_->mouse_pad = 50;
  ui_->OnFocusLost();
  EXPECT_EQ(commands(), (std::vector<std::string>{"on 49", "off 49 now", "off 50 now"}));
  EXPECT_FALSE(key('X', false));
  EXPECT_TRUE(key('V', true));
  ui_.reset();
  EXPECT_EQ(commands(), (std::vector<std::string>{"on 51", "off 51 now"}));
}

// A left press as the window offers it when it reads it: it plays the tile under it at its own time only
// when the frame would play that tile too; every press is remembered for the frame that sees it.
TEST_F(EditorUiTest, APressPlaysItsTileAtOnceOnlyWhenTheFrameWouldPlayIt) {
  constexpr int64_t kAt = 7'000'000'000;
  for (int i = 0; i < 16; ++i) ui_->pad_rects[i] = {100.0f + (i % 4) * 110.0f, 100.0f + (3 - i / 4) * 110.0f, 100.0f};
  const EditorUi::PadRect a02 = ui_->pad_rects[1];
  struct Case {
    const char* what;
    std::function<void()> set_up;
    float x, y;
    bool other_input_waiting;
    bool plays;
  } const cases[] = {
      {"a press on a tile", [] {}, a02.x + 50, a02.y, false, true},
      {"a press between tiles", [] {}, a02.x - 5, a02.y + 50, false, false},
      {"something held the mouse at the last frame", [&] { ui_->clicks_play_now = false; }, a02.x + 50, a02.y, false,
       false},
      {"the effects view", [&] { ui_->view_mode = 1; }, a02.x + 50, a02.y, false, false},
      {"no grid laid out", [&] { ui_->pad_rects_valid = 0.0f; }, a02.x + 50, a02.y, false, false},
      {"a key or another button waits for the frame", [] {}, a02.x + 50, a02.y, true, false},
      {"an earlier press elsewhere waits for the frame", [&] { ui_->early_presses.push_back(-1); }, a02.x + 50, a02.y,
       false, false},
  };
  for (const Case& c : cases) {
    ui_->pad_rects_valid = 1.0f;
    ui_->view_mode = 0;
    ui_->clicks_play_now = true;
    ui_->early_presses.clear();
    c.set_up();
    const size_t remembered = ui_->early_presses.size();
    ui_->OnPadClick(true, c.x, c.y, kAt, c.other_input_waiting);
    ui_->OnPadClick(false, c.x, c.y, kAt + 50'000'000, false);
    const std::vector<command::PlayPad> on = port_.Sent<command::PlayPad>();
    const std::vector<command::ReleasePad> off = port_.Sent<command::ReleasePad>();
    port_.Forget();
    ASSERT_EQ(ui_->early_presses.size(), remembered + 1) << c.what;
    EXPECT_EQ(ui_->early_presses.back(), c.plays ? 1 : -1) << c.what;
    if (!c.plays) {
      EXPECT_TRUE(on.empty() && off.empty()) << c.what;
      continue;
    }
    // Played at the top edge (velocity 127) a fixed delay after the press, ended as long after the release.
    ASSERT_EQ(on.size(), 1u) << c.what;
    ASSERT_EQ(off.size(), 1u) << c.what;
    EXPECT_EQ(on[0].pad, 1);
    EXPECT_EQ(on[0].velocity, 127);
    EXPECT_EQ(off[0].pad, 1);
    EXPECT_EQ(off[0].due_ns - on[0].due_ns, 50'000'000);
    EXPECT_GT(on[0].due_ns, kAt);
  }
  ui_->early_presses.clear();
}

}  // namespace
}  // namespace padloom::test
