#include "cloud/workers.h"

#include <system_error>
#include <utility>

namespace padloom {
namespace {

// A thread the system refuses to create leaves the worker idle; the next post tries again.
template <class Worker>
void StartThreadOnce(std::thread& thread, Worker* worker, void (Worker::*run)()) {
  if (thread.joinable()) return;
  try {
    thread = std::thread(run, worker);
  } catch (const std::system_error&) {
  }
}

}  // namespace

SerialWorker::~SerialWorker() { Stop(); }

void SerialWorker::Post(WorkerTask task) {
  if (!task) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;  // the task is destroyed unrun when it goes out of scope
  queue_.push_back(std::move(task));
  StartThreadOnce(thread_, this, &SerialWorker::Run);
  wake_.notify_one();
}

void SerialWorker::Stop() {
  std::deque<WorkerTask> dropped;
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    worker = std::move(thread_);
    wake_.notify_one();
  }
  dropped.clear();
  if (worker.joinable()) worker.join();
}

void SerialWorker::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    {
      WorkerTask task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
    }
    lock.lock();
  }
}

LatestWorker::~LatestWorker() { Stop(); }

void LatestWorker::Post(WorkerTask task) {
  if (!task) return;
  WorkerTask replaced;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  replaced = std::exchange(pending_, std::move(task));
  StartThreadOnce(thread_, this, &LatestWorker::Run);
  wake_.notify_one();
}

void LatestWorker::Stop() {
  WorkerTask dropped;
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped = std::move(pending_);
    pending_ = nullptr;
    worker = std::move(thread_);
    wake_.notify_one();
  }
  dropped = nullptr;
  if (worker.joinable()) worker.join();
}

void LatestWorker::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || static_cast<bool>(pending_); });
    if (stopped_) return;
    {
      WorkerTask task = std::exchange(pending_, nullptr);
      lock.unlock();
      task();
    }
    lock.lock();
  }
}

}  // namespace padloom
