/*
 * Tests the functions that turn server JSON into kit records. Each parses a literal document and
 * checks that known members are read, including nested owner, pack and sound objects. It also
 * checks that a member of the wrong type, or a non-object input, gives an empty string, zero,
 * false, null or an empty container, and that raw always keeps the whole input. The last test
 * covers building a kit's web link from a base URL.
 */
#include "client/kit_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara {
namespace {

using nlohmann::json;

// The unknown member extra is ignored but survives in raw. The timestamps are kept as the server's
// text.
TEST(KitRecordsTest, SummaryReadsEveryFieldAndItsOwner) {
  const json value = json::parse(R"({
    "id": "kit_1", "title": "Grooves", "description": "d", "visibility": "public",
    "owner": {"id": "u1", "name": "Ana", "handle": "ana"}, "pad_count": 12,
    "created_at": "2026-01-02T03:04:05Z", "updated_at": "2026-02-03T04:05:06Z", "extra": 1
  })");
  const KitSummary summary = KitSummaryFromJson(value);
  EXPECT_EQ(summary.id, "kit_1");
  EXPECT_EQ(summary.title, "Grooves");
  EXPECT_EQ(summary.description, "d");
  EXPECT_EQ(summary.visibility, "public");
  EXPECT_EQ(summary.owner.id, "u1");
  EXPECT_EQ(summary.owner.name, "Ana");
  EXPECT_EQ(summary.owner.handle, "ana");
  EXPECT_EQ(summary.padCount, 12);
  EXPECT_EQ(summary.createdAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(summary.updatedAt, "2026-02-03T04:05:06Z");
  EXPECT_EQ(summary.raw, value);
}

// A pad_count of 12.9 truncates to 12, while the string "12" gives 0. An owner or owner name that
// is not an object or string leaves the name empty, and a numeric title is dropped. An array input
// gives every default while raw still holds the array.
TEST(KitRecordsTest, SummaryMembersOfTheWrongTypeGiveDefaults) {
  struct Case {
    const char* json;
    int64_t pad_count;
    std::string owner_name;
    std::string title;
  };
  const Case cases[] = {
      {R"({"pad_count": 12.9, "owner": {"name": "Ana"}})", 12, "Ana", ""},
      {R"({"pad_count": "12", "owner": "Ana", "title": 5})", 0, "", ""},
      {R"({"pad_count": null, "owner": null, "title": null})", 0, "", ""},
      {R"({"owner": {"name": 3}, "title": "t"})", 0, "", "t"},
      {R"([1, 2])", 0, "", ""},
  };
  for (const Case& c : cases) {
    const KitSummary summary = KitSummaryFromJson(json::parse(c.json));
    EXPECT_EQ(summary.padCount, c.pad_count) << c.json;
    EXPECT_EQ(summary.owner.name, c.owner_name) << c.json;
    EXPECT_EQ(summary.title, c.title) << c.json;
    EXPECT_EQ(summary.raw, json::parse(c.json)) << c.json;
  }
}

// pack is read from the object's title. instruments keeps strings and slug objects and drops the
// number 4.
TEST(KitRecordsTest, SoundReadsEveryField) {
  const json value = json::parse(R"({
    "id": "ast_10000000000000000000000000", "title": "Kick", "status": "ready", "pack": {"title": "Drums", "id": "p"},
    "publisher": "Pub", "instruments": ["kick", {"slug": "drum"}, 4], "sample_type": "one-shot",
    "duration_ms": 350, "bpm": 120, "key": "C minor", "audio": "https://a/k.wav",
    "preview": "https://a/k.mp3", "size_bytes": 4096
  })");
  const KitSound sound = KitSoundFromJson(value);
  EXPECT_EQ(sound.id, "ast_10000000000000000000000000");
  EXPECT_EQ(sound.title, "Kick");
  EXPECT_EQ(sound.status, "ready");
  EXPECT_EQ(sound.pack, "Drums");
  EXPECT_EQ(sound.publisher, "Pub");
  EXPECT_EQ(sound.instruments, (std::vector<std::string>{"kick", "drum"}));
  EXPECT_EQ(sound.sampleType, "one-shot");
  EXPECT_EQ(sound.durationMs, 350);
  EXPECT_DOUBLE_EQ(sound.bpm, 120.0);
  EXPECT_EQ(sound.key, "C minor");
  EXPECT_EQ(sound.audio, "https://a/k.wav");
  EXPECT_EQ(sound.preview, "https://a/k.mp3");
  EXPECT_EQ(sound.sizeBytes, 4096);
  EXPECT_EQ(sound.raw, value);
}

// bpm takes any JSON number as a double, including negatives and the unsigned maximum beyond
// int64. A string, a boolean or null gives 0.
TEST(KitRecordsTest, SoundBpmTakesAnyNumberAndNothingElse) {
  struct Case {
    const char* bpm;
    double expected;
  };
  const Case cases[] = {{"120", 120.0}, {"93.5", 93.5}, {"18446744073709551615", 18446744073709551615.0},
                        {"-4", -4.0},   {"\"120\"", 0.0}, {"true", 0.0}, {"null", 0.0}};
  for (const Case& c : cases) {
    const KitSound sound = KitSoundFromJson(json::parse(std::string(R"({"bpm": )") + c.bpm + "}"));
    EXPECT_DOUBLE_EQ(sound.bpm, c.expected) << c.bpm;
  }
  // pack given as text and duration_ms given as a string are both ignored.
  const KitSound plain = KitSoundFromJson(json::parse(R"({"pack": "Drums", "duration_ms": "5"})"));
  EXPECT_EQ(plain.pack, "") << "a pack given as text has no title";
  EXPECT_EQ(plain.durationMs, 0);
}

