#include "modules/standalone/jack_threads.h"

#include <jack/jack.h>
#include <jack/thread.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <exception>
#include <new>

namespace padloom::standalone {
namespace {

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

// Where a libjack thread's terminate goes: the start of the thread, which then returns as cancelled.
thread_local sigjmp_buf cancelled_exit;
thread_local bool started_by_us = false;
std::terminate_handler other_terminate = nullptr;

// AddressSanitizer would keep this frame's guards poisoned past the second return of sigsetjmp.
[[gnu::no_sanitize_address]] void* RunJackThread(void* start_pointer) {
  const ThreadStart start = *static_cast<ThreadStart*>(start_pointer);
  delete static_cast<ThreadStart*>(start_pointer);
  if (sigsetjmp(cancelled_exit, 1) != 0) {
    started_by_us = false;
    return PTHREAD_CANCELED;
  }
  started_by_us = true;
  void* result = start.routine(start.argument);
  started_by_us = false;
  return result;
}

// The unwinding of a cancel carries no C++ exception; a thrown one still ends the program.
[[noreturn]] void EndCancelledJackThread() {
  if (started_by_us && std::current_exception() == nullptr) siglongjmp(cancelled_exit, 1);
  if (other_terminate != nullptr) other_terminate();
  std::abort();
}

}  // namespace

int StartJackThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (start == nullptr) return ENOMEM;
  const int result = pthread_create(thread, attributes, &RunJackThread, start);
  if (result != 0) delete start;
  return result;
}

void GuardJackThreads() {
  static const bool guarded = [] {
    other_terminate = std::set_terminate(&EndCancelledJackThread);
    jack_set_thread_creator(&StartJackThread);
    return true;
  }();
  (void)guarded;
}

}  // namespace padloom::standalone
