// The left column: bank selector, view switch, Stop, help, master knob and output meters, the 4 x 4 pads
// of the shown bank, and the computer keyboard that plays them.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/param_registry.h"
#include "editor/editor_ui.h"
#include "editor/frame_layout.h"
#include "editor/input_queue.h"
#include "editor/pad_panel.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

constexpr const char* kBankLetters[] = {"A", "B", "C", "D"};
constexpr float kTileRadius = 8.0f;
constexpr const char* kPadKeyLabels = "ZXCVASDFQWER1234";
// Native key indices of the X11 input layer (upper-case ASCII letters and digits), by position.
constexpr int kPadKeys[16] = {'Z', 'X', 'C', 'V', 'A', 'S', 'D', 'F', 'Q', 'W', 'E', 'R', '1', '2', '3', '4'};
// A tap (key or click) sounds this long after it was made, whenever the main thread reads it: taps read
// late (behind a slow frame) keep their spacing as long as they are read within it.
constexpr int64_t kTapDelayNs = 15'000'000;
constexpr const char* kModeLabels[] = {"One shot", "Mono", "Gate", "Loop"};
constexpr const char* kSyncLabels[] = {"Off", "Pitch", "Slice", "Stretch"};
constexpr const char* kPadPayload = "PLM_PAD";
constexpr const char* kAssetPayload = "PLM_ASSET";

}  // namespace

bool EditorUi::FailedNotHeld(const std::string& id) const {
  if (frame_view == nullptr || id.empty() || frame_view->HeldForTerms(id)) return false;
  const auto found = frame_view->sounds.find(id);
  return found != frame_view->sounds.end() && found->second.state == SoundState::Failed;
}

std::string PadStatusLine(const Pad& pad, const SoundInfo* info, const SessionView* view) {
  if (view != nullptr) {
    if (const auto found = view->sounds.find(pad.asset_id); found != view->sounds.end()) {
      switch (found->second.state) {
        case SoundState::Loading: return "loading...";
        case SoundState::Failed:
          if (found->second.retry_after_sign_in) return "sign in";
          // Held back, not failed, while the browser asks for the terms.
          if (view->HeldForTerms(pad.asset_id)) return "accept terms";
          if (found->second.retry_at != std::chrono::steady_clock::time_point{}) return "will retry";
          return "failed";
        case SoundState::Ready: break;
      }
    }
  }
  if (info != nullptr && !info->unavailable.empty()) return "unavailable";
  const auto sync = static_cast<size_t>(pad.sync);
  if (pad.sync != SyncMode::Off && sync < std::size(kSyncLabels)) return std::string("sync ") + kSyncLabels[sync];
  const auto mode = static_cast<size_t>(pad.mode);
  if (pad.mode != PadMode::OneShot && mode < std::size(kModeLabels)) return kModeLabels[mode];
  return {};
}

