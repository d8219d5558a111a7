/*
 * Implements EditorWindow for CLAP hosts on X11. ClapEditorWindow wraps an EditorWindowX11 whose
 * factory builds an EditorUiContent for the native window. On the first successful Attach it asks
 * the host for fd and timer support, registers the X connection's fd for reads and a 16 ms timer;
 * OnFd then processes X events and OnTimer draws a frame. A host without timer support but with
 * request_callback gets a CallbackTicker thread, and OnMainThread draws frames at most every 12
 * ms. The destructor drops the timer, the fd and the ticker while the window member still exists.
 */
#include "editor/editor_window.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "editor/editor_ui_content.h"
#include "editor/x11_window.h"

namespace padloom {
namespace {

// Used both as the host timer's period and as the ticker's wait between callbacks.
constexpr uint32_t kFramePeriodMs = 16;
// Without host timers on_main_thread also comes for other reasons; frames keep to about the timer's pace.
constexpr auto kFallbackFrameGap = std::chrono::milliseconds(12);

// Calls the host's request_callback every 16 ms until stopped, for hosts that offer no timers.
class CallbackTicker {
 public:
  // thread_ is declared after mutex_, wake_ and stop_, so those are constructed before the thread
  // starts running.
  explicit CallbackTicker(const clap_host* host) : thread_([this, host] { Run(host); }) {}
  // stop_ is set under the lock so Run's predicate sees it, and join waits until Run has returned;
  // no request_callback comes after destruction.
  ~CallbackTicker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  CallbackTicker(const CallbackTicker&) = delete;
  CallbackTicker& operator=(const CallbackTicker&) = delete;

 private:
  void Run(const clap_host* host) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns true as soon as stop_ is set, which ends the loop; on a
    // plain timeout it returns false and the host is asked for a callback, with the lock still
    // held.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(kFramePeriodMs), [this] { return stop_; })) {
      host->request_callback(host);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class ClapEditorWindow final : public EditorWindow {
 public:
  // The factory captures port by reference, so the port must outlive this window.
  ClapEditorWindow(EditorPort& port, int width, int height, double scale)
      : port_(port), window_(width, height, scale, [&port](unsigned long native) {
          return std::make_unique<EditorUiContent>(port, native);
        }) {}

  // The host's timer and fd go before the window does.
  ~ClapEditorWindow() override { StopMainLoopHooks(); }

  bool Attach(const clap_window* parent) override {
    // A null parent or a zero X window id fails; a null api string is accepted as X11.
    if (parent == nullptr || parent->x11 == 0) return false;
    if (parent->api != nullptr && std::strcmp(parent->api, CLAP_WINDOW_API_X11) != 0) return false;
    if (!window_.Attach(parent->x11)) return false;
    // Hooks start only once, so later Attach calls keep the registrations from the first.
    if (!hooked_) StartMainLoopHooks();
    return true;
  }

  void SetSize(int width, int height) override { window_.SetSize(width, height); }
  void SetScale(double scale) override { window_.SetScale(scale); }
  void Show(bool visible) override { window_.Show(visible); }

  void OnTimer(clap_id timer_id) override {
    // Ids that are not this window's timer, or any id after the timer is unregistered, are
    // ignored.
    if (timer_registered_ && timer_id == timer_id_) window_.Frame();
  }

  void OnFd(int fd, uint32_t /*flags*/) override {
    // Once UnregisterFd has set registered_fd_ to -1, every later call returns here.
    if (fd < 0 || fd != registered_fd_) return;
    window_.ProcessEvents();
    // A dead connection's fd stays readable: the host must stop watching it.
    if (window_.ConnectionLost()) UnregisterFd();
  }

  void OnMainThread() override {
    // The ticker exists only when no host timer was registered, so host-timer frames never double
    // up with these.
    if (ticker_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    // last_fallback_frame_ starts at the clock's epoch, so the first call draws. With calls at 0,
    // 5 and 13 ms, frames come at 0 and 13.
    if (now - last_fallback_frame_ < kFallbackFrameGap) return;
    last_fallback_frame_ = now;
    window_.Frame();
  }

 private:
  void StartMainLoopHooks() {
    // Set before the host check, so a port with no host is not retried on later Attach calls.
    hooked_ = true;
    const clap_host* host = port_.Host();
    if (host == nullptr) return;
    if (host->get_extension != nullptr) {
      host_fd_ = static_cast<const clap_host_posix_fd_support*>(host->get_extension(host, CLAP_EXT_POSIX_FD_SUPPORT));
      host_timer_ = static_cast<const clap_host_timer_support*>(host->get_extension(host, CLAP_EXT_TIMER_SUPPORT));
    }
    const int fd = window_.EventFd();
    // registered_fd_ stays -1 unless the host accepts the fd; OnFd then ignores every fd.
    if (host_fd_ != nullptr && host_fd_->register_fd != nullptr && fd >= 0 &&
        host_fd_->register_fd(host, fd, CLAP_POSIX_FD_READ)) {
      registered_fd_ = fd;
    }
    if (host_timer_ != nullptr && host_timer_->register_timer != nullptr &&
        host_timer_->register_timer(host, kFramePeriodMs, &timer_id_)) {
      timer_registered_ = true;
    } else if (host->request_callback != nullptr) {
      ticker_ = std::make_unique<CallbackTicker>(host);
    }
  }

  void StopMainLoopHooks() {
    const clap_host* host = port_.Host();
    // timer_registered_ is only true after host_timer_ was found non-null.
    if (timer_registered_ && host_timer_->unregister_timer != nullptr) host_timer_->unregister_timer(host, timer_id_);
    timer_registered_ = false;
    UnregisterFd();
    // Resetting the ticker joins its thread.
    ticker_.reset();
  }

  void UnregisterFd() {
    // registered_fd_ is only non-negative after host_fd_ was found non-null.
    if (registered_fd_ >= 0 && host_fd_->unregister_fd != nullptr) {
      host_fd_->unregister_fd(port_.Host(), registered_fd_);
    }
    registered_fd_ = -1;
  }

  EditorPort& port_;
  EditorWindowX11 window_;
  bool hooked_ = false;
  const clap_host_timer_support* host_timer_ = nullptr;
  const clap_host_posix_fd_support* host_fd_ = nullptr;
  clap_id timer_id_ = CLAP_INVALID_ID;
  bool timer_registered_ = false;
  int registered_fd_ = -1;
  std::unique_ptr<CallbackTicker> ticker_;
  std::chrono::steady_clock::time_point last_fallback_frame_{};
};

}  // namespace

std::unique_ptr<EditorWindow> CreateEditorWindow(EditorPort& port, int width, int height, double scale) {
  return std::make_unique<ClapEditorWindow>(port, width, height, scale);
}

const char* EditorWindowApi() { return X11DisplayAvailable() ? CLAP_WINDOW_API_X11 : nullptr; }

}  // namespace padloom
