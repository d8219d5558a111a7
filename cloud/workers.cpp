#include "cloud/workers.h"

#include <exception>
#include <new>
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

// Takes the front task out of `queue` and runs it with `lock` let go; the task is gone when it returns.
void RunFront(std::unique_lock<std::mutex>& lock, std::deque<std::pair<WorkerTask, WorkerFailure>>& queue) {
  std::pair<WorkerTask, WorkerFailure> task = std::move(queue.front());
  queue.pop_front();
  lock.unlock();
  RunGuarded(task.first, task.second);
}

}  // namespace

void RunGuarded(const WorkerTask& task, const WorkerFailure& failed) {
  const char* reason = "an unexpected error";
  std::string what;
  try {
    task();
    return;
  } catch (const std::bad_alloc&) {
    reason = "not enough memory";
  } catch (const std::exception& error) {
    // Copied while the exception lives; without the memory for it the reason goes without it.
    try {
      what = error.what();
    } catch (...) {
    }
  } catch (...) {
  }
  if (!failed) return;
  try {
    failed(what.empty() ? std::string(reason) : std::string(reason) + " (" + what + ")");
  } catch (...) {
  }
}

SerialWorker::~SerialWorker() { Stop(); }

void SerialWorker::Post(WorkerTask task, WorkerFailure failed) {
  if (!task) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;  // the task is destroyed unrun when it goes out of scope
  queue_.emplace_back(std::move(task), std::move(failed));
  StartThreadOnce(thread_, this, &SerialWorker::Run);
  wake_.notify_one();
}

void SerialWorker::Stop() {
  std::deque<std::pair<WorkerTask, WorkerFailure>> dropped;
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
    RunFront(lock, queue_);
    lock.lock();
  }
}

ParallelWorker::ParallelWorker(size_t threads) : limit_(threads < 1 ? 1 : threads) {}

ParallelWorker::~ParallelWorker() { Stop(); }

void ParallelWorker::Post(WorkerTask task, WorkerFailure failed) {
  if (!task) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  queue_.emplace_back(std::move(task), std::move(failed));
  if (queue_.size() > idle_ && threads_.size() < limit_) {
    std::thread started;
    StartThreadOnce(started, this, &ParallelWorker::Run);
    if (started.joinable()) threads_.push_back(std::move(started));
  }
  wake_.notify_one();
}

void ParallelWorker::Stop() {
  std::deque<std::pair<WorkerTask, WorkerFailure>> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    workers.swap(threads_);
    wake_.notify_all();
  }
  dropped.clear();
  for (std::thread& worker : workers) worker.join();
}

void ParallelWorker::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    RunFront(lock, queue_);
    lock.lock();
  }
}

LatestWorker::~LatestWorker() { Stop(); }

void LatestWorker::Post(WorkerTask task, WorkerFailure failed) {
  if (!task) return;
  WorkerTask replaced;
  WorkerFailure replaced_failed;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  replaced = std::exchange(pending_, std::move(task));
  replaced_failed = std::exchange(pending_failed_, std::move(failed));
  StartThreadOnce(thread_, this, &LatestWorker::Run);
  wake_.notify_one();
}

void LatestWorker::Stop() {
  WorkerTask dropped;
  WorkerFailure dropped_failed;
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped = std::exchange(pending_, nullptr);
    dropped_failed = std::exchange(pending_failed_, nullptr);
    worker = std::move(thread_);
    wake_.notify_one();
  }
  dropped = nullptr;
  dropped_failed = nullptr;
  if (worker.joinable()) worker.join();
}

void LatestWorker::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || static_cast<bool>(pending_); });
    if (stopped_) return;
    {
      WorkerTask task = std::exchange(pending_, nullptr);
      WorkerFailure failed = std::exchange(pending_failed_, nullptr);
      lock.unlock();
      RunGuarded(task, failed);
    }
    lock.lock();
  }
}

}  // namespace padloom
