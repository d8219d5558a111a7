#pragma once
// Waits on a session's worker threads and reads of its view, for the session tests.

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
#include "tests/support/hang_deadline.h"

namespace padloom::test {

// Waits, with a generous bound that only guards against a hang, until the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + padloom::test::kHangDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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
