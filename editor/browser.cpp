// The sound browser: the service's catalogue searched, previewed and put on pads.

#include "editor/browser.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include <imgui.h>

#include "core/session_view.h"
#include "editor/editor_ui.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// Drag-and-drop payload type carrying the asset id's bytes; a drop target has to accept this same
// name to get them.
constexpr const char* kAssetPayload = "PLM_ASSET";
// kTypeLabels and kTypeValues are parallel: the segment index Segmented returns picks the filter
// value, and the empty value means no type filter.
constexpr const char* kTypeLabels[] = {"All", "One-shots", "Loops"};
constexpr const char* kTypeValues[] = {"", "one_shot", "loop"};
// Unscaled row height; DrawResultRow steps by it plus a 2-pixel gap, and DrawResults gives the
// clipper that same step.
constexpr double kRowHeight = 46.0;

void RowTooltip(const std::string& text) {
  // While something is dragged its own tooltip shows.
  if (ImGui::IsItemHovered() && ImGui::GetDragDropPayload() == nullptr) ImGui::SetTooltip("%s", text.c_str());
}

// Falls back to ImGui's current font when a font pointer is null, so the drawing code can always
// read FontSize.
const ImFont* Or(const ImFont* font) { return font != nullptr ? font : ImGui::GetFont(); }

}  // namespace

// Joins the non-empty parts with a separator. Only the two known sample types add a label, a bpm
// of zero or less adds nothing, and the pack's title is preferred over the publisher when there is
// a pack.
std::string ResultSubtitle(const kelvara::Asset& asset) {
  std::string line;
  const auto join = [&line](const std::string& part) {
    if (part.empty()) return;
    if (!line.empty()) line += "  \xC2\xB7  ";
    line += part;
  };
  if (asset.sampleType == "loop") join("Loop");
  if (asset.sampleType == "one_shot") join("One-shot");
  if (asset.bpm > 0.0) join(BpmText(asset.bpm));
  join(asset.key);
  join(DurationText(asset.durationMs));
  join(asset.pack ? asset.pack->title : asset.publisher);
  return line;
}

// The preview stops before the assignment is sent, so the two commands reach the port in that
// order.
void EditorUi::PutSoundOnPad(int pad, const kelvara::Asset& asset) {
  port.Send(editor_command::StopPreview{});
  port.Send(editor_command::AssignSound{pad, asset.id, SoundInfoFromAsset(asset)});
}

// The typed text reaches filters only here; false asks for a fresh list (DrawResults passes true
// for the next page), and clearing searching_more moves the badge back to the top of the list.
void EditorUi::SearchNow() {
  filters.query = query;
  port.Search(filters, false);
  searching_more = false;
}

void EditorUi::FilterCombo(const char* id, const char* all_label, const std::vector<FacetValue>& values,
                           std::string& selected, float x, float width) {
  const float s = scale;
  // The preview shows all_label when the selection is empty or names a value no longer listed.
  std::string preview = all_label;
  for (const FacetValue& value : values) {
    if (value.value == selected) {
      preview = value.label;
      break;
    }
  }
  bool chosen = false;
  ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
  ImGui::PushFont(const_cast<ImFont*>(Or(font_small)));
  ImGui::SetNextItemWidth(std::max(width, 1.0f));
  // A one-shot request: the first FilterCombo drawn consumes it, which in DrawBrowser is the
  // instrument combo.
  if (open_filter_menu) {
    // The combo's own popup: its id is "##ComboPopup" under the combo's id.
    ImGui::PushID(id);
    ImGui::OpenPopup("##ComboPopup");
    ImGui::PopID();
    open_filter_menu = false;
  }
  if (ImGui::BeginCombo(id, preview.c_str(), ImGuiComboFlags_HeightLarge)) {
    // The all entry clears the selection and shows as selected while nothing is chosen.
    if (ImGui::Selectable(all_label, selected.empty())) {
      selected.clear();
      chosen = true;
    }
    // Only the values in sight are laid out and drawn, however many terms a facet has.
    ImGuiListClipper clipper;
    // The clipper counts in int, so a longer list is cut at INT_MAX.
    clipper.Begin(static_cast<int>(std::min<size_t>(values.size(), INT_MAX)), ImGui::GetTextLineHeightWithSpacing());
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const FacetValue& value = values[static_cast<size_t>(i)];
        // Ids by index keep two values that share a label apart.
        ImGui::PushID(i);
        // 10 scaled pixels per depth level, with a negative depth treated as 0: depth 2 at scale
        // 1.5 indents by 30 pixels.
        const float indent = 10.0f * s * static_cast<float>(std::max(value.depth, 0));
        if (indent > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
        if (ImGui::Selectable(value.label.c_str(), value.value == selected)) {
          selected = value.value;
          chosen = true;
        }
        ImGui::PopID();
      }
    }
    clipper.End();
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  // A choice searches at once with the text typed so far.
  if (chosen) SearchNow();
}

