#include "engine/fx_slot.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "engine/fx_mapping.h"

namespace padloom {
namespace {

constexpr float kDenormalOffset = 1e-18f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// One step of a one-pole glide. A float glide stalls a few ulps short of its target, and one heading
// for 0 sinks into denormals, so once a step no longer moves it or it is that close to 0 it lands.
void SmoothStep(float& value, float target, float coef) {
  const float next = value + (target - value) * coef;
  value = (next == value || std::abs(target - next) < 1e-12f) ? target : next;
}

}  // namespace

void FxSlot::Prepare(double sample_rate) {
  sample_rate_ = sample_rate;
  const auto coef = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * sample_rate)));
  mix_coef_ = coef;
  knob_coef_.fill(coef);
  const auto length = std::bit_ceil(static_cast<uint64_t>(std::floor(0.02 * sample_rate)) + 4);
  for (auto& line : line_) line.assign(length, 0.0f);
  line_mask_ = length - 1;
  Reset();
}

void FxSlot::Reset() {
  for (auto& line : line_) std::fill(line.begin(), line.end(), 0.0f);
  write_pos_ = 0;
  type_ = 0;
  mix_smooth_ = 0.0f;
  hold_phase_ = 1.0;
  lowpass_ = {};
  dc_prev_ = {};
  dc_state_ = {};
  held_ = {};
  last_out_ = {};
}

void FxSlot::Process(float* left, float* right, uint32_t frames, int fx_type, const std::array<float, 4>& knobs) {
  float peak = 0.0f;
  for (uint32_t i = 0; i < frames; ++i) peak = std::max({peak, std::abs(left[i]), std::abs(right[i])});
  float level = std::max(meter.load(std::memory_order_relaxed) * 0.9f, peak);
  if (level < 1e-12f) level = 0.0f;
  meter.store(level, std::memory_order_relaxed);

  if (fx_type != type_) {
    Reset();
    type_ = fx_type;
    knob_smooth_ = knobs;
  }
  switch (type_) {
    case static_cast<int>(FxType::Distort): ProcessDistort(left, right, frames, knobs); break;
    case static_cast<int>(FxType::Crush): ProcessCrush(left, right, frames, knobs); break;
    case static_cast<int>(FxType::Flanger):
      // Unprepared, the slot has no line to delay into and passes the bus.
      if (line_mask_ > 0) ProcessFlanger(left, right, frames, knobs);
      break;
    default: break;
  }
}

void FxSlot::ProcessDistort(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs) {
  float* channels[2] = {left, right};
  for (uint32_t i = 0; i < frames; ++i) {
    SmoothStep(knob_smooth_[0], knobs[0], knob_coef_[0]);
    SmoothStep(knob_smooth_[1], knobs[1], knob_coef_[1]);
    SmoothStep(knob_smooth_[3], knobs[3], knob_coef_[3]);
    SmoothStep(mix_smooth_, knobs[2], mix_coef_);
    const float g = std::pow(10.0f, 36.0f * knob_smooth_[0] / 20.0f);
    const float o = std::pow(10.0f, (30.0f * knob_smooth_[3] - 24.0f) / 20.0f);
    const float fc = 800.0f * std::pow(25.0f, knob_smooth_[1]);
    const float a = std::exp(static_cast<float>(-static_cast<double>(kTwoPi * fc) / sample_rate_));
    const float m = mix_smooth_;
    for (size_t c = 0; c < 2; ++c) {
      const float x = channels[c][i];
      const float y = std::tanh(g * x + 0.08f * g * x * x);
      const float d = (y - dc_prev_[c]) + 0.9987f * dc_state_[c];
      dc_prev_[c] = y;
      dc_state_[c] = d + kDenormalOffset;
      lowpass_[c] += (d - lowpass_[c]) * (1.0f - a) + kDenormalOffset;
      channels[c][i] = o * lowpass_[c] * m + x * (1.0f - m);
    }
  }
  // A non-finite input would otherwise stay in the recursive states and silence the bus for good.
  for (size_t c = 0; c < 2; ++c) {
    if (!std::isfinite(dc_prev_[c]) || !std::isfinite(dc_state_[c]) || !std::isfinite(lowpass_[c])) {
      dc_prev_ = {};
      dc_state_ = {};
      lowpass_ = {};
    }
  }
}

