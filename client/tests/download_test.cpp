/*
 * Drives the client's Download end to end against fake::FakeService. The fake's scripted
 * manifests, per-file fault lists and request log let each test fix what the service does. Each
 * test then checks the DownloadReport, the requests made, the retry waits taken and the files left
 * on disk. Most tests follow one order: add files and faults, script one or more manifests, call
 * Download, compare counts, codes and messages, then finish with DiskProblems. The last test calls
 * MoveIntoPlace directly on a real folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "client/json_access.h"
#include "client/sha256.h"
#include "client/tests/download_fixture.h"
#include "client/tests/file_size_limit.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using fake::FileFault;
using fake::SoundId;
using nlohmann::json;

constexpr size_t kFileSize = 300 * 1024;

// One row of the fault table. It holds the faults applied to successive requests for the file and
// whether the service has the file at all. It also holds the expected error code and HTTP status,
// the number of file GETs, the number of manifest requests and the backoff waits in milliseconds.
struct FaultCase {
  const char* name;
  std::vector<FileFault> faults;
  bool served = true;
  // Expected outcome: an empty code means the file was downloaded.
  std::string code;
  int32_t httpStatus = 0;
  size_t gets = 1;
  size_t manifestRequests = 1;
  std::vector<int32_t> waits;
};

TEST_F(DownloadTest, EachFileFaultEndsAsTheRetryRulesSay) {
  const std::vector<int32_t> allWaits = {1000, 2000, 4000, 8000};
  // A wrong body or wrong length is retried once with no wait, and a second one fails as
  // checksum_mismatch. A dropped or throttled transfer waits 1000 ms before its retry, and four
  // failures in a row give up after waits of 1000, 2000, 4000 and 8000 ms. An expired link renews
  // the manifest instead of waiting. A link that stays gone ends as link_expired with status 410
  // after four GETs and five manifest requests. A 404 is not retried.
  const FaultCase cases[] = {
      {"clean", {}, true, "", 0, 1, 1, {}},
      {"wrong bytes once", {FileFault::WrongBytes}, true, "", 0, 2, 1, {}},
      {"wrong bytes twice", {FileFault::WrongBytes, FileFault::WrongBytes}, true, "checksum_mismatch", 0, 2, 1, {}},
      {"short then wrong", {FileFault::ShortBody, FileFault::WrongBytes}, true, "checksum_mismatch", 0, 2, 1, {}},
      {"long twice", {FileFault::LongBody, FileFault::LongBody}, true, "checksum_mismatch", 0, 2, 1, {}},
      {"long once", {FileFault::LongBody}, true, "", 0, 2, 1, {}},
      {"dropped once", {FileFault::DropMidBody}, true, "", 0, 2, 1, {1000}},
      {"dropped always", std::vector<FileFault>(4, FileFault::DropMidBody), true, "network_error", 0, 4, 1, allWaits},
      {"throttled once", {FileFault::Throttled}, true, "", 0, 2, 1, {1000}},
      {"unavailable always", std::vector<FileFault>(4, FileFault::Unavailable), true, "http_503", 503, 4, 1, allWaits},
      {"expired once", {FileFault::LinkExpired}, true, "", 0, 2, 2, {}},
      {"gone always", std::vector<FileFault>(4, FileFault::LinkGone), true, "link_expired", 410, 4, 5, {}},
      {"not on the service", {}, false, "http_404", 404, 1, 1, {}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService service;
    const auto client = MakeClient(service);
    const fs::path folder = Folder(c.name);
    const std::string content = Content(7, kFileSize);
    if (c.served) service.AddFile("f", content);
    service.AddFileFaults("f", c.faults);
    // Each renewal hands out freshly signed links.
    for (int signature = 1; signature <= 5; ++signature) {
      ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {service.ManifestEntry("f", "Drums/f.wav", signature)}));
    }

    const Result<DownloadReport> result = client->Download(kAsset, folder, Options(), nullptr);

    // Download stays ok when the file fails; per-file outcomes go into report.failed instead.
    ASSERT_TRUE(result.ok()) << result.error().ToString();
    const DownloadReport& report = result.value();
    EXPECT_EQ(service.FileRequests("f").size(), c.gets);
    EXPECT_EQ(service.RequestsTo("/v1/downloads").size(), c.manifestRequests);
    EXPECT_EQ(TakeWaits(), c.waits);
    if (c.code.empty()) {
      EXPECT_EQ(report.downloaded, 1);
      EXPECT_TRUE(report.failed.empty());
      EXPECT_EQ(report.files.at("Drums/f.wav"), HashOf(content));
    } else {
      ASSERT_EQ(report.failed.size(), 1u);
      EXPECT_EQ(report.downloaded, 0);
      EXPECT_EQ(report.failed[0].path, "Drums/f.wav");
      EXPECT_EQ(report.failed[0].error.code, c.code);
      EXPECT_EQ(report.failed[0].error.httpStatus, c.httpStatus);
      EXPECT_TRUE(report.files.empty());
      EXPECT_FALSE(fs::exists(folder / "Drums/f.wav"));
    }
    std::map<std::string, std::string> expected;
    if (c.code.empty()) expected["Drums/f.wav"] = content;
    // After a failure the expected map stays empty, so DiskProblems must find nothing in the
    // folder.
    EXPECT_EQ(DiskProblems(folder, expected), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, APackOfTheCatalogueDownloadsOnceAndIsThenFoundInPlace) {
  fake::FakeService service;
  // With true passed to MakeClient the fake serves pk_starter by itself: this test scripts no
  // manifest and adds no files.
  const auto client = MakeClient(service, true);
  const Target pack{TargetType::Pack, "pk_starter"};
  const fs::path folder = Folder("starter");
  DownloadManifest manifest;

  const Result<DownloadReport> first = client->Download(pack, folder, Options(), &manifest);

  ASSERT_TRUE(first.ok()) << first.error().ToString();
  ASSERT_GT(manifest.files.size(), 1u);
  // Every file must be new on the first run, and each hash read back from disk must equal both the
  // manifest digest and the report entry.
  EXPECT_EQ(first.value().downloaded, static_cast<int32_t>(manifest.files.size()));
  EXPECT_TRUE(first.value().failed.empty());
  std::map<std::string, std::string> expected;
  for (const ManifestFile& file : manifest.files) {
    expected[file.path] = ReadFile(folder / file.path);
    EXPECT_EQ(HashOf(expected[file.path]), file.sha256) << file.path;
    EXPECT_EQ(first.value().files.at(file.path), file.sha256);
  }
  // The request count after the first run is the baseline for the second.
  const size_t gets = service.Requests().size();

  const Result<DownloadReport> again = client->Download(pack, folder, Options(), nullptr);

  ASSERT_TRUE(again.ok());
  // On the second run each file is found intact under its path, so every file counts as skipped.
  EXPECT_EQ(again.value().skipped, static_cast<int32_t>(manifest.files.size()));
  EXPECT_EQ(again.value().downloaded, 0);
  // Only the manifest was asked for.
  EXPECT_EQ(service.Requests().size(), gets + 1);
  EXPECT_EQ(DiskProblems(folder, expected), std::vector<std::string>{});
}

TEST_F(DownloadTest, MismatchMessagesCarryThePathAndTheBytesReceived) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  const std::string content = Content(3, 5000);
  service.AddFile("f", content);
  service.AddFileFaults("f", {FileFault::WrongBytes, FileFault::ShortBody});
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {service.ManifestEntry("f", "a/f.wav")}));

  const Result<DownloadReport> result = client->Download(kAsset, Folder("message"), Options(), nullptr);

  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value().failed.size(), 1u);
  const Error& error = result.value().failed[0].error;
  EXPECT_EQ(error.kind, ErrorKind::Checksum);
  // The service sends wrong bytes first and a short body second. The Checksum message names the
  // path and the byte count of the last attempt: 4999 of the 5000 bytes.
  EXPECT_EQ(error.message, "size or sha256 mismatch for a/f.wav (4999 bytes)");
}

TEST_F(DownloadTest, FileRequestsCarryOnlyTheUserAgent) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  service.AddFile("f", Content(1, 1000));
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {service.ManifestEntry("f", "f.wav")}));

  ASSERT_TRUE(client->Download(kAsset, Folder("headers"), Options(), nullptr).ok());

  const auto gets = service.FileRequests("f");
  ASSERT_EQ(gets.size(), 1u);
  // File GETs go to the signed address with nothing but the User-Agent, so no credentials or API
  // headers are sent along.
  EXPECT_EQ(gets[0].Header("User-Agent"), "KelvaraPadloom/0.2.0 kelvara-client/0.1.0 (Linux)");
  for (const char* absent : {"Authorization", "Accept", "Kelvara-Version", "Content-Type", "Expect"}) {
    EXPECT_FALSE(gets[0].Has(absent)) << absent;
  }
  // The manifest request, by contrast, posts the asset id as a one-member JSON body.
  EXPECT_EQ(service.RequestsTo("/v1/downloads")[0].body, R"({"asset_id":"ast_KICK0000000000000000000000"})");
}

TEST_F(DownloadTest, HostilePathsAreRefusedAndNothingLandsOutsideTheFolder) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  const fs::path folder = Folder("hostile");
  fs::create_directories(folder);
  // A link inside the folder that points out of it.
  std::ofstream(root_ / "outside.txt") << "keep me";
  // link.wav is a symlink inside the folder that points at a file outside it, so writing through
  // it would overwrite outside.txt.
  fs::create_symlink(root_ / "outside.txt", folder / "link.wav");
  const std::string good = Content(1, 4000);
  // Still arriving while "Kit/x.wav.part" is fetched and moved into place beside it.
  const std::string slow = Content(3, 60);
  const std::string other = Content(2, 3000);
  service.AddFile("good", good);
  service.AddFile("slow", slow);
  service.AddFileFaults("slow", {FileFault::Trickle});
  service.AddFile("other", other);

  // Each of these is refused: parent steps, absolute and drive-letter forms, a backslash, empty or
  // dot segments, a trailing slash, the empty path, an embedded NUL, and a name already taken by a
  // symlink.
  const std::vector<std::string> refused = {
      "../x.wav", "a/../../x.wav", "/abs.wav", "C:x.wav", "a\\b.wav", "a//b.wav", "./a.wav", "a/", "",
      std::string("nul\0byte", 8), "link.wav"};
  std::vector<json> files;
  // The same destination twice: the later entry wins.
  files.push_back(service.ManifestEntry("other", "Kit/x.wav"));
  for (const std::string& path : refused) files.push_back(service.ManifestEntry("good", path));
  // The later duplicate for Kit/x.wav is served by the trickling file, so the final bytes show
  // which entry won.
  files.push_back(service.ManifestEntry("slow", "Kit/x.wav"));
  // An ordinary file whose name ends in .part must be written as a normal file, not taken for the
  // temporary of Kit/x.wav.
  files.push_back(service.ManifestEntry("other", "Kit/x.wav.part"));
  const std::string longName = std::string(300, 'n') + ".wav";
  // A 304-character name is shortened rather than refused. This gives the third download, after
  // Kit/x.wav and Kit/x.wav.part.
  files.push_back(service.ManifestEntry("other", "Kit/" + longName));
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), files));
  // Snapshot taken before the call and compared after it, to show nothing changed outside the
  // folder.
  const auto outsideBefore = Listing(root_, folder);

  const Result<DownloadReport> result = client->Download(kAsset, folder, Options(), nullptr);

  ASSERT_TRUE(result.ok());
  const DownloadReport& report = result.value();
  EXPECT_EQ(report.downloaded, 3);
  ASSERT_EQ(report.failed.size(), refused.size() + 1);
  // The earlier Kit/x.wav entry is reported first, as UnsafePath like the refused paths, followed
  // by the refused entries in manifest order.
  EXPECT_EQ(report.failed[0].path, "Kit/x.wav");
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(report.failed[i + 1].path, refused[i]);
  for (const DownloadFailure& failure : report.failed) {
    EXPECT_EQ(failure.error.kind, ErrorKind::UnsafePath) << failure.path;
    EXPECT_EQ(failure.error.message.find('\0'), std::string::npos) << failure.path;
  }
  // Index refused.size() - 1 is the NUL entry, since failed[i + 1] holds refused[i]. Its message
  // shows the NUL escaped as \x00, so no raw NUL reaches the text.
  EXPECT_EQ(report.failed[refused.size() - 1].error.message, "unsafe path \"nul\\x00byte\": NUL character");
  // The shortened name keeps the .wav extension and 146 of the 300 'n' characters, 150 characters
  // in all.
  const std::string cutName = std::string(146, 'n') + ".wav";
  EXPECT_EQ(ReadFile(root_ / "outside.txt"), "keep me");
  EXPECT_EQ(Listing(root_, folder), outsideBefore);
  // link.wav must still read through to outside.txt, so the link itself was left as it was.
  EXPECT_EQ(DiskProblems(folder, {{"Kit/x.wav", slow}, {"Kit/x.wav.part", other}, {"Kit/" + cutName, other},
                                  {"link.wav", "keep me"}}),
            std::vector<std::string>{});
}

TEST_F(DownloadTest, AddressesThatAreNotWebAddressesFailAtOnce) {
  const std::string addresses[] = {"ftp://127.0.0.1/f", "file:///etc/passwd", "gopher://x/", "not an address", ""};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    fake::FakeService service;
    const auto client = MakeClient(service);
    json entry = service.ManifestEntry("f", "f.wav");
    entry["url"] = address;
    ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {entry}));

    const Result<DownloadReport> result = client->Download(kAsset, Folder("address"), Options(), nullptr);

    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.value().failed.size(), 1u);
    // An address that is not http or https fails as invalid_url before any transfer: there is no
    // backoff wait, no manifest renewal and nothing written.
    EXPECT_EQ(result.value().failed[0].error.code, "invalid_url");
    EXPECT_EQ(TakeWaits(), std::vector<int32_t>{});
    EXPECT_EQ(service.RequestsTo("/v1/downloads").size(), 1u);
    EXPECT_EQ(DiskProblems(Folder("address"), {}), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, EveryFileHasACeilingAndAFileWithoutAHashIsReportedUnverified) {
  constexpr int64_t kCeiling = 64 * 1024;
  struct Case {
    const char* name;
    size_t size;
    bool sized;
    bool hashed;
    std::vector<FileFault> faults;
    std::string code;  // empty: downloaded
    bool unverified = false;
  };
  // Each row sets whether the manifest states a size and a digest, with maxFileBytes at 64 KiB. A
  // stated size over the ceiling fails before any request, an unstated one is cut once the
  // transfer passes it, and a file exactly at the ceiling is accepted. Without a digest the file
  // is kept but listed in report.unverified. With a stated size, a body that runs on past it ends
  // as checksum_mismatch after the one retry, not too_large.
  const Case cases[] = {
      {"unsized over the ceiling", kCeiling + 1, false, false, {}, "too_large"},
      {"unsized without end", 1000, false, true, {FileFault::LongBody}, "too_large"},
      {"unsized at the ceiling", kCeiling, false, false, {}, "", true},
      {"unsized with a hash", 5000, false, true, {}, ""},
      {"sized without a hash", 5000, true, false, {}, "", true},
      {"sized over the ceiling", kCeiling + 1, true, true, {}, "too_large"},
      {"sized without end", 5000, true, true, {FileFault::LongBody, FileFault::LongBody}, "checksum_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService service;
    const auto client = MakeClient(service);
    const std::string content = Content(5, c.size);
    service.AddFile("f", content);
    service.AddFileFaults("f", c.faults);
    json entry = service.ManifestEntry("f", "f.wav");
    if (!c.sized) entry.erase("size_bytes");
    if (!c.hashed) entry.erase("sha256");
    ScriptManifest(service, fake::FakeService::Manifest("as_f", {entry}));
    DownloadOptions options = Options();
    options.maxFileBytes = kCeiling;
    const fs::path folder = Folder("ceiling");
    // Every row reuses the folder name "ceiling", so it is cleared first to keep the previous
    // row's file from being found in place.
    fs::remove_all(folder);

    const Result<DownloadReport> result = client->Download(kAsset, folder, options, nullptr);

    ASSERT_TRUE(result.ok());
    const DownloadReport& report = result.value();
    if (c.code.empty()) {
      EXPECT_EQ(report.downloaded, 1);
      EXPECT_EQ(report.unverified.count("f.wav"), c.unverified ? 1u : 0u);
      EXPECT_EQ(DiskProblems(folder, {{"f.wav", content}}), std::vector<std::string>{});
    } else {
      ASSERT_EQ(report.failed.size(), 1u);
      EXPECT_EQ(report.failed[0].error.code, c.code);
      EXPECT_TRUE(report.unverified.empty());
      EXPECT_EQ(DiskProblems(folder, {}), std::vector<std::string>{});
    }
    if (c.code == "too_large") {
      EXPECT_EQ(report.failed[0].error.message, "f.wav is larger than 65536 bytes");
      // A file stated too large is never asked for.
      EXPECT_EQ(service.FileRequests("f").size(), c.sized ? 0u : 1u);
    }
  }
}

// Four files of 3000 bytes against a total of 10000: three fit, the fourth does not, whether the
// manifest states sizes (the fourth is never asked for) or not (its transfer ends at the total).
TEST_F(DownloadTest, AllFilesOfADownloadTogetherHaveACeiling) {
  for (const bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "sized" : "unsized");
    fake::FakeService service;
    const auto client = MakeClient(service);
    std::vector<json> entries;
    std::map<std::string, std::string> kept;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "f" + std::to_string(i);
      service.AddFile(name, Content(i, 3000));
      json entry = service.ManifestEntry(name, name + ".wav");
      entry.erase("sha256");
      if (!sized) entry.erase("size_bytes");
      entries.push_back(entry);
      // Only f0 to f2 are expected on disk: 3 × 3000 = 9000 fits in 10000, and f3 would make
      // 12000.
      if (i < 3) kept[name + ".wav"] = Content(i, 3000);
    }
    ScriptManifest(service, fake::FakeService::Manifest("as_f", entries));
    DownloadOptions options = Options();
    options.concurrency = 1;  // in manifest order, so the last file is the one past the total
    options.maxTotalBytes = 10000;
    const fs::path folder = Folder(sized ? "sized" : "unsized");
    fs::remove_all(folder);

    const Result<DownloadReport> result = client->Download(kAsset, folder, options, nullptr);

    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().downloaded, 3);
    ASSERT_EQ(result.value().failed.size(), 1u);
    EXPECT_EQ(result.value().failed[0].path, "f3.wav");
    EXPECT_EQ(result.value().failed[0].error.code, "too_large");
    EXPECT_EQ(result.value().failed[0].error.message, "f3.wav takes the download past 10000 bytes");
    // In the unsized run f3 is requested once, and its transfer stops when the running total
    // passes 10000, leaving no file behind.
    EXPECT_EQ(service.FileRequests("f3").size(), sized ? 0u : 1u);
    EXPECT_EQ(DiskProblems(folder, kept), std::vector<std::string>{});
  }
}

// A file that comes slower than the transport's minimum rate ends as a stall, however steadily it comes.
TEST_F(DownloadTest, ATrickleEndsAsAStall) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  service.AddFile("f", Content(2, 4000));
  service.AddFileFaults("f", std::vector<FileFault>(4, FileFault::Trickle));
  ScriptManifest(service, fake::FakeService::Manifest("as_f", {service.ManifestEntry("f", "f.wav")}));
  DownloadOptions options = Options();
  // A one-second stall limit makes the trickling body time out on each of the four attempts. Each
  // attempt is a network_error retried with doubling waits.
  options.stallSeconds = 1;

  const Result<DownloadReport> result = client->Download(kAsset, Folder("trickle"), options, nullptr);

  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value().failed.size(), 1u);
  EXPECT_EQ(result.value().failed[0].error.code, "network_error");
  EXPECT_EQ(result.value().failed[0].error.message, "read: timed out");
  EXPECT_EQ(service.FileRequests("f").size(), 4u);
  EXPECT_EQ(TakeWaits(), (std::vector<int32_t>{1000, 2000, 4000, 8000}));
  EXPECT_EQ(DiskProblems(Folder("trickle"), {}), std::vector<std::string>{});
}

TEST_F(DownloadTest, FilesAlreadyInPlaceAreSkippedOnlyWhenIntact) {
  struct Case {
    const char* name;
    std::string onDisk;
    bool knownSize;
    std::string sha256;  // "*" for the right hash in upper case
    bool skipped;
  };
  const std::string content = Content(9, 20000);
  std::string wrong = content;
  // Flipping the lowest bit of byte 100 keeps the length but changes the digest.
  wrong[100] ^= 1;
  std::string upper = HashOf(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A file on disk is skipped only when the stated size and digest both match, and the digest
  // match ignores case. With size 0 and an empty digest nothing can be checked, so even the
  // corrupt copy is kept and reported by its own hash.
  const Case cases[] = {
      {"intact", content, true, HashOf(content), true},
      {"upper-case hash", content, true, upper, true},
      {"corrupt", wrong, true, HashOf(content), false},
      {"truncated", content.substr(1), true, HashOf(content), false},
      {"nothing known", wrong, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService service;
    const auto client = MakeClient(service);
    const fs::path folder = Folder(c.name);
    fs::create_directories(folder);
    std::ofstream(folder / "f.wav", std::ios::binary) << c.onDisk;
    service.AddFile("f", content);
    json entry = service.ManifestEntry("f", "f.wav");
    entry["sha256"] = c.sha256;
    // Size 0 leaves the size unknown, the same as a missing member.
    if (!c.knownSize) entry["size_bytes"] = 0;
    ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {entry}));

    const Result<DownloadReport> result = client->Download(kAsset, folder, Options(), nullptr);

    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().skipped, c.skipped ? 1 : 0);
    EXPECT_EQ(result.value().downloaded, c.skipped ? 0 : 1);
    EXPECT_EQ(service.FileRequests("f").size(), c.skipped ? 0u : 1u);
    const std::string expected = c.skipped ? c.onDisk : content;
    // report.files carries the hash of whichever bytes end in place: the old ones when skipped,
    // the downloaded ones otherwise.
    EXPECT_EQ(result.value().files.at("f.wav"), HashOf(expected));
    EXPECT_EQ(DiskProblems(folder, {{"f.wav", expected}}), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, ExpiredLinksAreRenewedOnceForEveryJobThatMetThem) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  std::map<std::string, std::string> contents;
  std::vector<json> first;
  std::vector<json> renewed;
  for (const char* key : {"a", "b", "c", "d", "e"}) {
    contents[std::string(key) + ".wav"] = Content(key[0], 50000);
    service.AddFile(key, contents[std::string(key) + ".wav"]);
    first.push_back(service.ManifestEntry(key, std::string(key) + ".wav", 1));
    // The renewed manifest no longer lists "e".
    if (key[0] != 'e') renewed.push_back(service.ManifestEntry(key, std::string(key) + ".wav", 2));
  }
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), first));
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), renewed));
  // A third manifest is scripted but only two requests are expected, so a second renewal would be
  // caught.
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), renewed));
  // Every link signed 1 is expired, so all five first transfers need the renewed manifest.
  service.ExpireLinksBefore(2);
  DownloadOptions options = Options();
  // Five workers meet the expired links together, yet the count below allows exactly one renewal.
  options.concurrency = 5;
  DownloadManifest seen;

  const Result<DownloadReport> result = client->Download(kAsset, Folder("renew"), options, &seen);

  ASSERT_TRUE(result.ok());
  EXPECT_EQ(service.RequestsTo("/v1/downloads").size(), 2u);
  EXPECT_EQ(result.value().downloaded, 4);
  ASSERT_EQ(result.value().failed.size(), 1u);
  EXPECT_EQ(result.value().failed[0].path, "e.wav");
  EXPECT_EQ(result.value().failed[0].error.code, "not_in_manifest");
  EXPECT_EQ(result.value().failed[0].error.message, "the file is no longer in the pack");
  EXPECT_EQ(seen.files.size(), 4u);
  // The manifest handed back is the renewed one, with four files and links signed 2.
  EXPECT_NE(seen.files[0].url.find("sig=2"), std::string::npos);
  EXPECT_TRUE(TakeWaits().empty());
  contents.erase("e.wav");
  EXPECT_EQ(DiskProblems(Folder("renew"), contents), std::vector<std::string>{});
}

TEST_F(DownloadTest, AManifestAboutToExpireIsRenewedBeforeTheFirstTransfer) {
  struct Case {
    const char* name;
    std::string expiresAt;
    size_t manifestRequests;
  };
  // A manifest expiring 30 s after the start is renewed before any transfer, and one expiring 2
  // min later is used as it is. An empty expiry never triggers a renewal.
  const Case cases[] = {
      {"30 s ahead", FormatIsoTime(kStart + 30000), 2},
      {"2 min ahead", FormatIsoTime(kStart + 120000), 1},
      {"no expiry", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService service;
    const auto client = MakeClient(service);
    service.AddFile("f", Content(4, 1000));
    ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {service.ManifestEntry("f", "f.wav", 1)}, c.expiresAt));
    ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {service.ManifestEntry("f", "f.wav", 2)},
                                                        FormatIsoTime(kStart + 3600000)));

    const Result<DownloadReport> result = client->Download(kAsset, Folder(c.name), Options(), nullptr);

    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().downloaded, 1);
    EXPECT_EQ(service.RequestsTo("/v1/downloads").size(), c.manifestRequests);
    const auto gets = service.FileRequests("f");
    ASSERT_EQ(gets.size(), 1u);
    // The single GET must use the link from the manifest that was current: sig=2 after a renewal,
    // sig=1 otherwise.
    EXPECT_NE(gets[0].target.find(c.manifestRequests == 2 ? "sig=2" : "sig=1"), std::string::npos);
  }
}

TEST_F(DownloadTest, CancelStopsTheTransfersAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    bool midBody;  // else after the last file is done
  };
  // With one worker the files run in manifest order. The mid-body row cancels while slow.wav
  // trickles; the other row cancels once all three are done.
  for (const Case c : {Case{"mid-body", true}, Case{"after the last file", false}}) {
    SCOPED_TRACE(c.name);
    fake::FakeService service;
    const auto client = MakeClient(service);
    const std::string slow = Content(5, 2000);
    const std::string quick = Content(6, 2000);
    service.AddFile("slow", slow);
    service.AddFile("b", quick);
    service.AddFile("c", quick);
    if (c.midBody) service.AddFileFaults("slow", {FileFault::Trickle});
    ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {service.ManifestEntry("slow", "slow.wav"),
                                                                 service.ManifestEntry("b", "b.wav"),
                                                                 service.ManifestEntry("c", "c.wav")}));
    std::atomic<bool> cancel{false};
    DownloadOptions options = Options();
    options.concurrency = 1;
    options.cancel = &cancel;
    options.onProgress = [&](const DownloadProgress& progress) {
      // A busy machine may report the quick first file part-way too: only the trickling one is cut.
      const bool trickling = c.midBody && progress.currentFile == "slow.wav" && progress.filesDone == 0 &&
                             progress.bytesDone > 0;
      if (trickling || progress.filesDone == progress.filesTotal) cancel = true;
    };
    DownloadManifest seen;
    const fs::path folder = Folder(c.name);

    const Result<DownloadReport> result = client->Download(kAsset, folder, options, &seen);

    // Cancelling fails the whole call even when every file already finished, though the finished
    // files stay in place.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(result.error().code, "cancelled");
    EXPECT_EQ(result.error().message, "cancelled");
    // The manifest is still handed back on cancellation.
    EXPECT_EQ(seen.files.size(), 3u);
    std::map<std::string, std::string> expected;
    if (!c.midBody) expected = {{"slow.wav", slow}, {"b.wav", quick}, {"c.wav", quick}};
    // No job starts once the flag is set.
    EXPECT_EQ(service.FileRequests("b").size(), c.midBody ? 0u : 1u);
    EXPECT_EQ(DiskProblems(folder, expected), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, AFailedWriteIsAFailureAndLeavesNothingBehind) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  service.AddFile("f", Content(8, 600 * 1024));
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {service.ManifestEntry("f", "f.wav")}));
  const fs::path folder = Folder("full");
  fs::create_directories(folder);

  // A file-size limit makes writes past 256 KiB fail as on a full disk.
  const Result<DownloadReport> result = [&] {
    // The limit is an object inside the lambda, so it holds only for the Download call and is
    // lifted before the assertions read the disk.
    const FileSizeLimit full(256 * 1024);
    return client->Download(kAsset, folder, Options(), nullptr);
  }();

  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value().failed.size(), 1u);
  const Error& error = result.value().failed[0].error;
  EXPECT_EQ(error.kind, ErrorKind::Io);
  EXPECT_EQ(error.code, "io");
  // The temporary is a hidden name: a dot, the target name, a varying middle, then .part. Only
  // both ends of the message are checked because the middle varies.
  EXPECT_EQ(error.message.rfind("cannot write " + folder.string() + "/.f.wav.", 0), 0u) << error.message;
  EXPECT_EQ(error.message.substr(error.message.size() - 18), ".part (disk full?)");
  // A write failure is not retried, so there is only one GET.
  EXPECT_EQ(service.FileRequests("f").size(), 1u);
  EXPECT_EQ(DiskProblems(folder, {}), std::vector<std::string>{});
}

TEST_F(DownloadTest, TheCallFailsOnlyWhenTheFirstManifestRequestFails) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  DownloadManifest untouched;
  untouched.entitlementId = "before";
  // A 403 whose problem type ends in #not_entitled fails the call with code not_entitled, the part
  // after the '#'.
  service.Enqueue("POST", "/v1/downloads", fake::Reply::Json(403, {{"type", "x#not_entitled"}, {"detail", "no"}}));
  const Result<DownloadReport> refused = client->Download(kAsset, Folder("refused"), Options(), &untouched);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "not_entitled");
  // On that failure the out-parameter is left untouched.
  EXPECT_EQ(untouched.entitlementId, "before");

  ScriptManifest(service, fake::FakeService::Manifest(SoundId("f"), {}));
  std::vector<DownloadProgress> reports;
  DownloadOptions options = Options();
  options.onProgress = [&](const DownloadProgress& progress) { reports.push_back(progress); };
  const Result<DownloadReport> empty = client->Download(kAsset, Folder("empty"), options, &untouched);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().downloaded + empty.value().skipped, 0);
  EXPECT_TRUE(empty.value().failed.empty());
  // An empty manifest succeeds with nothing done and not a single progress call, yet it still
  // fills the out-parameter.
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(untouched.entitlementId, "ent_ast_F0000000000000000000000000");
}

TEST(MoveIntoPlaceTest, ReplacesFilesAndLinksButNeverAFolder) {
  const fs::path root = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "move";
  fs::create_directories(root);
  const auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& destination)> prepare;
    bool moved;
  };
  write(root / "elsewhere.txt", "untouched");
  const Case cases[] = {
      {"nothing in the way", [](const fs::path&) {}, true},
      {"a file in the way", [&](const fs::path& d) { write(d, "old"); }, true},
      {"a link in the way", [&](const fs::path& d) { fs::create_symlink(root / "elsewhere.txt", d); }, true},
      {"a folder in the way",
       [&](const fs::path& d) {
         fs::create_directories(d / "sub");
         write(d / "sub" / "kept.wav", "kept");
       },
       false},
  };
  // n gives each row its own part and destination names, so no row meets another's leftovers.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = root / ("p" + std::to_string(n));
    const fs::path destination = root / ("d" + std::to_string(n++));
    write(part, "new");
    c.prepare(destination);

    // MoveIntoPlace reports whether the move happened; with a folder in the way it returns false
    // and leaves the folder's contents alone.
    EXPECT_EQ(MoveIntoPlace(part, destination), c.moved);

    if (c.moved) {
      EXPECT_EQ(ReadFile(destination), "new");
      // A link in the way is replaced by the file itself, not written through.
      EXPECT_FALSE(fs::is_symlink(destination));
    } else {
      EXPECT_EQ(ReadFile(destination / "sub" / "kept.wav"), "kept");
    }
    // The file the link pointed at must stay unchanged in every row.
    EXPECT_EQ(ReadFile(root / "elsewhere.txt"), "untouched");
  }
}

}  // namespace
}  // namespace kelvara
