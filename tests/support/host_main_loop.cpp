#include "tests/support/host_main_loop.h"

#include <poll.h>

#include <algorithm>

namespace padloom::test {

struct HostMainLoop::Client {
  struct Timer {
    clap_id id;
    uint32_t period_ms;
    std::chrono::steady_clock::time_point due;
  };
  struct Fd {
    int fd;
    uint32_t flags;
  };

  HostMainLoop* loop = nullptr;
  FakeHost* host = nullptr;
  const clap_plugin* plugin = nullptr;
  std::vector<Timer> timers;
  std::vector<Fd> fds;
  std::vector<uint32_t> periods;
  clap_id next_timer = 1;
  size_t callbacks_seen = 0;
};

namespace {

std::vector<HostMainLoop::Client*>& Clients() {
  static std::vector<HostMainLoop::Client*> clients;
  return clients;
}

HostMainLoop::Client* ClientOf(const clap_host* host) {
  for (HostMainLoop::Client* client : Clients()) {
    if (client->host->clap() == host) return client;
  }
  return nullptr;
}

bool RegisterTimer(const clap_host* host, uint32_t period_ms, clap_id* timer_id) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("timer.register", period_ms);
  if (timer_id == nullptr) return false;
  *timer_id = client->next_timer++;
  client->timers.push_back({*timer_id, period_ms, std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms)});
  client->periods.push_back(period_ms);
  return true;
}

bool UnregisterTimer(const clap_host* host, clap_id timer_id) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("timer.unregister", timer_id);
  return std::erase_if(client->timers, [timer_id](const auto& t) { return t.id == timer_id; }) == 1;
}

bool RegisterFd(const clap_host* host, int fd, uint32_t flags) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("fd.register", (static_cast<uint64_t>(fd) << 32) | flags);
  if (std::any_of(client->fds.begin(), client->fds.end(), [fd](const auto& f) { return f.fd == fd; })) return false;
  client->fds.push_back({fd, flags});
  return true;
}

bool ModifyFd(const clap_host* host, int fd, uint32_t flags) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("fd.modify", (static_cast<uint64_t>(fd) << 32) | flags);
  for (auto& f : client->fds) {
    if (f.fd == fd) {
      f.flags = flags;
      return true;
    }
  }
  return false;
}

bool UnregisterFd(const clap_host* host, int fd) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("fd.unregister", static_cast<uint64_t>(fd));
  return std::erase_if(client->fds, [fd](const auto& f) { return f.fd == fd; }) == 1;
}

constexpr clap_host_timer_support kTimers = {RegisterTimer, UnregisterTimer};
constexpr clap_host_posix_fd_support kFds = {RegisterFd, ModifyFd, UnregisterFd};

}  // namespace

HostMainLoop::HostMainLoop() = default;

HostMainLoop::~HostMainLoop() {
  for (const auto& client : clients_) std::erase(Clients(), client.get());
}

void HostMainLoop::Serve(FakeHost& host, bool timers, bool fds) {
  auto client = std::make_unique<Client>();
  client->loop = this;
  client->host = &host;
  Clients().push_back(client.get());
  clients_.push_back(std::move(client));
  host.SetExtension(CLAP_EXT_TIMER_SUPPORT, timers ? &kTimers : nullptr);
  host.SetExtension(CLAP_EXT_POSIX_FD_SUPPORT, fds ? &kFds : nullptr);
}

void HostMainLoop::Route(FakeHost& host, const clap_plugin* plugin) {
  for (const auto& client : clients_) {
    if (client->host == &host) client->plugin = plugin;
  }
}

size_t HostMainLoop::TimerCount() const {
  size_t count = 0;
  for (const auto& client : clients_) count += client->timers.size();
  return count;
}

size_t HostMainLoop::FdCount() const {
  size_t count = 0;
  for (const auto& client : clients_) count += client->fds.size();
  return count;
}

std::vector<uint32_t> HostMainLoop::TimerPeriods() const {
  std::vector<uint32_t> periods;
  for (const auto& client : clients_) periods.insert(periods.end(), client->periods.begin(), client->periods.end());
  return periods;
}

void HostMainLoop::Turn(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  auto wake = std::min(until, Clock::now() + std::chrono::milliseconds(2));
  std::vector<pollfd> polled;
  std::vector<Client*> owners;
  for (const auto& client : clients_) {
    for (const auto& timer : client->timers) wake = std::min(wake, timer.due);
    for (const auto& fd : client->fds) {
      short events = 0;
      if (fd.flags & CLAP_POSIX_FD_READ) events |= POLLIN;
      if (fd.flags & CLAP_POSIX_FD_WRITE) events |= POLLOUT;
      polled.push_back({fd.fd, events, 0});
      owners.push_back(client.get());
    }
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
  poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));

  for (size_t i = 0; i < polled.size(); ++i) {
    if (polled[i].revents == 0 || owners[i]->plugin == nullptr) continue;
    uint32_t flags = 0;
    if (polled[i].revents & POLLIN) flags |= CLAP_POSIX_FD_READ;
    if (polled[i].revents & POLLOUT) flags |= CLAP_POSIX_FD_WRITE;
    if (polled[i].revents & (POLLERR | POLLHUP)) flags |= CLAP_POSIX_FD_ERROR;
    const auto* ext = static_cast<const clap_plugin_posix_fd_support*>(
        owners[i]->plugin->get_extension(owners[i]->plugin, CLAP_EXT_POSIX_FD_SUPPORT));
    if (ext == nullptr) continue;
    ++fd_calls_;
    ext->on_fd(owners[i]->plugin, polled[i].fd, flags);
  }

  for (const auto& client : clients_) {
    if (client->plugin == nullptr) continue;
    const auto now = Clock::now();
    // A copy: the plug-in may register or unregister timers from on_timer.
    const auto timers = client->timers;
    for (const auto& timer : timers) {
      if (timer.due > now) continue;
      for (auto& t : client->timers) {
        if (t.id == timer.id) t.due = std::max(t.due + std::chrono::milliseconds(t.period_ms), now);
      }
      const auto* ext = static_cast<const clap_plugin_timer_support*>(
          client->plugin->get_extension(client->plugin, CLAP_EXT_TIMER_SUPPORT));
      if (ext == nullptr) continue;
      ++timer_calls_;
      ext->on_timer(client->plugin, timer.id);
    }
    const size_t callbacks = client->host->Count("request_callback");
    if (callbacks > client->callbacks_seen) {
      client->callbacks_seen = callbacks;
      ++main_thread_calls_;
      client->plugin->on_main_thread(client->plugin);
    }
  }
}

void HostMainLoop::RunFor(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) Turn(until);
}

bool HostMainLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    Turn(until);
  }
  return true;
}

}  // namespace padloom::test
