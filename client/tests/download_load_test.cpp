/*
 * Loads the download path with many files, several workers, scripted file faults, a link renewal
 * and two concurrent calls into one folder, using DownloadTest's fixture. Each test scripts
 * FakeService's files and manifests, runs Client::Download, and checks its report, the service's
 * request counts and concurrency, the progress reports and exact disk contents via DiskProblems.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "client/tests/download_fixture.h"

namespace kelvara {
namespace {

using fake::FileFault;
using fake::SoundId;
using nlohmann::json;

// 64 files in four subfolders, every third one with a fault, and first links that expire, so the
// download must fetch a renewed manifest and still end with every file correct.
TEST_F(DownloadTest, ManyFilesOverSeveralWorkersWithFaultsAndARenewal) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  std::map<std::string, std::string> expected;
  std::vector<json> first;
  std::vector<json> renewed;
  const FileFault faults[] = {FileFault::WrongBytes, FileFault::DropMidBody, FileFault::Throttled,
                              FileFault::ShortBody, FileFault::Unavailable};
  for (int i = 0; i < 64; ++i) {
    const std::string key = "f" + std::to_string(i);
    const std::string path = "Pack/" + std::to_string(i % 4) + "/" + key + ".wav";
    // Sizes grow by 3001 per file, e.g. file 2 is 1000 + 6002 = 7002 bytes, up to 190063 for file
    // 63.
    expected[path] = Content(i, 1000 + static_cast<size_t>(i) * 3001);
    service.AddFile(key, expected[path]);
    // Faults cycle through the list: i=0 WrongBytes, i=3 DropMidBody, i=6 Throttled, i=9
    // ShortBody, i=12 Unavailable, i=15 WrongBytes again.
    if (i % 3 == 0) service.AddFileFaults(key, {faults[(i / 3) % 5]});
    first.push_back(service.ManifestEntry(key, path, 1));
    renewed.push_back(service.ManifestEntry(key, path, 2));
  }
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("pack"), first));
  // The second queued manifest answers the renewal request made once the first manifest's links
  // are expired by ExpireLinksBefore.
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("pack"), renewed));
  service.ExpireLinksBefore(2);

  std::vector<DownloadProgress> reports;
  std::set<std::thread::id> threads;
  DownloadOptions options = Options();
  options.concurrency = 6;
  // Runs under the download's lock: no lock of its own is needed.
  options.onProgress = [&](const DownloadProgress& progress) {
    reports.push_back(progress);
    threads.insert(std::this_thread::get_id());
  };

  const Result<DownloadReport> result = client->Download(kAsset, Folder("many"), options, nullptr);

  ASSERT_TRUE(result.ok()) << result.error().ToString();
  EXPECT_EQ(result.value().downloaded, 64);
  EXPECT_TRUE(result.value().failed.empty());
  EXPECT_EQ(result.value().files.size(), 64u);
  // Two manifest requests: one renewal for the whole download, not one per file.
  EXPECT_EQ(service.RequestsTo("/v1/downloads").size(), 2u);
  EXPECT_LE(threads.size(), 6u);
  EXPECT_LE(service.MaxConcurrentRequests(), 6);
  EXPECT_EQ(DiskProblems(Folder("many"), expected), std::vector<std::string>{});

  int64_t total = 0;
  for (const auto& [path, content] : expected) total += static_cast<int64_t>(content.size());
  ASSERT_FALSE(reports.empty());
  // Every report carries the fixed totals, and the done counts never go backward from one report
  // to the next.
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].filesTotal, 64);
    EXPECT_EQ(reports[i].bytesTotal, total);
    EXPECT_LE(reports[i].bytesDone, total);
    if (i > 0) {
      EXPECT_GE(reports[i].filesDone, reports[i - 1].filesDone) << i;
      EXPECT_GE(reports[i].bytesDone, reports[i - 1].bytesDone) << i;
    }
  }
  EXPECT_EQ(reports.back().filesDone, 64);
  EXPECT_EQ(reports.back().bytesDone, total);
}

// Two Download calls into one folder at once must both succeed and leave exactly the 24 expected
// files, with no stray temporary file or mixed content. Each call counts every file as downloaded
// or skipped.
TEST_F(DownloadTest, TwoCallsFetchingTheSameFilesIntoOneFolderNeverMixTheirTemporaryFiles) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  std::map<std::string, std::string> expected;
  std::vector<json> files;
  for (int i = 0; i < 24; ++i) {
    const std::string key = "f" + std::to_string(i);
    expected[key + ".wav"] = Content(i, 150000 + static_cast<size_t>(i) * 1000);
    service.AddFile(key, expected[key + ".wav"]);
    files.push_back(service.ManifestEntry(key, key + ".wav"));
  }
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("pack"), files));
  // One manifest per call, since each Download requests its own.
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("pack"), files));

  // As two processes sharing a library folder would.
  std::optional<Result<DownloadReport>> results[2];
  std::thread other([&] { results[1] = client->Download(kAsset, Folder("shared"), Options(), nullptr); });
  results[0] = client->Download(kAsset, Folder("shared"), Options(), nullptr);
  other.join();

  for (const auto& result : results) {
    ASSERT_TRUE(result->ok());
    EXPECT_TRUE(result->value().failed.empty());
    EXPECT_EQ(result->value().downloaded + result->value().skipped, 24);
  }
  EXPECT_EQ(DiskProblems(Folder("shared"), expected), std::vector<std::string>{});
}

// Concurrency 0 and -5 run a single worker, the caller's own thread, and 100 runs at most 16
// requests at once.
TEST_F(DownloadTest, ConcurrencyIsClampedToOneToSixteenWorkers) {
  struct Case {
    int32_t concurrency;
    int mostAtOnce;
  };
  for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{100, 16}}) {
    SCOPED_TRACE(c.concurrency);
    fake::FakeService service;
    const auto client = MakeClient(service);
    std::vector<json> files;
    for (int i = 0; i < 40; ++i) {
      const std::string key = "f" + std::to_string(i);
      service.AddFile(key, Content(i, 20000));
      files.push_back(service.ManifestEntry(key, key + ".wav"));
    }
    ScriptManifest(service, fake::FakeService::Manifest(SoundId("pack"), files));
    std::set<std::thread::id> threads;
    DownloadOptions options = Options();
    options.concurrency = c.concurrency;
    options.onProgress = [&](const DownloadProgress&) { threads.insert(std::this_thread::get_id()); };

    const Result<DownloadReport> result =
        client->Download(kAsset, Folder("c" + std::to_string(c.concurrency)), options, nullptr);

    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().downloaded, 40);
    EXPECT_LE(service.MaxConcurrentRequests(), c.mostAtOnce);
    // One worker is the caller's own thread.
    if (c.mostAtOnce == 1) {
      // With one worker, every progress report comes from this thread.
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

}  // namespace
}  // namespace kelvara
