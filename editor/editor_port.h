#pragma once
// Everything the editor asks of the plug-in, and the only way it reaches it. Every call runs on the
// host's main thread. The plug-in's queues (the engine's note ring, the parameter events for the host,
// the session's copied view) stay behind it.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/clap_abi/clap.h"
#include "core/param_registry.h"
#include "core/session_view.h"
#include "engine/audio_buffer.h"
#include "engine/fx_settings.h"
#include "engine/kit.h"

namespace padloom {

// The plug-in's state as the editor draws it: a value, current whenever the editor reads it.
struct EditorState {
  Kit kit;
  KitMeta meta;
  // What is known of the sounds the pads hold, by sound id.
  std::map<std::string, SoundInfo> sounds;
  // The kit file the kit was opened from or last saved to; empty for none.
  std::string kit_file;
  int32_t bank = 0;
  int32_t selected = 0;  // pad of the shown bank, 0..15
  std::string status;
  // What the host program says of itself in the footer while it holds; empty in other hosts.
  std::string host_notice;
  bool unsaved = false;
  // A save was started and its result has not come back.
  bool saving = false;
  double tempo = 0.0;       // the tempo the pads play at: the host's while followed, else the plug-in's own
  double host_tempo = 0.0;  // 0 while the host gives none
  bool follow_host_tempo = true;
  // Indexed by parameter id; ids without a parameter stay 0.
  std::array<double, kParamIdCount> params{};
  // Moves whenever anything above changes.
  uint64_t revision = 0;

  // 0 for an id without a parameter.
  double Param(uint32_t id) const { return id < params.size() ? params[id] : 0.0; }
  // Null for a sound nothing is known of.
  const SoundInfo* FindSoundInfo(const std::string& id) const;
  // The pad the panel shows, 0..63.
  int SelectedPad() const { return bank * kPadsPerBank + selected; }
};

// What the audio thread has published since the editor last looked, taken in one call per frame.
struct EditorMeters {
  std::array<int32_t, kPadCount> pad_triggers{};  // counts starts, so a change flashes the pad
  // 0..1 of the sound the pad plays, negative while it is silent.
  std::array<float, kPadCount> playheads = [] {
    std::array<float, kPadCount> silent{};
    silent.fill(-1.0f);
    return silent;
  }();
  // The output's peaks since the last reading; a reading takes them.
  float peak_left = 0.0f;
  float peak_right = 0.0f;
  std::array<float, kFxSlotCount> fx_meter{};      // input peak of each bus's effect, linear
  std::array<float, kFxSlotCount> fx_lfo_phase{};  // the flanger's phase 0..1
  float compressor_gain_reduction_db = 0.0f;
  float compressor_level_db = -120.0f;
  // Counts note-ons in its high bits, with the last note in its low 7 bits (the pad learn reads it).
  int32_t last_note = 0;
};

namespace editor_command {

// Pads are kit pads 0..63; an index outside changes nothing.
struct PlayPad {
  int pad = 0;
  int velocity = 0;  // 1..127
  int64_t due_ns = 0;  // steady-clock time the press happened; 0 for now
};
struct ReleasePad {
  int pad = 0;
  int64_t due_ns = 0;
};
struct StopAll {};
struct SelectPad {
  int index = 0;  // of the shown bank
};
struct SetBank {
  int index = 0;
};
// Replaces pad `pad` by `value` (marks the kit edited and rebuilds).
struct EditPad {
  int pad = 0;
  Pad value;
};
struct ClearPad {
  int pad = 0;
};
struct MoveOrCopyPad {
  int from = 0;
  int to = 0;
  bool copy = false;
};
struct AssignSound {
  int pad = 0;
  std::string id;
  SoundInfo info;
};
// Send returns how many files were placed.
struct LoadFilesToPads {
  int first_pad = 0;
  std::vector<std::string> paths;
};
struct RetryFailedSounds {
  std::vector<std::string> ids;
};
struct AuditionPad {
  int pad = 0;
};
struct PreviewSound {
  std::string id;
  std::string preview_url;
};
struct StopPreview {};
struct SetKitTitle {
  std::string title;
};
struct SetKitVisibility {
  std::string visibility;
};
struct NewKit {};
struct DeleteCurrentKit {};
// Send returns 1 when the save started, 0 while an earlier save's result has not come back.
struct SaveKitToCloud {
  bool as_new = false;
  bool upload_local_files = false;
};
struct SaveKitToFile {};
// Parameter changes and gestures go to the host as well.
struct SetParam {
  uint32_t id = 0;
  double value = 0.0;
  bool with_gesture = false;  // a begin, the change and an end, as one click makes
};
struct BeginParamGesture {
  uint32_t id = 0;
};
struct EndParamGesture {
  uint32_t id = 0;
};
struct SetMasterVolume {
  double value = 0.0;
  bool mark_unsaved = false;
};
struct SetTempo {
  double bpm = 0.0;
};
struct FollowHostTempo {
  bool follow = true;
};

}  // namespace editor_command

using EditorCommand =
    std::variant<editor_command::PlayPad, editor_command::ReleasePad, editor_command::StopAll,
                 editor_command::SelectPad, editor_command::SetBank, editor_command::EditPad, editor_command::ClearPad,
                 editor_command::MoveOrCopyPad, editor_command::AssignSound, editor_command::LoadFilesToPads,
                 editor_command::RetryFailedSounds, editor_command::AuditionPad, editor_command::PreviewSound,
                 editor_command::StopPreview, editor_command::SetKitTitle, editor_command::SetKitVisibility,
                 editor_command::NewKit, editor_command::DeleteCurrentKit, editor_command::SaveKitToCloud,
                 editor_command::SaveKitToFile, editor_command::SetParam, editor_command::BeginParamGesture,
                 editor_command::EndParamGesture, editor_command::SetMasterVolume, editor_command::SetTempo,
                 editor_command::FollowHostTempo>;

// The pads' local files as the upload question lists them, each once in pad order: those offered and
// the others, each with why not.
struct LocalUploads {
  std::vector<std::string> files;
  std::vector<std::string> refused;  // the path and the reason in parentheses
};

class EditorPort {
 public:
  virtual ~EditorPort() = default;

