// Downloads 200 files of 1 MiB from the fake service on loopback with 4 workers (what the cloud session
// asks for), side by side with the curl program fetching the same files in one process, then hashes
// them again with Sha256 and with sha256sum.
//   client_download_bench [folder]   (default: a new folder under the system's temporary folder)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "client/client.h"
#include "client/sha256.h"
#include "client/tests/fake_service.h"

namespace {
using kelvara::fake::SoundId;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;
constexpr size_t kFileSize = size_t{1} << 20;
constexpr int kWorkers = 4;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

double MiBPerSecond(double seconds) { return static_cast<double>(kFiles) * (kFileSize >> 20) / seconds; }

std::string Name(int i) { return "f" + std::to_string(i) + ".wav"; }

// Runs a shell command and returns how long it took, or a negative time when it failed.
double TimeCommand(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = Seconds(Clock::now() - start);
  return status == 0 ? seconds : -1;
}

void RemoveFiles(const fs::path& folder) {
  std::error_code ec;
  for (int i = 0; i < kFiles; ++i) fs::remove(folder / Name(i), ec);
  fs::remove(folder, ec);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  if (argc > 1) {
    root = argv[1];
  } else {
    std::string pattern = (fs::temp_directory_path() / "padloom-download-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    root = pattern;
  }
  kelvara::fake::FakeService service;
  if (!service.running()) return 1;
  service.AcceptToken("bench");
  std::vector<nlohmann::json> entries;
  std::mt19937_64 engine(7);
  std::string urls;
  for (int i = 0; i < kFiles; ++i) {
    std::string content(kFileSize, '\0');
    for (char& byte : content) byte = static_cast<char>(engine());
    const std::string key = "f" + std::to_string(i);
    service.AddFile(key, std::move(content));
    entries.push_back(service.ManifestEntry(key, Name(i)));
    urls += " '" + entries.back()["url"].get<std::string>() + "' -o '" + (root / "curl" / Name(i)).string() + "'";
  }
  service.Enqueue("POST", "/v1/downloads", kelvara::fake::Reply::Json(200, service.Manifest(SoundId("bench"), entries)));

  kelvara::ClientConfig config;
  config.apiBaseUrl = service.base();
  config.tokenStore = kelvara::MakeMemoryTokenStore();
  config.tokenStore->Save(kelvara::NormalizeBaseUrl(config.apiBaseUrl), {"bench", "", 0, "", ""});
  kelvara::Client client(config);
  kelvara::DownloadOptions options;
  options.concurrency = kWorkers;

  const auto start = Clock::now();
  const auto report = client.Download({kelvara::TargetType::Asset, SoundId("bench")}, root / "ours", options, nullptr);
  const double ours = Seconds(Clock::now() - start);
  if (!report.ok() || report.value().downloaded != kFiles) {
    std::fprintf(stderr, "download failed: %s\n", report.ok() ? "not every file" : report.error().ToString().c_str());
    return 1;
  }

  fs::create_directories(root / "curl");
  const std::string curl = "curl --silent --no-progress-meter --fail --noproxy '*'";
  const double sequential = TimeCommand(curl + urls);
  const double parallel = TimeCommand(curl + " --parallel --parallel-max " + std::to_string(kWorkers) + urls);

  const auto hashStart = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    if (!kelvara::HashFile(root / "ours" / Name(i)).ok()) return 1;
  }
  const double hashing = Seconds(Clock::now() - hashStart);
  const double tool = TimeCommand("cd '" + (root / "ours").string() + "' && sha256sum f*.wav >/dev/null");

  std::printf("%d files of 1 MiB from the fake service on loopback, %d workers\n", kFiles, kWorkers);
  std::printf("Client::Download            %6.2f s  %7.0f MiB/s  (hashed, synced, renamed)\n", ours, MiBPerSecond(ours));
  std::printf("curl, one after another     %6.2f s  %7.0f MiB/s\n", sequential, MiBPerSecond(sequential));
  std::printf("curl --parallel-max %d       %6.2f s  %7.0f MiB/s\n", kWorkers, parallel, MiBPerSecond(parallel));
  std::printf("HashFile over the files     %6.2f s  %7.0f MiB/s\n", hashing, MiBPerSecond(hashing));
  std::printf("sha256sum over the files    %6.2f s  %7.0f MiB/s\n", tool, MiBPerSecond(tool));
  const double best = std::min(sequential > 0 ? sequential : ours, parallel > 0 ? parallel : ours);
  std::printf("%s\n", ours <= best * 1.2 ? "within 20 % of curl" : "MORE THAN 20 % SLOWER THAN CURL");

  if (argc <= 1) {
    RemoveFiles(root / "ours");
    RemoveFiles(root / "curl");
    fs::remove(root);
  }
  return 0;
}
