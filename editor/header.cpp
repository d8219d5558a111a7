// The header band: the product mark, the kit's title and tags, the tempo, the kit buttons and the account.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/kit_texts.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// The typed value of the "bpm_edit" popup.
double typed_tempo = 120.0;

// Whether the account's name is kept off screen (for recordings and screenshots), read once.
bool Anonymous() {
  // The environment is read on the first call only; setting or clearing the variable later changes
  // nothing.
  static const bool anonymous = std::getenv("PADLOOM_EDITOR_ANONYMOUS") != nullptr;
  return anonymous;
}

// Any value other than "public" or "unlisted" shows as Private.
const char* VisibilityLabel(const std::string& visibility) {
  if (visibility == "public") return "Public";
  if (visibility == "unlisted") return "Unlisted";
  return "Private";
}

}  // namespace

// Lays the band out from the right: the right block of visibility, kit buttons and account is
// placed first at fixed widths, the tempo group sits left of it, and the title and tags fill what
// remains. Every size is multiplied by scale.
void EditorUi::DrawHeader(const SessionView& view, float height) {
  const EditorState& state = port.State();
  const float s = scale;
  const float w = ImGui::GetIO().DisplaySize.x;
  // cy is the centre line that every control of the band is placed around.
  const float cy = 29.0f * s;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  GradientRect(draw, ImVec2(0, 0), ImVec2(w, height), kHeaderTop, 0x222427, 0.0f, 1.0f);
  draw->AddLine(ImVec2(0, height - 0.5f), ImVec2(w, height - 0.5f), IM_COL32(0, 0, 0, 204));
  draw->AddLine(ImVec2(0, 0.5f), ImVec2(w, 0.5f), IM_COL32(255, 255, 255, 15));

  const ImFont* caps = font_caps != nullptr ? font_caps : ImGui::GetFont();
  const ImFont* title_font = font_title != nullptr ? font_title : ImGui::GetFont();
  draw->AddCircleFilled(ImVec2(21.0f * s, cy), 9.0f * s, Rgb(kAccent, 31.0f / 255.0f));
  draw->AddCircleFilled(ImVec2(21.0f * s, cy), 4.5f * s, Rgb(kAccent));
  draw->AddText(caps, caps->FontSize, ImVec2(34.0f * s, cy - 16.0f * s), Rgb(kLabelGrey), "KELVARA");
  draw->AddText(title_font, title_font->FontSize, ImVec2(34.0f * s, cy - 5.0f * s), Rgb(kTextColour), "Padloom");

  // The visibility button starts the 534-unit right block, 14 units in from the edge. The tempo
  // group is 198 wide (92 for the box, then Host and Tap) and sits 16 units left of that block.
  const float left = w - 14.0f * s - 534.0f * s;
  const float tempo_x = left - 16.0f * s - 198.0f * s;

  // Title: typing never changes the kit; leaving the field after an edit does.
  const float title_width = std::clamp(tempo_x - 130.0f * s - 150.0f * s, 130.0f * s, 280.0f * s);
  // The buffer is reloaded only while not being edited and when the kit's title differs from the
  // last one copied in, so the kit's title never overwrites what the user is typing.
  if (!title_editing && state.meta.title != title_shown) {
    // The title is cut to the buffer size less one, and the memcpy copies the terminator too (size
    // + 1).
    const std::string cut = CutUtf8(state.meta.title, sizeof title_buf - 1);
    std::memcpy(title_buf, cut.c_str(), cut.size() + 1);
    title_shown = state.meta.title;
  }
  ImGui::SetCursorScreenPos(ImVec2(130.0f * s, cy - 15.0f * s));
  ImGui::SetNextItemWidth(title_width);
  if (font_body != nullptr) ImGui::PushFont(font_body);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f * s, 6.0f * s));
  ImGui::InputTextWithHint("##title", "Untitled kit", title_buf, sizeof title_buf);
  ImGui::PopStyleVar();
  if (font_body != nullptr) ImGui::PopFont();
  // This must be read right after the input item, while it is still the last item.
  title_editing = ImGui::IsItemActive();
  // The title is sent only when the field loses focus after a change. Setting title_shown to the
  // typed text keeps the next frame from reloading the buffer while the state still holds the old
  // title.
  if (ImGui::IsItemDeactivatedAfterEdit()) {
    port.Send(editor_command::SetKitTitle{title_buf});
    title_shown = title_buf;
  }

  const std::vector<HeaderTag> tags = HeaderTags(state.meta, !state.kit_file.empty(), state.unsaved);
  std::vector<float> widths;
  for (const HeaderTag& tag : tags) widths.push_back(TextWidth(caps, tag.text) + 10.0f * s);
  // Tags are fitted between the title field's right end and the tempo group, 5 units apart; a tag
  // given a negative left is not drawn.
  const std::vector<float> lefts = FitTags(widths, 130.0f * s + title_width + 8.0f * s, tempo_x - 8.0f * s, 5.0f * s);
  for (size_t i = 0; i < tags.size(); ++i) {
    if (lefts[i] < 0.0f) continue;
    const float x = lefts[i];
    draw->AddRect(ImVec2(x, cy - 8.0f * s), ImVec2(x + widths[i], cy + 8.0f * s), Rgb(tags[i].rgb, 153.0f / 255.0f),
                  8.0f * s);
    draw->AddText(caps, caps->FontSize, ImVec2(x + 5.0f * s, std::round(cy - caps->FontSize / 2.0f)), Rgb(tags[i].rgb),
                  tags[i].text.c_str());
  }

  DrawTempo(tempo_x, cy - 17.0f * s, 34.0f * s);
  DrawAccount(view, w - 14.0f * s - 130.0f * s, cy - 16.0f * s, 130.0f * s);

  const float top = cy - 16.0f * s;
  // The Kits button ends 8 units left of the account button; Share, Save as new and Save step
  // leftward from it with 6-unit gaps.
  const float kits_x = w - 14.0f * s - 138.0f * s - 64.0f * s;
  // Only the flag is set here; no popup is opened.
  if (Button("kits", "Kits", kits_x, top, 64.0f * s, 32.0f * s, false, true)) open_kits_menu = true;
  draw->AddTriangleFilled(ImVec2(kits_x + 50.0f * s, cy - 2.0f * s), ImVec2(kits_x + 57.0f * s, cy - 2.0f * s),
                          ImVec2(kits_x + 53.5f * s, cy + 3.0f * s), Rgb(0xAAB0B7));

  const float share_x = kits_x - 6.0f * s - 62.0f * s;
  if (Button("share", "Share", share_x, top, 62.0f * s, 32.0f * s, false, true)) {
    const bool signed_in = view.account_state == AccountState::SignedIn;
    // A refusal message goes to the status line. Otherwise the kit page's link goes to the
    // clipboard and the status line.
    if (const std::optional<std::string> refusal = ShareRefusal(state.meta, signed_in)) {
      SetStatus(*refusal);
    } else {
      const std::string url = port.KitPageUrl(state.meta.id);
      ImGui::SetClipboardText(url.c_str());
      SetStatus("Link copied: " + url);
    }
  }

  // Both save buttons are disabled while the session is busy or a save is running, and Save then
  // reads "Saving".
  const bool busy = view.kit_busy || state.saving;
  // The second click of a double click belongs to the first one's gesture: on a fast service the first
  // save is already done when it is read, and it would make a second kit.
  const bool same_gesture = ImGui::GetIO().MouseClickedLastCount[ImGuiMouseButton_Left] > 1;
  const float save_as_x = share_x - 6.0f * s - 98.0f * s;
  if (Button("saveas", "Save as new", save_as_x, top, 98.0f * s, 32.0f * s, false, !busy) && !same_gesture) {
    OnSave(true);
  }
  const float save_x = save_as_x - 6.0f * s - 62.0f * s;
  if (Button("save", busy ? "Saving" : "Save", save_x, top, 62.0f * s, 32.0f * s, state.unsaved, !busy) &&
      !same_gesture) {
    OnSave(false);
  }
  DrawUploadModal();

  // Only an editable kit enables this button. The popup shows long labels but sends the stored
  // value ("private", "unlisted" or "public").
  if (Button("vis", VisibilityLabel(state.meta.visibility), left, top, 86.0f * s, 32.0f * s, false,
             state.meta.editable)) {
    ImGui::OpenPopup("visibility");
  }
  ItemTooltip("Who can open the kit on Kelvara: only you, anyone with the link, or everyone.");
  // ImGuiCond_Appearing positions the popup only as it opens, 4 units under the 32-unit button.
  ImGui::SetNextWindowPos(ImVec2(left, cy + 16.0f * s + 4.0f * s), ImGuiCond_Appearing);
  if (ImGui::BeginPopup("visibility")) {
    static constexpr const char* kChoices[][2] = {{"Private: only you", "private"},
                                                   {"Unlisted: anyone with the link", "unlisted"},
                                                   {"Public: listed on Kelvara", "public"}};
    for (const auto& choice : kChoices) {
      if (ImGui::Selectable(choice[0], state.meta.visibility == choice[1])) {
        port.Send(editor_command::SetKitVisibility{choice[1]});
      }
    }
    ImGui::EndPopup();
  }
}