void EditorUi::DrawBrowser(const SessionView& view, float x, float y, float width, float height) {
  const float s = scale;
  // m and iw are the inner left edge and inner width; row moves down as each section is drawn.
  const float m = x + 12.0f * s;
  const float iw = width - 24.0f * s;
  float row = y + 10.0f * s;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImFont* caps = Or(font_caps);
  const ImFont* small = Or(font_small);
  const ImFont* title_font = Or(font_title);

  Panel(x, y, width, height);
  // A search that failed asks again at the next click in the browser, besides by itself.
  if (!view.search_error.empty() && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
      ImGui::IsMouseHoveringRect(ImVec2(x, y), ImVec2(x + width, y + height))) {
    SearchNow();
  }
  draw->AddText(caps, caps->FontSize, ImVec2(m, row), Rgb(kLabelGrey), "SOUNDS FROM KELVARA");
  // A negative total means unknown, and no count is shown; otherwise the count is right-aligned on
  // the header line.
  if (view.total >= 0) {
    const std::string found = std::to_string(view.total) + " found";
    draw->AddText(caps, caps->FontSize, ImVec2(m + iw - TextWidth(caps, found), row), Rgb(kDimGrey), found.c_str());
  }
  row += 6.0f * s + caps->FontSize;

  // Signed out shows a one-line hint; signing in shows the code box, with "..." until the code
  // arrives. Any other state adds nothing here.
  if (view.account_state == AccountState::SignedOut) {
    EllipsisText(small, m, row, iw, kDimGrey, "Sign in for the full-quality sounds; previews play without.");
    row += small->FontSize + 6.0f * s;
  } else if (view.account_state == AccountState::SigningIn) {
    GradientRect(draw, ImVec2(m, row), ImVec2(m + iw, row + 92.0f * s), kBlueBoxTop, 0x08121A, 6.0f * s, 1.0f);
    draw->AddText(small, small->FontSize, ImVec2(m + 10.0f * s, row + 8.0f * s), Rgb(kInfoBlue),
                  "Confirm this code on Kelvara:");
    const std::string code = view.user_code.empty() ? "..." : view.user_code;
    draw->AddText(title_font, title_font->FontSize, ImVec2(m + 10.0f * s, row + 28.0f * s), Rgb(kAccentLight),
                  code.c_str());
    // The page button appears only once a verification address is known.
    if (!view.verification_url.empty() &&
        Button("openverify", "Open page", m + iw - 100.0f * s, row + 26.0f * s, 90.0f * s, 28.0f * s, false, true)) {
      OpenLink(view.verification_url);
    }
    EllipsisText(small, m + 10.0f * s, row + 70.0f * s, iw - 20.0f * s, kDimGrey, view.account_error);
    row += 100.0f * s;
  }

  // The terms box stays until the view stops reporting terms as pending; its buttons only send the
  // answer through the port.
  if (view.terms_pending) {
    draw->AddRectFilled(ImVec2(m, row), ImVec2(m + iw, row + 64.0f * s), Rgb(kWarningBox), 6.0f * s);
    EllipsisText(small, m + 8.0f * s, row + 6.0f * s, iw - 16.0f * s, kWarning,
                 "Downloading sounds needs the Kelvara terms.");
    if (Button("terms_read", "Read", m + 8.0f * s, row + 28.0f * s, 60.0f * s, 26.0f * s, false, true)) {
      OpenLink(view.terms_url);
    }
    if (Button("terms_ok", "Accept", m + 74.0f * s, row + 28.0f * s, 70.0f * s, 26.0f * s, true, true)) {
      port.AcceptTerms();
    }
    if (Button("terms_no", "Decline", m + 150.0f * s, row + 28.0f * s, 70.0f * s, 26.0f * s, false, true)) {
      port.DeclineTerms();
    }
    row += 72.0f * s;
  }

  // Search text; the search itself starts once typing pauses (Draw).
  ImGui::SetCursorScreenPos(ImVec2(m, row));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f * s, 6.0f * s));
  ImGui::SetNextItemWidth(std::max(iw, 1.0f));
  // The buffer size comes from sizeof, so query must stay an array. Each edit stamps the time that
  // the pending search and the badge below test with query_edit_time >= 0.
  if (ImGui::InputTextWithHint("##q", "Search sounds", query, sizeof query)) query_edit_time = ImGui::GetTime();
  ImGui::PopStyleVar();
  row += 38.0f * s;

  // The current type maps to its segment, and an unknown value shows as All. Only a different
  // segment than the current one searches, so clicking the same segment again does nothing.
  int type = 0;
  if (filters.sample_type == "one_shot") type = 1;
  if (filters.sample_type == "loop") type = 2;
  const int chosen_type = Segmented("types", kTypeLabels, 3, type, m, row, iw, 26.0f * s);
  if (chosen_type >= 0 && chosen_type != type) {
    filters.sample_type = kTypeValues[chosen_type];
    SearchNow();
  }
  row += 32.0f * s;

  // Three combos share the width less two 4-pixel gaps: iw = 308 at scale 1 gives 100 each.
  const float combo_width = (iw - 8.0f * s) / 3.0f;
  // FilterCombo keeps the cursor's y, so the cursor returns to row before each combo or the three
  // would stack down the panel.
  ImGui::SetCursorScreenPos(ImVec2(m, row));
  FilterCombo("##inst", "Instrument", view.instruments, filters.instrument, m, combo_width);
  ImGui::SetCursorScreenPos(ImVec2(m, row));
  FilterCombo("##char", "Character", view.characters, filters.character, m + combo_width + 4.0f * s, combo_width);
  ImGui::SetCursorScreenPos(ImVec2(m, row));
  FilterCombo("##genre", "Genre", view.genres, filters.genre, m + 2.0f * (combo_width + 4.0f * s), combo_width);
  row += 36.0f * s;

  // The results take the rest of the panel, down to 10 scaled pixels from its bottom.
  const float rh = y + height - 10.0f * s - row;
  Inset(m, row, iw, rh, 6.0f);
  ImGui::SetCursorScreenPos(ImVec2(m + 2.0f * s, row + 2.0f * s));
  if (ImGui::BeginChild("##results", ImVec2(std::max(iw - 4.0f * s, 1.0f), std::max(rh - 4.0f * s, 1.0f)), false, 0)) {
    DrawResults(view);
    // Typed text waiting for its search, or a new search running: the rows are the last search's. They
    // are dimmed, and the search shows at the top of the list however far it is scrolled. An error in the
    // list says itself that the search waits, and the badge would cover it.
    if (view.search_error.empty() && (query_edit_time >= 0.0 || (view.searching && !searching_more))) {
      ImDrawList* list = ImGui::GetWindowDrawList();
      const ImVec2 min = ImGui::GetWindowPos();
      const ImVec2 max(min.x + ImGui::GetWindowSize().x, min.y + ImGui::GetWindowSize().y);
      // The dimming covers only rows that exist; the badge is centred and rounded by half its
      // height into a pill.
      if (!view.results.empty()) list->AddRectFilled(min, max, Rgb(0x141516, 0.65f), 4.0f * s);
      const char* text = "Searching...";
      const ImVec2 box(TextWidth(small, text) + 20.0f * s, small->FontSize + 10.0f * s);
      const ImVec2 at(std::round(min.x + (max.x - min.x - box.x) / 2.0f), std::round(min.y + 8.0f * s));
      list->AddRectFilled(at, ImVec2(at.x + box.x, at.y + box.y), Rgb(kImGuiHeader), box.y / 2.0f);
      list->AddText(small, small->FontSize, ImVec2(at.x + 10.0f * s, at.y + 5.0f * s), Rgb(kAccentLight), text);
    }
  }
  // EndChild is called whatever BeginChild returned, as ImGui requires.
  ImGui::EndChild();
}

