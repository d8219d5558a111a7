/*
 * Turns the service's JSON about kits, their sounds and uploads into the records of kit_records.h,
 * using the readers of json_access so that any value, however malformed, yields a record rather
 * than an error. CloudKitFromJson takes the shared fields from KitSummaryFromJson and builds each
 * object entry of "sounds" with KitSoundFromJson. Texts shown to the user are cut with GetText,
 * and sound addresses pass through SoundAddressOrEmpty. Each record also keeps the whole value in
 * raw. KitWebLink joins a web base and a kit id into a page address.
 */
#include "client/kit_records.h"

#include "client/catalogue_records.h"
#include "client/json_access.h"

namespace kelvara {
namespace {

using nlohmann::json;

// The reason given to an unavailable sound whose entry has no string "reason", for instance a null
// entry or a numeric reason.
constexpr char kRemoved[] = "removed";

}  // namespace

KitSummary KitSummaryFromJson(const json& value) {
  KitSummary summary;
  summary.id = GetString(value, "id", "");
  summary.title = GetText(value, "title");
  // A description may run to kMaxServiceDescriptionBytes (8192), where the other texts stop at
  // 1024.
  summary.description = GetText(value, "description", kMaxServiceDescriptionBytes);
  summary.visibility = GetText(value, "visibility");
  const json& owner = ObjectOrEmpty(value, "owner");
  summary.owner.id = GetString(owner, "id", "");
  summary.owner.name = GetText(owner, "name");
  summary.owner.handle = GetText(owner, "handle");
  summary.padCount = GetInt64(value, "pad_count", 0);
  summary.createdAt = GetString(value, "created_at", "");
  summary.updatedAt = GetString(value, "updated_at", "");
  summary.raw = value;
  return summary;
}

KitSound KitSoundFromJson(const json& value) {
  KitSound sound;
  sound.id = GetString(value, "id", "");
  sound.title = GetText(value, "title");
  sound.status = GetString(value, "status", "");
  // Only the pack's title is kept; a missing or non-object "pack" reads as an empty object and
  // gives an empty title.
  sound.pack = GetText(ObjectOrEmpty(value, "pack"), "title");
  sound.publisher = GetText(value, "publisher");
  // The list stops at kMaxRecordListItems entries, and the next line cuts each entry to
  // kMaxServiceTextBytes.
  sound.instruments = ReadStringList(value, "instruments", kMaxRecordListItems);
  for (std::string& instrument : sound.instruments) instrument = CutText(std::move(instrument));
  sound.sampleType = GetText(value, "sample_type");
  sound.durationMs = GetInt64(value, "duration_ms", 0);
  sound.bpm = GetNumber(value, "bpm");
  sound.key = GetText(value, "key");
  // An address that is not absolute http or https, is longer than kMaxSoundAddressBytes or holds
  // control characters becomes empty.
  sound.audio = SoundAddressOrEmpty(GetString(value, "audio", ""));
  sound.preview = SoundAddressOrEmpty(GetString(value, "preview", ""));
  sound.sizeBytes = GetInt64(value, "size_bytes", 0);
  sound.raw = value;
  return sound;
}

CloudKit CloudKitFromJson(const json& value) {
  CloudKit kit;
  kit.summary = KitSummaryFromJson(value);
  if (const json* data = FindMember(value, "data"); data != nullptr && data->is_object()) kit.data = *data;
  if (const json* editable = FindMember(value, "editable"); editable != nullptr && editable->is_boolean()) {
    kit.editable = editable->get<bool>();
  }
  if (const json* sounds = FindMember(value, "sounds"); sounds != nullptr && sounds->is_object()) {
    for (const auto& [id, sound] : sounds->items()) {
      // Object keys are unique, so the map grows by one on each pass; reading stops after
      // kMaxKitSounds ids, taken in the order items() gives.
      if (kit.sounds.size() == kMaxKitSounds) break;
      // A non-object entry still records its id, with no KitSound, so the kit's set of sound ids
      // stays whole.
      kit.sounds[id] = sound.is_object() ? std::optional<KitSound>(KitSoundFromJson(sound)) : std::nullopt;
    }
  }
  if (const json* unavailable = FindMember(value, "unavailable"); unavailable != nullptr && unavailable->is_object()) {
    for (const auto& [id, entry] : unavailable->items()) {
      if (kit.unavailable.size() == kMaxKitSounds) break;
      const json* reason = FindMember(entry, "reason");
      // A reason that is missing or not a string gives kRemoved.
      kit.unavailable[id] = reason != nullptr && reason->is_string() ? reason->get<std::string>() : kRemoved;
    }
  }
  kit.raw = value;
  return kit;
}

Upload UploadFromJson(const json& value) {
  Upload upload;
  upload.raw = value;
  upload.id = GetString(value, "id", "");
  upload.status = GetString(value, "status", "");
  upload.error = GetString(value, "error", "");
  upload.assetId = GetString(value, "asset_id", "");
  upload.usedBytes = GetInt64(value, "used_bytes", 0);
  upload.quotaBytes = GetInt64(value, "quota_bytes", 0);
  return upload;
}

std::string KitWebLink(std::string_view webBase, std::string_view kitId) {
  while (!webBase.empty() && webBase.back() == '/') webBase.remove_suffix(1);
  std::string link(webBase);
  link += "/pads?kit=";
  link += kitId;
  return link;
}

}  // namespace kelvara
