#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/session_view.h"
#include "editor/editor_port.h"
#include "editor/frame_layout.h"
#include "editor/shell.h"
#include "engine/kit.h"

struct ImFont;

namespace padloom {

// The editor as drawn with Dear ImGui, one per editor window, rebuilt on screen every frame from the
// plug-in's state, meters and a copy of the cloud session's view, all read through its port. Every call
// runs on the host's main thread with the window's Dear ImGui context current. Each area of the frame has a drawing function of its own.
class EditorUi {
 public:
  EditorUi(EditorPort& port, unsigned long window);
  // Ends every note and parameter gesture the editor still holds.
  ~EditorUi();
  EditorUi(const EditorUi&) = delete;
  EditorUi& operator=(const EditorUi&) = delete;

  // Fonts and style for a scale; called at creation and after a scale change.
  void ApplyScale(float scale, float rasterizer_density);
  // One frame, between ImGui::NewFrame and ImGui::Render.
  void Draw();
  // Runs after the frame was shown: a file dialog asked for in the frame.
  void AfterFrame();
  // Files dropped at client point (x, y), as UTF-8 paths.
  void OnDropFiles(const std::vector<std::string>& utf8_paths, float x, float y);
  // The window lost the keyboard focus: notes held from the editor end.
  void OnFocusLost();
  // A computer key went down or up, read as soon as it came, made at time_ns (steady clock). True when
  // it played or released a pad; false leaves it to Dear ImGui (text fields, questions, shortcuts) and
  // to the frame, which plays it when no text field has the keys then. A press with input_waiting (input
  // the frame has not seen yet, which may give a text field the keys) is always left to the frame.
  bool OnPadKey(int key, bool down, bool modifier_held, int64_t time_ns, bool input_waiting);
  // The left mouse button went down or up at client point (x, y), read as soon as it came, made at time_ns
  // (steady clock); every left press and release Dear ImGui gets is offered here first, in order. A press
  // on a pad tile as last laid out plays the pad now, at its own time, when the frame would play it too:
  // nothing else held the mouse at the last frame, and nothing but taps and pointer moves came since
  // (other_input_waiting false), with the tiles where the last frame laid them out. The frame that sees the
  // same press does all else a press on the tile does, without playing it again. True when it played a pad
  // or ended the one a press played.
  bool OnPadClick(bool down, float x, float y, int64_t time_ns, bool other_input_waiting);

  // Areas of the frame (each in a file of its own).
  void DrawHeader(const SessionView& view, float height);
  void DrawTempo(float x, float y, float height);
  void DrawAccount(const SessionView& view, float x, float y, float width);
  void DrawKitList(const char* heading, const std::vector<KitEntry>& entries, const char* empty_text,
                   bool loading);
  void DrawUploadModal();
  // The header's Save (false) and Save as new (true).
  void OnSave(bool as_new);
  // Hands a save to the plug-in; a save refused because another still runs is said in the footer.
  void SaveToCloud(bool as_new, bool upload_local_files);
  void SaveToFile();

  // What replaces the pads: a new kit, a kit of the account (target: its id) or a kit file (its path).
  struct KitReplacement {
    enum class Kind { NewKit, OpenKit, OpenKitFile };
    Kind kind = Kind::NewKit;
    std::string target;
    std::string name;  // as the question names it
  };
  // Replaces the pads at once, or first asks whether their unsaved edits are saved.
  void ReplaceKit(KitReplacement replacement);
  void DrawUnsavedModal();
  // Once the save that "Save first" started has ended: the replacement follows only when it stored
  // the pads as they are.
  void FinishReplacementAfterSave();
  void DrawTopBar(float x, float y, float width, float height);
  void DrawPad(int pad, float x, float y, float size);
  // The sound failed to load and is not waiting for the terms prompt: a click asks for it again.
  bool FailedNotHeld(const std::string& id) const;
  void DrawPanel(float x, float y, float width, float height);
  void DrawPadInfo(float x, float y, float width, float height);
  void DrawEnvelope(float x, float y, float width, float height);
  void DrawWaveform(float x, float y, float width, float height);
  void DrawFxSlot(int slot, float x, float y, float width, float height);
  void DrawDelay(float x, float y, float width, float height);
  void DrawReverb(float x, float y, float width, float height);
  void DrawCompressor(float x, float y, float width, float height);
  void DrawFxGraph(int slot, int type, float x, float y, float width, float height);
  void DrawBrowser(const SessionView& view, float x, float y, float width, float height);
  void DrawResults(const SessionView& view);
  void DrawResultRow(const SessionView& view, const kelvara::Asset& asset, int target,
                     const std::string& target_name);
  void FilterCombo(const char* id, const char* all_label, const std::vector<FacetValue>& values,
                   std::string& selected, float x, float width);
  // Stops the preview, then puts the catalogue sound on the pad (which plays it once).
  void PutSoundOnPad(int pad, const kelvara::Asset& asset);
  // Searches with the filters and the text typed so far.
  void SearchNow();
  void DrawFooter(const SessionView& view, float x, float y, float width);
  // The footer's left text for this frame.
  std::string FooterText(const SessionView& view);
  void DrawKitsMenu(const SessionView& view);
  // Asks the session for the kits menu's lists.
  void LoadKitLists(const SessionView& view);
  void DrawHelp();
  void PlayComputerKeyboard();

