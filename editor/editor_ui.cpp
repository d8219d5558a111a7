/*
 * Drives the editor window frame by frame. The constructor takes a first meter reading, and
 * ApplyScale rebuilds fonts and style. Draw runs the plug-in's main-thread work, reads the meters,
 * lays out the frame and calls each area's drawing function, then records what the next input
 * events may do. AfterFrame starts a file dialog the frame asked for, and PollDialog in a later
 * frame applies its choice. Dropped and chosen files pass UTF-8 and local-file checks before
 * PlaceFiles hands them to the port; a single dropped .json file replaces the kit instead.
 */
#include "editor/editor_ui.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/app_folder.h"
#include "core/audio_file.h"
#include "editor/fonts.h"
#include "editor/kit_texts.h"
#include "editor/frame_layout.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// FontDataOwnedByAtlas false keeps the atlas from taking ownership of the embedded font bytes and
// freeing them.
ImFont* AddFont(EmbeddedFont font, float pixels) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.SizePixels = pixels;
  // The atlas asserts on data it cannot read, so only a checked font goes in; else the built-in font.
  if (IsUsableFont(font)) {
    return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data), static_cast<int>(font.size),
                                          pixels, &config, io.Fonts->GetGlyphRangesDefault());
  }
  return io.Fonts->AddFontDefault(&config);
}

// A regular file this process can open for reading.
bool IsReadableFile(const std::string& path) {
  std::error_code error;
  // The error_code overload turns a failing check into false instead of throwing, and the open
  // attempt catches regular files the process may not read.
  return std::filesystem::is_regular_file(path, error) && std::ifstream(path, std::ios::binary).is_open();
}

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Splits 0xRRGGBB into channels scaled to 0..1; e.g. 0x102030 with alpha 255 gives (16/255,
// 32/255, 48/255, 1).
ImVec4 Colour(unsigned rgb, int alpha) {
  return ImVec4(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                static_cast<float>(rgb & 0xFF) / 255.0f, static_cast<float>(alpha) / 255.0f);
}

}  // namespace

EditorUi::EditorUi(EditorPort& port_, unsigned long window_) : port(port_), window(window_) {
  // Pads started before the editor opened do not flash.
  port.ReadMeters(meters);
  // Starting from the current counts means only counts that move after now flash; a flash time of
  // -10 puts every last flash well in the past.
  for (int k = 0; k < 64; ++k) {
    seen_triggers[k] = meters.pad_triggers[static_cast<size_t>(k)];
    flash_time[k] = -10.0;
  }
  // Each recognised value of PADLOOM_EDITOR_VIEW sets flags for the first frames; "delete" also
  // opens the kits menu that holds that question, and an unknown value changes nothing.
  if (const char* view = std::getenv("PADLOOM_EDITOR_VIEW"); view != nullptr) {
    if (std::strcmp(view, "fx") == 0) view_mode = 1;
    if (std::strcmp(view, "upload") == 0) open_upload = true;
    if (std::strcmp(view, "help") == 0) open_help = true;
    if (std::strcmp(view, "kits") == 0) open_kits_menu = true;
    if (std::strcmp(view, "filter") == 0) open_filter_menu = true;
    if (std::strcmp(view, "delete") == 0) open_kits_menu = open_delete = true;
    if (std::strcmp(view, "unsaved") == 0) {
      // The unsaved-edits question needs a replacement to ask about, so a default one (a new kit)
      // is set.
      replace_asked = KitReplacement{};
      open_unsaved = true;
    }
  }
}

EditorUi::~EditorUi() {
  OnFocusLost();
  // The exchange empties open_gestures before ending them, so each is ended once; the volume
  // gesture first sends the current volume, marked as unsaved.
  for (const uint32_t id : std::exchange(open_gestures, {})) {
    if (id == kParamVolume) port.Send(editor_command::SetMasterVolume{port.State().params[kParamVolume], true});
    port.Send(editor_command::EndParamGesture{id});
  }
}

void EditorUi::TakeMeters() {
  // Peaks wait for the meter bar to show them, as they would in the engine.
  const float left = meters.peak_left;
  const float right = meters.peak_right;
  port.ReadMeters(meters);
  // Taking the larger of kept and new peaks keeps a peak from being lost when frames read faster
  // than the bar shows; e.g. a kept 0.8 and a new 0.3 leave 0.8.
  meters.peak_left = std::max(meters.peak_left, left);
  meters.peak_right = std::max(meters.peak_right, right);
}

