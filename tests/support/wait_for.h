#pragma once
// The one way a test waits for what another thread or process does: it looks again and again until the
// condition holds, and gives up only at the shared hang deadline, which no wait that ends ever reaches.

#include <chrono>
#include <thread>

#include "tests/support/hang_deadline.h"

namespace padloom::test {

// Calls `done` until it returns true (and then returns true), resting `interval` between calls; false once
// the hang deadline has passed. `done` may do a step of its own each time (run the host's main thread, poll).
template <class Condition>
bool WaitFor(Condition&& done, std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  const auto give_up = std::chrono::steady_clock::now() + kHangDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace padloom::test
