/*
 * Tests the readers that turn the service's JSON into sound, pack, page, taxonomy, acquisition and
 * account records, and the two address helpers. The cases feed complete, missing, mistyped and
 * oversized members. They check that a bad member gives its field's default, that numbers saturate
 * at their bounds instead of wrapping, and that texts and lists are cut to fixed limits. They also
 * check that only http and https addresses are kept, and that a relative licence link is joined to
 * the web base.
 */
#include "client/catalogue_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "client/json_access.h"

namespace kelvara {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The ceiling that 64-bit fields such as durations and page totals saturate at, for the cases
// below to compare against.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// One record with every member present in the shape the reader expects. Tags mix a plain string
// with an object carrying a name, and instruments use an object carrying a slug, so list items may
// come as text or as either object form.
TEST(CatalogueRecordsTest, AssetReadsEveryFieldFromItsMember) {
  const json value = json::parse(R"({
    "id": "ast_10000000000000000000000000", "kind": "sample", "title": "Round Kick", "description": "deep", "author": "Ana",
    "author_url": "https://ana.example", "source_url": "http://src.example/k", "publisher": {"name": "Kelvara"},
    "pack": {"id": "pk_1", "slug": "starter", "title": "Starter", "source_url": "https://p.example"},
    "license": {"id": "l1", "slug": "std", "title": "Standard", "url": "https://l.example", "attribution_required": true},
    "attribution": "Ana / Kelvara", "tags": ["drums", {"name": "808"}], "genres": ["hip-hop"],
    "instruments": [{"slug": "kick"}], "moods": ["dark"],
    "sample": {"sample_type": "one-shot", "duration_ms": 900, "sample_rate": 44100, "bit_depth": 24, "channels": 2,
               "music": {"bpm": 92.5, "key": "C minor"}},
    "program": {"program_type": "drum-kit", "format": "sfz", "zone_count": 16},
    "download_size_bytes": 79380, "previews": {"mp3": "https://cdn/p.mp3", "waveform_peaks": "0,1,2"},
    "web_audio": {"url": "https://cdn/a.wav", "format": "wav", "size_bytes": 158760},
    "artwork": {"url": "https://cdn/art.png"}, "published_at": "2026-01-02T03:04:05Z"
  })");
  const Asset asset = AssetFromJson(value);
  EXPECT_EQ(asset.id, "ast_10000000000000000000000000");
  EXPECT_EQ(asset.kind, "sample");
  EXPECT_EQ(asset.title, "Round Kick");
  EXPECT_EQ(asset.description, "deep");
  EXPECT_EQ(asset.author, "Ana");
  EXPECT_EQ(asset.authorUrl, "https://ana.example");
  EXPECT_EQ(asset.sourceUrl, "http://src.example/k");
  // An object publisher gives its name. The next test shows that a plain string publisher is
  // dropped for a sound, although a pack accepts one.
  EXPECT_EQ(asset.publisher, "Kelvara");
  ASSERT_TRUE(asset.pack);
  EXPECT_EQ(asset.pack->id, "pk_1");
  EXPECT_EQ(asset.pack->slug, "starter");
  EXPECT_EQ(asset.pack->title, "Starter");
  EXPECT_EQ(asset.pack->sourceUrl, "https://p.example");
  ASSERT_TRUE(asset.license);
  EXPECT_EQ(asset.license->id, "l1");
  EXPECT_EQ(asset.license->slug, "std");
  EXPECT_EQ(asset.license->title, "Standard");
  EXPECT_EQ(asset.license->url, "https://l.example");
  EXPECT_TRUE(asset.license->attributionRequired);
  EXPECT_EQ(asset.attribution, "Ana / Kelvara");
  EXPECT_EQ(asset.tags, (Strings{"drums", "808"}));
  EXPECT_EQ(asset.genres, (Strings{"hip-hop"}));
  EXPECT_EQ(asset.instruments, (Strings{"kick"}));
  EXPECT_EQ(asset.moods, (Strings{"dark"}));
  // These come only from the nested sample member, and tempo and key only from sample.music. The
  // next test shows the same members at top level are ignored.
  EXPECT_EQ(asset.sampleType, "one-shot");
  EXPECT_EQ(asset.durationMs, 900);
  EXPECT_EQ(asset.sampleRate, 44100);
  EXPECT_EQ(asset.bitDepth, 24);
  EXPECT_EQ(asset.channels, 2);
  EXPECT_EQ(asset.bpm, 92.5);
  EXPECT_EQ(asset.key, "C minor");
  EXPECT_EQ(asset.programType, "drum-kit");
  EXPECT_EQ(asset.format, "sfz");
  EXPECT_EQ(asset.zoneCount, 16);
  EXPECT_EQ(asset.downloadSizeBytes, 79380);
  EXPECT_EQ(asset.previewMp3, "https://cdn/p.mp3");
  EXPECT_EQ(asset.waveformPeaks, "0,1,2");
  EXPECT_EQ(asset.webAudioUrl, "https://cdn/a.wav");
  EXPECT_EQ(asset.webAudioFormat, "wav");
  EXPECT_EQ(asset.webAudioSizeBytes, 158760);
  EXPECT_EQ(asset.artwork, "https://cdn/art.png");
  EXPECT_EQ(asset.publishedAt, "2026-01-02T03:04:05Z");
}