  // Controls (widgets.cpp, param_knob.cpp).
  bool Button(const char* id, const char* label, float x, float y, float w, float h, bool accent, bool enabled);
  bool Knob(const char* id, float* value, float default_value, float x, float y, float w, float h, const char* label,
            const std::string& value_text, bool* activated, bool* deactivated, bool accent);
  int Segmented(const char* id, const char* const* labels, int count, int current, float x, float y, float w,
                float h);
  void ParamKnob(uint32_t id, const char* label, float x, float y, float w, float h, const std::string& text,
                 bool accent);
  void Panel(float x, float y, float w, float h);
  void Inset(float x, float y, float w, float h, float radius);
  void EllipsisText(const ImFont* font, float x, float y, float max_width, uint32_t rgb, const std::string& text);
  void Label(float x, float y, const char* text);
  // A knob for one setting of the selected pad (pad_panel.cpp).
  void PadKnob(const char* id, const char* label, float x, float y, float w, float h, float value,
               float default_value, float (*to_knob)(float), float (*from_knob)(float), void (*setter)(Pad&, float),
               const std::string& text);
  // The cached peak table of a decoded sound, or an empty table while it is not decoded.
  const std::vector<float>& WaveformPeaks(const std::string& sound_id);
  std::string SoundName(const std::string& sound_id) const;

  // Sets the notice the footer shows.
  void SetStatus(std::string text);
  // Opens a web page in the default browser; an address that is not http or https is refused with a
  // notice.
  void OpenLink(const std::string& url);

