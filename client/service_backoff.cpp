#include "client/service_backoff.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kelvara {
namespace {

// Doubling stops here; the longest pause bounds the pauses anyway.
constexpr int kMaxDoublings = 20;

}  // namespace

ServiceBackoff::ServiceBackoff(BackoffPauses pauses, std::function<int64_t()> steadyMs)
    : pauses_(pauses), steadyMs_(std::move(steadyMs)), jitter_(JitterSeed(this)) {}

uint32_t JitterSeed(const void* owner) {
  // Owners that fail together do not all come back at the same moment.
  return (static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner) >> 4)) | 1u;
}

ServiceBackoff::Probe::~Probe() { backoff_.EndProbe(contacted_); }

void ServiceBackoff::Answered() {
  // Counted and the flag cleared under the mutex: an Unreached that began before this answer either
  // sees the count move or is undone here, never both missed.
  std::lock_guard lock(mutex_);
  answers_.fetch_add(1, std::memory_order_acq_rel);
  failures_ = 0;
  down_.store(false, std::memory_order_release);
}

void ServiceBackoff::Unreached(uint64_t answersBefore, const Error& error) {
  std::lock_guard lock(mutex_);
  if (answers_.load(std::memory_order_acquire) != answersBefore) return;
  lastFailure_ = error;
  if (down_.load(std::memory_order_acquire)) return;
  failures_ = 1;
  nextProbeMs_.store(steadyMs_() + PauseMsLocked(), std::memory_order_release);
  down_.store(true, std::memory_order_release);
}

bool ServiceBackoff::ProbeDue() const {
  return down_.load(std::memory_order_acquire) && !probing_.load(std::memory_order_acquire) &&
         steadyMs_() >= nextProbeMs_.load(std::memory_order_acquire);
}

std::unique_ptr<ServiceBackoff::Probe> ServiceBackoff::TryProbe() {
  std::lock_guard lock(mutex_);
  if (!ProbeDue()) return nullptr;
  probing_.store(true, std::memory_order_release);
  return std::make_unique<Probe>(*this);
}

Error ServiceBackoff::LastFailure() const {
  std::lock_guard lock(mutex_);
  return lastFailure_;
}

void ServiceBackoff::EndProbe(bool contacted) {
  std::lock_guard lock(mutex_);
  if (contacted && down_.load(std::memory_order_acquire)) {
    failures_ = std::min(failures_ + 1, kMaxDoublings);
    nextProbeMs_.store(steadyMs_() + PauseMsLocked(), std::memory_order_release);
  }
  probing_.store(false, std::memory_order_release);
}

int64_t ServiceBackoff::PauseMsLocked() {
  return JitteredPause(std::min<int64_t>(int64_t{pauses_.firstMs} << (std::max(failures_, 1) - 1), pauses_.longestMs),
                       jitter_);
}

int64_t JitteredPause(int64_t pause, uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return pause + pause * static_cast<int64_t>(state % 501) / 1000 - pause / 4;
}

}  // namespace kelvara
