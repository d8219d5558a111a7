#pragma once
// A clock in place of an audio device: without one, nothing would call the plug-in's process, so pads
// would never flash nor meters move. It calls a block function at the pace a device of the given rate
// and block length would, on a thread of its own, and whatever that block renders goes nowhere.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace padloom::standalone {

// When each block falls due on the steady clock: block n at the start plus n blocks' time, computed from
// the count so that no rounding adds up. A block woken late is rendered at once, so a few late blocks
// follow each other and the clock catches up; a block that ends more than kMostBehind blocks after it
// was due (the machine or the process stood still) starts the count again from that moment, so the gap
// is dropped as a device would drop it instead of rendered in a burst.
class BlockSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::int64_t kMostBehind = 8;

  BlockSchedule(double sample_rate, std::uint32_t block_frames, Clock::time_point start);
  Clock::time_point due() const;
  // The block that was due has been rendered; `now` is when it ended.
  void Rendered(Clock::time_point now);

 private:
  std::chrono::duration<double> seconds_per_block_;
  Clock::time_point start_;
  std::int64_t blocks_ = 0;
};

class SilentClock {
 public:
  using BlockFunction = void (*)(void* context);

  SilentClock() = default;
  ~SilentClock() { Stop(); }
  SilentClock(const SilentClock&) = delete;
  SilentClock& operator=(const SilentClock&) = delete;

  // Calls `block(context)` for every block from now on. False when no thread could be started.
  bool Start(double sample_rate, std::uint32_t block_frames, BlockFunction block, void* context);
  // Returns once the block in progress, if any, has ended; no call comes afterwards.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  void Run(BlockSchedule schedule, BlockFunction block, void* context);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
};

}  // namespace padloom::standalone