// Each case holds one malformed member and a predicate on the resulting Asset. The JSON is
// streamed on failure, so the failing case is named.
TEST(CatalogueRecordsTest, AssetMembersMissingMistypedOrHostileGiveDefaults) {
  struct Case {
    const char* json;
    bool (*holds)(const Asset&);
  };
  // A pack object is kept even when empty, but a license needs at least one member to exist.
  // attribution_required counts only as a JSON boolean, so 1 leaves it false. A bpm counts only as
  // a number, and non-string list items are skipped while the strings around them stay.
  const Case cases[] = {
      {R"({"publisher": "Kelvara"})", [](const Asset& a) { return a.publisher.empty(); }},
      {R"({"pack": "starter"})", [](const Asset& a) { return !a.pack; }},
      {R"({"pack": 7})", [](const Asset& a) { return !a.pack; }},
      {R"({"pack": {}})", [](const Asset& a) { return a.pack && a.pack->id.empty(); }},
      {R"({"license": {}})", [](const Asset& a) { return !a.license; }},
      {R"({"license": null})", [](const Asset& a) { return !a.license; }},
      {R"({"license": "cc0"})", [](const Asset& a) { return !a.license; }},
      {R"({"license": {"attribution_required": 1}})",
       [](const Asset& a) { return a.license && !a.license->attributionRequired; }},
      {R"({"sample": {"music": {"bpm": 120}}})", [](const Asset& a) { return a.bpm == 120.0; }},
      {R"({"sample": {"music": {"bpm": "120"}}})", [](const Asset& a) { return a.bpm == 0.0; }},
      {R"({"music": {"bpm": 120}, "sample_rate": 44100})",
       [](const Asset& a) {
         // Tempo and sample rate outside the sample member leave every sample field at its
         // default.
         return a.sampleType.empty() && a.key.empty() && a.durationMs == 0 && a.sampleRate == 0 && a.bitDepth == 0 &&
                a.channels == 0 && a.bpm == 0.0;
       }},
      {R"({"sample": "one-shot", "program": [1]})", [](const Asset& a) { return a.sampleType.empty() && a.zoneCount == 0; }},
      {R"({"title": 5, "tags": "drums", "genres": [1, null, "funk"]})",
       [](const Asset& a) { return a.title.empty() && a.tags.empty() && a.genres == Strings{"funk"}; }},
      // Numbers beyond their fields saturate instead of wrapping; sizes stay within sane bounds.
      {R"({"sample": {"sample_rate": 4294967296, "channels": -4294967298, "duration_ms": 1e300}})",
       [](const Asset& a) { return a.sampleRate == INT32_MAX && a.channels == INT32_MIN && a.durationMs == kInt64Max; }},
      {R"({"sample": {"duration_ms": -5}, "download_size_bytes": -1, "web_audio": {"size_bytes": 1e300}})",
       [](const Asset& a) {
         // Durations and sizes clamp at zero, though channels above may be negative. A web audio
         // size of 1e300 stops at kMaxServiceSizeBytes, not at the int64 maximum that a duration
         // reaches.
         return a.durationMs == 0 && a.downloadSizeBytes == 0 && a.webAudioSizeBytes == kMaxServiceSizeBytes;
       }},
      {R"({"program": {"zone_count": 18446744073709551615}})", [](const Asset& a) { return a.zoneCount == INT32_MAX; }},
      // Only http and https addresses are kept.
      {R"({"previews": {"mp3": "file:///etc/passwd"}, "web_audio": {"url": "ftp://h/a.wav"}})",
       [](const Asset& a) { return a.previewMp3.empty() && a.webAudioUrl.empty(); }},
      {R"({"author_url": "javascript:x", "source_url": "/sounds/1", "artwork": "data:image/png;base64,AA"})",
       [](const Asset& a) { return a.authorUrl.empty() && a.sourceUrl.empty() && a.artwork.empty(); }},
      {R"({"pack": {"source_url": "smb://h/p"}, "license": {"url": "file:/x"}})",
       [](const Asset& a) { return a.pack->sourceUrl.empty() && a.license && a.license->url.empty(); }},
      {R"({"previews": {"mp3": "HTTPS://CDN/P.MP3"}, "artwork": "http://cdn/a.png"})",
       [](const Asset& a) { return a.previewMp3 == "HTTPS://CDN/P.MP3" && a.artwork == "http://cdn/a.png"; }},
      {R"({"artwork": 5})", [](const Asset& a) { return a.artwork.empty(); }},
  };
  // The address cases above show that an http or https scheme survives in any letter case and is
  // kept as written. Relative paths, other schemes and non-string values all read as empty.
  for (const Case& c : cases) {
    const json value = json::parse(c.json);
    const Asset asset = AssetFromJson(value);
    EXPECT_TRUE(c.holds(asset)) << c.json;
  }
}

