#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace padloom {

using WorkerTask = std::function<void()>;
// Reports a task that ended with an exception, with the reason in the user's words ("not enough
// memory", or "an unexpected error" and the exception's text).
using WorkerFailure = std::function<void(const std::string& reason)>;

// Runs the task and, when it throws, the failure report instead of letting the exception end the
// host: nothing a task throws leaves the worker's thread. A report that throws is dropped.
void RunGuarded(const WorkerTask& task, const WorkerFailure& failed);

// Runs posted tasks in posting order on up to `threads` threads of its own, several at once, so a slow
// task holds up only itself. Threads start as tasks wait for one. Stop drops waiting tasks and waits for
// the running ones. With the Latest backlog at most one task waits: a newer post replaces it.
class ParallelWorker {
 public:
  enum class Backlog { All, Latest };

  explicit ParallelWorker(size_t threads, Backlog backlog = Backlog::All);
  ~ParallelWorker();
  ParallelWorker(const ParallelWorker&) = delete;
  ParallelWorker& operator=(const ParallelWorker&) = delete;

  // `failed`, when given, reports the task's exception on the worker's thread; a task without one
  // just ends. A task dropped unrun (replaced, or posted after Stop) is destroyed on the posting thread.
  void Post(WorkerTask task, WorkerFailure failed = {});
  // Not from one of the worker's own threads.
  void Stop();

 private:
  void Run();

  const size_t limit_;
  const Backlog backlog_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<WorkerTask, WorkerFailure>> queue_;
  size_t idle_ = 0;  // threads waiting for a task
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// Runs every posted task, one after the other, in posting order on one thread of its own.
class SerialWorker : public ParallelWorker {
 public:
  SerialWorker() : ParallelWorker(1) {}
};

// Keeps at most one waiting task: a newer post replaces a waiting one, so only the latest request
// of a kind is worked on. Otherwise like SerialWorker.
class LatestWorker : public ParallelWorker {
 public:
  LatestWorker() : ParallelWorker(1, Backlog::Latest) {}
};

}  // namespace padloom
