// Any bytes read as a service answer through every catalogue and manifest reader: nothing crashes or
// throws, no address that is not http or https comes out, and sizes and counts stay within bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/catalogue_records.h"
#include "client/download_manifest.h"
#include "client/json_access.h"
#include "client/text.h"

namespace {

using kelvara::kMaxServiceSizeBytes;

// std::abort fires in every build, so a broken property ends the run whether or not NDEBUG is set.
void Check(bool holds) {
  if (!holds) std::abort();
}

// Prefixes are compared ignoring ASCII case, and substr copes with short text: "http" alone fails
// the check while "" passes.
void CheckUrl(const std::string& url) {
  Check(url.empty() || kelvara::EqualsIgnoringAsciiCase(url.substr(0, 7), "http://") ||
        kelvara::EqualsIgnoringAsciiCase(url.substr(0, 8), "https://"));
}

void CheckSize(int64_t size) { Check(size >= 0 && size <= kMaxServiceSizeBytes); }

// Feeds one value, of any shape, to every catalogue and manifest reader in turn and checks the
// addresses, sizes and counts in each result.
void ReadAll(const nlohmann::json& value) {
  const kelvara::Page<kelvara::Asset> page = kelvara::ReadPage(value, kelvara::AssetFromJson, 100);
  Check(!page.total || *page.total >= 0);
  for (const auto& [facet, counts] : page.facets) {
    // A facet that is present must carry at least one term count.
    Check(!counts.empty());
    for (const auto& [term, count] : counts) Check(count >= 0);
  }
  for (const kelvara::Asset& asset : page.items) {
    for (const std::string* url : {&asset.authorUrl, &asset.sourceUrl, &asset.previewMp3, &asset.webAudioUrl,
                                   &asset.artwork}) {
      CheckUrl(*url);
    }
    if (asset.license) CheckUrl(asset.license->url);
    if (asset.pack) CheckUrl(asset.pack->sourceUrl);
    CheckSize(asset.downloadSizeBytes);
    CheckSize(asset.webAudioSizeBytes);
    Check(asset.durationMs >= 0);
  }
  const kelvara::Pack pack = kelvara::PackFromJson(value);
  CheckUrl(pack.cover);
  const kelvara::Acquisition acquisition = kelvara::AcquisitionFromJson(value, "https://kelvara.example");
  CheckUrl(acquisition.licenseUrl);
  for (const kelvara::TaxonomyTerm& term : kelvara::TaxonomyFacetFromJson(value).terms) Check(!term.path.empty());
  (void)kelvara::AccountFromJson(value);
  CheckUrl(kelvara::UrlOf(value));

  const kelvara::DownloadManifest manifest = kelvara::DownloadManifestFromJson(value);
  CheckUrl(manifest.zipUrl);
  CheckSize(manifest.zipSizeBytes);
  for (const kelvara::ManifestFile& file : manifest.files) {
    CheckUrl(file.url);
    CheckSize(file.sizeBytes);
    // Checks the manifest's case folding: no upper-case hex letter survives.
    Check(file.sha256.find_first_of("ABCDEF") == std::string::npos);
  }
  (void)manifest.raw.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Text that does not parse, is nested too deep, or cannot be rescued by the UTF-8 repair ends
  // the run here.
  const std::optional<nlohmann::json> value = kelvara::ParseJsonQuietly(input);
  if (!value) return 0;
  ReadAll(*value);
  // The members of an object are also read one by one, so a nested answer reaches the readers at
  // the top level too.
  if (value->is_object()) {
    for (const auto& member : value->items()) ReadAll(member.value());
  }
  // At most 64 bytes of the input are tried as an address against a fixed https base; the result
  // must be empty or http or https.
  CheckUrl(kelvara::AbsoluteUrl(input.substr(0, 64), "https://kelvara.example"));
  return 0;
}