  virtual const EditorState& State() = 0;
  virtual void ReadMeters(EditorMeters& meters) = 0;
  // Applies a command at once; what it returns is said at the command, 0 for the others.
  virtual int Send(const EditorCommand& command) = 0;

  // Queries.
  // Slices of the newest slice render of the sound, 0 when none.
  virtual int32_t SliceCount(const std::string& sound_id) = 0;
  // The decoded sound, null while it is not decoded.
  virtual AudioBufferPtr SoundBuffer(const std::string& sound_id) = 0;
  virtual int CountLocalPads() = 0;
  virtual LocalUploads LocalFilesToUpload() = 0;

  // The cloud session.
  // Copies the session's view into `copy` unless it is unchanged since the copy marked by `seen`
  // (which starts at 0, for a default view); true when it copied.
  virtual bool CopyViewIfChanged(SessionView& copy, uint64_t& seen) = 0;
  virtual bool IsSignedIn() = 0;
  virtual void SignIn() = 0;
  virtual void SignOut() = 0;
  virtual void CancelSignIn() = 0;
  virtual void Search(const SearchFilters& filters, bool more) = 0;
  virtual void LoadKits() = 0;
  virtual void AcceptTerms() = 0;
  virtual void DeclineTerms() = 0;
  virtual void OpenKit(const std::string& kit_id) = 0;
  virtual void OpenKitFile(const std::string& path_utf8) = 0;
  // The service's web pages of a kit and of a sound.
  virtual std::string KitPageUrl(const std::string& kit_id) = 0;
  virtual std::string SoundPageUrl(const std::string& sound_id) = 0;

  // What the footer's about box names.
  virtual const clap_plugin_descriptor& Descriptor() = 0;
  // The host, for the window's timer, fd and callback requests; may be null.
  virtual const clap_host* Host() = 0;
  // The plug-in's main-thread work, run on every frame too: deliveries, renders, the parameter flush.
  virtual void RunMainThread() = 0;
};

}  // namespace padloom
