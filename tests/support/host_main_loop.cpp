/*
 * A single-threaded host main loop for tests. Serve gives each FakeHost a Client holding its timer
 * and fd registrations, and swaps in this loop's own timer and fd tables, which find the Client
 * through a process-wide registry keyed by clap_host. Each Turn polls every registered fd with a
 * timeout no later than the next timer, the deadline or 2 ms. It then dispatches ready fds, runs
 * due timers and answers new request_callback calls with on_main_thread. Route must give a client
 * its plug-in before timers or callbacks reach it, and RunFor and RunUntil repeat Turn.
 */
#include "tests/support/host_main_loop.h"

#include <poll.h>

#include <algorithm>
#include <span>

namespace padloom::test {

struct HostMainLoop::Client {
  HostMainLoop* loop = nullptr;
  FakeHost* host = nullptr;
  const clap_plugin* plugin = nullptr;
  HostEventSources sources;
  std::vector<uint32_t> periods;
  size_t callbacks_seen = 0;
  bool answers_callbacks = true;
};

namespace {

std::vector<HostMainLoop::Client*>& Clients() {
  // The extension tables are constexpr function tables with no context pointer, so lookup goes
  // through this process-wide list. Serve adds each client and the loop's destructor removes them.
  static std::vector<HostMainLoop::Client*> clients;
  return clients;
}

HostMainLoop::Client* ClientOf(const clap_host* host) {
  for (HostMainLoop::Client* client : Clients()) {
    // A host not served by a live loop gets null, and the extension calls below then return false.
    if (client->host->clap() == host) return client;
  }
  return nullptr;
}

bool RegisterTimer(const clap_host* host, uint32_t period_ms, clap_id* timer_id) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("timer.register", period_ms);
  if (!client->sources.RegisterTimer(period_ms, timer_id)) return false;
  // Each period is kept here even after its timer is unregistered, and TimerPeriods reports them
  // all.
  client->periods.push_back(period_ms);
  client->loop->RestartTimers();
  return true;
}

bool UnregisterTimer(const clap_host* host, clap_id timer_id) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("timer.unregister", timer_id);
  return client->sources.UnregisterTimer(timer_id);
}

bool RegisterFd(const clap_host* host, int fd, uint32_t flags) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("fd.register", (static_cast<uint64_t>(fd) << 32) | flags);
  return client->sources.RegisterFd(fd, flags);
}

bool ModifyFd(const clap_host* host, int fd, uint32_t flags) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("fd.modify", (static_cast<uint64_t>(fd) << 32) | flags);
  return client->sources.ModifyFd(fd, flags);
}

bool UnregisterFd(const clap_host* host, int fd) {
  HostMainLoop::Client* client = ClientOf(host);
  if (client == nullptr) return false;
  client->host->Record("fd.unregister", static_cast<uint64_t>(fd));
  return client->sources.UnregisterFd(fd);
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
  // Replaces the host's built-in recording tables. Passing false withholds the extension rather
  // than leaving the recorder in place.
  host.SetExtension(CLAP_EXT_TIMER_SUPPORT, timers ? &kTimers : nullptr);
  host.SetExtension(CLAP_EXT_POSIX_FD_SUPPORT, fds ? &kFds : nullptr);
}

void HostMainLoop::Route(FakeHost& host, const clap_plugin* plugin) {
  for (const auto& client : clients_) {
    if (client->host == &host) client->plugin = plugin;
  }
}

void HostMainLoop::IgnoreCallbacks(FakeHost& host) {
  for (const auto& client : clients_) {
    if (client->host == &host) client->answers_callbacks = false;
  }
}

void HostMainLoop::CloseEditor(FakeHost& host) {
  for (const auto& client : clients_) {
    if (client->host != &host || client->plugin == nullptr) continue;
    const auto* gui = static_cast<const clap_plugin_gui*>(client->plugin->get_extension(client->plugin, CLAP_EXT_GUI));
    // With the flag set, closing any editor stops timers for every client of this loop, not just
    // this one.
    if (stops_timers_at_editor_close_) timers_stopped_ = true;
    // The editor is destroyed only if the plug-in offers clap.gui, but the timers flag is set
    // either way.
    if (gui != nullptr) gui->destroy(client->plugin);
  }
}

size_t HostMainLoop::TimerCount() const {
  size_t count = 0;
  for (const auto& client : clients_) count += client->sources.TimerCount();
  return count;
}

size_t HostMainLoop::FdCount() const {
  size_t count = 0;
  for (const auto& client : clients_) count += client->sources.FdCount();
  return count;
}

std::vector<uint32_t> HostMainLoop::TimerPeriods() const {
  std::vector<uint32_t> periods;
  for (const auto& client : clients_) periods.insert(periods.end(), client->periods.begin(), client->periods.end());
  return periods;
}

void HostMainLoop::Turn(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  // The loop wakes at least every 2 ms even with nothing registered, so request_callback counts
  // are checked often.
  auto wake = std::min(until, Clock::now() + std::chrono::milliseconds(2));
  std::vector<pollfd> polled;
  std::vector<size_t> first_fd;  // per client, its first entry in polled
  for (const auto& client : clients_) {
    if (!timers_stopped_) wake = client->sources.NextWake(wake);
    first_fd.push_back(polled.size());
    client->sources.AppendPollFds(polled);
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
  // A wake time already passed gives a zero timeout, so poll returns at once.
  poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));

  for (size_t i = 0; i < clients_.size(); ++i) {
    // Each client's fds run from its first entry to the next client's first, so a client with no
    // fds gets an empty span.
    const size_t end = i + 1 < clients_.size() ? first_fd[i + 1] : polled.size();
    const std::span<const pollfd> own(polled.data() + first_fd[i], end - first_fd[i]);
    fd_calls_ += HostEventSources::DispatchFds(clients_[i]->plugin, own);
  }

  for (const auto& client : clients_) {
    if (client->plugin == nullptr) continue;
    // Timers stopped by CloseEditor are skipped, but callbacks are still answered.
    if (!timers_stopped_) timer_calls_ += client->sources.RunDueTimers(client->plugin);
    const size_t callbacks = client->host->Count("request_callback");
    // Compares the number of request_callback calls so far with the number already answered. Three
    // requests between turns get a single on_main_thread. After ClearCalls the count drops below
    // callbacks_seen, and new requests go unanswered until it passes that number again.
    if (client->answers_callbacks && callbacks > client->callbacks_seen) {
      client->callbacks_seen = callbacks;
      ++main_thread_calls_;
      client->plugin->on_main_thread(client->plugin);
    }
  }
}

void HostMainLoop::RunFor(std::chrono::milliseconds duration) {
  // Turns until the deadline. Each Turn waits no later than the deadline, so the run ends close to
  // duration.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) Turn(until);
}

bool HostMainLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // At the deadline done is checked once more, so a condition met by the last Turn still counts
    // as success.
    if (std::chrono::steady_clock::now() >= until) return done();
    Turn(until);
  }
  return true;
}

}  // namespace padloom::test