void EditorUi::DrawTopBar(float x, float y, float width, float height) {
  const EditorState& state = port.State();
  const float s = scale;
  const bool pads_view = view_mode == 0;
  if (pads_view) {
    // Panel, its body left out under the opaque tiles drawn over it.
    const GridLayout grid = LayoutPadGrid(x, y, width, height, s);
    std::array<ImVec4, 16> covered;
    for (int i = 0; i < 16; ++i) {
      const ImVec2 tile(PadTileX(grid, i), PadTileY(grid, i));
      covered[static_cast<size_t>(i)] =
          CoveredPixels(tile, ImVec2(tile.x + grid.size, tile.y + grid.size), kTileRadius * s)[0];
    }
    OutlinedGradientRect(ImGui::GetWindowDrawList(), ImVec2(x, y), ImVec2(x + width, y + height), kPanelTop, 0x1B1C1E,
                         10.0f * s, 1.0f, Rgb(0, 153.0f / 255.0f), covered);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x + 10.0f * s, y + 1.0f), ImVec2(x + width - 10.0f * s, y + 1.0f),
                                        Rgb(0xFFFFFF, 15.0f / 255.0f));
  } else {
    Panel(x, y, width, 62.0f * s);
  }
  const TopBarLayout bar = LayoutTopBar(x, y, width, s);

  Label(x + 12.0f * s, y + 8.0f * s, "BANK");
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (int i = 0; i < 4; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "bank%d", i);
    const CardRect& b = bar.banks[i];
    if (Button(id, kBankLetters[i], b.x, b.y, b.w, b.h, i == state.bank, true)) port.Send(editor_command::SetBank{i});
    const auto begin = state.kit.pads.begin() + i * kPadsPerBank;
    if (std::any_of(begin, begin + kPadsPerBank, [](const Pad& p) { return !p.asset_id.empty(); })) {
      draw->AddCircleFilled(ImVec2(b.x + b.w - 6.0f * s, y + 30.0f * s), 2.0f * s, Rgb(kAccent, 0xCC / 255.0f));
    }
  }

  Label(bar.view_label_x, y + 8.0f * s, "VIEW");
  static constexpr const char* kViews[] = {"Pads", "FX"};
  const int clicked = Segmented("view", kViews, 2, view_mode, bar.view.x, bar.view.y, bar.view.w, bar.view.h);
  if (clicked >= 0) view_mode = clicked;

  if (Button("stop", "Stop", bar.stop.x, bar.stop.y, bar.stop.w, bar.stop.h, false, true)) {
    port.Send(editor_command::StopAll{});
    port.Send(editor_command::StopPreview{});
  }
  ItemTooltip("Stops every sound.");
  if (Button("help", "?", bar.help.x, bar.help.y, bar.help.w, bar.help.h, false, true)) open_help = true;

  const double volume = state.Param(kParamVolume);
  const std::string volume_text = volume <= 0.0 ? "-inf" : FormatNumber("%.1f dB", 20.0 * std::log10(volume));
  ParamKnob(kParamVolume, "MASTER", bar.master.x, bar.master.y, bar.master.w, bar.master.h, volume_text, true);
  UpdateMeters(bar.meters);

  if (!pads_view) return;
  const GridLayout grid = LayoutPadGrid(x, y, width, height, s);
  for (int i = 0; i < 16; ++i) {
    pad_rects[i] = {PadTileX(grid, i), PadTileY(grid, i), grid.size};
    DrawPad(i, pad_rects[i].x, pad_rects[i].y, grid.size);
  }
  pad_rects_valid = 1.0f;
}

void EditorUi::UpdateMeters(const CardRect& bar) {
  const float s = scale;
  const double now = ImGui::GetTime();
  const auto dt = static_cast<float>(now - meter_time);
  meter_time = now;
  const float peaks[2] = {std::exchange(meters.peak_left, 0.0f), std::exchange(meters.peak_right, 0.0f)};
  meter_left = MeterHold(meter_left, peaks[0], dt);
  meter_right = MeterHold(meter_right, peaks[1], dt);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float bar_top = bar.y;
  const float bar_bottom = bar.y + bar.h;
  for (const auto& [x0, hold] : {std::pair{bar.x, meter_left}, std::pair{bar.x + 4.0f * s, meter_right}}) {
    draw->AddRectFilled(ImVec2(x0, bar_top), ImVec2(x0 + 3.0f * s, bar_bottom), Rgb(0x141516));
    const float fill = MeterFill(hold);
    if (fill <= 0.0f) continue;
    draw->AddRectFilled(ImVec2(x0, bar_top + (1.0f - fill) * bar.h), ImVec2(x0 + 3.0f * s, bar_bottom),
                        Rgb(MeterDb(hold) > -0.5f ? kError : kAccent));
  }
}

