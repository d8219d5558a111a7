/*
 * Checks that DownloadManifestFromJson turns a service reply into a DownloadManifest field by
 * field, and falls back to empty or zero values when a member is missing or has the wrong JSON
 * type. Each test parses a literal with nlohmann::json, converts it and compares the result. The
 * table tests build one small reply per row, so each rule about addresses, sizes and digests is
 * checked on its own.
 */
#include "client/download_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "client/json_access.h"

namespace kelvara {
namespace {

using nlohmann::json;

TEST(DownloadManifestTest, ReadsEveryFieldInOrder) {
  const json body = json::parse(R"({
    "target": {"type": "asset", "id": "snd_1"}, "entitlement_id": "acq_9",
    "expires_at": "2026-12-14T10:00:00.250Z",
    "files": [
      {"path": "Kick 01.wav", "url": "https://cdn/k?sig=1", "size_bytes": 4410, "sha256": "ABCdef09",
       "asset_id": "snd_1", "attribution": "by Ana", "role": "audio"},
      {"path": "inc/common.sfz", "url": "HTTP://cdn/c", "size_bytes": 12.9, "role": "include"}
    ],
    "zip": {"url": "https://cdn/all.zip", "filename": "all.zip", "size_bytes": 9000}
  })");
  const DownloadManifest manifest = DownloadManifestFromJson(body);
  EXPECT_EQ(manifest.target, (Target{TargetType::Asset, "snd_1"}));
  EXPECT_EQ(manifest.entitlementId, "acq_9");
  EXPECT_EQ(manifest.expiresAt, "2026-12-14T10:00:00.250Z");
  // The millisecond value must equal what ParseIsoTime gives for the same text, including the
  // fraction.
  EXPECT_EQ(manifest.expiresAtMs, ParseIsoTime("2026-12-14T10:00:00.250Z"));
  ASSERT_EQ(manifest.files.size(), 2u);
  const ManifestFile& kick = manifest.files[0];
  EXPECT_EQ(kick.path, "Kick 01.wav");
  EXPECT_EQ(kick.url, "https://cdn/k?sig=1");
  EXPECT_EQ(kick.sizeBytes, 4410);
  // The digest is stored lower-cased: "ABCdef09" becomes "abcdef09".
  EXPECT_EQ(kick.sha256, "abcdef09");
  EXPECT_EQ(kick.assetId, "snd_1");
  EXPECT_EQ(kick.attribution, "by Ana");
  EXPECT_EQ(kick.role, "audio");
  EXPECT_EQ(manifest.files[1].path, "inc/common.sfz");
  // The scheme check ignores case, so an upper-case HTTP address is kept unchanged.
  EXPECT_EQ(manifest.files[1].url, "HTTP://cdn/c");
  // A fractional size is truncated, not rounded: 12.9 gives 12.
  EXPECT_EQ(manifest.files[1].sizeBytes, 12);
  EXPECT_EQ(manifest.files[1].role, "include");
  EXPECT_EQ(manifest.zipUrl, "https://cdn/all.zip");
  EXPECT_EQ(manifest.zipFilename, "all.zip");
  EXPECT_EQ(manifest.zipSizeBytes, 9000);
  // raw keeps the whole parsed body, so members the struct does not model can still be read.
  EXPECT_EQ(manifest.raw, body);
}

TEST(DownloadManifestTest, HostileOrMissingMembersGiveDefaults) {
  struct Case {
    const char* json;
    TargetType type;
    size_t fileCount;
    int64_t expiresAtMs;
  };
  // The Pack default stays when the top level is not an object, the target is not an object, or
  // the type is anything other than exactly "asset". files must be an array, but each element that
  // is not an object still yields one empty entry, so [1, "a", null, []] gives four. An expiry
  // that is not ISO text, including a number, leaves expiresAtMs at 0.
  const Case cases[] = {
      {R"({})", TargetType::Pack, 0, 0},
      {R"([1, 2, 3])", TargetType::Pack, 0, 0},
      {R"({"target": "asset", "files": {"path": "a"}})", TargetType::Pack, 0, 0},
      {R"({"target": {"type": "Asset"}, "files": null})", TargetType::Pack, 0, 0},
      {R"({"target": {"type": "sound"}, "files": [1, "a", null, []]})", TargetType::Pack, 4, 0},
      {R"({"target": {"type": "asset"}, "expires_at": "tomorrow"})", TargetType::Asset, 0, 0},
      {R"({"expires_at": 1765706400})", TargetType::Pack, 0, 0},
  };
  for (const Case& c : cases) {
    const DownloadManifest manifest = DownloadManifestFromJson(json::parse(c.json));
    EXPECT_EQ(manifest.target.type, c.type) << c.json;
    EXPECT_EQ(manifest.files.size(), c.fileCount) << c.json;
    EXPECT_EQ(manifest.expiresAtMs, c.expiresAtMs) << c.json;
    for (const ManifestFile& file : manifest.files) {
      // Entries built from non-object elements keep every file member empty or zero.
      EXPECT_TRUE(file.path.empty() && file.url.empty() && file.sha256.empty() && file.sizeBytes == 0) << c.json;
    }
  }
}

TEST(DownloadManifestTest, FileMembersAreCheckedOneByOne) {
  struct Case {
    const char* file;
    std::string url;
    int64_t size;
    std::string sha256;
  };
  const Case cases[] = {
      // Only http and https addresses are kept.
      {R"({"url": "file:///etc/passwd"})", "", 0, ""},
      {R"({"url": "ftp://host/x"})", "", 0, ""},
      {R"({"url": "/relative/x"})", "", 0, ""},
      {R"({"url": "http://"})", "", 0, ""},
      {R"({"url": 5})", "", 0, ""},
      // Sizes: negative means unknown, absurd ones are capped, strings are no size.
      {R"({"size_bytes": -5})", "", 0, ""},
      {R"({"size_bytes": 1e300})", "", kMaxServiceSizeBytes, ""},
      {R"({"size_bytes": -1e300})", "", 0, ""},
      {R"({"size_bytes": 18446744073709551615})", "", kMaxServiceSizeBytes, ""},
      {R"({"size_bytes": "100"})", "", 0, ""},
      // Only A to F are lowered; nothing else in the digest changes.
      {R"({"sha256": "0AFG-z"})", "", 0, "0afG-z"},
      {R"({"sha256": ["ab"]})", "", 0, ""},
  };
  for (const Case& c : cases) {
    // Each row is wrapped as the only element of files, so one member rule is tested at a time.
    const json body = {{"files", json::array({json::parse(c.file)})}};
    const DownloadManifest manifest = DownloadManifestFromJson(body);
    ASSERT_EQ(manifest.files.size(), 1u) << c.file;
    EXPECT_EQ(manifest.files[0].url, c.url) << c.file;
    EXPECT_EQ(manifest.files[0].sizeBytes, c.size) << c.file;
    EXPECT_EQ(manifest.files[0].sha256, c.sha256) << c.file;
  }
}

TEST(DownloadManifestTest, ZipMembersAreCheckedLikeFiles) {
  const DownloadManifest manifest = DownloadManifestFromJson(
      json::parse(R"j({"zip": {"url": "javascript:alert(1)", "filename": 3, "size_bytes": -1}})j"));
  EXPECT_EQ(manifest.zipUrl, "");
  EXPECT_EQ(manifest.zipFilename, "");
  EXPECT_EQ(manifest.zipSizeBytes, 0);
}

}  // namespace
}  // namespace kelvara