void EditorUi::DrawResultRow(const SessionView& view, const kelvara::Asset& asset, int target,
                             const std::string& target_name) {
  const float s = scale;
  const float row_height = static_cast<float>(kRowHeight) * s;
  const ImFont* body = Or(font_body);
  const ImFont* small = Or(font_small);
  const float aw = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Only an id a kit keeps goes onto a pad; any other would vanish at the next save or restart.
  const bool valid = IsCloudAssetId(asset.id);
  const bool selected = asset.id == selected_asset;
  const bool previewing = asset.id == view.preview_id;
  ImGui::PushID(asset.id.c_str());

  // The hit area leaves 34 scaled pixels at the right for the arrow button, so a click there does
  // not also start a preview.
  const bool clicked = ImGui::InvisibleButton("##row", ImVec2(std::max(aw - 34.0f * s, 1.0f), row_height));
  const bool hovered = ImGui::IsItemHovered();
  if (clicked) selected_asset = asset.id;
  // The release that ends a double-click leaves the preview stopped.
  if (clicked && !double_click_held) {
    // A click toggles: it stops this row's own preview, or starts this row's preview in place of
    // any other.
    if (previewing) {
      port.Send(editor_command::StopPreview{});
    } else {
      port.Send(editor_command::PreviewSound{asset.id, asset.previewMp3});
    }
  }
  // A row without such an id cannot go onto a pad: no double-click, drag or arrow.
  if (valid && hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    PutSoundOnPad(target, asset);
    // Marks the double-click so its closing release starts no preview; DrawResults clears the mark
    // once the button is up.
    double_click_held = true;
  }
  if (valid && ImGui::BeginDragDropSource(ImGuiDragDropFlags_None)) {
    // The payload is the id's bytes without a terminator; Always replaces it on every frame of the
    // drag.
    ImGui::SetDragDropPayload(kAssetPayload, asset.id.data(), asset.id.size(), ImGuiCond_Always);
    ImGui::TextUnformatted(asset.title.c_str());
    ImGui::TextDisabled("Drop on a pad");
    ImGui::EndDragDropSource();
  }
  if (valid) {
    RowTooltip("Click to listen, double-click to put it on pad " + target_name + ", or drag it onto a pad.");
  }

  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (selected || hovered) {
    draw->AddRectFilled(at, ImVec2(at.x + aw, at.y + row_height), Rgb(selected ? kResultRowSelected : kResultRow), 4.0f * s);
  }
  const ImVec2 mark(at.x + 16.0f * s, at.y + 23.0f * s);
  // The mark is a stop square while this row plays and a play triangle otherwise.
  draw->AddCircle(mark, 10.0f * s, Rgb(previewing ? kAccent : 0x4A5057), 24, 1.5f * s);
  if (previewing) {
    draw->AddRectFilled(ImVec2(mark.x - 3.5f * s, mark.y - 3.5f * s), ImVec2(mark.x + 3.5f * s, mark.y + 3.5f * s),
                        Rgb(kAccent));
  } else {
    draw->AddTriangleFilled(ImVec2(mark.x - 3.0f * s, mark.y - 5.0f * s), ImVec2(mark.x - 3.0f * s, mark.y + 5.0f * s),
                            ImVec2(mark.x + 5.0f * s, mark.y), Rgb(0xAAB0B7));
  }
  // Title and subtitle widths leave room for the mark at the left and the arrow at the right.
  EllipsisText(body, at.x + 34.0f * s, at.y + 5.0f * s, aw - 74.0f * s, kTextColour, asset.title);
  EllipsisText(small, at.x + 34.0f * s, at.y + 25.0f * s, aw - 74.0f * s, kDimGrey, ResultSubtitle(asset));

  if (valid) {
    ImGui::SetCursorScreenPos(ImVec2(at.x + aw - 32.0f * s, at.y + 9.0f * s));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    // An unlabelled button; the arrow is drawn over it afterwards.
    if (ImGui::Button("##to", ImVec2(28.0f * s, 28.0f * s))) PutSoundOnPad(target, asset);
    ImGui::PopStyleVar();
    RowTooltip("Put it on pad " + target_name);
    const ImVec2 c(at.x + aw - 18.0f * s, at.y + 23.0f * s);
    draw->AddLine(ImVec2(c.x - 6.0f * s, c.y), ImVec2(c.x + 5.0f * s, c.y), Rgb(kTextColour), 1.6f * s);
    draw->AddTriangleFilled(ImVec2(c.x + 1.0f * s, c.y - 4.0f * s), ImVec2(c.x + 1.0f * s, c.y + 4.0f * s),
                            ImVec2(c.x + 6.0f * s, c.y), Rgb(kTextColour));
  }
  ImGui::PopID();
  // The row height plus the 2-pixel gap, the same step the clipper in DrawResults is given; a
  // different step here would misplace the clipped rows.
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + row_height + 2.0f * s));
}

