#pragma once
// Downloads through the real transport from the fake service, into a folder of each test's own, with a
// clock that only the recorded waits move.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sha256.h"
#include "client/tests/fake_service.h"
#include "client/tests/recorded_clock.h"

namespace kelvara {

inline const Target kAsset{TargetType::Asset, fake::SoundId("kick")};

// Bytes that differ from file to file and from place to place.
inline std::string Content(int seed, size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 2166136261u ^ static_cast<uint32_t>(seed);
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline std::string HashOf(const std::string& content) {
  Sha256 hash;
  hash.Update(content.data(), content.size());
  return hash.Hex();
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::string content(static_cast<size_t>(size), '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(file.gcount()));
  return content;
}

// Everything under `root` but what lies in `except`, as relative paths.
inline std::set<std::string> Listing(const std::filesystem::path& root, const std::filesystem::path& except) {
  std::set<std::string> entries;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    const std::filesystem::path relative = it->path().lexically_relative(except);
    if (!relative.empty() && *relative.begin() != "..") continue;
    entries.insert(it->path().lexically_relative(root).string());
  }
  return entries;
}

// What is wrong with a folder after a download: a temporary file, a file that should not be there, one
// that is missing or one whose content is not what it should hold.
inline std::vector<std::string> DiskProblems(const std::filesystem::path& folder,
                                             const std::map<std::string, std::string>& expected) {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  std::set<std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) continue;
    const std::string relative = it->path().lexically_relative(folder).string();
    const auto wanted = expected.find(relative);
    if (wanted == expected.end()) {
      problems.push_back("unexpected " + relative);
    } else if (ReadFile(it->path()) != wanted->second) {
      problems.push_back("wrong content in " + relative);
    }
    seen.insert(relative);
  }
  for (const auto& [path, content] : expected) {
    if (seen.count(path) == 0) problems.push_back("missing " + path);
  }
  return problems;
}

class DownloadTest : public testing::Test {
 protected:
  DownloadTest() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::path(std::getenv("PADLOOM_TEST_ROOT")) / "downloads" / test->name();
    std::filesystem::create_directories(root_);
  }

  // With `realTime`, the system clock, for the catalogue's links that expire by it.
  std::shared_ptr<Client> MakeClient(fake::FakeService& service, bool realTime = false) {
    service.AcceptToken("tok");
    ClientConfig config;
    config.apiBaseUrl = service.base() + "/v1";
    config.clientId = "padloom-test";
    config.userAgentPrefix = "KelvaraPadloom/0.2.0";
    config.transport = transport_;
    config.tokenStore = MakeMemoryTokenStore();
    config.tokenStore->Save(NormalizeBaseUrl(config.apiBaseUrl), {"tok", "", 0, "", "padloom-test"});
    clock_.Attach(config, !realTime);
    return std::make_shared<Client>(std::move(config));
  }

  std::filesystem::path Folder(const std::string& name) const { return root_ / name; }

  static DownloadOptions Options() {
    DownloadOptions options;
    options.concurrency = 4;
    return options;
  }

  static void ScriptManifest(fake::FakeService& service, const nlohmann::json& manifest) {
    service.Enqueue("POST", "/v1/downloads", fake::Reply::Json(200, manifest));
  }

  std::vector<int32_t> TakeWaits() { return clock_.TakeWaits(); }

  const std::shared_ptr<HttpTransport> transport_ = MakeCurlTransport();
  std::filesystem::path root_;
  RecordedClock clock_;
};

}  // namespace kelvara