void EditorUi::ApplyScale(float new_scale, float /*rasterizer_density: Dear ImGui 1.86 has none*/) {
  scale = new_scale;
  ImGuiIO& io = ImGui::GetIO();
  // Clearing the atlas drops every earlier font, so all five font pointers are set again below
  // before Build.
  io.Fonts->Clear();
  // Sizes are given unscaled; at scale 2 the body font is rasterised at 30 pixels.
  font_body = AddFont(FontRegular(), 15.0f * scale);
  font_small = AddFont(FontRegular(), 13.0f * scale);
  font_title = AddFont(FontMedium(), 21.0f * scale);
  font_caps = AddFont(FontSemiBold(), 11.5f * scale);
  font_large = AddFont(FontMedium(), 17.0f * scale);
  io.FontDefault = font_body;
  io.Fonts->Build();

  ImGuiStyle& style = ImGui::GetStyle();
  // Resetting to the default style first keeps ScaleAllSizes from compounding over repeated calls.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.WindowPadding = ImVec2(10, 10);
  style.WindowRounding = 6;
  style.WindowBorderSize = 1;
  style.PopupRounding = 6;
  style.PopupBorderSize = 1;
  style.FramePadding = ImVec2(8, 5);
  style.FrameRounding = 5;
  style.FrameBorderSize = 1;
  style.ItemSpacing = ImVec2(8, 6);
  style.ScrollbarSize = 10;
  style.ScrollbarRounding = 4;
  style.GrabRounding = 4;
  struct {
    ImGuiCol id;
    unsigned rgb;
    int alpha;
  } const colours[] = {
      {ImGuiCol_Text, kTextColour, 255},
      {ImGuiCol_TextDisabled, kDimGrey, 255},
      {ImGuiCol_WindowBg, kWindowBg, 255},
      {ImGuiCol_ChildBg, 0x000000, 0},
      {ImGuiCol_PopupBg, kWindowBg, 250},
      {ImGuiCol_Border, 0x0B0C0D, 255},
      {ImGuiCol_FrameBg, 0x141516, 255},
      {ImGuiCol_FrameBgHovered, 0x1A1C1E, 255},
      {ImGuiCol_FrameBgActive, 0x1A1C1E, 255},
      {ImGuiCol_ScrollbarBg, 0x000000, 0},
      {ImGuiCol_ScrollbarGrab, 0x3A3D42, 255},
      {ImGuiCol_ScrollbarGrabHovered, 0x4A4E54, 255},
      {ImGuiCol_ScrollbarGrabActive, 0x7CC4FF, 255},
      {ImGuiCol_CheckMark, 0x7CC4FF, 255},
      {ImGuiCol_Button, kImGuiButton, 255},
      {ImGuiCol_ButtonHovered, kImGuiButtonHovered, 255},
      {ImGuiCol_ButtonActive, 0x2B2E32, 255},
      {ImGuiCol_Header, kImGuiHeader, 255},
      {ImGuiCol_HeaderHovered, kImGuiHeaderHovered, 255},
      {ImGuiCol_HeaderActive, kImGuiHeader, 255},
      {ImGuiCol_Separator, 0x0B0C0D, 255},
      {ImGuiCol_TextSelectedBg, 0x7CC4FF, 89},
      {ImGuiCol_DragDropTarget, 0x7CC4FF, 255},
      {ImGuiCol_NavHighlight, 0x7CC4FF, 128},
      // Questions darken the editor behind them instead of washing it grey.
      {ImGuiCol_ModalWindowDimBg, 0x000000, 115},
  };
  // Each entry sets one colour slot; slots not listed keep the dark theme's colours.
  for (const auto& c : colours) style.Colors[c.id] = Colour(c.rgb, c.alpha);
  style.ScaleAllSizes(scale);
}

