// The kits menu under the header's Kits button, and the save path with its upload question.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <imgui.h>

#include "core/app_folder.h"
#include "editor/editor_ui.h"
#include "editor/kit_texts.h"
#include "editor/shell.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// This is both the title shown and the name passed on for any entry or kit whose title is empty.
constexpr const char* kUntitled = "Untitled kit";
// The upload question lists this many files before its list scrolls.
constexpr float kListedFiles = 8.0f;
// Both the account save and the file save show this status when the port refuses their command.
constexpr const char* kSaveRefused = "Not saved: another save is still running. Save again once it has ended.";

// Draws a grey section heading in the caps font, or in the current font when no caps font is
// loaded.
void Heading(const ImFont* caps, const char* text) {
  if (caps != nullptr) ImGui::PushFont(const_cast<ImFont*>(caps));
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Rgb(kLabelGrey)), "%s", text);
  if (caps != nullptr) ImGui::PopFont();
}

}  // namespace

// Runs every frame. open_kits_menu loads the lists and opens the popup once. It is cleared right
// away so the lists are not reloaded on each frame.
void EditorUi::DrawKitsMenu(const SessionView& view) {
  const EditorState& state = port.State();
  const float s = scale;
  const float w = ImGui::GetIO().DisplaySize.x;
  if (open_kits_menu) {
    LoadKitLists(view);
    ImGui::OpenPopup("kits");
    open_kits_menu = false;
  }
  // Right-aligned under the Kits button: the menu is wider than the room to the button's right.
  ImGui::SetNextWindowPos(ImVec2(w - 14.0f * s - 130.0f * s - 8.0f * s, 52.0f * s), ImGuiCond_Appearing,
                          ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(340.0f * s, 0.0f));
  // Everything below runs only while the popup is open. A sign-in that ends while the menu is
  // closed is caught by the load on the next open, because LoadKitLists records the state.
  if (!ImGui::BeginPopup("kits")) return;
  // A sign-in that ends while the menu is open brings the account's kits into it.
  if (view.account_state != kits_account_state) {
    // Only a change to signed in reloads the lists. The new state is recorded on every change, so
    // each change acts once.
    if (view.account_state == AccountState::SignedIn) LoadKitLists(view);
    kits_account_state = view.account_state;
  }
  // Lists asked for after this frame's copy of the view are loading too.
  const bool loading = view.kits_loading || kits_load_asked;
  // Escape closes the menu only while the delete question is not open over it.
  if (!ImGui::IsPopupOpen("delete_kit") && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    ImGui::CloseCurrentPopup();
  }
  // ReplaceKit asks first when the pads have unsaved edits.
  if (ImGui::Selectable("New kit")) ReplaceKit({KitReplacement::Kind::NewKit, "", ""});
  // The value 2 asks for the open-kit-file dialog. The pad menu uses 1 to load sound files.
  if (ImGui::Selectable("Open kit file...")) pending_dialog = 2;
  ImGui::Separator();

  // The lists scroll inside a child of fixed height, so the menu does not grow with them.
  ImGui::BeginChild("##kitlist", ImVec2(0.0f, 360.0f * s), false, 0);
  if (view.account_state == AccountState::SignedIn) {
    DrawKitList("MY KITS ON KELVARA", view.my_kits, "No kits yet.", loading);
  } else {
    Heading(font_caps, "MY KITS ON KELVARA");
    // While the stored sign-in is still being checked, it is not known whether there are kits to show.
    ImGui::TextDisabled("%s", view.account_state == AccountState::Unknown ? "Loading..."
                                                                                         : "Sign in to see your kits.");
  }
  ImGui::Spacing();
  DrawKitList("ON THIS COMPUTER", view.local_kits, "No kit files yet.", loading);
  // A small button, unlike a selectable, leaves the menu open after the save.
  if (ImGui::SmallButton("Save as a file")) SaveToFile();
  ItemTooltip("Save this kit as a file on this computer (sounds from your computer stay on their pads).");
  ImGui::SameLine();
  // The status tells the two failures apart. If the folder exists, no opener was found. If it does
  // not, no kit has been saved as a file yet. The error_code keeps is_directory from throwing, and
  // an error reads as a missing folder.
  if (ImGui::SmallButton("Show folder") && !ShowInExplorer(KitsFolder())) {
    std::error_code error;
    SetStatus(std::filesystem::is_directory(KitsFolder(), error)
                  ? "The kits folder could not be shown: no program to open it (xdg-open) was found."
                  : "The kits folder has no files yet: save a kit as a file first.");
  }
  ImGui::Spacing();
  DrawKitList("PUBLIC KITS", view.public_kits, "None found.", loading);
  if (!view.kits_error.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Rgb(kError)));
    ImGui::TextWrapped("%s", view.kits_error.c_str());
    ImGui::PopStyleColor();
  }
  ImGui::EndChild();

  if (CanDeleteKit(state.meta, state.kit_file)) {
    ImGui::Separator();
    // DontClosePopups keeps the menu open so the modal can open inside it. open_delete opens the
    // question without a click, but only while deleting is offered.
    if (ImGui::Selectable("Delete this kit...", false, ImGuiSelectableFlags_DontClosePopups) || open_delete) {
      ImGui::OpenPopup("delete_kit");
    }
  }
  // Cleared on every open frame, even when delete is not offered, so an old request cannot open
  // the question later.
  open_delete = false;
  // The modal begins inside the menu's popup, so its id sits under the same stack that the Escape
  // check above looks up.
  if (ImGui::BeginPopupModal("delete_kit", nullptr,
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
    ImGui::TextUnformatted(DeleteQuestion(state.meta).c_str());
    ImGui::TextUnformatted(DeleteClearsPads(state.unsaved).c_str());
    ImGui::TextDisabled("%s", "This cannot be undone.");
    if (ImGui::Button("Delete")) {
      // The core does the delete. The question has already told the user that the pads are
      // cleared.
      port.Send(editor_command::DeleteCurrentKit{});
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  ImGui::EndPopup();
}

// Draws one section. An empty list reads Loading... while a load is in flight, and empty_text
// otherwise. Rows are pushed under the heading's id and then their index, so equal titles in
// different sections or rows do not clash.
void EditorUi::DrawKitList(const char* heading, const std::vector<KitEntry>& entries,
                           const char* empty_text, bool loading) {
  const EditorState& state = port.State();
  const float s = scale;
  Heading(font_caps, heading);
  if (entries.empty()) {
    ImGui::TextDisabled("%s", loading ? "Loading..." : empty_text);
    return;
  }
  ImGui::PushID(heading);
  const float left = ImGui::GetCursorPosX();
  const float row_width = ImGui::GetContentRegionAvail().x;
  const ImFont* font = ImGui::GetFont();
  for (size_t i = 0; i < entries.size(); ++i) {
    const KitEntry& entry = entries[i];
    ImGui::PushID(static_cast<int>(i));
    // An account kit is marked current by id and a file by path. Empty fields never match, so a
    // kit with neither marks no row.
    const bool current = (!entry.id.empty() && entry.id == state.meta.id) ||
                         (!entry.path.empty() && entry.path == state.kit_file);
    // The subtitle ends a little inside the row's right edge and the title is cut short of it, so that
    // neither runs into the other or against the menu's border.
    const float inset = 6.0f * s;
    // The subtitle may take up to 60 percent of the row and sits right-aligned. The title gets
    // what is left, less 12 scaled pixels. Example: row 300, scale 1, subtitle 80 wide: subtitle_x
    // is left + 214, and the title may be up to 202 wide.
    const std::string subtitle = EllipsisFit(font, entry.subtitle, row_width * 0.6f);
    const float subtitle_x = left + row_width - inset - TextWidth(font, subtitle);
    const std::string title =
        EllipsisFit(font, entry.title.empty() ? kUntitled : entry.title, subtitle_x - left - 12.0f * s);
    // Titles come from files and the service: shown as text, never as a format.
    if (ImGui::Selectable(title.c_str(), current)) {
      const std::string name = entry.title.empty() ? kUntitled : entry.title;
      // Entries with an id open from the account, and others open from their path. The name goes
      // with the request so the unsaved question can name what opens.
      if (!entry.id.empty()) {
        ReplaceKit({KitReplacement::Kind::OpenKit, entry.id, name});
      } else {
        ReplaceKit({KitReplacement::Kind::OpenKitFile, entry.path, name});
      }
      // The lists sit in a child region, which a selectable does not close on its own.
      ImGui::CloseCurrentPopup();
    }
    if (!subtitle.empty()) {
      ImGui::SameLine(subtitle_x);
      ImGui::TextDisabled("%s", subtitle.c_str());
    }
    ImGui::PopID();
  }
  ImGui::PopID();
}

// kits_load_asked stands in for loading until the view reports kits_loading, so the lists do not
// show their empty text meanwhile. Recording the account state here keeps DrawKitsMenu from
// loading again for the same state.
void EditorUi::LoadKitLists(const SessionView& view) {
  port.LoadKits();
  kits_load_asked = true;
  kits_account_state = view.account_state;
}

void EditorUi::OnSave(bool as_new) {
  // A file that cannot be uploaded stays out of the question: with none that can, there is nothing to
  // ask, and the save's status names the pads left empty.
  if (!port.IsSignedIn() || port.CountLocalPads() <= 0 || port.LocalFilesToUpload().files.empty()) {
    SaveToCloud(as_new, false);
    return;
  }
  open_upload = true;
  upload_as_new = as_new;
  // Starts unchecked, so each question needs a fresh agreement.
  upload_files = false;
}

void EditorUi::SaveToCloud(bool as_new, bool upload_local_files) {
  // A refused command means no save started, so any replacement waiting on it is dropped.
  // replace_save_started then marks that a save with a waiting replacement is running, for
  // FinishReplacementAfterSave.
  if (!port.Send(editor_command::SaveKitToCloud{as_new, upload_local_files})) {
    SetStatus(kSaveRefused);
    replace_after_save.reset();
    return;
  }
  replace_save_started = replace_after_save.has_value();
}

void EditorUi::SaveToFile() {
  if (!port.Send(editor_command::SaveKitToFile{})) SetStatus(kSaveRefused);
}

// The file lists are copied once, when open_upload opens the modal, so the lists stay fixed while
// it is up.
void EditorUi::DrawUploadModal() {
  const float s = scale;
  if (open_upload) {
    ImGui::OpenPopup("upload_files");
    open_upload = false;
    upload_files = false;
    LocalUploads uploads = port.LocalFilesToUpload();
    upload_paths = std::move(uploads.files);
    upload_refused = std::move(uploads.refused);
  }
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2.0f, io.DisplaySize.y / 2.0f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(460.0f * s, 0.0f));
  if (!ImGui::BeginPopupModal("upload_files", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize)) {
    return;
  }
  // Text wraps at 440 scaled pixels, inside the 460-wide window.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440.0f * s);
  if (font_title != nullptr) ImGui::PushFont(font_title);
  ImGui::TextUnformatted("Upload your sounds with the kit?");
  if (font_title != nullptr) ImGui::PopFont();
  ImGui::Spacing();
  ImGui::TextUnformatted(UploadQuestion(port.CountLocalPads()).c_str());
  // Every file the pads play, each named once with what the save does with it, before the user agrees.
  const auto file_list = [&](const char* id, const std::vector<std::string>& lines) {
    // Up to eight rows show before the list scrolls. The height counts lines, so wrapped long
    // names scroll sooner.
    const float rows = std::min(static_cast<float>(lines.size()), kListedFiles);
    ImGui::BeginChild(id, ImVec2(0.0f, rows * ImGui::GetTextLineHeightWithSpacing()));
    for (const std::string& line : lines) {
      ImGui::Bullet();
      ImGui::TextWrapped("%s", line.c_str());
    }
    ImGui::EndChild();
  };
  const std::vector<std::string>& files = upload_paths;
  // With no uploadable file left when the modal opens, the refused list is not shown and the
  // upload button stays disabled.
  if (files.empty()) {
    ImGui::TextDisabled("%s", "None of these files can be uploaded: they are missing or not audio files.");
  } else {
    ImGui::TextDisabled("%s", files.size() == 1 ? "This file is uploaded:" : "These files are uploaded:");
    file_list("##upload_list", files);
  }
  if (!upload_refused.empty() && !files.empty()) {
    ImGui::TextDisabled("%s", upload_refused.size() == 1
                                  ? "This file cannot be uploaded; its pads are empty on Kelvara:"
                                  : "These files cannot be uploaded; their pads are empty on Kelvara:");
    file_list("##refused_list", upload_refused);
  }
  ImGui::Spacing();
  ImGui::Checkbox("I made these sounds or have the right to share them", &upload_files);
  ImGui::Spacing();
  ImGui::PopTextWrapPos();

  // Upload is enabled only with the rights box ticked and at least one file to upload.
  ImGui::BeginDisabled(!upload_files || files.empty());
  if (ImGui::Button("Upload and save")) {
    SaveToCloud(upload_as_new, true);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  // This still saves, with local files left out of the account kit. It also carries on with any
  // replacement waiting on the save.
  if (ImGui::Button("Save without them")) {
    SaveToCloud(upload_as_new, false);
    ImGui::CloseCurrentPopup();
  }
  ItemTooltip("Those pads are empty in the kit on Kelvara; here they keep their files.");
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) {
    // Nothing is saved, so nothing that waited for the save replaces the pads.
    replace_after_save.reset();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// Without unsaved edits the replacement runs at once. Otherwise it is kept in replace_asked and
// the question opens on the next draw. A second request before an answer overwrites the first.
void EditorUi::ReplaceKit(KitReplacement replacement) {
  if (!port.State().unsaved) {
    RunReplacement(replacement);
    return;
  }
  replace_asked = std::move(replacement);
  open_unsaved = true;
}

void EditorUi::RunReplacement(const KitReplacement& replacement) {
  // NewKit is sent as a command. The two opens go through port calls with the id or path in
  // target.
  switch (replacement.kind) {
    case KitReplacement::Kind::NewKit: port.Send(editor_command::NewKit{}); break;
    case KitReplacement::Kind::OpenKit: port.OpenKit(replacement.target); break;
    case KitReplacement::Kind::OpenKitFile: port.OpenKitFile(replacement.target); break;
  }
}

void EditorUi::DrawUnsavedModal() {
  const EditorState& state = port.State();
  const float s = scale;
  if (open_unsaved) {
    ImGui::OpenPopup("unsaved_kit");
    open_unsaved = false;
  }
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2.0f, io.DisplaySize.y / 2.0f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(460.0f * s, 0.0f));
  if (!ImGui::BeginPopupModal("unsaved_kit", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize)) {
    return;
  }
  // Without a kept request, a default-constructed replacement is used.
  const KitReplacement replacement = replace_asked.value_or(KitReplacement{});
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440.0f * s);
  if (font_title != nullptr) ImGui::PushFont(font_title);
  ImGui::TextUnformatted(UnsavedQuestionHeading(state.meta).c_str());
  if (font_title != nullptr) ImGui::PopFont();
  ImGui::Spacing();
  ImGui::TextUnformatted(
      UnsavedQuestionText(replacement.kind == KitReplacement::Kind::NewKit ? "" : replacement.name).c_str());
  ImGui::Spacing();
  ImGui::PopTextWrapPos();

  // frame_view may be null, and then only a running save disables Save first.
  const bool busy = state.saving || (frame_view != nullptr && frame_view->kit_busy);
  ImGui::BeginDisabled(busy);
  // The replacement is stored before OnSave, so a refused save can drop it. started stays false
  // until SaveToCloud actually sends, which may happen only later from the upload question.
  if (ImGui::Button("Save first")) {
    ImGui::CloseCurrentPopup();
    replace_after_save = replacement;
    replace_save_started = false;
    OnSave(false);
  }
  ImGui::EndDisabled();
  ItemTooltip("Saves the kit as Save does, then goes on once it is saved.");
  ImGui::SameLine();
  if (ImGui::Button("Discard changes")) {
    ImGui::CloseCurrentPopup();
    // The replacement runs directly and nothing is saved.
    RunReplacement(replacement);
  }
  ImGui::SameLine();
  // replace_asked is left as it is, but nothing runs. A later request overwrites it.
  if (ImGui::Button("Cancel")) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void EditorUi::FinishReplacementAfterSave() {
  const EditorState& state = port.State();
  // Acts only once a save started for a waiting replacement has ended.
  if (!replace_after_save.has_value() || !replace_save_started || state.saving) return;
  // std::exchange takes the replacement and clears it in one step, so it runs at most once.
  const KitReplacement replacement = *std::exchange(replace_after_save, std::nullopt);
  replace_save_started = false;
  // A save that failed or left pads out keeps the pads; the session's kit status says why.
  if (!state.unsaved) RunReplacement(replacement);
}

}  // namespace padloom
