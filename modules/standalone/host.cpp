/*
 * Acts as the plug-in's CLAP host: a clap_host record whose host_data points back at this Host, so
 * each static callback finds its object through From. Callbacks the plug-in may make from any
 * thread only set atomics (a requested callback, a dirty state, a requested size), and Run
 * consumes them on the main thread; timer and fd registrations go to sources_. Each turn of Run
 * polls the quit fd, the window's fd and the plug-in's fds, then handles window events, a pending
 * resize, ready fds, due timers and a requested callback before calling each_turn. SetPlugin must
 * come before Run, which calls through plugin_.
 */
#include "modules/standalone/host.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>
#include <cstdio>
#include <cstring>

#include "modules/standalone/top_window.h"

namespace padloom::standalone {
namespace {

void Log(const clap_host*, int32_t severity, const char* message) {
  // CLAP orders debug and info below warning, so only warnings and worse are printed; a null
  // message prints nothing.
  if (message == nullptr || severity < CLAP_LOG_WARNING) return;
  std::fprintf(stderr, "Kelvara Padloom: %s\n", message);
}

void Ignore(const clap_host*) {}
void IgnoreFlags(const clap_host*, uint32_t) {}
void IgnoreClear(const clap_host*, clap_id, uint32_t) {}
bool Refuse(const clap_host*) { return false; }
void Closed(const clap_host*, bool) {}

}  // namespace

// host_data is this, which From casts back, so the Host must outlive the plug-in's use of clap();
// the thread that constructs the Host counts as the main thread from then on.
Host::Host()
    : host_{CLAP_VERSION, this, "Kelvara Padloom", "Kelvara", "", "1.0.0",
            &Host::GetExtension, &Host::RequestRestart, &Host::RequestProcess, &Host::RequestCallback},
      main_thread_(std::this_thread::get_id()) {}

const void* Host::GetExtension(const clap_host*, const char* id) {
  // These tables hold no per-object data and are shared by every Host; each callback finds its
  // Host through the clap_host it is passed.
  static constexpr clap_host_timer_support kTimers = {&Host::RegisterTimer, &Host::UnregisterTimer};
  static constexpr clap_host_posix_fd_support kFds = {&Host::RegisterFd, &Host::ModifyFd, &Host::UnregisterFd};
  // In clap_host_gui's order: changed resize hints are ignored, resizes are queued for Run,
  // requests to show or hide are refused, and a closed editor is ignored.
  static constexpr clap_host_gui kGui = {&Ignore, &Host::RequestResize, &Refuse, &Refuse, &Closed};
  static constexpr clap_host_log kLog = {&Log};
  static constexpr clap_host_thread_check kThreadCheck = {&Host::IsMainThread, &Host::IsAudioThread};
  static constexpr clap_host_params kParams = {&IgnoreFlags, &IgnoreClear, &Ignore};
  static constexpr clap_host_state kState = {&Host::MarkStateDirty};
  // A null or unknown id gives nullptr, which tells the plug-in the extension is absent.
  if (id == nullptr) return nullptr;
  if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &kTimers;
  if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &kFds;
  if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &kGui;
  if (std::strcmp(id, CLAP_EXT_LOG) == 0) return &kLog;
  if (std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0) return &kThreadCheck;
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParams;
  if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &kState;
  return nullptr;
}

// Ports and the sample rate never change here: nothing to restart, and the stream always processes.
void Host::RequestRestart(const clap_host*) {}
void Host::RequestProcess(const clap_host*) {}

void Host::RequestCallback(const clap_host* host) {
  // Only a mark: any number of requests before Run's next turn end in a single on_main_thread
  // call, since Run exchanges the flag back to false.
  From(host).callback_requested_.store(true, std::memory_order_release);
}

void Host::MarkStateDirty(const clap_host* host) { From(host).state_marked_.store(true, std::memory_order_release); }

bool Host::RegisterTimer(const clap_host* host, uint32_t period_ms, clap_id* timer_id) {
  return From(host).sources_.RegisterTimer(period_ms, timer_id);
}

bool Host::UnregisterTimer(const clap_host* host, clap_id timer_id) {
  return From(host).sources_.UnregisterTimer(timer_id);
}

bool Host::RegisterFd(const clap_host* host, int fd, uint32_t flags) { return From(host).sources_.RegisterFd(fd, flags); }

bool Host::ModifyFd(const clap_host* host, int fd, uint32_t flags) { return From(host).sources_.ModifyFd(fd, flags); }

bool Host::UnregisterFd(const clap_host* host, int fd) { return From(host).sources_.UnregisterFd(fd); }

bool Host::RequestResize(const clap_host* host, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return false;
  // A width of 800 and a height of 600 pack to (800 << 32) | 600; refusing zero sides keeps 0 free
  // to mean no request, and a second request before Run reads it replaces the first.
  From(host).requested_size_.store((uint64_t{width} << 32) | height, std::memory_order_release);
  return true;
}

bool Host::IsMainThread(const clap_host* host) { return std::this_thread::get_id() == From(host).main_thread_; }

// Every thread other than the main one counts as the audio thread.
bool Host::IsAudioThread(const clap_host* host) { return !IsMainThread(host); }

void Host::Run(TopWindow& window, int quit_fd, const clap_plugin_gui* gui, const std::function<void()>& each_turn) {
  for (;;) {
    // The latest wake passed is 50 ms from now, which bounds the wait, so each_turn runs at least
    // that often.
    const auto wake = sources_.NextWake(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    // The quit fd must stay at index 0 and the window at 1: the check below and the subspan(2) for
    // the plug-in's fds depend on that order.
    std::vector<pollfd> polled = {{quit_fd, POLLIN, 0}, {window.fd(), POLLIN, 0}};
    sources_.AppendPollFds(polled);
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now()).count();
    // A wake already past gives a negative wait, clamped to 0 so poll returns at once; a negative
    // timeout would make poll wait indefinitely.
    poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
    // Any event on the quit fd, error flags included, ends the loop.
    if (polled[0].revents != 0) return;

    const TopWindow::Events events = window.Read();
    if (events.close) return;
    // The plug-in may round the window's size in adjust_size; the editor takes the adjusted size,
    // while the window itself keeps its own.
    if (events.resized && gui != nullptr) {
      auto width = static_cast<uint32_t>(events.width);
      auto height = static_cast<uint32_t>(events.height);
      gui->adjust_size(plugin_, &width, &height);
      gui->set_size(plugin_, width, height);
    }
    // Exchanging with 0 takes and clears the request in one step; a resize the plug-in asks for
    // sets both the editor and the window.
    const uint64_t requested = requested_size_.exchange(0, std::memory_order_acq_rel);
    if (requested != 0) {
      const auto width = static_cast<uint32_t>(requested >> 32);
      const auto height = static_cast<uint32_t>(requested & 0xFFFFFFFF);
      if (gui != nullptr) gui->set_size(plugin_, width, height);
      window.Resize(static_cast<int>(width), static_cast<int>(height));
    }

    HostEventSources::DispatchFds(plugin_, std::span<const pollfd>(polled).subspan(2));
    sources_.RunDueTimers(plugin_);
    if (callback_requested_.exchange(false, std::memory_order_acq_rel)) plugin_->on_main_thread(plugin_);
    each_turn();
  }
}

}  // namespace padloom::standalone
