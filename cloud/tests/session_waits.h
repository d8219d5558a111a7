#pragma once
// What the session tests share besides waiting: a quick retry sleep, partial downloads, and a session's view.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cloud/cloud_session.h"
#include "tests/support/wait_for.h"

namespace padloom::test {

// The client's wait between retries, taking no time.
inline bool QuickSleep(int32_t, const std::atomic<bool>* cancel) { return cancel == nullptr || !cancel->load(); }

// The partial downloads left under `root`.
inline std::vector<std::filesystem::path> TemporaryFiles(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".part") != std::string::npos) found.push_back(it->path());
  }
  return found;
}

inline CloudSession::View ViewOf(CloudSession& session) {
  std::lock_guard lock(session.mutex);
  return session.view;
}

}  // namespace padloom::test
