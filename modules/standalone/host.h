#pragma once
// The standalone program as the plug-in's host: the clap_host record, the host extensions the plug-in
// uses (timer and fd support for the editor, gui, state, params, log, thread check) and the main loop
// that runs the plug-in's timers, fds and main-thread callbacks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "core/clap_abi/clap.h"
#include "modules/host_event_sources.h"

namespace padloom::standalone {

class TopWindow;

class Host {
 public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const clap_host* clap() const { return &host_; }
  void SetPlugin(const clap_plugin* plugin) { plugin_ = plugin; }

  // Runs until the window is closed or quit_fd becomes readable (a signal arrived). The editor is kept
  // at the window's size. `each_turn` runs on every turn of the loop, at least every 50 ms.
  void Run(TopWindow& window, int quit_fd, const clap_plugin_gui* gui, const std::function<void()>& each_turn);

  // Whether the plug-in marked its state dirty since the last call.
  bool TakeStateMarked() { return state_marked_.exchange(false, std::memory_order_acq_rel); }

 private:
  static Host& From(const clap_host* host) { return *static_cast<Host*>(host->host_data); }
  static const void* GetExtension(const clap_host* host, const char* id);
  static void RequestRestart(const clap_host* host);
  static void RequestProcess(const clap_host* host);
  static void RequestCallback(const clap_host* host);
  static void MarkStateDirty(const clap_host* host);
  static bool RegisterTimer(const clap_host* host, uint32_t period_ms, clap_id* timer_id);
  static bool UnregisterTimer(const clap_host* host, clap_id timer_id);
  static bool RegisterFd(const clap_host* host, int fd, uint32_t flags);
  static bool ModifyFd(const clap_host* host, int fd, uint32_t flags);
  static bool UnregisterFd(const clap_host* host, int fd);
  static bool RequestResize(const clap_host* host, uint32_t width, uint32_t height);
  static bool IsMainThread(const clap_host* host);
  static bool IsAudioThread(const clap_host* host);

  clap_host host_;
  const clap_plugin* plugin_ = nullptr;
  std::thread::id main_thread_;
  std::atomic<bool> callback_requested_{false};
  std::atomic<bool> state_marked_{false};
  std::atomic<uint64_t> requested_size_{0};  // width << 32 | height, 0 when none
  HostEventSources sources_;
};

}  // namespace padloom::standalone
