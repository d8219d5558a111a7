// A second process for the library tests.
//   library_helper hold <root>
//     takes the library lock, prints "locked <pid>" and waits to be killed.
//   library_helper download <api base> <root> <seconds> <pack:id | asset:id>...
//     downloads each target into the library, trying again while another process holds it, for at most
//     <seconds> in all. Exits 0 when every target came down complete.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "client/client.h"
#include "client/library.h"
#include "client/token_store.h"

namespace {

using namespace kelvara;

int Hold(const std::string& root) {
  Result<LibraryLock> lock = AcquireLibraryLock(root);
  if (!lock.ok()) {
    std::printf("failed %s\n", lock.error().ToString().c_str());
    return 1;
  }
  std::printf("locked %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  while (true) pause();
}

int DownloadAll(int argc, char** argv) {
  const std::string api = argv[2];
  const std::string root = argv[3];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  ClientConfig config;
  config.apiBaseUrl = api;
  config.clientId = "padloom-test";
  config.userAgentPrefix = "KelvaraPadloom/0.2.0";
  config.tokenStore = MakeMemoryTokenStore();
  config.tokenStore->Save(NormalizeBaseUrl(api), {"tok", "", 0, "", "padloom-test"});
  Client client(std::move(config));
  std::mt19937 random(static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pauseMs(1, 15);

  for (int i = 5; i < argc; ++i) {
    const std::string key = argv[i];
    const size_t colon = key.find(':');
    const Target target{key.substr(0, colon) == "asset" ? TargetType::Asset : TargetType::Pack, key.substr(colon + 1)};
    while (true) {
      Library library(root, client.apiBase());
      DownloadOptions options;
      options.concurrency = 4;
      const Result<LibraryDownload> result = client.DownloadToLibrary(target, library, options);
      if (result.ok() && result.value().state.complete) break;
      const bool locked = !result.ok() && result.error().code == "library_locked";
      if (!locked || std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "%s: %s\n", key.c_str(),
                     result.ok() ? "incomplete" : result.error().ToString().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 3) return Hold(argv[2]);
  if (mode == "download" && argc >= 5) return DownloadAll(argc, argv);
  std::fprintf(stderr, "usage: %s hold <root> | download <api base> <root> <seconds> <target>...\n", argv[0]);
  return 2;
}
