#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace padloom {

// How long a sound whose load failed for a passing reason waits before it is asked for again: the first
// pause, doubled after each further failure up to the longest, each a quarter shorter or longer at random.
struct SoundRetryPauses {
  std::chrono::milliseconds first{2000};
  std::chrono::milliseconds longest{std::chrono::minutes(4)};
};

// For tests in this process: the pauses of the sessions made from now on.
void SetSoundRetryPauses(SoundRetryPauses pauses);

// When the sounds whose loads failed for a passing reason are asked for again: after a pause that doubles
// with each failure, once sooner when the service answers again (a busy library waits its pause out), and
// when waiting for a service that cannot be reached, only once it answers or at the session's probe.
//
// Every operation but TakeDue runs under the owner's lock (the session's view mutex, under which the
// sounds' statuses change with this state); TakeDue takes no lock, so the pump's timer may ask on every
// tick. Times and the service's count of answers come from the caller.
class SoundRetries {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's pauses (SetSoundRetryPauses), with a jitter of this owner's own.
  SoundRetries();
  SoundRetries(SoundRetryPauses pauses, uint32_t jitter_seed);
  SoundRetries(const SoundRetries&) = delete;
  SoundRetries& operator=(const SoundRetries&) = delete;

  // The sound's load failed for a reason that may pass; `answers` is the service's count of answers that
  // counts as no answer since. Returns when its pause ends. `library_wait`: another holds the library, so
  // only the pause brings it back.
  Clock::time_point FailedForNow(const std::string& id, bool library_wait, uint64_t answers, Clock::time_point now);
  // The service could not be reached: the sound waits for its next answer (past `answers`) or a probe.
  void WaitForService(const std::string& id, uint64_t answers);
  // Whether the sound, shown as failed for now until `retry_at`, is due to be asked for again: its pause
  // is over, the service answered past its mark (once between two pauses), or, waiting for the service,
  // it holds the turn to probe. When not, TakeDue comes true once it is.
  bool Due(const std::string& id, Clock::time_point retry_at, uint64_t answers, bool probe_turn,
           Clock::time_point now);
  // Loaded, failed for good, or asked for anew: the next failure starts from the first pause.
  void Forget(const std::string& id);
  // Forgets the sound only while it waits for the service.
  void ForgetServiceWait(const std::string& id);
  bool AnyWaitsForService() const;
  // The sound that has waited longest for the service among those `waiting` accepts; empty when none.
  std::string LongestServiceWait(const std::function<bool(const std::string& id)>& waiting) const;

  // No lock: whether a sound may have become due (the earliest pause is over, or the service answered
  // past the mark of those that come back sooner); true once per due time. The caller then asks Due of
  // each, which sets the next due time for those not due yet.
  bool TakeDue(uint64_t answers, Clock::time_point now);

 private:
  struct Retry {
    int failures = 0;
    uint64_t answers = 0;        // the service's count of answers when the last load failed
    bool early = true;           // may be asked for at once when the service answers again
    bool library_wait = false;   // another held the library: only its pause brings it back
    bool service_wait = false;   // the service could not be reached: only its answer or a probe brings it back
    uint64_t waiting_since = 0;  // when it began to wait for the service, in `service_waits_`' count
  };

  // Sets the due time to `due` when that is earlier, and the answers mark to `answers` when `on_answer`
  // and that is lower.
  void Arm(Clock::time_point due, bool on_answer, uint64_t answers);

  const SoundRetryPauses pauses_;
  uint32_t jitter_;
  std::map<std::string, Retry> retries_;
  uint64_t service_waits_ = 0;
  // When the earliest sound is due, in clock ticks; 0: none. And the service's count of answers past
  // which those that may come back sooner are due at once.
  std::atomic<int64_t> due_{0};
  std::atomic<uint64_t> due_answers_{UINT64_MAX};
};

}  // namespace padloom