void EditorUi::DrawPad(int pad, float x, float y, float size) {
  const EditorState& state = port.State();
  const float s = scale;
  const int k = state.bank * kPadsPerBank + pad;
  const Pad& p = state.kit.pads[static_cast<size_t>(k)];
  const double now = ImGui::GetTime();

  const int32_t triggers = meters.pad_triggers[static_cast<size_t>(k)];
  if (triggers != seen_triggers[k]) {
    seen_triggers[k] = triggers;
    flash_time[k] = now;
  }
  const float flash = std::clamp(1.0f - static_cast<float>(now - flash_time[k]) / 0.3f, 0.0f, 1.0f);
  const float playhead = meters.playheads[static_cast<size_t>(k)];
  const bool local = IsLocalFileId(p.asset_id);
  const bool has_sound = !p.asset_id.empty();

  ImGui::SetCursorScreenPos(ImVec2(x, y));
  ImGui::PushID(k);
  ImGui::InvisibleButton("##pad", ImVec2(size, size));
  const bool hovered = ImGui::IsItemHovered();
  // A click on a pad whose sound failed asks for it again at once, whatever the failure.
  const bool failed = FailedNotHeld(p.asset_id);
  if (ImGui::IsItemActivated()) {
    if (failed) port.Send(editor_command::RetryFailedSounds{{p.asset_id}});
    port.Send(editor_command::SelectPad{pad});
    // A press offered early sounded at its own time, and its release ends it there.
    if (press_played < 0) {
      mouse_pad = k;
      port.Send(editor_command::PlayPad{k, PadVelocity(ImGui::GetIO().MousePos.y, y, size)});
    }
  }
  pad_tile_active |= ImGui::IsItemActive();
  if (ImGui::IsItemDeactivated() && mouse_pad == k) {
    port.Send(editor_command::ReleasePad{k});
    mouse_pad = -1;
  }
  if (has_sound && ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoDisableHover)) {
    const int32_t index = k;
    ImGui::SetDragDropPayload(kPadPayload, &index, sizeof index, ImGuiCond_Always);
    const std::string line = PadName(k) + "  " + SoundName(p.asset_id);
    ImGui::TextUnformatted(line.c_str());
    ImGui::TextDisabled("Drop on a pad to move it (Ctrl: copy)");
    ImGui::EndDragDropSource();
  }
  // The tile draws its own highlight, rounded like itself, instead of Dear ImGui's square.
  constexpr ImGuiDragDropFlags kAccept =
      ImGuiDragDropFlags_AcceptBeforeDelivery | ImGuiDragDropFlags_AcceptNoDrawDefaultRect;
  bool drop_target = false;
  if (ImGui::BeginDragDropTarget()) {
    const ImGuiPayload* pad_payload = ImGui::AcceptDragDropPayload(kPadPayload, kAccept);
    drop_target |= pad_payload != nullptr;
    if (const ImGuiPayload* payload = pad_payload;
        payload != nullptr && payload->IsDelivery() && payload->DataSize == static_cast<int>(sizeof(int32_t))) {
      int32_t from = 0;
      std::memcpy(&from, payload->Data, sizeof from);
      port.Send(editor_command::MoveOrCopyPad{from, k, ImGui::GetIO().KeyCtrl});
      port.Send(editor_command::SelectPad{pad});
    }
    // A browser row: only a sound among the current results, with an id the kit keeps, goes on the pad.
    const ImGuiPayload* asset_payload = ImGui::AcceptDragDropPayload(kAssetPayload, kAccept);
    drop_target |= asset_payload != nullptr;
    if (const ImGuiPayload* payload = asset_payload;
        payload != nullptr && payload->IsDelivery() && frame_view != nullptr && payload->DataSize > 0) {
      const std::string id(static_cast<const char*>(payload->Data), static_cast<size_t>(payload->DataSize));
      const auto& results = frame_view->results;
      const auto found = std::find_if(results.begin(), results.end(), [&](const kelvara::Asset& a) { return a.id == id; });
      if (found != results.end() && IsCloudAssetId(id)) {
        PutSoundOnPad(k, *found);
        port.Send(editor_command::SelectPad{pad});
      }
    }
    ImGui::EndDragDropTarget();
  }
  if (ImGui::BeginPopupContextItem("##padmenu", ImGuiPopupFlags_MouseButtonRight)) {
    ImGui::TextDisabled("Pad %s", PadName(k).c_str());
    if (ImGui::Selectable("Load files from this computer...")) {
      pending_dialog = 1;
      dialog_pad = k;
    }
    if (failed && ImGui::Selectable("Retry")) port.Send(editor_command::RetryFailedSounds{{p.asset_id}});
    if (has_sound && !local && ImGui::Selectable("Open on Kelvara")) OpenLink(port.SoundPageUrl(p.asset_id));
    if (has_sound && ImGui::Selectable("Clear pad")) port.Send(editor_command::ClearPad{k});
    ImGui::EndPopup();
  }
  ImGui::PopID();

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float r = kTileRadius * s;
  const ImVec2 min(x, y);
  const ImVec2 max(x + size, y + size);
  // The shadow shows only below and beside the opaque body drawn over it next.
  FillAround(draw, CoveredPixels(min, max, r), [&](ImDrawList& fill) {
    fill.AddRectFilled(ImVec2(x, y + 2.0f * s), ImVec2(x + size, y + size + 3.0f * s), Rgb(0, 0x73 / 255.0f), r);
  });
  uint32_t top = kTileEmptyTop;
  uint32_t bottom = 0x2B2D31;
  if (local) {
    top = LerpRgb(kTileServiceTop, 0x4A3E5C, 0.6f);
    bottom = LerpRgb(0x2E3742, 0x352D42, 0.6f);
  } else if (has_sound) {
    top = kTileServiceTop;
    bottom = 0x2E3742;
  }
  // The tile's edge lies under its outline, and the hover and flash overlays and the rings are faint: their
  // edges need no smoothing, which triples their triangles and costs software renderers a lot with every
  // pad of the bank flashing.
  // The hover and flash overlays have the body's shape: they go into its colours, so a playing tile fills
  // its pixels once, not three times; the stacked flash rings likewise fill each pixel once.
  const ImDrawListFlags flags = draw->Flags;
  draw->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  const int body = draw->VtxBuffer.Size;
  GradientRect(draw, min, max, top, bottom, r, 1.0f);
  if (hovered) BlendVertexColours(draw, body, Rgb(0xFFFFFF, kTileHoverAlpha));
  if (flash > 0.0f) {
    BlendVertexColours(draw, body, Rgb(kAccent, 0.18f * flash));
    StackedDiscs(draw, ImVec2(x + size / 2.0f, y + size / 2.0f), 0.14f * size, 4, 0xBFE3FF, 0.09f * flash, 32);
  }
  draw->Flags = flags;
  if (pad == state.selected) {
    draw->AddRect(min, max, Rgb(kAccent, 0xF2 / 255.0f), r, 0, 2.0f * s);
  } else {
    draw->AddRect(min, max, Rgb(0, 0xBF / 255.0f), r, 0, 1.0f);
  }
  draw->AddLine(ImVec2(x + r, y + 1.5f), ImVec2(x + size - r, y + 1.5f), Rgb(0xFFFFFF, 0x14 / 255.0f), 1.0f);
  if (drop_target) {
    const float out = 3.5f * s;
    draw->AddRect(ImVec2(x - out, y - out), ImVec2(x + size + out, y + size + out),
                  ImGui::GetColorU32(ImGuiCol_DragDropTarget), r + out, 0, 2.0f * s);
  }

  const uint32_t accent = local ? kLocalAccent : kAccent;
  const ImVec2 dot(x + size - 11.0f * s, y + 11.0f * s);
  if (playhead >= 0.0f || flash > 0.0f) {
    draw->AddCircleFilled(dot, 6.0f * s, Rgb(accent, 40.0f / 255.0f));
    draw->AddCircleFilled(dot, 3.0f * s, Rgb(accent));
  } else {
    draw->AddCircleFilled(dot, 3.0f * s, has_sound ? Rgb(accent, 59.0f / 255.0f) : Rgb(0x1B1D20));
  }

  const ImFont* caps = font_caps != nullptr ? font_caps : ImGui::GetFont();
  const std::string name = PadName(k);
  draw->AddText(caps, caps->FontSize, ImVec2(x + 9.0f * s, y + 6.0f * s), Rgb(kTileLabel), name.c_str());
  const float key_y = y + size - 8.0f * s - caps->FontSize;
  const char key_label[2] = {kPadKeyLabels[pad], '\0'};
  draw->AddText(caps, caps->FontSize, ImVec2(x + 9.0f * s, key_y), Rgb(kTileLabel), key_label);
  const std::string note = NoteName(p.note);
  draw->AddText(caps, caps->FontSize, ImVec2(x + size - 9.0f * s - TextWidth(caps, note), key_y), Rgb(kTileLabel),
                note.c_str());

  if (!has_sound) return;
  const ImFont* small = font_small != nullptr ? font_small : ImGui::GetFont();
  EllipsisText(small, x + 9.0f * s, y + size / 2.0f - small->FontSize, size - 18.0f * s,
               local ? kLocalTitle : kTextColour, SoundName(p.asset_id));
  const std::string line = PadStatusLine(p, state.FindSoundInfo(p.asset_id), frame_view);
  if (!line.empty()) {
    const bool warning = line == "failed" || line == "will retry" || line == "unavailable" || line == "sign in" ||
                         line == "accept terms";
    EllipsisText(caps, x + 9.0f * s, y + size / 2.0f + 2.0f * s, size - 18.0f * s, warning ? kWarning : kTileLabel,
                 line);
  }
  if (playhead >= 0.0f) {
    const float left = x + 9.0f * s;
    const float right = x + size - 9.0f * s;
    draw->AddRectFilled(ImVec2(left, y + size - 5.0f * s), ImVec2(right, y + size - 3.0f * s), Rgb(0, 0x66 / 255.0f));
    draw->AddRectFilled(ImVec2(left, y + size - 5.0f * s),
                        ImVec2(left + (size - 18.0f * s) * std::clamp(playhead, 0.0f, 1.0f), y + size - 3.0f * s),
                        Rgb(accent, 0xE6 / 255.0f));
  }
}

