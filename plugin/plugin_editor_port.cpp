/*
 * Adapts the plug-in object to the editor's port interface, so the editor reads and changes the
 * plug-in only through these methods. State() copies each plug-in field into the cached state_
 * that was last handed out and raises its revision once whenever any field differed, so the editor
 * can notice a change by comparing revisions. Send() picks the plug-in method for each command
 * alternative with std::visit, returns that command's int result, and then refreshes state_ so the
 * edit shows at once. ReadMeters() joins the engine's published meters with its output peaks. The
 * cloud calls are passed on to the plug-in's session object.
 */
#include "plugin/plugin_editor_port.h"

#include <atomic>
#include <cstddef>
#include <utility>

#include "plugin/plugin.h"

namespace padloom {
namespace {

// Copies `now` into `kept` when they differ; true when it copied.
template <class T>
bool Take(T& kept, const T& now) {
  // Equality decides, so T needs operator==; equal values leave `kept` untouched and report no
  // change.
  if (kept == now) return false;
  kept = now;
  return true;
}

// The map's entries keep their place when only their values change, as the plug-in's own map does, so
// a SoundInfo the editor found stays valid until its sound leaves.
bool TakeSounds(std::map<std::string, SoundInfo>& kept, const std::map<std::string, SoundInfo>& now) {
  // A map equal as a whole costs one comparison and no node is touched.
  if (kept == now) return false;
  // Drops only the ids that are gone from `now`; erase returns the next iterator, so the loop
  // moves on whether it erased or not, and the surviving nodes keep their addresses.
  for (auto it = kept.begin(); it != kept.end();) it = now.contains(it->first) ? std::next(it) : kept.erase(it);
  // insert_or_assign writes into an existing node in place and adds a node only for a new id.
  for (const auto& [id, info] : now) kept.insert_or_assign(id, info);
  return true;
}

// Each lambda passed in becomes a base, and their call operators form one overload set, so
// std::visit picks the lambda whose parameter matches the active alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} take its base types from the lambdas it is given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// `|=` on bool evaluates both sides, so every Take runs and every field is copied; with `||` the
// first change would skip the copies after it. Two changed fields still raise the revision only
// once.
const EditorState& PluginEditorPort::State() {
  const PadloomPlugin& p = plugin_;
  bool changed = Take(state_.kit, p.kit);
  changed |= Take(state_.meta, p.meta);
  changed |= TakeSounds(state_.sounds, p.sounds);
  changed |= Take(state_.kit_file, p.kit_file);
  changed |= Take(state_.bank, p.bank);
  changed |= Take(state_.selected, p.selected);
  changed |= Take(state_.status, p.status);
  changed |= Take(state_.host_notice, p.host_notice);
  changed |= Take(state_.unsaved, p.unsaved);
  changed |= Take(state_.saving, p.saving);
  // The editor is shown the tempo EffectiveTempo() gives, not the stored kit tempo.
  changed |= Take(state_.tempo, p.EffectiveTempo());
  // Relaxed loads: each atomic is read for its own value, with no ordering against the other
  // fields.
  changed |= Take(state_.host_tempo, p.host_tempo.load(std::memory_order_relaxed));
  changed |= Take(state_.follow_host_tempo, p.follow_host_tempo.load(std::memory_order_relaxed));
  // One slot per parameter id, read from the plug-in's params at the same index.
  for (size_t id = 0; id < state_.params.size(); ++id) {
    changed |= Take(state_.params[id], p.params[id].load(std::memory_order_relaxed));
  }
  // Raised only when something was copied, so an unchanged revision means state_ holds the same
  // values as the last call.
  if (changed) ++state_.revision;
  return state_;
}

// Every engine meter the editor shows is read here and nowhere else.
void PluginEditorPort::ReadMeters(EditorMeters& meters) {
  // The published meters and the output peaks come from two separate engine calls.
  const EngineMeters published = plugin_.engine.ReadMeters();
  const OutputPeaks peaks = plugin_.engine.TakePeaks();
  meters.pad_triggers = published.pad_triggers;
  meters.playheads = published.playheads;
  meters.peak_left = peaks.left;
  meters.peak_right = peaks.right;
  meters.fx_meter = published.fx_input;
  meters.fx_lfo_phase = published.fx_lfo_phase;
  meters.compressor_gain_reduction_db = published.compressor_gr_db;
  meters.compressor_level_db = published.compressor_level_db;
  meters.last_note = published.last_note;
}

// Returns 0 for most commands; LoadFilesToPads gives the number of pads filled, and the two saves
// give 1 when a save started and 0 when one was already running.
int PluginEditorPort::Send(const EditorCommand& command) {
  namespace c = editor_command;
  PadloomPlugin& p = plugin_;
  const int result = std::visit(
      Overloaded{
          [&](const c::PlayPad& m) { return p.engine.QueueNoteOn(m.pad, m.velocity, m.due_ns), 0; },
          [&](const c::ReleasePad& m) { return p.engine.QueueNoteOff(m.pad, m.due_ns), 0; },
          [&](const c::StopAll&) { return p.engine.QueueStopAll(), 0; },
          [&](const c::SelectPad& m) { return p.SelectPad(m.index), 0; },
          [&](const c::SetBank& m) { return p.SetBank(m.index), 0; },
          [&](const c::EditPad& m) { return p.EditPad(m.pad, [&m](Pad& pad) { pad = m.value; }), 0; },
          [&](const c::ClearPad& m) { return p.ClearPad(m.pad), 0; },
          [&](const c::MoveOrCopyPad& m) { return p.MoveOrCopyPad(m.from, m.to, m.copy), 0; },
          [&](const c::AssignSound& m) { return p.AssignSound(m.pad, m.id, m.info), 0; },
          [&](const c::LoadFilesToPads& m) { return p.LoadFilesToPads(m.first_pad, m.paths); },
          [&](const c::RetryFailedSounds& m) { return p.RetryFailedSounds(m.ids), 0; },
          [&](const c::AuditionPad& m) { return p.AuditionPad(m.pad), 0; },
          [&](const c::PreviewSound& m) { return p.PreviewSound(m.id, m.preview_url), 0; },
          [&](const c::StopPreview&) { return p.StopPreview(), 0; },
          [&](const c::SetKitTitle& m) { return p.SetKitTitle(m.title), 0; },
          [&](const c::SetKitVisibility& m) { return p.SetKitVisibility(m.visibility), 0; },
          [&](const c::NewKit&) { return p.NewKit(), 0; },
          [&](const c::DeleteCurrentKit&) { return p.DeleteCurrentKit(), 0; },
          [&](const c::SaveKitToCloud& m) { return p.SaveKitToCloud(m.as_new, m.upload_local_files) ? 1 : 0; },
          [&](const c::SaveKitToFile&) { return p.SaveKitToFile() ? 1 : 0; },
          [&](const c::SetParam& m) {
            // With a gesture, the single change goes to the host wrapped in begin and end events.
            if (m.with_gesture) {
              p.SetParamWithGesture(m.id, m.value);
            } else {
              p.SetParam(m.id, m.value);
            }
            return 0;
          },
          [&](const c::BeginParamGesture& m) { return p.BeginParamGesture(m.id), 0; },
          [&](const c::EndParamGesture& m) { return p.EndParamGesture(m.id), 0; },
          [&](const c::SetMasterVolume& m) { return p.SetMasterVolume(m.value, m.mark_unsaved), 0; },
          [&](const c::SetTempo& m) { return p.SetTempo(m.bpm), 0; },
          [&](const c::FollowHostTempo& m) { return p.SetFollowHostTempo(m.follow), 0; },
      },
      command);
  // The state reads as the plug-in's own fields did: what the editor holds of it shows the change at once.
  // Notes go to the engine's ring only, on the path of a tap, and change nothing the state holds.
  const bool note_only = std::holds_alternative<c::PlayPad>(command) ||
                         std::holds_alternative<c::ReleasePad>(command) || std::holds_alternative<c::StopAll>(command);
  // Refreshed before returning, so state_ and its revision already reflect the command when the
  // caller reads them.
  if (!note_only) State();
  return result;
}

int32_t PluginEditorPort::SliceCount(const std::string& sound_id) { return plugin_.SliceCount(sound_id); }

AudioBufferPtr PluginEditorPort::SoundBuffer(const std::string& sound_id) { return plugin_.GetSoundBuffer(sound_id); }

int PluginEditorPort::CountLocalPads() { return plugin_.CountLocalPads(); }

LocalUploads PluginEditorPort::LocalFilesToUpload() { return plugin_.LocalFilesToUpload(); }

// `seen` is the caller's counter; the session decides whether `copy` is rewritten and updates it.
bool PluginEditorPort::CopyViewIfChanged(SessionView& copy, uint64_t& seen) {
  return plugin_.Cloud().CopyViewIfChanged(copy, seen);
}

bool PluginEditorPort::IsSignedIn() { return plugin_.Cloud().IsSignedIn(); }
void PluginEditorPort::SignIn() { plugin_.Cloud().SignIn(); }
void PluginEditorPort::SignOut() { plugin_.Cloud().SignOut(); }
void PluginEditorPort::CancelSignIn() { plugin_.Cloud().CancelSignIn(); }
void PluginEditorPort::Search(const SearchFilters& filters, bool more) { plugin_.Cloud().Search(filters, more); }
void PluginEditorPort::LoadKits() { plugin_.Cloud().LoadKits(); }
void PluginEditorPort::AcceptTerms() { plugin_.Cloud().AcceptTerms(); }
void PluginEditorPort::DeclineTerms() { plugin_.Cloud().DeclineTerms(); }
void PluginEditorPort::OpenKit(const std::string& kit_id) { plugin_.Cloud().OpenKit(kit_id); }
void PluginEditorPort::OpenKitFile(const std::string& path_utf8) { plugin_.Cloud().OpenKitFile(path_utf8); }
std::string PluginEditorPort::KitPageUrl(const std::string& kit_id) { return plugin_.Cloud().KitPageUrl(kit_id); }
// Calls the free function, not the plug-in.
std::string PluginEditorPort::SoundPageUrl(const std::string& sound_id) { return padloom::SoundPageUrl(sound_id); }

const clap_plugin_descriptor& PluginEditorPort::Descriptor() { return PluginDescriptor(); }
// The host pointer the plug-in was created with.
const clap_host* PluginEditorPort::Host() { return plugin_.host; }
void PluginEditorPort::RunMainThread() { plugin_.OnMainThread(); }

}  // namespace padloom