void FxSlot::ProcessCrush(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs) {
  for (uint32_t i = 0; i < frames; ++i) {
    SmoothStep(knob_smooth_[0], knobs[0], knob_coef_[0]);
    SmoothStep(knob_smooth_[1], knobs[1], knob_coef_[1]);
    SmoothStep(knob_smooth_[2], knobs[2], knob_coef_[2]);
    SmoothStep(mix_smooth_, knobs[3], mix_coef_);
    const auto hold_rate = static_cast<float>(static_cast<double>(std::exp2(-8.0f * knob_smooth_[1])) * sample_rate_);
    hold_phase_ += static_cast<double>(hold_rate) / sample_rate_;
    if (hold_phase_ >= 1.0) {
      rng_ = rng_ * 1664525u + 1013904223u;
      const float r = static_cast<float>(rng_ >> 8) / 16777216.0f;
      hold_phase_ = std::min(hold_phase_ - 1.0 + static_cast<double>(r * knob_smooth_[2] * 0.9f), 0.999);
      const float q = std::exp2(15.0f - 15.0f * knob_smooth_[0]);
      held_[0] = std::round(q * left[i]) / q;
      held_[1] = std::round(q * right[i]) / q;
    }
    const float m = mix_smooth_;
    left[i] = m * held_[0] + (1.0f - m) * left[i];
    right[i] = m * held_[1] + (1.0f - m) * right[i];
  }
}

void FxSlot::ProcessFlanger(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs) {
  float* channels[2] = {left, right};
  for (uint32_t i = 0; i < frames; ++i) {
    for (size_t k = 0; k < 4; ++k) SmoothStep(knob_smooth_[k], knobs[k], knob_coef_[k]);
    SmoothStep(mix_smooth_, knobs[3], mix_coef_);
    const float rate = 0.05f * std::pow(100.0f, knob_smooth_[0]);
    const float depth_ms = 7.7f * knob_smooth_[1];
    const float fb = 1.9f * knob_smooth_[2] - 0.95f;
    float dry = 1.0f;
    float wet = 0.0f;
    DryWetGains(mix_smooth_, dry, wet);
    lfo_phase_ += static_cast<double>(rate) / sample_rate_;
    if (lfo_phase_ >= 1.0) lfo_phase_ -= 1.0;
    for (size_t c = 0; c < 2; ++c) {
      std::vector<float>& line = line_[c];
      const float p = static_cast<float>(lfo_phase_) + (c == 0 ? 0.0f : 0.25f);
      const float lfo = 0.5f - 0.5f * std::cos(kTwoPi * p);
      const double delay = static_cast<double>(lfo * depth_ms + 0.3f) * 0.001 * sample_rate_;
      const double read = static_cast<double>(write_pos_) - delay;
      const double base = std::floor(read);
      const auto frac = static_cast<float>(read - base);
      const auto i0 = static_cast<uint64_t>(static_cast<int64_t>(base)) & line_mask_;
      const uint64_t i1 = (i0 + 1) & line_mask_;
      const float y = line[i0] + (line[i1] - line[i0]) * frac;
      last_out_[c] = y;
      const float x = channels[c][i];
      const float written = y * fb + x + kDenormalOffset;
      // Keeps a non-finite or overflowing input from circulating in the line for good.
      line[write_pos_] = std::isfinite(written) ? written : 0.0f;
      channels[c][i] = (y + x) * 0.5f * wet + x * dry;
    }
    write_pos_ = (write_pos_ + 1) & line_mask_;
  }
  lfo_phase_view.store(static_cast<float>(lfo_phase_), std::memory_order_relaxed);
}

}  // namespace padloom
