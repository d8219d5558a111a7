#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace padloom {

using WorkerTask = std::function<void()>;

// Runs every posted task, one after the other, in posting order on one thread of its own.
// The thread starts with the first task. Stop drops waiting tasks and waits for a running one.
class SerialWorker {
 public:
  SerialWorker() = default;
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Post(WorkerTask task);
  // Not from the worker's own thread.
  void Stop();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WorkerTask> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

// Keeps at most one waiting task: a newer post replaces a waiting one, so only the latest request
// of a kind is worked on. Otherwise like SerialWorker.
class LatestWorker {
 public:
  LatestWorker() = default;
  ~LatestWorker();
  LatestWorker(const LatestWorker&) = delete;
  LatestWorker& operator=(const LatestWorker&) = delete;

  void Post(WorkerTask task);
  // Not from the worker's own thread.
  void Stop();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  WorkerTask pending_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace padloom