void EditorUi::Draw() {
  // The window runs a pass of its own for every press: this one's, when it was offered early.
  press_played = -1;
  // early_presses holds one entry per press offered early, in order, so its front belongs to the
  // press this pass sees; -1 there means that press was left to the frame.
  if (ImGui::GetIO().MouseClicked[0] && !early_presses.empty()) {
    press_played = early_presses.front();
    early_presses.pop_front();
  }
  // Reset every frame; the frame's end reads it to decide whether clicks may play at once.
  pad_tile_active = false;
  // The main-thread work runs before anything is read, so this frame shows what it delivered.
  port.RunMainThread();
  TakeMeters();
  FinishReplacementAfterSave();
  PollDialog();
  const ImGuiIO& io = ImGui::GetIO();
  const float width = io.DisplaySize.x;
  const float height = io.DisplaySize.y;
  const float s = scale;

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  // No window background: the gradient below covers the whole display, and a software renderer would
  // fill every pixel twice.
  ImGui::Begin("##padloom", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(3);

  // The background shows only around the three columns' opaque panels, drawn over it below.
  const FrameLayout l = LayoutFrame(width, height, s);
  const float panel_radius = 10.0f * s;
  // In the effects view the left panel is only a 62-pixel strip at the current scale.
  const auto left = CoveredPixels(
      ImVec2(l.pad, l.top), ImVec2(l.pad + l.grid_width, l.top + (view_mode == 0 ? l.main_height : 62.0f * s)),
      panel_radius);
  const auto middle = CoveredPixels(ImVec2(l.panel_x, l.top), ImVec2(l.browser_x - l.pad, l.top + l.main_height),
                                    panel_radius);
  const auto right = CoveredPixels(ImVec2(l.browser_x, l.top),
                                   ImVec2(l.browser_x + l.browser_width, l.top + l.main_height), panel_radius);
  // The middle panel's two holes come last, so taking the first four leaves them out.
  const std::array<ImVec4, 6> holes{left[0], left[1], right[0], right[1], middle[0], middle[1]};
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The middle panel is drawn in the pads view only.
  FillAround(draw, std::span(holes).first(view_mode == 0 ? 6 : 4), [&](ImDrawList& fill) {
    fill.AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(width, height), Rgb(kBackgroundTop), Rgb(kBackgroundTop),
                                  Rgb(0x18191B), Rgb(0x18191B));
  });

  // The session's view as this frame draws it, copied under its lock only when it may have changed;
  // drawing never reads the session.
  if (port.CopyViewIfChanged(view_copy, view_copy_seen)) kits_load_asked = false;
  const SessionView& view = view_copy;
  // The copy is reachable through frame_view only during Draw; it is set back to null after End.
  frame_view = &view;

  // The first frame runs one search with the default filters, so results show before anything is
  // typed.
  if (!searched) {
    searched = true;
    port.Search(filters, false);
  }
  // Typing searches once it pauses.
  if (query_edit_time >= 0.0 && ImGui::GetTime() - query_edit_time > 0.35) {
    // -1 marks no pending edit; a query last typed at 1.00 s searches on the first frame after
    // 1.35 s.
    query_edit_time = -1.0;
    SearchNow();
  }

  DrawHeader(view, 58.0f * s);
  DrawTopBar(l.pad, l.top, l.grid_width, l.main_height);
  if (view_mode == 0) {
    DrawPanel(l.panel_x, l.top, l.browser_x - l.pad - l.panel_x, l.main_height);
  } else {
    // The effects view lays out no pad tiles, so drops stop using their old rectangles.
    pad_rects_valid = 0.0f;
    // Card slots 0..4 go to DrawFxSlot; slots 5, 6 and 7 go to the delay, reverb and compressor
    // cards.
    for (int slot = 0; slot < 5; ++slot) {
      const CardRect c = FxCardRect(l, s, slot);
      DrawFxSlot(slot, c.x, c.y, c.w, c.h);
    }
    const CardRect delay = FxCardRect(l, s, 5);
    DrawDelay(delay.x, delay.y, delay.w, delay.h);
    const CardRect reverb = FxCardRect(l, s, 6);
    DrawReverb(reverb.x, reverb.y, reverb.w, reverb.h);
    const CardRect compressor = FxCardRect(l, s, 7);
    DrawCompressor(compressor.x, compressor.y, compressor.w, compressor.h);
  }
  DrawBrowser(view, l.browser_x, l.top, l.browser_width, l.main_height);
  DrawFooter(view, l.pad, height - l.footer_height, width - 2.0f * l.pad);
  PlayComputerKeyboard();
  DrawKitsMenu(view);
  DrawUnsavedModal();
  DrawHelp();
  // These flags are what OnPadKey and OnPadClick read until the next frame, so they describe the
  // frame just drawn.
  question_open = ImGui::GetTopMostPopupModal() != nullptr;
  text_field_active = TextFieldHasKeys();
  // Clicks play at once only with no popup and no drag payload, and with either no active item or
  // a pad tile holding the mouse.
  clicks_play_now = !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) &&
                    (pad_tile_active || !ImGui::IsAnyItemActive()) && ImGui::GetDragDropPayload() == nullptr;

  ImGui::End();
  frame_view = nullptr;
}

