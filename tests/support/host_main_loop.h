#pragma once
// A host's main loop for editor tests: working "clap.timer-support" and "clap.posix-fd-support" on
// FakeHosts, run on the test's thread. Due timers call the plug-in's on_timer, readable fds its on_fd, and
// request_callback leads to on_main_thread, as a host's event loop does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "modules/host_event_sources.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/hang_deadline.h"

namespace padloom::test {

class HostMainLoop {
 public:
  HostMainLoop();
  ~HostMainLoop();
  HostMainLoop(const HostMainLoop&) = delete;
  HostMainLoop& operator=(const HostMainLoop&) = delete;

  // Offers the two extensions on host (timer support only when timers is true; fd support only when fds
  // is true) and routes them, and the host's request_callback, to plugin. Before the plug-in's init.
  void Serve(FakeHost& host, bool timers = true, bool fds = true);
  // The instance the host's calls go to, once it exists.
  void Route(FakeHost& host, const clap_plugin* plugin);
  // From now on the host's request_callback is recorded but never followed by on_main_thread, as in
  // hosts whose request_callback does nothing.
  void IgnoreCallbacks(FakeHost& host);
  // From now on the loop runs its timers as Qtractor runs plug-in timers, from one timer of its own:
  // CloseEditor stops every timer outright, and the next timer registration of any plug-in starts
  // them all again.
  void StopTimersAtEditorClose() { stops_timers_at_editor_close_ = true; }
  // The host closes the editor of host's instance: the gui extension's destroy (in the mode above,
  // after every timer was stopped).
  void CloseEditor(FakeHost& host);
  bool TimersStopped() const { return timers_stopped_; }
  // What a timer registration does to stopped timers.
  void RestartTimers() { timers_stopped_ = false; }

  // Runs the loop on this thread.
  void RunFor(std::chrono::milliseconds duration);
  // Runs until done() holds (checked after every turn) or the time is up; done()'s last answer.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kHangDeadline);

  // Timers and fds registered now, over all hosts served.
  size_t TimerCount() const;
  size_t FdCount() const;
  // Timer periods asked for, over all hosts served, in order.
  std::vector<uint32_t> TimerPeriods() const;
  uint64_t TimerCalls() const { return timer_calls_; }
  uint64_t FdCalls() const { return fd_calls_; }
  uint64_t MainThreadCalls() const { return main_thread_calls_; }

  struct Client;

 private:
  void Turn(std::chrono::steady_clock::time_point until);

  std::vector<std::unique_ptr<Client>> clients_;
  uint64_t timer_calls_ = 0;
  uint64_t fd_calls_ = 0;
  uint64_t main_thread_calls_ = 0;
  bool stops_timers_at_editor_close_ = false;
  bool timers_stopped_ = false;
};

}  // namespace padloom::test
