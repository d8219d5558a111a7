/*
 * Keeps the timers and file descriptors a plugin registers and turns them into an event loop's
 * wait. NextWake narrows a deadline to the earliest timer due, and AppendPollFds adds a pollfd per
 * registered fd. After poll returns, DispatchFds and RunDueTimers deliver the results through the
 * plugin's extensions. Each fd can be registered once.
 */
#include "modules/host_event_sources.h"

#include <algorithm>

namespace padloom {

bool HostEventSources::RegisterTimer(uint32_t period_ms, clap_id* timer_id) {
  if (timer_id == nullptr) return false;
  // A period of 0 would make the loop spin.
  period_ms = std::max<uint32_t>(period_ms, 1);
  *timer_id = next_timer_++;
  // The first firing is one period after registration, so a 16 ms period registered at t is first
  // due at t+16 ms.
  timers_.push_back({*timer_id, period_ms, Clock::now() + std::chrono::milliseconds(period_ms)});
  return true;
}

bool HostEventSources::UnregisterTimer(clap_id timer_id) {
  // True only when exactly one entry matched, so an unknown id returns false.
  return std::erase_if(timers_, [timer_id](const Timer& t) { return t.id == timer_id; }) == 1;
}

bool HostEventSources::RegisterFd(int fd, uint32_t flags) {
  if (fd < 0 || std::any_of(fds_.begin(), fds_.end(), [fd](const Fd& f) { return f.fd == fd; })) return false;
  fds_.push_back({fd, flags});
  return true;
}

bool HostEventSources::ModifyFd(int fd, uint32_t flags) {
  for (Fd& f : fds_) {
    if (f.fd == fd) {
      f.flags = flags;
      return true;
    }
  }
  return false;
}

bool HostEventSources::UnregisterFd(int fd) {
  return std::erase_if(fds_, [fd](const Fd& f) { return f.fd == fd; }) == 1;
}

HostEventSources::Clock::time_point HostEventSources::NextWake(Clock::time_point wake) const {
  for (const Timer& timer : timers_) wake = std::min(wake, timer.due);
  return wake;
}

void HostEventSources::AppendPollFds(std::vector<pollfd>& polled) const {
  for (const Fd& f : fds_) {
    short events = 0;
    if (f.flags & CLAP_POSIX_FD_READ) events |= POLLIN;
    if (f.flags & CLAP_POSIX_FD_WRITE) events |= POLLOUT;
    polled.push_back({f.fd, events, 0});
  }
}

size_t HostEventSources::DispatchFds(const clap_plugin* plugin, std::span<const pollfd> polled) {
  if (plugin == nullptr) return 0;
  const auto* support =
      static_cast<const clap_plugin_posix_fd_support*>(plugin->get_extension(plugin, CLAP_EXT_POSIX_FD_SUPPORT));
  if (support == nullptr) return 0;
  size_t calls = 0;
  for (const pollfd& entry : polled) {
    if (entry.revents == 0) continue;
    uint32_t flags = 0;
    if (entry.revents & POLLIN) flags |= CLAP_POSIX_FD_READ;
    if (entry.revents & POLLOUT) flags |= CLAP_POSIX_FD_WRITE;
    if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= CLAP_POSIX_FD_ERROR;
    support->on_fd(plugin, entry.fd, flags);
    ++calls;
  }
  return calls;
}

size_t HostEventSources::RunDueTimers(const clap_plugin* plugin) {
  if (plugin == nullptr) return 0;
  const auto* support =
      static_cast<const clap_plugin_timer_support*>(plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
  const auto now = Clock::now();
  size_t calls = 0;
  // A copy: on_timer may register or unregister timers.
  const std::vector<Timer> timers = timers_;
  for (const Timer& timer : timers) {
    if (timer.due > now) continue;
    for (Timer& t : timers_) {
      // Advances by one period from the old due time, but never to before now. With a 10 ms period
      // due at 100 and now at 135, the next due time is max(110, 135) = 135, so missed firings
      // collapse into one instead of bursting.
      if (t.id == timer.id) t.due = std::max(t.due + std::chrono::milliseconds(t.period_ms), now);
    }
    // The due time is still advanced when the plugin offers no timer support, so the loop does not
    // wake again at once.
    if (support == nullptr) continue;
    support->on_timer(plugin, timer.id);
    ++calls;
  }
  return calls;
}

}  // namespace padloom