// A sound keeps only its fields, each bounded: lists of at most 64 texts, texts cut as titles are, and
// no address longer than any the state keeps.
TEST(CatalogueRecordsTest, EveryFieldOfASoundIsBounded) {
  // Five kilobytes per text, and a hundred thousand copies in each list, overrun every limit by
  // far, so each cut shows in the sizes.
  const std::string long_text(5000, 'a');
  json tags = json::array();
  for (int i = 0; i < 100000; ++i) tags.push_back(long_text);
  const std::string address = "https://cdn/" + std::string(kMaxSoundAddressBytes - 12, 'a');
  const json value = {{"id", long_text},
                      {"kind", long_text},
                      {"tags", tags},
                      {"genres", tags},
                      {"instruments", tags},
                      {"moods", tags},
                      {"sample", {{"sample_type", long_text}}},
                      {"program", {{"program_type", long_text}, {"format", long_text}}},
                      {"previews", {{"mp3", address + "a"}, {"waveform_peaks", std::string(1 << 20, '1')}}},
                      {"web_audio", {{"url", address}, {"format", long_text}}},
                      {"published_at", long_text}};
  const Asset asset = AssetFromJson(value);
  // Each list stops at kMaxRecordListItems, and each item is cut to kMaxServiceTextBytes, the same
  // bound as a single text.
  for (const std::vector<std::string>* list : {&asset.tags, &asset.genres, &asset.instruments, &asset.moods}) {
    ASSERT_EQ(list->size(), kMaxRecordListItems);
    EXPECT_EQ(list->front().size(), kMaxServiceTextBytes);
  }
  for (const std::string* text : {&asset.id, &asset.kind, &asset.sampleType, &asset.programType, &asset.format,
                                  &asset.webAudioFormat, &asset.publishedAt}) {
    EXPECT_EQ(text->size(), kMaxServiceTextBytes);
  }
  // Waveform peaks get the larger description bound: a mebibyte of digits is cut to
  // kMaxServiceDescriptionBytes rather than to the text bound.
  EXPECT_EQ(asset.waveformPeaks.size(), kMaxServiceDescriptionBytes);
  EXPECT_EQ(asset.webAudioUrl, address);
  EXPECT_EQ(asset.previewMp3, "") << "one byte over the bound";
  // A control character inside an otherwise valid address drops the whole address instead of
  // cutting it.
  const Asset with_control = AssetFromJson({{"web_audio", {{"url", "https://cdn/a\n.wav"}}}});
  EXPECT_EQ(with_control.webAudioUrl, "");
}

