#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/target.h"

namespace kelvara {

// One file of a download manifest.
struct ManifestFile {
  std::string path;  // '/'-separated, relative to the target's folder, exactly as sent
  std::string url;   // signed address of the file; empty unless http or https
  int64_t sizeBytes = 0;  // 0: unknown
  std::string sha256;     // lower-case hex; empty: unknown
  std::string assetId;
  std::string attribution;
  std::string role;
};

// The service's answer to a download request: every file of one target with its signed address.
struct DownloadManifest {
  Target target;
  std::string entitlementId;
  std::string expiresAt;    // ISO-8601 as sent
  int64_t expiresAtMs = 0;  // 0: no known expiry
  std::vector<ManifestFile> files;
  std::string zipUrl;
  std::string zipFilename;
  int64_t zipSizeBytes = 0;
  nlohmann::json raw;
};

// Accepts any JSON value and never fails; a missing or wrongly typed member gives the field's default.
DownloadManifest DownloadManifestFromJson(const nlohmann::json& body);

}  // namespace kelvara
