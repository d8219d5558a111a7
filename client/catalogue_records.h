#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/target.h"

namespace kelvara {

// The service's catalogue as records. Every reader accepts any JSON value and never fails: a missing,
// null or wrongly typed member gives the field's default; `raw` keeps the whole value of the records
// that are read once (the sounds and facets of search pages and the taxonomy, kept and copied by the
// browser, keep only their fields). Addresses are kept only when they are http or https, sizes and
// counts only within sane bounds, and every list of a record holds at most kMaxRecordListItems texts.

using FacetCounts = std::map<std::string, std::map<std::string, int64_t>>;

template <typename T>
struct Page {
  std::vector<T> items;
  bool hasMore = false;
  std::string nextCursor;
  std::optional<int64_t> total;
  FacetCounts facets;
};

struct PackRef {
  std::string id;
  std::string slug;
  std::string title;
  std::string sourceUrl;
};

struct License {
  std::string id;
  std::string slug;
  std::string title;
  std::string url;
  bool attributionRequired = false;
};

// A sound or program of the catalogue.
struct Asset {
  std::string id;
  std::string kind;
  std::string title;
  std::string description;
  std::string author;
  std::string authorUrl;
  std::string sourceUrl;
  std::string publisher;
  std::optional<PackRef> pack;
  std::optional<License> license;
  std::string attribution;
  std::vector<std::string> tags;
  std::vector<std::string> genres;
  std::vector<std::string> instruments;
  std::vector<std::string> moods;
  std::string sampleType;
  int64_t durationMs = 0;
  int32_t sampleRate = 0;
  int32_t bitDepth = 0;
  int32_t channels = 0;
  double bpm = 0.0;
  std::string key;
  std::string programType;
  std::string format;
  int32_t zoneCount = 0;
  int64_t downloadSizeBytes = 0;
  std::string previewMp3;  // address of the preview audio
  std::string webAudioUrl;  // address of the sound's own audio
  std::string webAudioFormat;
  int64_t webAudioSizeBytes = 0;
  std::string waveformPeaks;
  std::string artwork;
  std::string publishedAt;  // ISO-8601 as sent
};

struct Pack {
  std::string id;
  std::string slug;
  std::string title;
  std::string subtitle;
  std::string description;
  std::string packType;
  std::string publisher;
  std::string cover;
  std::optional<License> license;
  std::vector<std::string> tags;
  std::vector<std::string> genres;
  std::string publishedAt;
  nlohmann::json raw;
};

// The user's entitlement to download a pack or a sound.
struct Acquisition {
  std::string id;
  Target target;
  std::string scope;
  std::string status;
  std::string licenseSlug;
  std::string licenseTitle;
  std::string licenseUrl;  // absolute, against the web base
  std::string grantedAt;
  nlohmann::json raw;
};

struct TaxonomyTerm {
  std::string path;
  std::string value;
  std::string label;
  int32_t depth = 0;
};

// One filter dimension of the catalogue.
struct TaxonomyFacet {
  std::string slug;
  std::string label;
  std::string field;
  std::string selection;
  std::vector<std::string> appliesTo;
  std::vector<TaxonomyTerm> terms;
};

struct Account {
  std::string id;
  std::string name;
  std::string handle;
  std::string email;
  std::vector<std::string> scopes;
  nlohmann::json raw;
};

// A JSON number as a count: truncated toward zero, negative ones as 0; no value for a non-number.
std::optional<int64_t> CountOf(const nlohmann::json& value);
FacetCounts ReadFacetCounts(const nlohmann::json& value);

// The most facets of a taxonomy and terms of a facet that are read; the rest of a longer list is left.
inline constexpr size_t kMaxTaxonomyFacets = 64;
inline constexpr size_t kMaxFacetTerms = 1024;
// The most texts a list inside a record (tags, genres, scopes) keeps.
inline constexpr size_t kMaxRecordListItems = 64;

// One page of a list answer: the first `maxItems` elements of "data" through the item reader, so a page
// holds no more than was asked for.
template <typename Reader>
auto ReadPage(const nlohmann::json& value, Reader readItem, size_t maxItems)
    -> Page<std::invoke_result_t<Reader, const nlohmann::json&>> {
  Page<std::invoke_result_t<Reader, const nlohmann::json&>> page;
  if (!value.is_object()) return page;
  if (const auto data = value.find("data"); data != value.end() && data->is_array()) {
    const size_t count = std::min(data->size(), maxItems);
    page.items.reserve(count);
    for (size_t i = 0; i < count; ++i) page.items.push_back(readItem((*data)[i]));
  }
  const auto hasMore = value.find("has_more");
  page.hasMore = hasMore != value.end() && hasMore->is_boolean() && hasMore->template get<bool>();
  if (const auto cursor = value.find("next_cursor"); cursor != value.end() && cursor->is_string()) {
    page.nextCursor = cursor->template get<std::string>();
  }
  if (const auto total = value.find("total"); total != value.end()) page.total = CountOf(*total);
  if (const auto facets = value.find("facets"); facets != value.end()) page.facets = ReadFacetCounts(*facets);
  return page;
}

Asset AssetFromJson(const nlohmann::json& value);
Pack PackFromJson(const nlohmann::json& value);
std::optional<License> LicenseFromJson(const nlohmann::json& value);
Acquisition AcquisitionFromJson(const nlohmann::json& value, std::string_view webBase);
TaxonomyFacet TaxonomyFacetFromJson(const nlohmann::json& value);
Account AccountFromJson(const nlohmann::json& value);

// An object's "url" member, or a string itself; empty for anything else or another scheme.
std::string UrlOf(const nlohmann::json& value);
// A relative address put under the base; absolute http and https addresses stay as they are.
std::string AbsoluteUrl(std::string_view url, std::string_view base);

}  // namespace kelvara