// The parse succeeds despite the bytes that are not UTF-8. Each such byte comes out as the same
// three-byte replacement, two bytes giving two, so the id and the rest of the text survive.
TEST(CatalogueRecordsTest, TextThatIsNoUtf8IsReplacedNotLost) {
  const std::optional<json> value =
      ParseJsonQuietly("{\"id\": \"ast_10000000000000000000000000\", \"title\": \"Kick \xC0\xAF\", \"tags\": [\"b\xFFss\"]}");
  ASSERT_TRUE(value);
  const Asset asset = AssetFromJson(*value);
  EXPECT_EQ(asset.id, "ast_10000000000000000000000000");
  EXPECT_EQ(asset.title, "Kick \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(asset.tags, (Strings{"b\xEF\xBF\xBDss"}));
}

// Unlike a sound, a pack takes its publisher as a string or as an object's name, and its cover as
// a string or as an object's url. Arrays and other types give empty. A license object with no
// members, or an address with another scheme, gives none or empty.
TEST(CatalogueRecordsTest, PackPublisherCoverAndLicense) {
  struct Case {
    const char* json;
    std::string publisher;
    std::string cover;
    bool licensed;
  };
  const Case cases[] = {
      {R"({"publisher": "Kelvara", "cover": "https://c/1.png", "license": {"slug": "std"}})", "Kelvara",
       "https://c/1.png", true},
      {R"({"publisher": {"name": "Kelvara"}, "cover": {"url": "https://c/2.png"}})", "Kelvara", "https://c/2.png", false},
      {R"({"publisher": 5, "cover": {"url": "file:///c.png"}, "license": {}})", "", "", false},
      {R"({"publisher": ["Kelvara"], "cover": ["https://c/3.png"]})", "", "", false},
  };
  for (const Case& c : cases) {
    const Pack pack = PackFromJson(json::parse(c.json));
    EXPECT_EQ(pack.publisher, c.publisher) << c.json;
    EXPECT_EQ(pack.cover, c.cover) << c.json;
    EXPECT_EQ(pack.license.has_value(), c.licensed) << c.json;
  }
  const Pack full = PackFromJson(json::parse(R"({"id": "pk_1", "slug": "dusty-breaks", "title": "Dusty Breaks",
      "subtitle": "90s", "description": "d", "pack_type": "loops", "tags": ["vinyl"], "genres": ["hip-hop"],
      "published_at": "2026-03-01T00:00:00Z"})"));
  EXPECT_EQ(full.id, "pk_1");
  EXPECT_EQ(full.slug, "dusty-breaks");
  EXPECT_EQ(full.title, "Dusty Breaks");
  EXPECT_EQ(full.subtitle, "90s");
  EXPECT_EQ(full.description, "d");
  EXPECT_EQ(full.packType, "loops");
  EXPECT_EQ(full.tags, (Strings{"vinyl"}));
  EXPECT_EQ(full.genres, (Strings{"hip-hop"}));
  EXPECT_EQ(full.publishedAt, "2026-03-01T00:00:00Z");
}

// Each case pins one member. has_more counts only as a boolean and next_cursor only as a string.
// total drops its fraction (12.9 gives 12), clamps negatives to 0 and overflow to the int64
// maximum, and reads a string or null as absent. A data member that is not an array, or a body
// that is not an object, gives no items.
TEST(CatalogueRecordsTest, PageReadsPagingTotalsAndFacets) {
  struct Case {
    const char* json;
    size_t items;
    bool hasMore;
    std::string cursor;
    std::optional<int64_t> total;
    FacetCounts facets;
  };
  // Facet counts keep only numbers, truncated (3.7 gives 3) and floored at 0. String counts
  // vanish, and a facet left with none (mood) or that is not an object (key) is dropped entirely.
  const Case cases[] = {
      {R"({"data": [{"id": "a"}, {"id": "b"}], "has_more": true, "next_cursor": "c2", "total": 40})", 2, true, "c2",
       40, {}},
      {R"({"data": [], "has_more": 1, "next_cursor": 5, "total": 12.9})", 0, false, "", 12, {}},
      {R"({"data": {"id": "a"}, "total": "12"})", 0, false, "", std::nullopt, {}},
      {R"({"total": -3})", 0, false, "", 0, {}},
      {R"({"total": 1e300})", 0, false, "", kInt64Max, {}},
      {R"({"total": 18446744073709551615})", 0, false, "", kInt64Max, {}},
      {R"({"total": null, "has_more": null, "next_cursor": null})", 0, false, "", std::nullopt, {}},
      {R"([{"id": "a"}])", 0, false, "", std::nullopt, {}},
      {R"({"facets": {"genre": {"funk": 3.7, "soul": "2", "jazz": 4}, "mood": {"dark": "1"}, "key": 5,
                      "tag": {"big": -2}}})",
       0, false, "", std::nullopt, FacetCounts{{"genre", {{"funk", 3}, {"jazz", 4}}}, {"tag", {{"big", 0}}}}},
      {R"({"facets": [{"genre": {"funk": 1}}]})", 0, false, "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const Page<Asset> page = ReadPage(json::parse(c.json), AssetFromJson, 100);
    EXPECT_EQ(page.items.size(), c.items) << c.json;
    EXPECT_EQ(page.hasMore, c.hasMore) << c.json;
    EXPECT_EQ(page.nextCursor, c.cursor) << c.json;
    EXPECT_EQ(page.total, c.total) << c.json;
    EXPECT_EQ(page.facets, c.facets) << c.json;
  }
}

// Every data element goes to AssetFromJson whatever its type, so a number or a string becomes an
// empty Asset instead of being skipped, and the count still matches the array.
TEST(CatalogueRecordsTest, PageItemsGoThroughTheReaderWhateverTheirType) {
  const Page<Asset> page = ReadPage(json::parse(R"({"data": [7, {"id": "a"}, "x"]})"), AssetFromJson, 100);
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_TRUE(page.items[0].id.empty() && page.items[0].title.empty() && !page.items[0].pack);
  EXPECT_EQ(page.items[1].id, "a");
  EXPECT_TRUE(page.items[2].id.empty());
}

// A term needs a non-empty path and must be an object, so the orphan, the bare string and the
// empty path are dropped. value falls back to the path when missing or not a string, and label
// falls back to the path. depth truncates and saturates. The facet's own label falls back to its
// slug.
TEST(CatalogueRecordsTest, TaxonomyLabelsFallBackToSlugAndPath) {
  const TaxonomyFacet facet = TaxonomyFacetFromJson(json::parse(R"({
    "slug": "genre", "field": "genres", "selection": "multi", "applies_to": ["sample", "program"],
    "terms": [
      {"path": "funk"},
      {"path": "hip-hop/boom-bap", "value": "boom-bap", "depth": 1.9},
      {"path": "house", "label": "House music", "value": 3},
      {"value": "orphan", "label": "No path"},
      "jazz",
      {"path": "", "value": "empty"},
      {"path": "deep", "depth": 1e12}
    ]
  })"));
  EXPECT_EQ(facet.slug, "genre");
  EXPECT_EQ(facet.label, "genre");
  EXPECT_EQ(facet.field, "genres");
  EXPECT_EQ(facet.selection, "multi");
  EXPECT_EQ(facet.appliesTo, (Strings{"sample", "program"}));
  struct Expected {
    std::string path, value, label;
    int32_t depth;
  };
  // boom-bap keeps its value but takes its whole path as label, with 1.9 giving depth 1. house's
  // numeric value falls back to "house". 1e12 stops at INT32_MAX.
  const Expected expected[] = {
      {"funk", "funk", "funk", 0},
      {"hip-hop/boom-bap", "boom-bap", "hip-hop/boom-bap", 1},
      {"house", "house", "House music", 0},
      {"deep", "deep", "deep", INT32_MAX},
  };
  ASSERT_EQ(facet.terms.size(), std::size(expected));
  for (size_t i = 0; i < facet.terms.size(); ++i) {
    EXPECT_EQ(facet.terms[i].path, expected[i].path) << i;
    EXPECT_EQ(facet.terms[i].value, expected[i].value) << i;
    EXPECT_EQ(facet.terms[i].label, expected[i].label) << i;
    EXPECT_EQ(facet.terms[i].depth, expected[i].depth) << i;
  }
  // terms given as an object rather than an array yields no terms, while a given label is used as
  // is.
  EXPECT_EQ(TaxonomyFacetFromJson(json::parse(R"({"slug": "mood", "label": "Mood", "terms": {"path": "x"}})")).label,
            "Mood");
  EXPECT_TRUE(TaxonomyFacetFromJson(json::parse(R"({"terms": {"path": "x"}})")).terms.empty());
}

TEST(CatalogueRecordsTest, AcquisitionTargetAndLicenceLink) {
  constexpr const char* kWeb = "https://kelvara.example";
  struct Case {
    const char* json;
    TargetType type;
    std::string licenseUrl;
  };
  const Case cases[] = {
      {R"({"target": {"type": "asset", "id": "ast_10000000000000000000000000"}, "license": {"url": "/licenses/std"}})", TargetType::Asset,
       "https://kelvara.example/licenses/std"},
      {R"({"target": {"type": "pack"}, "license": {"url": "licenses/std"}})", TargetType::Pack,
       "https://kelvara.example/licenses/std"},
      {R"({"target": {"type": "Asset"}, "license": {"url": "HTTPS://other.example/l"}})", TargetType::Pack,
       "https://kelvara.example/HTTPS://other.example/l"},
      {R"({"target": {"type": "sound"}, "license": {"url": "http://other.example/l"}})", TargetType::Pack,
       "http://other.example/l"},
      {R"({"target": {}, "license": {"url": ""}})", TargetType::Pack, ""},
      {R"({"target": "asset", "license": "https://x"})", TargetType::Pack, ""},
  };
  for (const Case& c : cases) {
    const Acquisition acquisition = AcquisitionFromJson(json::parse(c.json), kWeb);
    EXPECT_EQ(acquisition.target.type, c.type) << c.json;
    EXPECT_EQ(acquisition.licenseUrl, c.licenseUrl) << c.json;
  }
  const json full = json::parse(R"({"id": "acq_1", "target": {"type": "asset", "id": "ast_10000000000000000000000000"}, "scope": "personal",
      "status": "active", "license": {"slug": "std", "title": "Standard"}, "granted_at": "2026-12-14T10:00:00Z"})");
  const Acquisition acquisition = AcquisitionFromJson(full, kWeb);
  EXPECT_EQ(acquisition.id, "acq_1");
  EXPECT_EQ(acquisition.target, (Target{TargetType::Asset, "ast_10000000000000000000000000"}));
  EXPECT_EQ(acquisition.scope, "personal");
  EXPECT_EQ(acquisition.status, "active");
  EXPECT_EQ(acquisition.licenseSlug, "std");
  EXPECT_EQ(acquisition.licenseTitle, "Standard");
  EXPECT_EQ(acquisition.grantedAt, "2026-12-14T10:00:00Z");
  // raw holds the whole parsed object, not only the members read into fields.
  EXPECT_EQ(acquisition.raw, full);
}

// Scopes are read only from token.scopes: a top-level scopes list is ignored, and a token that is
// not an object gives none.
TEST(CatalogueRecordsTest, AccountScopesComeOnlyFromTheToken) {
  const Account account = AccountFromJson(json::parse(R"({"id": "us_1", "name": "Ana", "handle": "ana",
      "email": "ana@example.com", "scopes": ["admin"], "token": {"scopes": ["profile:read", "downloads"]}})"));
  EXPECT_EQ(account.id, "us_1");
  EXPECT_EQ(account.name, "Ana");
  EXPECT_EQ(account.handle, "ana");
  EXPECT_EQ(account.email, "ana@example.com");
  EXPECT_EQ(account.scopes, (Strings{"profile:read", "downloads"}));
  EXPECT_TRUE(AccountFromJson(json::parse(R"({"scopes": ["admin"], "token": "x"})")).scopes.empty());
}

// UrlOf takes a string, or an object's url member, and keeps it only with an http or https scheme.
// href, arrays, numbers and null give empty.
TEST(CatalogueRecordsTest, UrlOfAndAbsoluteUrl) {
  const std::pair<const char*, std::string> urls[] = {
      {R"({"url": "https://a/x.png"})", "https://a/x.png"},
      {R"("http://a/x.png")", "http://a/x.png"},
      {R"({"url": 5})", ""},
      {R"({"href": "https://a"})", ""},
      {R"("file:///x")", ""},
      {R"(["https://a"])", ""},
      {R"(null)", ""},
  };
  for (const auto& [text, expected] : urls) EXPECT_EQ(UrlOf(json::parse(text)), expected) << text;

  // AbsoluteUrl keeps only a lower-case absolute address, joins other text to the base with one
  // slash, and gives empty for empty input or for a base that is not http or https.
  const std::tuple<std::string, std::string, std::string> absolute[] = {
      {"", "https://w", ""},
      {"https://a/b", "https://w", "https://a/b"},
      {"/b", "https://w", "https://w/b"},
      {"b", "https://w", "https://w/b"},
      {"Http://a/b", "https://w", "https://w/Http://a/b"},
      {"b", "", ""},
      {"b", "file://", ""},
  };
  for (const auto& [url, base, expected] : absolute) EXPECT_EQ(AbsoluteUrl(url, base), expected) << url << " " << base;
}

}  // namespace
}  // namespace kelvara