bool EditorUi::OnPadKey(int key, bool down, bool modifier_held, int64_t time_ns, bool input_waiting) {
  const int* found = std::find(std::begin(kPadKeys), std::end(kPadKeys), key);
  if (found == std::end(kPadKeys)) return false;
  const auto i = static_cast<size_t>(found - std::begin(kPadKeys));
  const int64_t due_ns = time_ns + kTapDelayNs;
  if (!down) {
    if (!key_down[i]) return false;
    if (text_field_active || modifier_held) {
      release_waiting[i] = true;
      return false;
    }
    // The note-off goes to the pad the key started, even when another bank is shown now.
    key_down[i] = false;
    release_waiting[i] = false;
    port.Send(editor_command::ReleasePad{key_pad[i], due_ns});
    return true;
  }
  if (key_down[i] && !release_waiting[i]) return true;  // the repeat of a held key
  // A click or key the frame has not seen yet may give a text field the keys or open a question.
  if (input_waiting || text_field_active || modifier_held || question_open) return false;
  PressPadKey(i, due_ns);
  return true;
}

void EditorUi::PressPadKey(size_t i, int64_t due_ns) {
  if (key_down[i] && !release_waiting[i]) return;
  if (key_down[i]) port.Send(editor_command::ReleasePad{key_pad[i], due_ns});
  key_down[i] = true;
  release_waiting[i] = false;
  key_pad[i] = port.State().bank * kPadsPerBank + static_cast<int32_t>(i);
  port.Send(editor_command::PlayPad{key_pad[i], 110, due_ns});
}

