/*
 * The Client's catalogue calls: each one checks its input, sends one request through
 * Client::Request with a method, path, query pairs, optional JSON body and auth mode, then turns
 * the JSON answer into records with the readers of catalogue_records. Sound, pack, search and
 * taxonomy reads go out without authorization; the account, acquisitions and download manifests
 * require a token. Request drops every query pair whose value is empty, so QueryPairs can list
 * every filter and only the ones that are set are sent. Acquire alone sends an idempotency key,
 * which also lets Request retry it after a network error.
 */
#include "client/catalogue.h"

#include <algorithm>
#include <charconv>

#include "client/client.h"
#include "client/json_access.h"
#include "client/text.h"

namespace kelvara {
namespace {

using nlohmann::json;

constexpr int32_t kMinLimit = 1;
constexpr int32_t kMaxLimit = 100;

Error InvalidTarget() { return Error(ErrorKind::InvalidArgument, "empty target id", "invalid_target"); }

// Pack slugs carry hyphens, which ids never do; both stay one plain path segment.
bool IsValidSlugOrId(std::string_view text) {
  // An empty text or one longer than 128 characters is refused before any request is made.
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    // The same characters as IsValidId plus the hyphen, so both a slug and an id pass.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

FormPairs QueryPairs(const AssetQuery& query) {
  // Unset filters become empty values, for example includeFacets false gives "include" an empty
  // value, and Request then leaves those pairs out.
  FormPairs pairs = {
      {"q", query.q},
      {"kind", query.kind},
      {"pack", query.pack},
      {"sample_type", query.sampleType},
      {"instrument", JoinList(query.instruments)},
      {"genre", JoinList(query.genres)},
      {"mood", JoinList(query.moods)},
      {"tag", JoinList(query.tags)},
      {"attribute", JoinList(query.attributes)},
      {"include", query.includeFacets ? "facets" : ""},
      {"web_audio", query.webAudio ? "true" : ""},
      {"sort", query.sort},
      {"bpm_min", query.bpmMin ? FormatDouble(*query.bpmMin) : ""},
      {"bpm_max", query.bpmMax ? FormatDouble(*query.bpmMax) : ""},
      {"key", query.key},
      {"limit", std::to_string(std::clamp(query.limit, kMinLimit, kMaxLimit))},
      {"cursor", query.cursor},
  };
  // Extra pairs follow the standard ones in their own order; an empty value among them is dropped
  // like any other.
  pairs.insert(pairs.end(), query.extra.begin(), query.extra.end());
  return pairs;
}

}  // namespace

json TargetBody(const Target& target) {
  // Any type other than Asset is sent as a pack.
  return {{target.type == TargetType::Asset ? "asset_id" : "pack_id", target.id}};
}

std::string TermsUrlOf(const Error& error) { return HttpUrlOrEmpty(GetString(error.details, "terms_url", "")); }

std::string JoinList(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    // The comma goes only between items, so {"a","b"} gives "a,b" and an empty list gives an empty
    // value, which Request leaves out.
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  return joined;
}

std::string FormatDouble(double value) {
  char buffer[32];
  // to_chars ignores the locale; six significant digits give "120.5" for 120.5 and "1.23457e+06"
  // for 1234567.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  // On failure the empty text means Request sends no bound at all.
  if (error != std::errc()) return {};
  return std::string(buffer, end);
}

Result<Page<Asset>> Client::Search(const AssetQuery& query) {
  Result<json> answer = Request("GET", "/v1/assets", QueryPairs(query), nullptr, AuthMode::None, "");
  if (!answer.ok()) return std::move(answer).error();
  // The page reader stops at the clamped limit, so a longer "data" array is cut to what was asked
  // for.
  return ReadPage(answer.value(), AssetFromJson, static_cast<size_t>(std::clamp(query.limit, kMinLimit, kMaxLimit)));
}

Result<Asset> Client::GetAsset(const std::string& id) {
  // The id is checked before it becomes a path segment, so a slash or dot never reaches the
  // address.
  if (!IsValidId(id)) return InvalidIdError("a sound", id);
  Result<json> answer = Request("GET", "/v1/assets/" + PercentEncode(id), {}, nullptr, AuthMode::None, "");
  if (!answer.ok()) return std::move(answer).error();
  return AssetFromJson(answer.value());
}

Result<Pack> Client::GetPack(const std::string& slugOrId) {
  if (!IsValidSlugOrId(slugOrId)) return InvalidIdError("a pack", slugOrId);
  Result<json> answer = Request("GET", "/v1/packs/" + PercentEncode(slugOrId), {}, nullptr, AuthMode::None, "");
  if (!answer.ok()) return std::move(answer).error();
  return PackFromJson(answer.value());
}

Result<std::vector<TaxonomyFacet>> Client::GetTaxonomy(const std::string& lang) {
  Result<json> answer = Request("GET", "/v1/taxonomy", {{"lang", lang}}, nullptr, AuthMode::None, "");
  if (!answer.ok()) return std::move(answer).error();
  std::vector<TaxonomyFacet> facets;
  if (const json* data = FindMember(answer.value(), "data"); data != nullptr && data->is_array()) {
    for (const json& element : *data) {
      // At most kMaxTaxonomyFacets facets are kept; the rest of the array is not read.
      if (facets.size() == kMaxTaxonomyFacets) break;
      facets.push_back(TaxonomyFacetFromJson(element));
    }
  }
  return facets;
}

Result<Account> Client::GetAccount() {
  Result<json> answer = Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "");
  if (!answer.ok()) return std::move(answer).error();
  return AccountFromJson(answer.value());
}

Result<AcquireResult> Client::Acquire(const Target& target, bool acceptTerms) {
  if (target.id.empty()) return InvalidTarget();
  json body = TargetBody(target);
  if (acceptTerms) body["accept_terms"] = true;
  int32_t status = 0;
  // A new key per call: the retries inside Request resend this same key, while a second Acquire
  // call is a new acquisition attempt.
  Result<json> answer = Request("POST", "/v1/acquisitions", {}, body, AuthMode::Required, NewUuidV4(), &status);
  if (!answer.ok()) return std::move(answer).error();
  // created is true only for status 201; Request fills status only once a final answer has
  // arrived.
  return AcquireResult{AcquisitionFromJson(answer.value(), webBase_), status == 201};
}

Result<DownloadManifest> Client::RequestDownload(const Target& target) {
  if (target.id.empty()) return InvalidTarget();
  // No idempotency key here, so Request does not retry this POST after a network error.
  Result<json> answer = Request("POST", "/v1/downloads", {}, TargetBody(target), AuthMode::Required, "");
  if (!answer.ok()) return std::move(answer).error();
  return DownloadManifestFromJson(answer.value());
}

}  // namespace kelvara
