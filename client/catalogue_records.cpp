/*
 * Turns the service's JSON answers into catalogue records without ever failing: every lookup goes
 * through the json_access helpers, which give a default for a missing or wrongly typed member.
 * Private helpers in the unnamed namespace each handle one kind of field (32-bit numbers, sizes,
 * text lists, addresses, booleans), and the public readers combine them field by field. Nested
 * sections are fetched with ObjectOrEmpty, so a missing "sample" or "program" object simply leaves
 * its fields at their defaults. Texts are cut, lists are capped, addresses go through the address
 * filters and counts are clamped at zero.
 */
#include "client/catalogue_records.h"

#include <algorithm>
#include <limits>

#include "client/json_access.h"

namespace kelvara {
namespace {

using nlohmann::json;

// A 32-bit field saturates rather than wrapping: 2^32 + 44100 is no sample rate of 44100.
int32_t GetInt32(const json& value, std::string_view key) {
  // The 64-bit value is clamped to the int32 range before the cast: 4295011396 (2^32 + 44100)
  // becomes 2147483647, and a huge negative becomes the int32 minimum.
  return static_cast<int32_t>(std::clamp<int64_t>(GetInt64(value, key, 0), std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int64_t GetSize(const json& value, std::string_view key) { return ClampServiceSize(GetInt64(value, key, 0)); }

// The first kMaxRecordListItems texts of a list, each cut as a title is.
std::vector<std::string> ReadTextList(const json& value, std::string_view key) {
  // ReadStringList already stops at kMaxRecordListItems, so at most 64 texts are cut here.
  std::vector<std::string> list = ReadStringList(value, key, kMaxRecordListItems);
  for (std::string& text : list) text = CutText(std::move(text));
  return list;
}

std::string GetUrl(const json& value, std::string_view key) { return HttpUrlOrEmpty(GetString(value, key, "")); }

bool GetBool(const json& value, std::string_view key) {
  const json* member = FindMember(value, key);
  // Only a JSON true gives true; the string "true" or the number 1 gives false.
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

std::optional<PackRef> PackRefFromJson(const json& value) {
  const json* pack = FindMember(value, "pack");
  // A missing or non-object "pack" leaves the asset's pack empty rather than holding a record of
  // empty strings.
  if (pack == nullptr || !pack->is_object()) return std::nullopt;
  PackRef ref;
  ref.id = GetString(*pack, "id", "");
  ref.slug = GetString(*pack, "slug", "");
  ref.title = GetText(*pack, "title");
  ref.sourceUrl = GetUrl(*pack, "source_url");
  return ref;
}

std::optional<License> MemberLicense(const json& value) {
  const json* license = FindMember(value, "license");
  // LicenseFromJson gives no value for a non-object or an empty object, so both leave the license
  // unset.
  return license != nullptr ? LicenseFromJson(*license) : std::nullopt;
}

std::string MemberUrl(const json& value, std::string_view key) {
  const json* member = FindMember(value, key);
  return member != nullptr ? UrlOf(*member) : std::string();
}

std::optional<TaxonomyTerm> TermFromJson(const json& value) {
  TaxonomyTerm term;
  term.path = GetString(value, "path", "");
  // A term without a path is skipped by the facet reader rather than kept empty.
  if (term.path.empty()) return std::nullopt;
  // Value and label fall back to the path, so {"path":"drums/kick"} gives value and label
  // "drums/kick" and depth 0.
  term.value = GetString(value, "value", term.path);
  term.label = CutText(GetString(value, "label", term.path));
  term.depth = GetInt32(value, "depth");
  return term;
}

}  // namespace

std::optional<int64_t> CountOf(const json& value) {
  // The unsigned case comes first because nlohmann also reports unsigned numbers as integers; read
  // as int64, a value above the int64 maximum would not stay in range, so it is clamped to that
  // maximum instead.
  if (value.is_number_unsigned()) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(value.get<uint64_t>(), kMax));
  }
  // Negative counts become 0, for example -3 gives 0.
  if (value.is_number_integer()) return std::max<int64_t>(value.get<int64_t>(), 0);
  // A float goes through the saturating conversion and is then floored at 0; booleans, strings and
  // null reach the last line and give no value.
  if (value.is_number_float()) return std::max<int64_t>(SaturatingInt64(value.get<double>()), 0);
  return std::nullopt;
}

FacetCounts ReadFacetCounts(const json& value) {
  FacetCounts facets;
  if (!value.is_object()) return facets;
  for (const auto& [name, counts] : value.items()) {
    // A facet group that is not an object is skipped.
    if (!counts.is_object()) continue;
    std::map<std::string, int64_t> kept;
    for (const auto& [term, count] : counts.items()) {
      // Counts that are not numbers are dropped one by one, keeping the rest of the group.
      if (const std::optional<int64_t> number = CountOf(count)) kept[term] = *number;
    }
    // A group left with no counts is omitted, so every kept facet has at least one term.
    if (!kept.empty()) facets[name] = std::move(kept);
  }
  return facets;
}

Asset AssetFromJson(const json& value) {
  Asset asset;
  asset.id = GetText(value, "id");
  asset.kind = GetText(value, "kind");
  asset.title = GetText(value, "title");
  // The description uses the larger description limit instead of the default cut for texts.
  asset.description = GetText(value, "description", kMaxServiceDescriptionBytes);
  asset.author = GetText(value, "author");
  asset.authorUrl = GetUrl(value, "author_url");
  asset.sourceUrl = GetUrl(value, "source_url");
  // The publisher's name comes from a nested object; a publisher given as a plain string yields an
  // empty name here.
  asset.publisher = GetText(ObjectOrEmpty(value, "publisher"), "name");
  asset.pack = PackRefFromJson(value);
  asset.license = MemberLicense(value);
  asset.attribution = GetText(value, "attribution");
  asset.tags = ReadTextList(value, "tags");
  asset.genres = ReadTextList(value, "genres");
  asset.instruments = ReadTextList(value, "instruments");
  asset.moods = ReadTextList(value, "moods");
  const json& sample = ObjectOrEmpty(value, "sample");
  asset.sampleType = GetText(sample, "sample_type");
  // A negative duration is stored as 0.
  asset.durationMs = std::max<int64_t>(GetInt64(sample, "duration_ms", 0), 0);
  asset.sampleRate = GetInt32(sample, "sample_rate");
  asset.bitDepth = GetInt32(sample, "bit_depth");
  asset.channels = GetInt32(sample, "channels");
  // "music" sits inside "sample", so a missing sample object also leaves bpm and key at their
  // defaults.
  const json& music = ObjectOrEmpty(sample, "music");
  asset.bpm = GetNumber(music, "bpm");
  asset.key = GetText(music, "key");
  const json& program = ObjectOrEmpty(value, "program");
  asset.programType = GetText(program, "program_type");
  asset.format = GetText(program, "format");
  asset.zoneCount = GetInt32(program, "zone_count");
  asset.downloadSizeBytes = GetSize(value, "download_size_bytes");
  const json& previews = ObjectOrEmpty(value, "previews");
  // The preview and audio addresses go through SoundAddressOrEmpty rather than the plain address
  // filter the other address fields use.
  asset.previewMp3 = SoundAddressOrEmpty(GetString(previews, "mp3", ""));
  asset.waveformPeaks = GetText(previews, "waveform_peaks", kMaxServiceDescriptionBytes);
  const json& webAudio = ObjectOrEmpty(value, "web_audio");
  asset.webAudioUrl = SoundAddressOrEmpty(GetString(webAudio, "url", ""));
  asset.webAudioFormat = GetText(webAudio, "format");
  asset.webAudioSizeBytes = GetSize(webAudio, "size_bytes");
  asset.artwork = MemberUrl(value, "artwork");
  asset.publishedAt = GetText(value, "published_at");
  return asset;
}

Pack PackFromJson(const json& value) {
  Pack pack;
  pack.id = GetString(value, "id", "");
  pack.slug = GetString(value, "slug", "");
  pack.title = GetText(value, "title");
  pack.subtitle = GetText(value, "subtitle");
  pack.description = GetText(value, "description", kMaxServiceDescriptionBytes);
  pack.packType = GetString(value, "pack_type", "");
  // A pack's publisher can be a plain string or an object with a "name"; the string form is taken
  // as it is.
  if (const json* publisher = FindMember(value, "publisher"); publisher != nullptr && publisher->is_string()) {
    pack.publisher = publisher->get<std::string>();
  } else {
    pack.publisher = GetString(ObjectOrEmpty(value, "publisher"), "name", "");
  }
  pack.cover = MemberUrl(value, "cover");
  pack.license = MemberLicense(value);
  pack.tags = ReadTextList(value, "tags");
  pack.genres = ReadTextList(value, "genres");
  pack.publishedAt = GetString(value, "published_at", "");
  // The whole answer is kept alongside the read fields.
  pack.raw = value;
  return pack;
}

std::optional<License> LicenseFromJson(const json& value) {
  // An empty object counts as no license, just as a non-object does.
  if (!value.is_object() || value.empty()) return std::nullopt;
  License license;
  license.id = GetString(value, "id", "");
  license.slug = GetString(value, "slug", "");
  license.title = GetText(value, "title");
  license.url = GetUrl(value, "url");
  license.attributionRequired = GetBool(value, "attribution_required");
  return license;
}

Acquisition AcquisitionFromJson(const json& value, std::string_view webBase) {
  Acquisition acquisition;
  acquisition.id = GetString(value, "id", "");
  const json& target = ObjectOrEmpty(value, "target");
  acquisition.target.type = TargetTypeFromName(GetString(target, "type", ""));
  acquisition.target.id = GetString(target, "id", "");
  acquisition.scope = GetString(value, "scope", "");
  acquisition.status = GetString(value, "status", "");
  const json& license = ObjectOrEmpty(value, "license");
  acquisition.licenseSlug = GetString(license, "slug", "");
  acquisition.licenseTitle = GetText(license, "title");
  // A relative license address is made absolute against the web base the Client derived or was
  // given.
  acquisition.licenseUrl = AbsoluteUrl(GetString(license, "url", ""), webBase);
  acquisition.grantedAt = GetString(value, "granted_at", "");
  acquisition.raw = value;
  return acquisition;
}

TaxonomyFacet TaxonomyFacetFromJson(const json& value) {
  TaxonomyFacet facet;
  facet.slug = GetString(value, "slug", "");
  // The label falls back to the slug and is cut like other texts.
  facet.label = CutText(GetString(value, "label", facet.slug));
  facet.field = GetString(value, "field", "");
  facet.selection = GetString(value, "selection", "");
  facet.appliesTo = ReadTextList(value, "applies_to");
  if (const json* terms = FindMember(value, "terms"); terms != nullptr && terms->is_array()) {
    for (const json& element : *terms) {
      // The check counts kept terms, so elements without a path do not use up the limit of
      // kMaxFacetTerms.
      if (facet.terms.size() == kMaxFacetTerms) break;
      if (std::optional<TaxonomyTerm> term = TermFromJson(element)) facet.terms.push_back(std::move(*term));
    }
  }
  return facet;
}

Account AccountFromJson(const json& value) {
  Account account;
  account.id = GetString(value, "id", "");
  account.name = GetText(value, "name");
  account.handle = GetText(value, "handle");
  account.email = GetText(value, "email");
  // Scopes come from the nested "token" object; without it the list is empty.
  account.scopes = ReadTextList(ObjectOrEmpty(value, "token"), "scopes");
  account.raw = value;
  return account;
}

std::string UrlOf(const json& value) {
  // An object gives its "url" member through the same filter as a string does.
  if (value.is_object()) return GetUrl(value, "url");
  if (value.is_string()) return HttpUrlOrEmpty(value.get<std::string>());
  return {};
}

std::string AbsoluteUrl(std::string_view url, std::string_view base) {
  // An empty address stays empty instead of turning into the base itself.
  if (url.empty()) return {};
  // An absolute http or https address is returned unchanged, without going through the filter.
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  std::string absolute(base);
  // The slash is added only when missing: "terms" and "/terms" both end up as the base followed by
  // "/terms".
  if (!url.starts_with('/')) absolute += '/';
  absolute += url;
  return HttpUrlOrEmpty(std::move(absolute));
}

}  // namespace kelvara
