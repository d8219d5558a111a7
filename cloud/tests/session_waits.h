#pragma once
// Waits on a session's worker threads and reads of its view, for the session tests.

#include <chrono>
#include <mutex>
#include <thread>

#include "cloud/cloud_session.h"

namespace padloom::test {

// Waits, with a generous bound that only guards against a hang, until the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline CloudSession::View ViewOf(CloudSession& session) {
  std::lock_guard lock(session.mutex);
  return session.view;
}

}  // namespace padloom::test