bool EditorUi::OnPadClick(bool down, float x, float y, int64_t time_ns, bool other_input_waiting) {
  const int64_t due_ns = time_ns + kTapDelayNs;
  if (!down) {
    if (click_pad < 0) return false;
    port.Send(editor_command::ReleasePad{std::exchange(click_pad, -1), due_ns});
    return true;
  }
  // A press the frame has not seen yet that went elsewhere, or other input, may change what this one hits.
  const bool unseen_elsewhere = std::find(early_presses.begin(), early_presses.end(), -1) != early_presses.end();
  int32_t played = -1;
  if (clicks_play_now && !other_input_waiting && !unseen_elsewhere && pad_rects_valid != 0.0f && view_mode == 0 &&
      click_pad < 0) {
    for (int i = 0; i < 16; ++i) {
      const PadRect& r = pad_rects[i];
      if (x >= r.x && x < r.x + r.size && y >= r.y && y < r.y + r.size) {
        played = port.State().bank * kPadsPerBank + i;
        click_pad = played;
        port.Send(editor_command::PlayPad{played, PadVelocity(y, r.y, r.size), due_ns});
        break;
      }
    }
  }
  early_presses.push_back(played);
  return played >= 0;
}

void EditorUi::PlayComputerKeyboard() {
  const ImGuiIO& io = ImGui::GetIO();
  // Keys left to the frame reach it through Dear ImGui: a release seen now ends its pad once keys are
  // looked at again.
  for (size_t i = 0; i < 16; ++i) {
    if (key_down[i] && ImGui::IsKeyReleased(kPadKeys[i])) release_waiting[i] = true;
  }
  // Whether a text field has the keys is asked now: an Enter or Esc earlier in this frame may have ended it.
  if (TextFieldHasKeys() || io.KeyCtrl || io.KeyAlt) return;
  for (size_t i = 0; i < 16; ++i) {
    if (!release_waiting[i]) continue;
    release_waiting[i] = false;
    key_down[i] = false;
    port.Send(editor_command::ReleasePad{key_pad[i]});
  }
  if (ImGui::GetTopMostPopupModal() != nullptr) return;
  for (size_t i = 0; i < 16; ++i) {
    if (ImGui::IsKeyPressed(kPadKeys[i], false)) PressPadKey(i, 0);
  }
}

}  // namespace padloom
