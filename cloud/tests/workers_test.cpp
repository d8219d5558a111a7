#include "cloud/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace padloom {
namespace {

// Records whether a task ran and on which thread it was destroyed.
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  std::thread::id destroyed_on;
};

struct Token {
  explicit Token(Probe& p) : probe(p) {}
  ~Token() {
    probe.destroyed_on = std::this_thread::get_id();
    probe.destroyed.store(true, std::memory_order_release);
  }
  Probe& probe;
};

WorkerTask Probed(Probe& probe, std::function<void()> body = {}) {
  return [token = std::make_shared<Token>(probe), body = std::move(body)] {
    token->probe.ran = true;
    if (body) body();
  };
}

// A task that signals that it started and then waits until it is released.
struct Gate {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::function<void()> Body() {
    return [this] {
      started.set_value();
      released.wait();
    };
  }
};

// A parallel worker of one thread keeps every promise of the other two.
struct OneThreadParallelWorker : ParallelWorker {
  OneThreadParallelWorker() : ParallelWorker(1) {}
};

template <class Worker>
class AnyWorker : public testing::Test {};
using WorkerTypes = testing::Types<SerialWorker, LatestWorker, OneThreadParallelWorker>;
class WorkerNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, SerialWorker>) return "Serial";
    return std::is_same_v<T, LatestWorker> ? "Latest" : "Parallel";
  }
};
TYPED_TEST_SUITE(AnyWorker, WorkerTypes, WorkerNames);

TYPED_TEST(AnyWorker, StopWaitsForTheRunningTaskAndDropsWaitingOnes) {
  TypeParam worker;
  Gate gate;
  Probe running;
  Probe waiting;
  std::atomic<bool> finished{false};
  worker.Post(Probed(running, [&] {
    gate.started.set_value();
    // Returns only once Stop has dropped the waiting task, so Stop must wait for it.
    while (!waiting.destroyed.load(std::memory_order_acquire)) std::this_thread::yield();
    finished = true;
  }));
  gate.started.get_future().wait();
  worker.Post(Probed(waiting));
  worker.Stop();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(running.ran);
  EXPECT_FALSE(waiting.ran);
  EXPECT_EQ(waiting.destroyed_on, std::this_thread::get_id());
}

TYPED_TEST(AnyWorker, PostAfterStopIsDroppedAtOnce) {
  TypeParam worker;
  Probe first;
  std::promise<void> done;
  worker.Post(Probed(first, [&] { done.set_value(); }));
  done.get_future().wait();
  worker.Stop();

  Probe late;
  worker.Post(Probed(late));
  EXPECT_FALSE(late.ran);
  EXPECT_TRUE(late.destroyed);
  EXPECT_EQ(late.destroyed_on, std::this_thread::get_id());
  worker.Stop();
  EXPECT_FALSE(late.ran);
}

TYPED_TEST(AnyWorker, StopWithoutWorkAndSecondStopReturn) {
  TypeParam idle;
  idle.Stop();
  idle.Stop();
  Probe never;
  idle.Post(Probed(never));
  EXPECT_TRUE(never.destroyed);
  EXPECT_FALSE(never.ran);
}