void EditorUi::DrawAccount(const SessionView& view, float x, float y, float width) {
  const float s = scale;
  const auto state = view.account_state;
  using State = AccountState;
  // The name is hidden only while signed in and with the environment variable set.
  const std::string label = AccountLabel(static_cast<int>(state), view.account_name,
                                         state == State::SignedIn && Anonymous());
  // The button is disabled while the state is unknown. A click signs in, cancels a sign-in in
  // progress, or opens the account popup, depending on the state.
  const bool clicked = Button("acct", label.c_str(), x, y, width, 32.0f * s, state == State::SignedOut,
                              state != State::Unknown);
  if (state == State::SignedOut) {
    ItemTooltip("Sign in to Kelvara: full-quality sounds and your kits. Shared with Kelvara Tessel.");
  }
  if (clicked) {
    switch (state) {
      case State::SignedOut: port.SignIn(); break;
      case State::SigningIn: port.CancelSignIn(); break;
      case State::SignedIn: ImGui::OpenPopup("account"); break;
      case State::Unknown: break;
    }
  }
  ImGui::SetNextWindowPos(ImVec2(x, y + 32.0f * s + 4.0f * s), ImGuiCond_Appearing);
  if (ImGui::BeginPopup("account")) {
    ImGui::TextDisabled("%s", "Signed in to Kelvara");
    if (ImGui::Selectable("Open Kelvara/pads")) OpenLink(port.Descriptor().url);
    if (ImGui::Selectable("Sign out")) port.SignOut();
    ImGui::EndPopup();
  }
}

