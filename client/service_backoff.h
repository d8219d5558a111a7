#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "client/error.h"

namespace kelvara {

// How long the service stays unasked after it could not be reached: the first pause, doubled after each
// probe that finds it still unreachable, up to the longest; each pause a quarter shorter or longer at random.
// One probe per process every few seconds costs the service nothing, and a short longest pause lets every
// pad play within seconds of the service's return.
struct BackoffPauses {
  int32_t firstMs = 500;
  int32_t longestMs = 3000;
};

// `pause` made a quarter shorter or longer at random, drawn from `state` (never 0), which moves on.
int64_t JitteredPause(int64_t pause, uint32_t& state);
// A first state for JitteredPause that differs between owners and between runs.
uint32_t JitterSeed(const void* owner);

// One back-off for "the service cannot be reached", shared by everyone that uses one Client. A request
// that gets no answer at all marks the service down; from then on its users leave it alone and one of
// them at a time probes it when the pause is over. The first answer of the service, to anyone, ends it.
class ServiceBackoff {
 public:
  // `steadyMs`: a clock in ms that never goes back.
  ServiceBackoff(BackoffPauses pauses, std::function<int64_t()> steadyMs);
  ServiceBackoff(const ServiceBackoff&) = delete;
  ServiceBackoff& operator=(const ServiceBackoff&) = delete;

  // A turn to probe the service while it is down; the probe ends when the ticket goes. A probe that
  // contacted the service (Contacted) and found it still down doubles the pause; one that did not leaves
  // the probe due for the next waiter.
  class Probe {
   public:
    explicit Probe(ServiceBackoff& backoff) : backoff_(backoff) {}
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    void Contacted() { contacted_ = true; }

   private:
    ServiceBackoff& backoff_;
    bool contacted_ = false;
  };

  // The service answered (any status below 500 other than 429): it is up again.
  void Answered();
  // A request that began when the answer count stood at `answersBefore` got no answer at all. It marks the
  // service down unless an answer came meanwhile: then the service is there and only that exchange failed.
  void Unreached(uint64_t answersBefore, const Error& error);

  bool Down() const { return down_.load(std::memory_order_acquire); }
  // Someone holds the turn to probe: the next pause is not set until the probe ends.
  bool Probing() const { return probing_.load(std::memory_order_acquire); }
  // Down, no probe running and the pause over.
  bool ProbeDue() const;
  // The turn to probe, or null when the probe is not due or another has it.
  std::unique_ptr<Probe> TryProbe();
  // How many answers the service gave so far: a count that moves tells a waiter the service is back.
  uint64_t Answers() const { return answers_.load(std::memory_order_acquire); }
  // The failure that marked the service down.
  Error LastFailure() const;

 private:
  void EndProbe(bool contacted);
  // Under mutex_: the pause after `failures` probes, with its random quarter.
  int64_t PauseMsLocked();

  const BackoffPauses pauses_;
  const std::function<int64_t()> steadyMs_;
  std::atomic<uint64_t> answers_{0};
  std::atomic<bool> down_{false};
  std::atomic<bool> probing_{false};
  std::atomic<int64_t> nextProbeMs_{0};
  mutable std::mutex mutex_;  // guards the members below and every change of the atomics above
  int failures_ = 0;
  uint32_t jitter_;
  Error lastFailure_;
};

}  // namespace kelvara
