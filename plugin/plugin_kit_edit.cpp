// Kit editing: every operation through which the editor, the pump and state loading change the
// current kit, each with exactly the marks it states.

#include <algorithm>
#include <utility>

#include "core/app_folder.h"
#include "core/audio_file.h"
#include "plugin/plugin.h"

namespace padloom {
namespace {

// Every audition note uses this velocity.
constexpr int kAuditionVelocity = 110;
constexpr char kLocalPublisher[] = "Your computer";

// Valid pads are 0 to kPadCount - 1.
bool IsPadIndex(int pad) { return pad >= 0 && pad < kPadCount; }

}  // namespace

// Cuts at the last '/' or '\' and then at the last '.': "C:\kits\kick.wav" gives "kick", "a/b.c/d"
// gives "d", and ".wav" gives "".
std::string FileStem(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

void PadloomPlugin::RetryFailedSounds(const std::vector<std::string>& ids) {
  // Putting a sound on a pad again is how a user asks for one that failed (service down, network).
  if (cloud != nullptr) cloud->RetryFailedSounds(ids);
}

void PadloomPlugin::MarkEdited() {
  // Edits raise kit_revision, and the value recorded when a save starts is that save's revision.
  unsaved = true;
  ++kit_revision;
  MarkDirty();
}

void PadloomPlugin::ApplyKit(Kit new_kit, const KitMeta& new_meta, std::map<std::string, SoundInfo> new_sounds) {
  // Beyond InstallKit, this tells the host about the new volume value and asks it to rescan
  // parameter values.
  InstallKit(std::move(new_kit), new_meta, std::move(new_sounds));
  QueueParamEvent(ParamEventKind::Value, kParamVolume);
  if (host_params != nullptr && host_params->rescan != nullptr) host_params->rescan(host, CLAP_PARAM_RESCAN_VALUES);
  MarkDirty();
}

void PadloomPlugin::InstallKit(Kit new_kit, const KitMeta& new_meta, std::map<std::string, SoundInfo> new_sounds) {
  std::vector<std::string> ids;
  for (const Pad& pad : new_kit.pads) {
    if (!pad.asset_id.empty()) ids.push_back(pad.asset_id);
  }
  // Sounds on the incoming pads are requested again before the kit is replaced.
  RetryFailedSounds(ids);
  kit = std::move(new_kit);
  meta = new_meta;
  // New entries are merged in; ids already held and absent from new_sounds stay in the map.
  for (auto& [id, info] : new_sounds) sounds[id] = std::move(info);
  // The base revision matches the current one, so the loaded kit counts as unedited.
  kit_base_revision = ++kit_revision;
  tempo.store(kit.bpm);
  params[kParamVolume].store(static_cast<double>(kit.volume));
  unsaved = false;
  // Notes of the old kit are stopped before Rebuild.
  engine.QueueStopAll();
  Rebuild();
}

int PadloomPlugin::LoadFilesToPads(int first_pad, const std::vector<std::string>& paths) {
  if (!IsPadIndex(first_pad) || paths.empty()) return 0;
  // The end of first_pad's bank, exclusive; files never spill into the next bank. For first_pad =
  // 2*kPadsPerBank + 5, last = 3*kPadsPerBank.
  const int last = (first_pad / kPadsPerBank + 1) * kPadsPerBank;
  int cursor = first_pad;
  int count = 0;
  for (const std::string& path : paths) {
    std::string id = "file:" + path;
    // A dropped name with a control character, or too long a path, is no id: it uses no pad.
    if (!IsSupportedAudioFile(path) || !IsLocalFileId(id)) continue;
    // Once the bank is full, the remaining paths are ignored.
    if (cursor >= last) break;
    SoundInfo info;
    info.title = FileStem(path);
    info.publisher = kLocalPublisher;
    sounds[id] = std::move(info);
    RetryFailedSounds({id});
    Pad& pad = kit.pads[static_cast<size_t>(cursor)];
    pad.asset_id = std::move(id);
    pad.start = 0.0f;
    pad.end = 1.0f;
    ++cursor;
    ++count;
  }
  // With no file placed there is no edit mark, no rebuild and no audition.
  if (count == 0) return 0;
  MarkEdited();
  Rebuild();
  AuditionPad(first_pad);
  return count;
}

void PadloomPlugin::AssignSound(int pad, const std::string& id, const SoundInfo& info) {
  // An id of any other form would be lost at the next save or restart: the pad never takes it.
  if (!IsPadIndex(pad) || !IsCloudAssetId(id)) return;
  RetryFailedSounds({id});
  sounds[id] = info;
  Pad& target = kit.pads[static_cast<size_t>(pad)];
  target.asset_id = id;
  target.start = 0.0f;
  target.end = 1.0f;
  MarkEdited();
  Rebuild();
  AuditionPad(pad);
}

void PadloomPlugin::EditPad(int pad, const std::function<void(Pad&)>& edit) {
  if (!IsPadIndex(pad)) return;
  edit(kit.pads[static_cast<size_t>(pad)]);
  MarkEdited();
  Rebuild();
}

void PadloomPlugin::ClearPad(int pad) {
  if (!IsPadIndex(pad)) return;
  Pad& target = kit.pads[static_cast<size_t>(pad)];
  target.asset_id.clear();
  target.start = 0.0f;
  target.end = 1.0f;
  MarkEdited();
  Rebuild();
}

void PadloomPlugin::MoveOrCopyPad(int from, int to, bool copy) {
  // A move or copy onto the same pad does nothing.
  if (!IsPadIndex(from) || !IsPadIndex(to) || from == to) return;
  Pad& source = kit.pads[static_cast<size_t>(from)];
  Pad& target = kit.pads[static_cast<size_t>(to)];
  if (copy) {
    CopyPadKeepNote(source, target);
  } else if (!target.asset_id.empty()) {
    // Moving onto a filled pad swaps the two; `moved` keeps the source, which is overwritten
    // first.
    const Pad moved = source;
    CopyPadKeepNote(target, source);
    CopyPadKeepNote(moved, target);
  } else {
    CopyPadKeepNote(source, target);
    // Moving onto an empty pad leaves the source as the default pad for its bank and position.
    CopyPadKeepNote(DefaultPad(from / kPadsPerBank, from % kPadsPerBank), source);
  }
  MarkEdited();
  Rebuild();
}

void PadloomPlugin::SetKitTitle(const std::string& title) {
  // Setting the same title again leaves the kit unmarked.
  if (title == meta.title) return;
  meta.title = title;
  MarkEdited();
}

void PadloomPlugin::SetKitVisibility(const std::string& visibility) {
  if (visibility == meta.visibility) return;
  meta.visibility = visibility;
  MarkEdited();
}

void PadloomPlugin::NewKit() {
  // kit_file is cleared, so the next save does not go to the previous kit's file.
  ApplyKit(DefaultKit(), KitMeta{}, {});
  kit_file.clear();
}

void PadloomPlugin::DeleteCurrentKit() {
  // An editable kit from the service is deleted by id, and a kit file in the kits folder by path;
  // any other kit is left as it is.
  if (!meta.id.empty() && meta.editable) {
    Cloud().DeleteKit(meta.id, "");
  } else if (IsInKitsFolder(kit_file)) {
    // A kit file opened from elsewhere belongs to the user's own folders: it is never deleted from here.
    Cloud().DeleteKit("", kit_file);
  } else {
    return;
  }
  NewKit();
}

void PadloomPlugin::AuditionPad(int pad) {
  // The stop is queued ahead of the note, so the engine receives them in that order.
  engine.QueueStopPad(pad);
  engine.QueueNoteOn(pad, kAuditionVelocity);
}

void PadloomPlugin::PreviewSound(const std::string& id, const std::string& preview_url) {
  engine.QueueStopPreviews();
  preview_id = id;
  // The old preview's buffer is dropped before a new one is requested.
  preview_buffer.reset();
  Cloud().RequestPreview(id, preview_url);
}

void PadloomPlugin::StopPreview() {
  preview_id.clear();
  engine.QueueStopPreviews();
  // `cloud` may be null here; only a session that exists is told.
  if (cloud != nullptr) cloud->StopPreview();
}

// selected is a position within the bank, clamped to 0..kPadsPerBank - 1; bank is clamped to
// 0..kBanks - 1.
void PadloomPlugin::SelectPad(int index) { selected = std::clamp(index, 0, kPadsPerBank - 1); }

void PadloomPlugin::SetBank(int index) { bank = std::clamp(index, 0, kBanks - 1); }

const SoundInfo* PadloomPlugin::FindSoundInfo(const std::string& id) const {
  const auto found = sounds.find(id);
  // Points into `sounds`, so it stays valid until that entry is erased.
  return found == sounds.end() ? nullptr : &found->second;
}

int PadloomPlugin::CountLocalPads() const {
  return static_cast<int>(
      std::count_if(kit.pads.begin(), kit.pads.end(), [](const Pad& pad) { return IsLocalFileId(pad.asset_id); }));
}

}  // namespace padloom