void EditorUi::DrawResults(const SessionView& view) {
  const EditorState& state = port.State();
  const float s = scale;
  if (!view.search_error.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, Rgb(kError));
    ImGui::TextWrapped("%s", view.search_error.c_str());
    ImGui::PopStyleColor();
  }
  if (view.searched && view.results.empty() && !view.searching) ImGui::TextDisabled("  Nothing found.");

  // The pad that double-clicks and arrows fill is the selected slot in the current bank: bank 2,
  // slot 5 gives 2 * kPadsPerBank + 5.
  const int target = state.bank * kPadsPerBank + state.selected;
  const std::string target_name = PadName(target);
  const float row_height = static_cast<float>(kRowHeight) * s;
  // Only the rows in sight are laid out and drawn, however long the list.
  ImGuiListClipper clipper;
  // The item height must equal DrawResultRow's cursor step, or the clipper would pick the wrong
  // rows for the scroll position.
  clipper.Begin(static_cast<int>(std::min<size_t>(view.results.size(), INT_MAX)), row_height + 2.0f * s);
  while (clipper.Step()) {
    for (int index = clipper.DisplayStart; index < clipper.DisplayEnd; ++index) {
      DrawResultRow(view, view.results[static_cast<size_t>(index)], target, target_name);
    }
  }
  clipper.End();
  // Cleared only once the button is up, after every row has seen the release that ended the
  // double-click.
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) double_click_held = false;

  // A new list's search shows at the top of the list (DrawBrowser); the next page's below the last row.
  if (view.searching) {
    // searching_more keeps a page search at the bottom and out of the dimming badge at the top.
    if (searching_more) ImGui::TextDisabled("  Searching...");
  } else if (view.more_available) {
    ImGui::Dummy(ImVec2(0, 6.0f * s));
    const float more_width = std::max(ImGui::GetContentRegionAvail().x - 12.0f * s, 1.0f);
    if (ImGui::Button("More", ImVec2(more_width, 28.0f * s))) {
      // True asks for the next page of the same filters.
      port.Search(filters, true);
      searching_more = true;
    }
  }
  // Leaves a small gap below the last item so it is not flush with the list's bottom edge.
  ImGui::Dummy(ImVec2(1.0f, 4.0f * s));
}

}  // namespace padloom
