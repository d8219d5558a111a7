#pragma once

#include <cstdint>

namespace padloom {

// Flushes subnormal results and inputs to zero while it lives, then restores the caller's mode.
// Envelopes and smoothers that decay toward zero would otherwise settle in subnormal numbers, which
// cost many times the normal price on every operation.
class DenormalGuard {
 public:
  DenormalGuard();
  ~DenormalGuard();
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  uint32_t saved_mode_ = 0;
};

}  // namespace padloom
