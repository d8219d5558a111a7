/*
 * Turns a service download answer into a DownloadManifest, reading every member through the
 * json_access getters, so a missing, null or wrongly typed member gives a default instead of a
 * failure. Each element of "files" becomes a ManifestFile. Addresses pass through HttpUrlOrEmpty
 * and sizes through ClampServiceSize, so only http or https addresses and sizes from 0 to
 * kMaxServiceSizeBytes come out.
 */
#include "client/download_manifest.h"

#include "client/json_access.h"

namespace kelvara {
namespace {

using nlohmann::json;

ManifestFile ManifestFileFromJson(const json& value) {
  ManifestFile file;
  file.path = GetString(value, "path", "");
  file.url = HttpUrlOrEmpty(GetString(value, "url", ""));
  file.sizeBytes = ClampServiceSize(GetInt64(value, "size_bytes", 0));
  file.sha256 = GetString(value, "sha256", "");
  // Upper-case hex letters are folded to lower case and every other character is left alone, e.g.
  // "AbC1" becomes "abc1".
  for (char& c : file.sha256) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  file.assetId = GetString(value, "asset_id", "");
  file.attribution = GetString(value, "attribution", "");
  file.role = GetString(value, "role", "");
  return file;
}

}  // namespace

DownloadManifest DownloadManifestFromJson(const json& body) {
  DownloadManifest manifest;
  manifest.raw = body;
  const json& target = ObjectOrEmpty(body, "target");
  manifest.target.type = TargetTypeFromName(GetString(target, "type", ""));
  manifest.target.id = GetString(target, "id", "");
  manifest.entitlementId = GetString(body, "entitlement_id", "");
  manifest.expiresAt = GetString(body, "expires_at", "");
  manifest.expiresAtMs = ParseIsoTime(manifest.expiresAt);
  // A "files" member that is not an array leaves the list empty; an element that is not an object
  // still adds an entry, with every field at its default.
  if (const json* files = FindMember(body, "files"); files != nullptr && files->is_array()) {
    manifest.files.reserve(files->size());
    for (const json& element : *files) manifest.files.push_back(ManifestFileFromJson(element));
  }
  const json& zip = ObjectOrEmpty(body, "zip");
  manifest.zipUrl = HttpUrlOrEmpty(GetString(zip, "url", ""));
  manifest.zipFilename = GetString(zip, "filename", "");
  manifest.zipSizeBytes = ClampServiceSize(GetInt64(zip, "size_bytes", 0));
  return manifest;
}

}  // namespace kelvara
