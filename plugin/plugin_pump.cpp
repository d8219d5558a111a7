// The main-thread pump: what background threads produced reaches the plug-in here.

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/kit_json.h"
#include "core/sound_records.h"
#include "editor/editor_window.h"
#include "plugin/plugin.h"

namespace padloom {
namespace {

// The pump rebuilds when the effective tempo moved by more than this since the last rebuild.
constexpr double kTempoRebuildThreshold = 0.005;
// The render cache is trimmed while it lists this many keys or more.
constexpr size_t kRenderCacheTrimAt = 25;
// The pump timer's period: about as soon as hosts answer request_callback.
constexpr uint32_t kPumpTimerPeriodMs = 30;

int64_t LengthMs(const AudioBuffer& buffer) {
  if (buffer.channels.empty() || !(buffer.sample_rate > 0.0)) return 0;
  return static_cast<int64_t>(static_cast<double>(buffer.channels.front().size()) / buffer.sample_rate * 1000.0);
}

// What an opened kit replaces: the kit, its identity, its sounds, the kit file and the status text.
struct OpenedKit {
  Kit kit;
  KitMeta meta;
  std::map<std::string, SoundInfo> sounds;
  std::string kit_file;
  std::string status;
};

std::string JoinedSentences(const std::string& first, const std::string& second) {
  return first.empty() || second.empty() ? first + second : first + " " + second;
}

OpenedKit FromCloudKit(const kelvara::CloudKit& record) {
  OpenedKit opened;
  int refused_ids = 0;
  opened.kit = KitFromJson(record.data, &refused_ids);
  const std::string refused = RefusedPartsText(refused_ids, 0);
  // A kit from the service may come from another user: local paths in it must never be opened here.
  for (Pad& pad : opened.kit.pads) {
    if (IsLocalFileId(pad.asset_id)) pad.asset_id.clear();
  }
  const kelvara::KitSummary& summary = record.summary;
  opened.meta.id = StoredKitId(summary.id);
  opened.meta.title = summary.title;
  opened.meta.visibility = summary.visibility.empty() ? "private" : summary.visibility;
  opened.meta.editable = record.editable;
  opened.meta.owner = summary.owner.handle.empty() ? summary.owner.name : summary.owner.handle;
  size_t missing = 0;
  for (const auto& [id, sound] : record.sounds) {
    SoundInfo& info = opened.sounds[id];
    if (sound.has_value()) {
      info = SoundInfoFromKitSound(*sound);
      continue;
    }
    ++missing;
    const auto reason = record.unavailable.find(id);
    info.unavailable = reason == record.unavailable.end() ? "removed" : reason->second;
  }
  if (missing != 0) opened.status = std::to_string(missing) + " sound(s) of this kit are not available to you.";
  opened.status = JoinedSentences(opened.status, refused);
  return opened;
}

// A kit file: the document's members, each taken when it has the right type.
OpenedKit FromKitFile(const nlohmann::json& document, const std::string& path) {
  const nlohmann::json none;
  const auto member = [&](std::string_view key) -> const nlohmann::json& {
    if (!document.is_object()) return none;
    const auto found = document.find(key);
    return found == document.end() ? none : *found;
  };
  OpenedKit opened;
  int refused_ids = 0;
  opened.kit = KitFromJson(member("kit"), &refused_ids);
  if (const auto& title = member("title"); title.is_string()) opened.meta.title = CutStoredText(title.get<std::string>());
  if (const auto& visibility = member("visibility"); visibility.is_string()) {
    opened.meta.visibility = CutStoredText(visibility.get<std::string>());
  }
  if (const auto& id = member("id"); id.is_string()) opened.meta.id = StoredKitId(id.get<std::string>());
  // Only what the pads use: a kit file may list any number of sounds.
  int refused_addresses = 0;
  if (const auto& listed = member("sounds"); listed.is_object()) {
    for (const Pad& pad : opened.kit.pads) {
      if (opened.sounds.contains(pad.asset_id)) continue;
      const auto info = pad.asset_id.empty() ? listed.end() : listed.find(pad.asset_id);
      if (info != listed.end()) opened.sounds[pad.asset_id] = SoundInfoFromJson(*info, &refused_addresses);
    }
  }
  opened.status = RefusedPartsText(refused_ids, refused_addresses);
  opened.kit_file = path;
  return opened;
}

// The service's record of an uploaded sound in the kit as it was saved there, when it gave one.
const kelvara::KitSound* SavedSoundRecord(const CloudSession::Delivery& delivery, const std::string& id) {
  if (!delivery.cloud_kit.has_value()) return nullptr;
  const auto found = delivery.cloud_kit->sounds.find(id);
  if (found == delivery.cloud_kit->sounds.end() || !found->second.has_value()) return nullptr;
  return &*found->second;
}

}  // namespace

void PadloomPlugin::OnMainThread() {
  RunPump();
  // Without host timers the editor draws its frames from here.
  if (editor != nullptr) editor->OnMainThread();
}

void PadloomPlugin::RunPump() {
  if (pumping) {
    pump_wanted.store(true, std::memory_order_relaxed);
    return;
  }
  pumping = true;
  // Cleared before the results are taken: whatever a worker adds later raises it again.
  pump_wanted.exchange(false, std::memory_order_acq_rel);
  std::vector<CloudSession::Delivery> deliveries;
  if (cloud != nullptr) deliveries = cloud->TakeDeliveries();
  Pump(std::move(deliveries));
  pumping = false;
}

void PadloomPlugin::OnTimer(clap_id timer_id) {
  if (pump_timer != CLAP_INVALID_ID && timer_id == pump_timer) {
    // The tick stands in for an on_main_thread the host may never send; idle, it costs two loads. A
    // sound that failed for a passing reason is asked for again by the pump once its pause is over or the
    // service answers again.
    if (pump_wanted.load(std::memory_order_acquire) || (cloud != nullptr && cloud->TakeRetryDue())) RunPump();
    return;
  }
  if (editor != nullptr) editor->OnTimer(timer_id);
}

void PadloomPlugin::StartPumpTimer() {
  if (pump_timer != CLAP_INVALID_ID || host == nullptr) return;
  if (host_timer == nullptr && host->get_extension != nullptr) {
    host_timer = static_cast<const clap_host_timer_support*>(host->get_extension(host, CLAP_EXT_TIMER_SUPPORT));
  }
  if (host_timer == nullptr || host_timer->register_timer == nullptr) return;
  clap_id id = CLAP_INVALID_ID;
  if (host_timer->register_timer(host, kPumpTimerPeriodMs, &id)) pump_timer = id;
}

void PadloomPlugin::RenewPumpTimer() {
  if (pump_timer == CLAP_INVALID_ID) return;
  StopPumpTimer();
  StartPumpTimer();
}

void PadloomPlugin::StopPumpTimer() {
  if (pump_timer == CLAP_INVALID_ID) return;
  if (host_timer->unregister_timer != nullptr) host_timer->unregister_timer(host, pump_timer);
  pump_timer = CLAP_INVALID_ID;
}

void PadloomPlugin::Pump(std::vector<CloudSession::Delivery> deliveries) {
  bool changed = false;
  bool start_preview = false;
  for (CloudSession::Delivery& delivery : deliveries) {
    switch (delivery.kind) {
      case CloudSession::Delivery::Kind::Sound:
        changed |= TakeSoundDelivery(delivery);
        break;
      case CloudSession::Delivery::Kind::Preview:
        if (TakePreviewDelivery(delivery)) {
          changed = true;
          start_preview = true;
        }
        break;
      case CloudSession::Delivery::Kind::KitOpened:
        OpenDeliveredKit(delivery);
        break;
      case CloudSession::Delivery::Kind::KitSaved:
        changed |= TakeSavedKit(delivery);
        break;
    }
  }
  changed |= TakeRenderResults();

  if (std::fabs(EffectiveTempo() - rebuild_tempo) > kTempoRebuildThreshold || changed) Rebuild();
  // After the rebuild, so the snapshot carrying the new preview is published before the command.
  if (start_preview) engine.QueuePreview(preview_serial);
  // A preview that played out is no longer marked, so its row can start it again.
  if (!start_preview && preview_buffer != nullptr && !preview_id.empty() &&
      engine.FinishedPreview() == preview_serial) {
    StopPreview();
  }
  if (cloud != nullptr) RequestMissingSounds();
  engine.ReclaimSnapshots();
  TrimCaches();
}

bool PadloomPlugin::TakeSoundDelivery(CloudSession::Delivery& delivery) {
  if (delivery.buffer == nullptr) return false;
  const AudioBuffer& sound = *delivery.buffer;
  const uint64_t samples = static_cast<uint64_t>(sound.channels.size()) * sound.Frames();
  const bool shared = std::any_of(buffers.begin(), buffers.end(),
                                  [&](const auto& entry) { return entry.second == delivery.buffer; });
  if (!shared && KeptSoundSamples(delivery.id) + samples > sound_total.limit()) {
    if (cloud != nullptr) cloud->RefuseSound(delivery.id, kTooMuchSoundText);
    return false;
  }
  if (const auto info = sounds.find(delivery.id); info != sounds.end() && info->second.duration_ms < 1) {
    info->second.duration_ms = LengthMs(*delivery.buffer);
  }
  buffers[delivery.id] = std::move(delivery.buffer);
  // Counted as kept before its reservation goes, so the total never loses sight of it.
  sound_total.SetKept(KeptSoundSamples({}));
  delivery.reservation.reset();
  return true;
}

uint64_t PadloomPlugin::KeptSoundSamples(const std::string& id) const {
  std::set<const AudioBuffer*> counted;
  uint64_t samples = 0;
  for (const Pad& pad : kit.pads) {
    if (pad.asset_id.empty() || pad.asset_id == id) continue;
    const auto found = buffers.find(pad.asset_id);
    if (found == buffers.end() || found->second == nullptr || !counted.insert(found->second.get()).second) continue;
    samples += static_cast<uint64_t>(found->second->channels.size()) * found->second->Frames();
  }
  return samples;
}

bool PadloomPlugin::TakePreviewDelivery(CloudSession::Delivery& delivery) {
  if (delivery.id != preview_id || delivery.buffer == nullptr) return false;
  preview_buffer = std::move(delivery.buffer);
  ++preview_serial;
  return true;
}

void PadloomPlugin::OpenDeliveredKit(const CloudSession::Delivery& delivery) {
  OpenedKit opened =
      delivery.cloud_kit.has_value() ? FromCloudKit(*delivery.cloud_kit) : FromKitFile(delivery.document, delivery.path);
  // The host keeps the kit in the state: a kit whose state it would refuse is not opened, or the
  // instance's whole state would be lost at the next save.
  if (!StateText(StateWith(opened.kit, opened.meta, opened.sounds, opened.kit_file)).has_value()) {
    status = "This kit is too large to keep in the plug-in's state; it was not opened.";
    return;
  }
  kit_file = std::move(opened.kit_file);
  status = std::move(opened.status);
  ApplyKit(std::move(opened.kit), opened.meta, std::move(opened.sounds));
}

bool PadloomPlugin::TakeSavedKit(const CloudSession::Delivery& delivery) {
  // Every save ends in one KitSaved, also when it failed.
  saving = false;
  // A save made from a kit that has since been replaced (a new kit, another kit opened, a state
  // loaded) says nothing about the current one.
  if (delivery.kit_revision < kit_base_revision) return false;

  bool changed = false;
  for (Pad& pad : kit.pads) {
    const auto upload = delivery.uploaded.find(pad.asset_id);
    if (upload == delivery.uploaded.end()) continue;
    const std::string& old_id = upload->first;
    const std::string& new_id = upload->second;
    if (const auto decoded = buffers.find(old_id); decoded != buffers.end()) buffers[new_id] = decoded->second;
    if (const auto info = sounds.find(old_id); info != sounds.end()) sounds[new_id] = info->second;
    if (const kelvara::KitSound* record = SavedSoundRecord(delivery, new_id); record != nullptr) {
      SoundInfo& info = sounds[new_id];
      info.audio = record->audio;
      info.preview = record->preview;
      if (record->sizeBytes != 0) info.size_bytes = record->sizeBytes;
    }
    pad.asset_id = new_id;
    changed = true;
  }

  // Edits made while the save ran are not in what was stored.
  const bool stored_as_is = delivery.kit_revision == kit_revision;
  if (!delivery.kit_id.empty()) {
    meta.id = delivery.kit_id;
    meta.editable = true;
    meta.owner.clear();
    if (!delivery.path.empty()) kit_file = delivery.path;
    // A pad whose file was not uploaded is empty in the account: the account's copy is not these pads.
    const bool pads_left_out = std::any_of(kit.pads.begin(), kit.pads.end(),
                                           [](const Pad& pad) {
                                             return !pad.asset_id.empty() && !IsCloudAssetId(pad.asset_id);
                                           });
    if (stored_as_is && !pads_left_out) unsaved = false;
    MarkDirty();
  } else if (!delivery.path.empty()) {
    kit_file = delivery.path;
    if (stored_as_is) unsaved = false;
    MarkDirty();
  } else if (!delivery.uploaded.empty()) {
    unsaved = true;
    MarkDirty();
  }
  return changed;
}

bool PadloomPlugin::TakeRenderResults() {
  std::vector<RenderResult> results;
  {
    const std::lock_guard lock(render_mutex);
    results.swap(render_results);
  }
  bool changed = false;
  for (RenderResult& result : results) {
    render_pending.erase(result.key);
    if (result.buffer == nullptr) continue;
    std::erase(rendered_order, result.key);
    rendered_order.push_back(result.key);
    if (result.slice_count != 0) slice_counts[result.sound_id] = result.slice_count;
    rendered[std::move(result.key)] = std::move(result.buffer);
    changed = true;
  }
  return changed;
}

void PadloomPlugin::RequestMissingSounds() {
  if (cloud == nullptr) return;
  for (const Pad& pad : kit.pads) {
    const std::string& id = pad.asset_id;
    if (id.empty() || buffers.contains(id)) continue;
    // Sounds come in, and those that wait for the service come back, by the timer whether or not the
    // host ever activates; an instance with nothing to fetch (a host's scan, an empty kit) has none.
    StartPumpTimer();
    if (IsLocalFileId(id)) {
      cloud->RequestLocalFile(id);
    } else {
      const auto info = sounds.find(id);
      cloud->RequestSound(id, info == sounds.end() ? SoundInfo{} : info->second, false);
    }
  }
}

void PadloomPlugin::TrimCaches() {
  std::set<std::string_view> used;
  for (const Pad& pad : kit.pads) {
    if (!pad.asset_id.empty()) used.insert(pad.asset_id);
  }
  // A buffer still held by a snapshot, a voice, a delivery or the editor stays.
  std::erase_if(buffers, [&](const auto& entry) {
    return !used.contains(entry.first) && entry.second != nullptr && entry.second.use_count() == 1;
  });

  while (rendered_order.size() >= kRenderCacheTrimAt) {
    const auto oldest = rendered.find(rendered_order.front());
    if (oldest != rendered.end() && oldest->second.use_count() > 1) break;
    if (oldest != rendered.end()) {
      LetRenderGo(std::move(oldest->second));
      rendered.erase(oldest);
    }
    rendered_order.erase(rendered_order.begin());
  }
}

}  // namespace padloom
