/*
 * SilentClock drives a caller's block function on its own thread at the pace a BlockSchedule sets.
 * Start builds the schedule and the thread, Run sleeps on wake_ until each block is due, and Stop
 * sets stopping_ under mutex_, wakes Run and joins it.
 */
#include "modules/standalone/silent_clock.h"

#include <system_error>
#include <utility>

namespace padloom::standalone {

BlockSchedule::BlockSchedule(double sample_rate, std::uint32_t block_frames, Clock::time_point start)
    : seconds_per_block_(static_cast<double>(block_frames) / sample_rate), start_(start) {}

BlockSchedule::Clock::time_point BlockSchedule::due() const {
  return start_ + std::chrono::round<Clock::duration>(seconds_per_block_ * static_cast<double>(blocks_));
}

void BlockSchedule::Rendered(Clock::time_point now) {
  // This is judged against the due time of the block just rendered, before the count moves on. At
  // 48000 Hz with 512-frame blocks a block lasts about 10.67 ms, so the clock restarts only when a
  // block ends more than about 85.3 ms late.
  const bool stalled = now - due() > seconds_per_block_ * static_cast<double>(kMostBehind);
  ++blocks_;
  if (stalled) {
    // The block just rendered becomes the first of a new count.
    start_ = now;
    blocks_ = 1;
  }
}

bool SilentClock::Start(double sample_rate, std::uint32_t block_frames, BlockFunction block, void* context) {
  // The negated test also rejects a NaN rate.
  if (thread_.joinable() || !(sample_rate > 0.0) || block_frames == 0 || block == nullptr) return false;
  {
    const std::lock_guard lock(mutex_);
    // A previous Stop left this true; without the reset, Run would return before its first block.
    stopping_ = false;
  }
  try {
    thread_ = std::thread(&SilentClock::Run, this, BlockSchedule(sample_rate, block_frames, BlockSchedule::Clock::now()),
                          block, context);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void SilentClock::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SilentClock::Run(BlockSchedule schedule, BlockFunction block, void* context) {
  std::unique_lock lock(mutex_);
  // Sleeps until the next block is due, or until Stop; a due time already past returns at once.
  while (!wake_.wait_until(lock, schedule.due(), [this] { return stopping_; })) {
    // The lock is let go while the block runs, so Stop can set stopping_ meanwhile; the wait
    // checks it before sleeping again.
    lock.unlock();
    block(context);
    schedule.Rendered(BlockSchedule::Clock::now());
    lock.lock();
  }
}

}  // namespace padloom::standalone
