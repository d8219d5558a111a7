// The footer line with the editor's notices and the product's version, and the help.

#include <algorithm>
#include <string>

#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/frame_layout.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// Opened by the help popup's Source code button.
constexpr char kSourceUrl[] = "https://kelvara.com/pads/source";
// Between the footer's standing notice and the status beside it, at scale 1.
constexpr float kFooterGap = 16.0f;

// Each entry becomes one bullet in DrawHelp, wrapped at 500 pixels times the scale.
constexpr const char* kHelpParagraphs[] = {
    "Play: click a pad (higher on the pad is louder), the keys Z X C V / A S D F / Q W E R / 1 2 3 4, or MIDI notes. "
    "Bank A starts at note 36 (C2 here, C1 in some DAWs), the General MIDI kick; a note plays every pad set to it, "
    "in any bank.",
    "Sounds: click one in the browser to listen, double-click it or press the arrow to put it on the selected pad, "
    "or drag it onto a pad. Drop audio files from your computer on a pad: several fill the pads after it.",
    "Pads: drag a pad onto another to swap them, with Ctrl to copy. Right-click for more.",
    "Tempo sync: loops follow the host's tempo (Host) or the kit's own. Pitch speeds the loop up like a record; "
    "Slice and Stretch keep its pitch.",
    "FX: one effect per bank and one on the master, then delay, reverb and the compressor / limiter. Every knob is "
    "a host parameter you can automate.",
    "Kits: Save keeps the kit on Kelvara when you are signed in (Private, Unlisted or Public), as a file on this "
    "computer otherwise; the Kits menu opens both and saves files too. Pads with files from your computer can be "
    "uploaded with the kit: they stay unlisted and play only in your kits.",
};

}  // namespace

// Only the text is kept; the colour and the hint flag are dropped.
std::string EditorUi::FooterText(const SessionView& view) {
  return FooterLineFor(view).text;
}

FooterLine EditorUi::FooterLineFor(const SessionView& view) {
  const EditorState& state = port.State();
  const double now = ImGui::GetTime();
  // A new kit status serial restarts the status's age and clears the clean flag.
  if (view.kit_status_serial != footer_kit_status_serial) {
    footer_kit_status_serial = view.kit_status_serial;
    footer_kit_status_time = now;
    footer_kit_status_clean = false;
  }
  // The flag becomes true once the kit is unsaved-free and not busy, and stays true until the next
  // serial.
  if (!state.unsaved && !view.kit_busy) footer_kit_status_clean = true;
  // A status given while the kit was as saved or opened ("Saved on Kelvara.") is no longer true of pads
  // edited since.
  const bool outdated = footer_kit_status_clean && state.unsaved;
  // Ages are seconds since each status was set, measured by ImGui::GetTime. An outdated kit status
  // is passed on as an empty string.
  return ChooseFooterLine(status, now - status_time, outdated ? "" : view.kit_status, now - footer_kit_status_time,
                          state.status, view.account_error,
                          view.account_state == AccountState::SigningIn);
}

void EditorUi::DrawFooter(const SessionView& view, float x, float y, float width) {
  const float s = scale;
  const FooterLine line = FooterLineFor(view);
  const ImFont* small = font_small != nullptr ? font_small : ImGui::GetFont();
  float left = x + 4.0f * s;
  // The right fifth of the width is left for the product name and version.
  float room = 0.8f * width;
  // What holds for as long as the host program runs so (no sound, another copy) stays in view, and the
  // latest status beside it; the hint gives way to it.
  const std::string& standing = port.State().host_notice;
  if (!standing.empty()) {
    // The notice takes at most half the room, or all of it when the line is a hint. For example,
    // width 600 gives room 480, so a non-hint notice gets up to 240 pixels; a longer one is cut
    // with an ellipsis.
    const float shown = std::min(TextWidth(small, standing), line.hint ? room : 0.5f * room);
    EllipsisText(small, left, y + 5.0f * s, shown, kWarning, standing);
    left += shown + kFooterGap * s;
    room -= shown + kFooterGap * s;
    // A hint line is then not drawn at all.
    if (line.hint) room = 0.0f;
  }
  // With no standing notice, the line gets the full 80% of the width.
  if (room > 0.0f) EllipsisText(small, left, y + 5.0f * s, room, line.rgb, line.text);

  const clap_plugin_descriptor& descriptor = port.Descriptor();
  // Drawn right-aligned, 4 pixels times the scale from the footer's right edge.
  const std::string product = std::string(descriptor.name) + " " + descriptor.version;
  const ImFont* caps = font_caps != nullptr ? font_caps : ImGui::GetFont();
  ImGui::GetWindowDrawList()->AddText(caps, caps->FontSize,
                                      ImVec2(x + width - 4.0f * s - TextWidth(caps, product), y + 7.0f * s),
                                      Rgb(kDimGrey), product.c_str());
}

void EditorUi::DrawHelp() {
  const float s = scale;
  // open_help is a one-shot request; it is cleared here so the popup is opened only once per
  // request.
  if (open_help) {
    ImGui::OpenPopup("help");
    open_help = false;
  }
  const ImGuiIO& io = ImGui::GetIO();
  // The popup is centred on the display only when it appears; after that it keeps its position.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2.0f, io.DisplaySize.y / 2.0f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  // A height of 0 lets the popup fit its contents.
  ImGui::SetNextWindowSize(ImVec2(520.0f * s, 0.0f));
  // The PopTextWrapPos and EndPopup below run only when BeginPopup returned true.
  if (!ImGui::BeginPopup("help")) return;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 500.0f * s);
  // Without a title font, the heading uses the current font.
  if (font_title != nullptr) ImGui::PushFont(font_title);
  ImGui::TextUnformatted("Kelvara Padloom");
  if (font_title != nullptr) ImGui::PopFont();
  ImGui::TextDisabled("%s", "The pads of Kelvara/pads as an instrument plugin.");
  ImGui::Dummy(ImVec2(0.0f, 4.0f * s));
  for (const char* paragraph : kHelpParagraphs) {
    ImGui::Bullet();
    ImGui::TextUnformatted(paragraph);
  }
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0.0f, 4.0f * s));
  if (ImGui::Button("Kelvara/pads")) OpenLink(port.Descriptor().url);
  ImGui::SameLine();
  if (ImGui::Button("Source code")) OpenLink(kSourceUrl);
  ImGui::EndPopup();
}

}  // namespace padloom
