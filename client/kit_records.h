#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvara {

// Kits kept on the service and sounds uploaded for them. Every reader accepts any JSON value and never
// fails: a missing, null or wrongly typed member gives the field's default; `raw` keeps the whole value.

struct KitOwner {
  std::string id;
  std::string name;
  std::string handle;
};

struct KitSummary {
  std::string id;
  std::string title;
  std::string description;
  std::string visibility;
  KitOwner owner;
  int64_t padCount = 0;
  std::string createdAt;
  std::string updatedAt;
  nlohmann::json raw;
};

// The service's record of one sound a kit uses.
struct KitSound {
  std::string id;
  std::string title;
  std::string status;
  std::string pack;  // the pack's title
  std::string publisher;
  std::vector<std::string> instruments;
  std::string sampleType;
  int64_t durationMs = 0;
  double bpm = 0.0;
  std::string key;
  std::string audio;    // address of the sound's audio
  std::string preview;  // address of its preview
  int64_t sizeBytes = 0;
  nlohmann::json raw;
};

// The most sound records and unavailable sounds read of one kit: a kit of 64 pads uses 64 sounds at most,
// and the rest of a longer list is left.
inline constexpr size_t kMaxKitSounds = 256;

struct CloudKit {
  KitSummary summary;
  nlohmann::json data;  // the kit document; null unless the service sent an object
  bool editable = false;
  // Every sound of the kit; no record where the service does not describe the sound to this user.
  std::map<std::string, std::optional<KitSound>> sounds;
  std::map<std::string, std::string> unavailable;  // sound id -> reason
  nlohmann::json raw;
};

struct Upload {
  std::string id;
  std::string status;
  std::string error;
  std::string assetId;  // the sound the upload became, once processed
  int64_t usedBytes = 0;
  int64_t quotaBytes = 0;
  nlohmann::json raw;
};

KitSummary KitSummaryFromJson(const nlohmann::json& value);
KitSound KitSoundFromJson(const nlohmann::json& value);
CloudKit CloudKitFromJson(const nlohmann::json& value);
Upload UploadFromJson(const nlohmann::json& value);

// The address of a kit's page on the service's web site.
std::string KitWebLink(std::string_view webBase, std::string_view kitId);

}  // namespace kelvara
