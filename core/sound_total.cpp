/*
 * Keeps one instance's decoded samples within a limit, counting kept samples and those reserved by
 * running decodes under one mutex. A SoundReservation takes only growth from its total and gives
 * back all it holds when destroyed.
 */
#include "core/sound_total.h"

namespace padloom {

uint64_t SoundTotal::limit() const {
  const std::lock_guard lock(mutex_);
  return limit_;
}

void SoundTotal::SetLimit(uint64_t samples) {
  const std::lock_guard lock(mutex_);
  limit_ = samples;
}

void SoundTotal::SetKept(uint64_t samples) {
  const std::lock_guard lock(mutex_);
  kept_ = samples;
}

bool SoundTotal::Take(uint64_t samples) {
  const std::lock_guard lock(mutex_);
  const uint64_t used = kept_ + reserved_;
  // The first test keeps the subtraction from wrapping. With limit 100, kept 60 and reserved 30,
  // taking 10 passes and taking 11 fails.
  if (used > limit_ || samples > limit_ - used) return false;
  reserved_ += samples;
  return true;
}

void SoundTotal::Give(uint64_t samples) {
  const std::lock_guard lock(mutex_);
  reserved_ -= samples;
}

SoundReservation::~SoundReservation() { ShrinkTo(0); }

bool SoundReservation::GrowTo(uint64_t samples) {
  if (samples <= samples_) return true;
  // Only the growth is taken; on refusal samples_ is unchanged.
  if (total_ != nullptr && !total_->Take(samples - samples_)) return false;
  samples_ = samples;
  return true;
}

void SoundReservation::ShrinkTo(uint64_t samples) {
  if (samples >= samples_) return;
  if (total_ != nullptr) total_->Give(samples_ - samples);
  samples_ = samples;
}

}  // namespace padloom