void EditorUi::DrawTempo(float x, float y, float h) {
  const EditorState& state = port.State();
  const float s = scale;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImGuiIO& io = ImGui::GetIO();
  OutlinedGradientRect(draw, ImVec2(x, y), ImVec2(x + 92.0f * s, y + h), kBlueBoxTop, 0x08121A, 5.0f * s, 1.0f,
                       IM_COL32(0, 0, 0, 204));
  const double tempo = state.tempo;
  const ImFont* large = font_large != nullptr ? font_large : ImGui::GetFont();
  const ImFont* caps = font_caps != nullptr ? font_caps : ImGui::GetFont();
  const std::string text = FormatNumber("%.1f", tempo);
  draw->AddText(large, large->FontSize, ImVec2(x + 8.0f * s, std::round(y + (h - large->FontSize) / 2.0f)),
                Rgb(kAccentLight), text.c_str());
  draw->AddText(caps, caps->FontSize, ImVec2(x + 92.0f * s - 28.0f * s, std::round(y + (h - caps->FontSize) / 2.0f)),
                Rgb(kAccentLight, kFaintTextAlpha), "BPM");

  ImGui::SetCursorScreenPos(ImVec2(x, y));
  const ImGuiID item = ImGui::GetID("##bpm");
  ImGui::InvisibleButton("##bpm", ImVec2(92.0f * s, h));
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The tempo at the press is stored under the item's ID, so the whole drag is measured from it
  // and not from the values the drag itself has sent.
  if (ImGui::IsItemActivated()) storage->SetFloat(item, static_cast<float>(tempo));
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f)) {
    // Drag distance runs upward from the press point in unscaled units, so the same hand movement
    // gives the same change at any scale.
    const float dy = (io.MouseClickedPos[0].y - io.MousePos.y) / s;
    // Each manual change turns host following off first, so the tempo being set is the one in use.
    port.Send(editor_command::FollowHostTempo{false});
    port.Send(editor_command::SetTempo{
        DraggedTempo(static_cast<double>(storage->GetFloat(item, static_cast<float>(tempo))), dy, io.KeyShift)});
  }
  if (ImGui::IsItemHovered() && io.MouseWheel != 0.0f) {
    port.Send(editor_command::FollowHostTempo{false});
    const double step = io.MouseWheel > 0.0f ? 1.0 : -1.0;
    // Without Shift a wheel step goes to the next whole BPM: 120.4 becomes 121 up or 119 down.
    // With Shift it moves by 0.1: 120.4 becomes 120.5 up.
    port.Send(editor_command::SetTempo{io.KeyShift ? tempo + 0.1 * step : std::round(tempo) + step});
  }
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) ImGui::OpenPopup("bpm_edit");
  ItemTooltip("Tempo the loops follow. Drag or scroll to change it (Shift: finer), double-click to type it.");

  ImGui::SetNextWindowPos(ImVec2(x, y + h + 4.0f * s), ImGuiCond_Appearing);
  if (ImGui::BeginPopup("bpm_edit")) {
    // typed_tempo lives at file level so the field keeps its value across frames; it is reset to
    // the current tempo only as the popup appears.
    if (ImGui::IsWindowAppearing()) {
      typed_tempo = tempo;
      ImGui::SetKeyboardFocusHere();
    }
    ImGui::SetNextItemWidth(110.0f * s);
    // EnterReturnsTrue applies the value only on Enter, not on each keystroke.
    if (ImGui::InputDouble("BPM", &typed_tempo, 0.0, 0.0, "%.1f", ImGuiInputTextFlags_EnterReturnsTrue)) {
      port.Send(editor_command::FollowHostTempo{false});
      port.Send(editor_command::SetTempo{typed_tempo});
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }

  const bool following = state.follow_host_tempo;
  // Lit only while the host's tempo is the one in use: a host that sends none, as the standalone program,
  // leaves the kit's tempo in use whatever the setting.
  const bool host_tempo_used = following && state.host_tempo > 0.0;
  if (Button("host", "Host", x + 97.0f * s, y, 50.0f * s, h, host_tempo_used, true)) {
    port.Send(editor_command::FollowHostTempo{!following});
  }
  if (state.host_tempo > 0.0) {
    ItemTooltip(following ? "Following the host's tempo. Click to use the kit's own tempo."
                          : "Click to follow the host's tempo.");
  } else {
    ItemTooltip("Follow the host's tempo (the host sends none now: the kit's tempo is used).");
  }
  if (Button("tap", "Tap", x + 152.0f * s, y, 46.0f * s, h, false, true)) {
    // TapTempo keeps its history in tap_times; a tap that yields no tempo sends nothing.
    if (const std::optional<double> tapped = TapTempo(tap_times, ImGui::GetTime())) {
      port.Send(editor_command::FollowHostTempo{false});
      port.Send(editor_command::SetTempo{*tapped});
    }
  }
  ItemTooltip("Tap the tempo.");
}

}  // namespace padloom
