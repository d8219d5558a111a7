/*
 * Keeps each sound's retry state after a failed load: either a doubling, jittered pause or a wait
 * for the service to answer again. FailedForNow and WaitForService record a failure, and Due
 * decides on each later request whether the sound may be asked for again. All three arm one shared
 * mark (an earliest time and a lowest answer count) that TakeDue checks and clears with atomics
 * alone. Pause lengths come from a process-wide setting, read when an instance is built.
 */
#include "cloud/sound_retries.h"

#include <algorithm>
#include <mutex>

#include "client/service_backoff.h"

namespace padloom {
namespace {

// Pauses stop doubling here; the longest pause bounds them anyway.
constexpr int kMaxDoublings = 20;

std::mutex process_pauses_mutex;
SoundRetryPauses process_pauses;  // guarded by process_pauses_mutex

SoundRetryPauses ProcessPauses() {
  std::lock_guard lock(process_pauses_mutex);
  return process_pauses;
}

}  // namespace

void SetSoundRetryPauses(SoundRetryPauses pauses) {
  std::lock_guard lock(process_pauses_mutex);
  process_pauses = pauses;
}

// An instance copies the process pauses as they stand when it is built, so SetSoundRetryPauses
// reaches only instances made after the call.
SoundRetries::SoundRetries() : SoundRetries(ProcessPauses(), kelvara::JitterSeed(this)) {}

SoundRetries::SoundRetries(SoundRetryPauses pauses, uint32_t jitter_seed)
    : pauses_(pauses), jitter_(jitter_seed == 0 ? 1 : jitter_seed) {}

SoundRetries::Clock::time_point SoundRetries::FailedForNow(const std::string& id, bool library_wait, uint64_t answers,
                                                           Clock::time_point now) {
  Retry& retry = retries_[id];
  // With failures capped at 20, the shift stays well inside 64 bits. For example, a first pause of
  // 2 s gives 2, 4 and 8 s on the first three failures, each bounded by the longest pause, before
  // jitter.
  retry.failures = std::min(retry.failures + 1, kMaxDoublings);
  retry.answers = answers;
  retry.library_wait = library_wait;
  retry.service_wait = false;
  const auto pause = std::min(pauses_.first * (int64_t{1} << (retry.failures - 1)), pauses_.longest);
  const Clock::time_point due = now + decltype(pause)(kelvara::JitteredPause(pause.count(), jitter_));
  // An early retry on another request's answer is armed only when this sound's last pause ran out
  // and it does not wait for the library.
  Arm(due, retry.early && !library_wait, answers);
  return due;
}

void SoundRetries::WaitForService(const std::string& id, uint64_t answers) {
  Retry& retry = retries_[id];
  retry.answers = answers;
  retry.service_wait = true;
  // A rising counter orders the waits, so the smallest value is the oldest.
  retry.waiting_since = ++service_waits_;
  retry.library_wait = false;
  // There is no deadline: only a new answer or a probe turn wakes the sound, so the time mark is
  // the maximum and only the answer mark matters.
  Arm(Clock::time_point::max(), true, answers);
}

bool SoundRetries::Due(const std::string& id, Clock::time_point retry_at, uint64_t answers, bool probe_turn,
                       Clock::time_point now) {
  Retry& retry = retries_[id];
  // Waiting for the service: back once it answers, or as the probe when the owner's turn came.
  if (retry.service_wait) {
    // Any rise in the answers seen since the failure means the service has answered again.
    if (answers > retry.answers || probe_turn) return true;
    Arm(Clock::time_point::max(), true, retry.answers);
    return false;
  }
  // Once between two pauses: sounds that fail again while others succeed do not ask each other on
  // without end.
  if (retry.early && !retry.library_wait && answers > retry.answers) {
    retry.early = false;
    return true;
  }
  // The pause has run out: this retry also makes the sound eligible for one early retry before its
  // next pause ends.
  if (retry_at <= now) {
    retry.early = true;
    return true;
  }
  // TakeDue cleared the mark before the pump's Due calls, so a sound that is not due yet arms it
  // again.
  Arm(retry_at, retry.early && !retry.library_wait, retry.answers);
  return false;
}

void SoundRetries::Forget(const std::string& id) { retries_.erase(id); }

void SoundRetries::ForgetServiceWait(const std::string& id) {
  if (const auto found = retries_.find(id); found != retries_.end() && found->second.service_wait) retries_.erase(found);
}

bool SoundRetries::AnyWaitsForService() const {
  return std::any_of(retries_.begin(), retries_.end(), [](const auto& entry) { return entry.second.service_wait; });
}

std::string SoundRetries::LongestServiceWait(const std::function<bool(const std::string& id)>& waiting) const {
  std::string longest;
  uint64_t since = UINT64_MAX;
  for (const auto& [id, retry] : retries_) {
    // Sounds that the callback rejects are skipped; the result is empty when no sound is waiting.
    if (!retry.service_wait || retry.waiting_since >= since || !waiting(id)) continue;
    since = retry.waiting_since;
    longest = id;
  }
  return longest;
}

bool SoundRetries::TakeDue(uint64_t answers, Clock::time_point now) {
  int64_t due = due_.load(std::memory_order_acquire);
  // Zero means unarmed.
  if (due == 0) return false;
  const bool answered = answers > due_answers_.load(std::memory_order_acquire);
  // Fires on either condition. For example, with an answer mark of 5, seeing 6 answers fires
  // before the time is reached.
  if (!answered && now.time_since_epoch().count() < due) return false;
  // Only the caller that swaps the value it read for zero takes the turn; an Arm in between makes
  // this call return false.
  if (!due_.compare_exchange_strong(due, 0, std::memory_order_acq_rel)) return false;
  // The Due calls that follow set the mark again for every sound that is not due yet.
  due_answers_.store(UINT64_MAX, std::memory_order_release);
  return true;
}

void SoundRetries::Arm(Clock::time_point due, bool on_answer, uint64_t answers) {
  // Ticks are at least one, so a real deadline is never read as the unarmed zero.
  const int64_t ticks = std::max<int64_t>(due.time_since_epoch().count(), 1);
  int64_t armed = due_.load(std::memory_order_acquire);
  // Lowers the mark to the earliest deadline, looping while another thread changes it in between.
  while ((armed == 0 || ticks < armed) && !due_.compare_exchange_weak(armed, ticks, std::memory_order_acq_rel)) {
  }
  if (!on_answer) return;
  uint64_t mark = due_answers_.load(std::memory_order_acquire);
  // Keeps the lowest answer count that any sound waits past.
  while (answers < mark && !due_answers_.compare_exchange_weak(mark, answers, std::memory_order_acq_rel)) {
  }
}

}  // namespace padloom