void EditorUi::AfterFrame() {
  // The file dialogs asked for in the frame start here, outside it; the helper runs on its own while
  // frames go on, and a second request while one is open is dropped.
  const int32_t kind = std::exchange(pending_dialog, 0);
  // A kind other than 1 or 2 is dropped with the request, and so is any request while a dialog is
  // open.
  if ((kind != 1 && kind != 2) || dialog != nullptr) return;
  FileDialogRequest request;
  request.owner = window;
  if (kind == 1) {
    request.title = "Load sounds onto pads";
    request.filter_name = "Audio files";
    request.patterns = {"*.wav", "*.aif", "*.aiff", "*.flac", "*.mp3", "*.ogg"};
    request.multiple = true;
  } else {
    request.title = "Open a kit";
    request.filter_name = "Kits (*.json)";
    request.patterns = {"*.json"};
    request.start_folder = KitsFolder();
  }
  dialog = StartFileDialog(request);
  // On failure dialog_kind and dialog_first_pad keep their old values, and the request is not
  // tried again.
  if (dialog == nullptr) {
    SetStatus("No file dialog could be shown (install zenity or kdialog); files can be dropped on the pads.");
    return;
  }
  dialog_kind = kind;
  // The first pad is fixed when the dialog opens, so a later change of dialog_pad does not move
  // where its files land.
  dialog_first_pad = dialog_pad;
}

void EditorUi::PollDialog() {
  ReapHelpers();
  std::vector<std::string> chosen;
  // Until the dialog ends and Poll returns true, nothing is applied.
  if (dialog == nullptr || !dialog->Poll(chosen)) return;
  // The dialog is released before its paths are checked, so a new dialog can be asked for even
  // when every path is dropped.
  dialog.reset();
  // Sound ids and kit files hold UTF-8: a name in another encoding cannot be kept.
  std::erase_if(chosen, [](const std::string& path) { return !IsValidUtf8(path); });
  // A cancelled dialog, or one whose every path failed the UTF-8 check, ends without a notice.
  if (chosen.empty()) return;
  if (dialog_kind == 1) {
    SetStatus(PlaceFiles(dialog_first_pad, chosen));
  } else if (dialog_kind == 2) {
    // A kit file opens from the first path only; its file name is how the unsaved-edits question
    // names it.
    ReplaceKit({KitReplacement::Kind::OpenKitFile, chosen.front(), FileName(chosen.front())});
  }
}

void EditorUi::OpenLink(const std::string& url) {
  // An address that is not http or https is refused before any program is started.
  if (!IsWebAddress(url)) {
    SetStatus("Not opened: only web addresses (http or https) are opened.");
  } else if (!OpenUrl(url)) {
    SetStatus("The page could not be opened: no program to open it (xdg-open) was found.");
  }
}

void EditorUi::SetStatus(std::string text) {
  status = std::move(text);
  status_time = ImGui::GetTime();
}