  EditorPort& port;
  // What the audio thread published, read once per frame.
  EditorMeters meters;
  unsigned long window;  // the editor's X window (owner of file dialogs)
  float scale = 1.0f;
  ImFont* font_body = nullptr;
  ImFont* font_small = nullptr;
  ImFont* font_title = nullptr;
  ImFont* font_caps = nullptr;
  ImFont* font_large = nullptr;
  int32_t view_mode = 0;       // 0 pads, 1 effects
  int32_t pending_dialog = 0;  // after the frame: 0 none, 1 sounds for pads, 2 a kit file
  int32_t dialog_pad = 0;
  // The file dialog open now (at most one), what it was asked for and the first pad it fills.
  std::unique_ptr<FileDialog> dialog;
  int32_t dialog_kind = 0;
  int32_t dialog_first_pad = 0;
  int32_t seen_triggers[64] = {};
  double flash_time[64] = {};
  struct PadRect {
    float x = 0;
    float y = 0;
    float size = 0;
  };
  PadRect pad_rects[16] = {};
  float pad_rects_valid = 0.0f;
  int32_t mouse_pad = -1;
  bool key_down[16] = {};
  // The kit pad each held computer key started, so its note-off reaches that pad after a bank change.
  int32_t key_pad[16] = {};
  // A held key's release came while keys were not looked at (typing, Ctrl or Alt): its note-off waits
  // for the first frame that looks at keys.
  bool release_waiting[16] = {};
  // A question (a modal popup) was open at the end of the last frame: keys play no pads.
  bool question_open = false;
  // A text field had the keys at the end of the last frame: keys type, they play no pads.
  bool text_field_active = false;
  // Per left press offered early and not yet seen by Dear ImGui, in order: the kit pad it played, or -1
  // when it was left to the frame.
  std::deque<int32_t> early_presses;
  // The pad that the press of this Dear ImGui pass played when it was offered, -1 for none.
  int32_t press_played = -1;
  // The pad a click played at its own time, until the button's release ends it at its own time.
  int32_t click_pad = -1;
  // At the end of the last frame nothing but a pad tile held the mouse (no popup, other control or drag):
  // a press on a tile plays at once.
  bool clicks_play_now = false;
  bool pad_tile_active = false;
  bool learn_armed = false;
  int32_t learn_count = 0;
  std::map<std::string, std::vector<float>> waveform_cache;
  int32_t dragged_marker = -1;
  char query[128] = {};
  SearchFilters filters;
  bool searched = false;
  double query_edit_time = -1.0;
  std::string selected_asset;
  // The left button is still down after double-clicking a result row.
  bool double_click_held = false;
  // The running search, if any, is the next page of the list shown ("More"), not a new list.
  bool searching_more = false;
  char title_buf[128] = {};
  std::string title_shown;
  bool title_editing = false;
  std::vector<double> tap_times;
  std::string status;
  double status_time = -10.0;
  bool open_help = false;
  bool open_kits_menu = false;  // opens the kits menu at the next frame
  bool open_filter_menu = false;  // opens the first filter menu (Instrument) at the next frame
  // The lists were asked for after this frame's copy of the view was taken, and the account state then.
  bool kits_load_asked = false;
  AccountState kits_account_state = AccountState::Unknown;
  bool open_delete = false;     // with the kits menu open, asks to delete the kit
  bool open_upload = false;
  bool upload_as_new = false;
  bool upload_files = false;
  // The files "Upload and save" sends, and those it cannot send with the reason, found when the
  // question opens.
  std::vector<std::string> upload_paths;
  std::vector<std::string> upload_refused;
  // The replacement the unsaved-edits question asks about, and one waiting for the save it started.
  std::optional<KitReplacement> replace_asked;
  bool open_unsaved = false;
  std::optional<KitReplacement> replace_after_save;
  bool replace_save_started = false;
  // The session's kit status as last seen (its serial), when it was seen, and whether the kit has since
  // been without unsaved edits: then the status no longer describes pads edited after it.
  uint64_t footer_kit_status_serial = 0;
  double footer_kit_status_time = -10.0;
  bool footer_kit_status_clean = false;
  float meter_left = 0.0f;
  float meter_right = 0.0f;
  double meter_time = 0.0;
  const SessionView* frame_view = nullptr;
  // The last copy of the session's view and the session's count of changes when it was taken.
  SessionView view_copy;
  uint64_t view_copy_seen = 0;
  // Parameters whose host gesture a knob has begun and not yet ended.
  std::set<uint32_t> open_gestures;

 private:
  // Reads the meters; the peaks not yet shown are kept.
  void TakeMeters();
  void UpdateMeters(const CardRect& bar);
  // Computer key i (a position of the shown bank) went down: plays its pad unless it is already held.
  void PressPadKey(size_t i, int64_t due_ns);
  // Puts readable sound files on pads from first_pad; the notice saying what became of each file.
  std::string PlaceFiles(int first_pad, const std::vector<std::string>& paths);
  void RunReplacement(const KitReplacement& replacement);
  FooterLine FooterLineFor(const SessionView& view);
  // Hands pad k, changed by `edit`, to the plug-in as the pad's new value.
  void EditPad(int k, const std::function<void(Pad&)>& edit);
  // Hands an edit of pad k to the plug-in only when it changes the pad, so a control held still does not
  // rebuild the kit every frame.
  void EditPadIfChanged(int k, const std::function<void(Pad&)>& edit);
  // Applies the open dialog's choice once it has ended.
  void PollDialog();
  // The plot background of the effect cards.
  void DrawPlot(float x, float y, float w, float h);
  // A master card's panel, title and plot; where its plot and knob row go.
  struct MasterCard {
    float g = 0;        // content left
    float w = 0;        // content width
    float title_y = 0;
    float pt = 0;       // plot top
    float ph = 0;       // plot height
    CardKnobs knobs;    // the knob rows under the plot
  };
  MasterCard DrawMasterCard(float x, float y, float width, float height, const char* title);
  void DrawMasterKnobs(const MasterCard& card, const std::array<uint32_t, 4>& ids,
                       const std::array<const char*, 4>& labels, const std::array<std::string, 4>& texts);
};

}  // namespace padloom