// Whatever a task throws ends that task only: its report names the reason, and the worker's thread
// goes on with the next task instead of ending the process.
TYPED_TEST(AnyWorker, ATaskThatThrowsEndsWithItsReportAndTheWorkerGoesOn) {
  TypeParam worker;
  struct Thrown {
    const char* name;
    std::function<void()> body;
    bool reported;
    std::string reason;
  };
  const Thrown cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, true, "not enough memory"},
      {"runtime_error", [] { throw std::runtime_error("no such folder"); }, true,
       "an unexpected error (no such folder)"},
      {"not an exception class", [] { throw 7; }, true, "an unexpected error"},
      {"without a report", [] { throw std::bad_alloc(); }, false, ""},
  };
  for (const Thrown& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> reported;
    std::future<std::string> reason = reported.get_future();
    WorkerFailure failed;
    if (c.reported) failed = [&](const std::string& text) { reported.set_value(text); };
    std::promise<void> started;
    worker.Post(
        [&] {
          started.set_value();
          c.body();
        },
        failed);
    // Posted once the throwing task runs, so a LatestWorker does not replace it.
    started.get_future().wait();
    // The next task runs on the same worker: it was not taken down.
    std::promise<void> next;
    worker.Post([&] {
      if (!c.reported) reported.set_value("");
      next.set_value();
    });
    next.get_future().wait();
    EXPECT_EQ(reason.get(), c.reason);
  }
  // A report that throws itself is dropped.
  std::promise<void> started;
  std::promise<void> after;
  worker.Post(
      [&] {
        started.set_value();
        throw std::bad_alloc();
      },
      [](const std::string&) { throw std::bad_alloc(); });
  started.get_future().wait();
  worker.Post([&] { after.set_value(); });
  after.get_future().wait();
}

TEST(SerialWorker, RunsTasksInPostingOrderOneAtATime) {
  SerialWorker worker;
  std::vector<int> order;  // written by the worker thread only
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  for (int i = 0; i < 200; ++i) {
    worker.Post([&, i] {
      const int now = ++active;
      int seen = most_active.load();
      while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
      }
      order.push_back(i);
      --active;
    });
  }
  std::promise<void> done;
  worker.Post([&] { done.set_value(); });
  done.get_future().wait();
  worker.Stop();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(most_active.load(), 1);
}

// Up to its bound, tasks run side by side, a slow one holding up none of the others; never more than
// the bound at once; Stop drops the waiting ones and waits for every running one.
TEST(ParallelWorker, RunsUpToItsBoundAtOnceAndStopsThemAll) {
  constexpr int kBound = 3;
  ParallelWorker worker(kBound);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int finished = 0;
  bool release = false;
  const auto task = [&] {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --running;
    ++finished;
  };
  for (int i = 0; i < 5; ++i) worker.Post(task);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == kBound; });
  }
  Probe waiting;
  worker.Post(Probed(waiting));
  std::thread releaser([&] {
    // The running three end only once Stop has dropped what waits, so Stop must wait for them.
    while (!waiting.destroyed.load(std::memory_order_acquire)) std::this_thread::yield();
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  });
  worker.Stop();
  releaser.join();
  EXPECT_FALSE(waiting.ran);
  std::lock_guard lock(mutex);
  EXPECT_EQ(most, kBound);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(finished, kBound);
}

TEST(LatestWorker, ANewerPostReplacesTheWaitingTask) {
  LatestWorker worker;
  Gate gate;
  Probe running;
  Probe second;
  Probe third;
  std::promise<void> third_done;
  worker.Post(Probed(running, gate.Body()));
  gate.started.get_future().wait();

  worker.Post(Probed(second));
  EXPECT_FALSE(second.destroyed);
  worker.Post(Probed(third, [&] { third_done.set_value(); }));
  // The replaced task is destroyed unrun on the posting thread, at once.
  EXPECT_TRUE(second.destroyed);
  EXPECT_EQ(second.destroyed_on, std::this_thread::get_id());

  gate.release.set_value();
  third_done.get_future().wait();
  worker.Stop();
  EXPECT_TRUE(running.ran);
  EXPECT_FALSE(second.ran);
  EXPECT_TRUE(third.ran);
}

TEST(LatestWorker, TasksPostedFromSeveralThreadsNeverOverlap) {
  LatestWorker worker;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        worker.Post([&] {
          if (++active > 1) overlapped = true;
          ++runs;
          --active;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  std::promise<void> done;
  worker.Post([&] { done.set_value(); });
  done.get_future().wait();
  worker.Stop();
  EXPECT_FALSE(overlapped);
  // Each post may replace the one waiting, so any number of the 800 may run, none included.
  EXPECT_LE(runs.load(), 800);
}

}  // namespace
}  // namespace padloom
