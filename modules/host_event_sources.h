#pragma once
// The timers and fds a plug-in registers with its host ("clap.timer-support", "clap.posix-fd-support"),
// and their dispatch from a host's poll loop. Shared by the standalone program and the test hosts.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/clap_abi/clap.h"

namespace padloom {

class HostEventSources {
 public:
  using Clock = std::chrono::steady_clock;

  bool RegisterTimer(uint32_t period_ms, clap_id* timer_id);
  bool UnregisterTimer(clap_id timer_id);
  bool RegisterFd(int fd, uint32_t flags);
  bool ModifyFd(int fd, uint32_t flags);
  bool UnregisterFd(int fd);

  size_t TimerCount() const { return timers_.size(); }
  size_t FdCount() const { return fds_.size(); }

  // The earlier of `wake` and the next timer's due time.
  Clock::time_point NextWake(Clock::time_point wake) const;
  // One pollfd per registered fd, appended in registration order.
  void AppendPollFds(std::vector<pollfd>& polled) const;
  // Calls the plug-in's on_fd for every entry of `polled` that has events; returns the calls made.
  static size_t DispatchFds(const clap_plugin* plugin, std::span<const pollfd> polled);
  // Calls the plug-in's on_timer for every due timer and schedules its next turn; returns the calls made.
  size_t RunDueTimers(const clap_plugin* plugin);

 private:
  struct Timer {
    clap_id id;
    uint32_t period_ms;
    Clock::time_point due;
  };
  struct Fd {
    int fd;
    uint32_t flags;
  };

  std::vector<Timer> timers_;
  std::vector<Fd> fds_;
  clap_id next_timer_ = 1;
};

}  // namespace padloom