// Every key of sounds is kept: an object becomes a sound, while null or text becomes an empty
// optional. In unavailable, only an object with a string reason keeps its reason. true, an empty
// object and a numeric reason all become "removed".
TEST(KitRecordsTest, CloudKitReadsDataSoundsAndUnavailableReasons) {
  const json value = json::parse(R"({
    "id": "kit_1", "title": "Grooves", "editable": true,
    "data": {"bpm": 100},
    "sounds": {"ast_A0000000000000000000000000": {"id": "ast_A0000000000000000000000000", "title": "A"}, "ast_B0000000000000000000000000": null, "ast_C0000000000000000000000000": "gone"},
    "unavailable": {"ast_B0000000000000000000000000": {"reason": "license"}, "ast_C0000000000000000000000000": true, "ast_D0000000000000000000000000": {}, "ast_E0000000000000000000000000": {"reason": 3}}
  })");
  const CloudKit kit = CloudKitFromJson(value);
  EXPECT_EQ(kit.summary.id, "kit_1");
  EXPECT_EQ(kit.summary.title, "Grooves");
  EXPECT_EQ(kit.data, json::parse(R"({"bpm": 100})"));
  EXPECT_TRUE(kit.editable);
  ASSERT_EQ(kit.sounds.size(), 3u);
  ASSERT_TRUE(kit.sounds.at("ast_A0000000000000000000000000").has_value());
  EXPECT_EQ(kit.sounds.at("ast_A0000000000000000000000000")->title, "A");
  EXPECT_FALSE(kit.sounds.at("ast_B0000000000000000000000000").has_value());
  EXPECT_FALSE(kit.sounds.at("ast_C0000000000000000000000000").has_value());
  EXPECT_EQ(kit.unavailable, (std::map<std::string, std::string>{
                                 {"ast_B0000000000000000000000000", "license"}, {"ast_C0000000000000000000000000", "removed"}, {"ast_D0000000000000000000000000", "removed"}, {"ast_E0000000000000000000000000", "removed"}}));
  EXPECT_EQ(kit.raw, value);
}

// editable is read only from a JSON boolean, and data is kept only when it is an object. sounds
// and unavailable stay empty unless they are objects.
TEST(KitRecordsTest, CloudKitMembersOfTheWrongTypeGiveDefaults) {
  const char* const cases[] = {
      R"({"editable": "true", "data": [1], "sounds": [1], "unavailable": "x"})",
      R"({"editable": 1, "data": "doc", "sounds": null, "unavailable": null})",
      R"({"editable": null, "data": null})",
      R"("kit")",
  };
  for (const char* text : cases) {
    const CloudKit kit = CloudKitFromJson(json::parse(text));
    EXPECT_FALSE(kit.editable) << text;
    EXPECT_TRUE(kit.data.is_null()) << text;
    EXPECT_TRUE(kit.sounds.empty()) << text;
    EXPECT_TRUE(kit.unavailable.empty()) << text;
    EXPECT_EQ(kit.raw, json::parse(text)) << text;
  }
}

// quota_bytes arrives as the floating value 1e9 and converts to 1000000000. error is read only
// when it is a string, so null or an object leaves it empty.
TEST(KitRecordsTest, UploadReadsItsFieldsAndIgnoresAnErrorThatIsNoText) {
  const json done = json::parse(R"({"id": "up_1", "status": "ready", "asset_id": "ast_X0000000000000000000000000",
                                    "used_bytes": 2048, "quota_bytes": 1e9, "error": null})");
  const Upload upload = UploadFromJson(done);
  EXPECT_EQ(upload.id, "up_1");
  EXPECT_EQ(upload.status, "ready");
  EXPECT_EQ(upload.error, "");
  EXPECT_EQ(upload.assetId, "ast_X0000000000000000000000000");
  EXPECT_EQ(upload.usedBytes, 2048);
  EXPECT_EQ(upload.quotaBytes, 1000000000);
  EXPECT_EQ(upload.raw, done);

  EXPECT_EQ(UploadFromJson(json::parse(R"({"status": "failed", "error": {"code": 1}})")).error, "");
  EXPECT_EQ(UploadFromJson(json::parse(R"({"status": "failed", "error": "too long"})")).error, "too long");
}

TEST(KitRecordsTest, KitWebLinkDropsEveryTrailingSlashOfTheBase) {
  struct Case {
    const char* base;
    const char* id;
    const char* expected;
  };
  // Every trailing slash of the base is stripped before /pads?kit= is added. The id is appended
  // unescaped. An empty or all-slash base gives a relative link.
  const Case cases[] = {
      {"https://kelvara.example", "kit_1", "https://kelvara.example/pads?kit=kit_1"},
      {"https://kelvara.example//", "kit_1", "https://kelvara.example/pads?kit=kit_1"},
      {"", "kit_1", "/pads?kit=kit_1"},
      {"///", "a b&c", "/pads?kit=a b&c"},
  };
  for (const Case& c : cases) EXPECT_EQ(KitWebLink(c.base, c.id), c.expected) << c.base;
}

}  // namespace
}  // namespace kelvara
