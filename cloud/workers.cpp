#include "cloud/workers.h"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace padloom {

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

ParallelWorker::ParallelWorker(size_t threads, Backlog backlog) : limit_(threads < 1 ? 1 : threads), backlog_(backlog) {
  // Room for every thread at once: a started thread always finds its place.
  threads_.reserve(limit_);
}

ParallelWorker::~ParallelWorker() { Stop(); }

void ParallelWorker::Post(WorkerTask task, WorkerFailure failed) {
  if (!task) return;
  // Destroyed once the lock is let go.
  std::pair<WorkerTask, WorkerFailure> replaced;
  std::lock_guard lock(mutex_);
  if (stopped_) return;  // the task is destroyed unrun when it goes out of scope
  if (backlog_ == Backlog::Latest && !queue_.empty()) {
    replaced = std::move(queue_.front());
    queue_.pop_front();
  }
  queue_.emplace_back(std::move(task), std::move(failed));
  if (queue_.size() > idle_ && threads_.size() < limit_) {
    // A thread the system refuses to create leaves the task waiting; the next post tries again.
    try {
      threads_.emplace_back(&ParallelWorker::Run, this);
    } catch (const std::system_error&) {
    }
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
    {
      // The task is gone before the lock is taken again.
      std::pair<WorkerTask, WorkerFailure> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunGuarded(task.first, task.second);
    }
    lock.lock();
  }
}

}  // namespace padloom