void EditorUi::OnDropFiles(const std::vector<std::string>& utf8_paths, float x, float y) {
  const EditorState& state = port.State();
  // Sound ids and kit files hold UTF-8: a name in another encoding cannot be kept, so it is left out, as
  // is one that no sound id may hold (a control character, a path longer than any the system opens).
  std::vector<std::string> paths;
  // Two separate counts let the notice say why each file was skipped.
  size_t skipped = 0;
  size_t unusable = 0;
  for (const std::string& path : utf8_paths) {
    if (path.empty() || !IsValidUtf8(path)) {
      ++skipped;
    } else if (!IsLocalFileId("file:" + path)) {
      ++unusable;
    } else {
      paths.push_back(path);
    }
  }
  std::string skipped_note;
  // E.g. 2 bad names and 1 unusable path give the two sentences joined by a space.
  if (skipped == 1) skipped_note = "1 file skipped: its name is not valid UTF-8.";
  if (skipped > 1) skipped_note = std::to_string(skipped) + " files skipped: their names are not valid UTF-8.";
  if (unusable > 0) {
    if (!skipped_note.empty()) skipped_note += " ";
    skipped_note += unusable == 1 ? "1 file skipped: its name holds a control character or is too long."
                                  : std::to_string(unusable) +
                                        " files skipped: their names hold a control character or are too long.";
  }

  // A single dropped .json file, in any letter case, opens as a kit; two or more files always go
  // to pads.
  if (paths.size() == 1) {
    std::string lower = paths[0];
    // Only ASCII A..Z are lowered, by adding 32, so UTF-8 bytes above 127 pass unchanged.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".json") == 0) {
      ReplaceKit({KitReplacement::Kind::OpenKitFile, paths[0], FileName(paths[0])});
      if (!skipped_note.empty()) SetStatus(skipped_note);
      return;
    }
  }

  // Without a tile under the point, files start at the selected pad of the shown bank; e.g. bank
  // 2, position 5 gives kit pad 37.
  int first = state.bank * 16 + state.selected;
  if (pad_rects_valid != 0.0f && view_mode == 0) {
    for (int i = 0; i < 16; ++i) {
      const PadRect& r = pad_rects[i];
      // Each rectangle includes its left and top edges but not its right and bottom ones, so a
      // point on a shared edge belongs to one tile.
      if (x >= r.x && x < r.x + r.size && y >= r.y && y < r.y + r.size) {
        first = state.bank * 16 + i;
        break;
      }
    }
  }
  std::string text = PlaceFiles(first, paths);
  // The skip note follows the placement notice, with a period added first when that notice lacks
  // one.
  if (!skipped_note.empty()) text += (text.back() == '.' ? " " : ". ") + skipped_note;
  SetStatus(std::move(text));
}

std::string EditorUi::PlaceFiles(int first_pad, const std::vector<std::string>& paths) {
  PlacedFiles files;
  files.first_pad = first_pad;
  std::vector<std::string> placeable;
  for (const std::string& path : paths) {
    // Each path lands in one group: unsupported (counted), unreadable (named by file name) or
    // placeable.
    if (!IsSupportedAudioFile(path)) {
      ++files.unsupported;
    } else if (!IsLocalFileId("file:" + path) || !IsReadableFile(path)) {
      // On a pad it would only fail to load, and be offered for upload at every save.
      files.unreadable.push_back(FileName(path));
    } else {
      placeable.push_back(path);
    }
  }
  // Sending LoadFilesToPads returns how many files were placed; an empty list sends nothing.
  files.placed = placeable.empty() ? 0 : port.Send(editor_command::LoadFilesToPads{first_pad, placeable});
  // The rest found no room; e.g. 5 placeable files with 3 placed give no_room 2.
  files.no_room = static_cast<int>(placeable.size()) - files.placed;
  // first_pad % 16 turns a kit pad into its position in the bank; kit pad 37 selects position 5.
  if (files.placed > 0) port.Send(editor_command::SelectPad{first_pad % 16});
  return PlacedFilesText(files);
}

void EditorUi::OnFocusLost() {
  for (int i = 0; i < 16; ++i) {
    // The pad the key started is released, not the key's pad in the shown bank, so a bank change
    // while the key was held still ends the right note.
    if (!key_down[i]) continue;
    key_down[i] = false;
    // A release waiting for a frame is cancelled, as its note-off goes out now.
    release_waiting[i] = false;
    port.Send(editor_command::ReleasePad{key_pad[i]});
  }
  // Each exchange sets the field to -1 as it releases the pad, so a second call sends nothing.
  if (mouse_pad >= 0) port.Send(editor_command::ReleasePad{std::exchange(mouse_pad, -1)});
  if (click_pad >= 0) port.Send(editor_command::ReleasePad{std::exchange(click_pad, -1)});
}

}  // namespace padloom
