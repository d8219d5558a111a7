/*
 * Processes one effect slot in place on a stereo block: a waveshaping distortion, a bit crusher
 * with jittered sample-and-hold, or a stereo flanger, picked per call by the type. Prepare sets
 * the 20 ms glide coefficient and the delay-line size for the sample rate; until it has run, a
 * flanger passes the signal through. Process takes the input peak for the meter, clears all state
 * when the type changes, then dispatches. Each effect glides its knobs and mix toward their
 * targets one sample at a time; distortion and flanger take a cheaper path once every smoothed
 * value has arrived.
 */
#include "engine/fx_slot.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/fast_math.h"
#include "engine/fx_mapping.h"

namespace padloom {
namespace {

// Added to every recursive filter state so that a decaying tail levels off near this value instead
// of sinking into subnormals.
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
  // A one-pole glide with a 20 ms time constant: at 48 kHz it is 1 - exp(-1/960), about 0.00104
  // per sample.
  const auto coef = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * sample_rate)));
  mix_coef_ = coef;
  knob_coef_.fill(coef);
  // At 48 kHz, floor(960) + 4 = 964 is rounded up to 1024, so positions wrap with line_mask_ 1023;
  // the flanger reads at most 8 ms, 384 frames, back.
  const auto length = std::bit_ceil(static_cast<uint64_t>(std::floor(0.02 * sample_rate)) + 4);
  for (auto& line : line_) line.assign(length, 0.0f);
  line_mask_ = length - 1;
  Reset();
}

// Leaves the knob glides, the LFO phase, the noise state and the meter as they are; hold_phase_ at
// 1 makes the crusher latch on its first frame.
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
  // Peak hold per block: the previous level falls by 10 % each block unless this block's peak is
  // higher, and tiny levels snap to 0.
  float level = std::max(meter.load(std::memory_order_relaxed) * 0.9f, peak);
  if (level < 1e-12f) level = 0.0f;
  meter.store(level, std::memory_order_relaxed);

  // A new type starts from cleared state with its knobs already at their targets, while
  // mix_smooth_, cleared to 0, fades the effect in from dry.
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
  // Distortion knobs: 0 drive, 1 tone, 2 mix, 3 output; the mix glides in mix_smooth_.
  if (knob_smooth_[0] == knobs[0] && knob_smooth_[1] == knobs[1] && knob_smooth_[3] == knobs[3] &&
      mix_smooth_ == knobs[2]) {
    ProcessSettledDistort(left, right, frames);
  } else {
    ProcessGlidingDistort(left, right, frames, knobs);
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

// With every knob at its target the gains are constant, and the shaper, which has no state, runs
// over a whole chunk before the filters.
void FxSlot::ProcessSettledDistort(float* left, float* right, uint32_t frames) {
  constexpr uint32_t kChunk = 64;
  // Drive gain runs from 0 to 36 dB and output gain from -24 to +6 dB: drive at 1 gives g of about
  // 63, and output at 0.8 gives exactly 1.
  const float g = std::pow(10.0f, 36.0f * knob_smooth_[0] / 20.0f);
  const float o = std::pow(10.0f, (30.0f * knob_smooth_[3] - 24.0f) / 20.0f);
  const float fc = 800.0f * std::pow(25.0f, knob_smooth_[1]);
  // The coefficient of a one-pole low-pass, 1 - exp(-2 pi fc / rate), with fc from 800 Hz to 20
  // kHz; 800 Hz at 48 kHz gives about 0.099.
  const float keep = 1.0f - std::exp(static_cast<float>(-static_cast<double>(kTwoPi * fc) / sample_rate_));
  const float m = mix_smooth_;
  float* channels[2] = {left, right};
  std::array<float, kChunk> shaped;
  for (uint32_t done = 0; done < frames; done += kChunk) {
    const uint32_t n = std::min(kChunk, frames - done);
    for (size_t c = 0; c < 2; ++c) {
      float* const io = channels[c] + done;
      // The squared term makes the curve lopsided, adding even harmonics and a DC offset that the
      // high-pass below removes.
      for (uint32_t i = 0; i < n; ++i) shaped[i] = Tanh(g * io[i] + 0.08f * g * io[i] * io[i]);
      float prev = dc_prev_[c];
      float state = dc_state_[c];
      float low = lowpass_[c];
      for (uint32_t i = 0; i < n; ++i) {
        const float x = io[i];
        const float y = shaped[i];
        // A DC-blocking high-pass with its pole at 0.9987, about 10 Hz at 48 kHz, feeding the tone
        // low-pass.
        const float d = (y - prev) + 0.9987f * state;
        prev = y;
        state = d + kDenormalOffset;
        low += (d - low) * keep + kDenormalOffset;
        io[i] = o * low * m + x * (1.0f - m);
      }
      dc_prev_[c] = prev;
      dc_state_[c] = state;
      lowpass_[c] = low;
    }
  }
}

void FxSlot::ProcessGlidingDistort(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs) {
  float* channels[2] = {left, right};
  // The gains and the filter coefficient change only while their knobs glide, so they are worked
  // out again only when a smoothed knob has moved (NaN: not yet worked out in this block).
  float drive_knob = std::numeric_limits<float>::quiet_NaN();
  float output_knob = drive_knob;
  float tone_knob = drive_knob;
  float g = 0.0f;
  float o = 0.0f;
  float keep = 0.0f;  // 1 - a of the tone low-pass
  for (uint32_t i = 0; i < frames; ++i) {
    SmoothStep(knob_smooth_[0], knobs[0], knob_coef_[0]);
    SmoothStep(knob_smooth_[1], knobs[1], knob_coef_[1]);
    SmoothStep(knob_smooth_[3], knobs[3], knob_coef_[3]);
    SmoothStep(mix_smooth_, knobs[2], mix_coef_);
    // Written as a negated equality so that the NaN start always counts as moved, and the first
    // sample computes every gain.
    if (!(knob_smooth_[0] == drive_knob)) {
      drive_knob = knob_smooth_[0];
      g = std::pow(10.0f, 36.0f * drive_knob / 20.0f);
    }
    if (!(knob_smooth_[3] == output_knob)) {
      output_knob = knob_smooth_[3];
      o = std::pow(10.0f, (30.0f * output_knob - 24.0f) / 20.0f);
    }
    if (!(knob_smooth_[1] == tone_knob)) {
      tone_knob = knob_smooth_[1];
      const float fc = 800.0f * std::pow(25.0f, tone_knob);
      keep = 1.0f - std::exp(static_cast<float>(-static_cast<double>(kTwoPi * fc) / sample_rate_));
    }
    const float m = mix_smooth_;
    for (size_t c = 0; c < 2; ++c) {
      const float x = channels[c][i];
      const float y = Tanh(g * x + 0.08f * g * x * x);
      const float d = (y - dc_prev_[c]) + 0.9987f * dc_state_[c];
      dc_prev_[c] = y;
      dc_state_[c] = d + kDenormalOffset;
      lowpass_[c] += (d - lowpass_[c]) * keep + kDenormalOffset;
      channels[c][i] = o * lowpass_[c] * m + x * (1.0f - m);
    }
  }
}

// Crusher knobs: 0 bits, 1 rate, 2 jitter, 3 mix.
void FxSlot::ProcessCrush(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs) {
  // Worked out again only when the smoothed knob has moved, as in ProcessGlidingDistort.
  float rate_knob = std::numeric_limits<float>::quiet_NaN();
  float bits_knob = rate_knob;
  double hold_step = 0.0;
  float q = 0.0f;
  for (uint32_t i = 0; i < frames; ++i) {
    SmoothStep(knob_smooth_[0], knobs[0], knob_coef_[0]);
    SmoothStep(knob_smooth_[1], knobs[1], knob_coef_[1]);
    SmoothStep(knob_smooth_[2], knobs[2], knob_coef_[2]);
    SmoothStep(mix_smooth_, knobs[3], mix_coef_);
    if (!(knob_smooth_[1] == rate_knob)) {
      rate_knob = knob_smooth_[1];
      // The step per frame comes out as 2^(-8x): x = 0 latches a new value every frame, x = 0.4
      // about every 9.2 frames, and x = 1 every 256.
      const auto hold_rate = static_cast<float>(static_cast<double>(std::exp2(-8.0f * rate_knob)) * sample_rate_);
      hold_step = static_cast<double>(hold_rate) / sample_rate_;
    }
    hold_phase_ += hold_step;
    if (hold_phase_ >= 1.0) {
      rng_ = rng_ * 1664525u + 1013904223u;
      const float r = static_cast<float>(rng_ >> 8) / 16777216.0f;
      // Jitter moves the phase ahead by up to 0.9 of a hold period times the knob, so holds end
      // early at random; the cap keeps the phase below 1.
      hold_phase_ = std::min(hold_phase_ - 1.0 + static_cast<double>(r * knob_smooth_[2] * 0.9f), 0.999);
      if (!(knob_smooth_[0] == bits_knob)) {
        bits_knob = knob_smooth_[0];
        // Quantiser steps per unit, 2^(CrushBits - 1) for a signal in -1..1: x = 0 gives 32768,
        // and x = 1 gives 1, rounding to -1, 0 or 1. The bits change only when a hold latches.
        q = std::exp2(15.0f - 15.0f * bits_knob);
      }
      held_[0] = std::round(q * left[i]) / q;
      held_[1] = std::round(q * right[i]) / q;
    }
    const float m = mix_smooth_;
    left[i] = m * held_[0] + (1.0f - m) * left[i];
    right[i] = m * held_[1] + (1.0f - m) * right[i];
  }
}

void FxSlot::ProcessFlanger(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs) {
  constexpr uint32_t kChunk = 64;
  // Flanger knobs: 0 rate, 1 depth, 2 feedback, 3 mix. Only when all four and the mix are at their
  // targets are the per-sample arrays filled once for the whole block.
  bool settled = mix_smooth_ == knobs[3];
  for (size_t k = 0; k < 4; ++k) settled = settled && knob_smooth_[k] == knobs[k];
  // Worked out again only when the smoothed knob has moved, as in ProcessGlidingDistort.
  float rate_knob = std::numeric_limits<float>::quiet_NaN();
  double phase_step = 0.0;
  const auto update_rate = [&] {
    if (!(knob_smooth_[0] == rate_knob)) {
      rate_knob = knob_smooth_[0];
      // The LFO runs from 0.05 Hz to 5 Hz; x = 0.35 gives about 0.25 Hz.
      phase_step = static_cast<double>(0.05f * std::pow(100.0f, rate_knob)) / sample_rate_;
    }
  };
  std::array<float, kChunk> depth_ms;
  std::array<float, kChunk> fb;
  std::array<float, kChunk> dry;
  std::array<float, kChunk> wet;
  std::array<float, kChunk> phase;
  std::array<std::array<float, kChunk>, 2> lfo;
  if (settled) {
    update_rate();
    // The sweep depth goes up to 7.7 ms on top of the fixed 0.3 ms, so the delay spans 0.3 to 8
    // ms.
    depth_ms.fill(7.7f * knob_smooth_[1]);
    fb.fill(1.9f * knob_smooth_[2] - 0.95f);
    DryWetGains(mix_smooth_, dry[0], wet[0]);
    std::fill(dry.begin() + 1, dry.end(), dry[0]);
    std::fill(wet.begin() + 1, wet.end(), wet[0]);
  }
  float* channels[2] = {left, right};
  for (uint32_t done = 0; done < frames; done += kChunk) {
    const uint32_t n = std::min(kChunk, frames - done);
    for (uint32_t i = 0; i < n; ++i) {
      if (!settled) {
        for (size_t k = 0; k < 4; ++k) SmoothStep(knob_smooth_[k], knobs[k], knob_coef_[k]);
        SmoothStep(mix_smooth_, knobs[3], mix_coef_);
        update_rate();
        depth_ms[i] = 7.7f * knob_smooth_[1];
        fb[i] = 1.9f * knob_smooth_[2] - 0.95f;
        dry[i] = 1.0f;
        wet[i] = 0.0f;
        DryWetGains(mix_smooth_, dry[i], wet[i]);
      }
      lfo_phase_ += phase_step;
      if (lfo_phase_ >= 1.0) lfo_phase_ -= 1.0;
      phase[i] = static_cast<float>(lfo_phase_);
    }
    // The right channel runs a quarter cycle ahead.
    for (uint32_t i = 0; i < n; ++i) {
      // A raised cosine from 0 to 1; the shifted phase reaches at most 1.25, well inside the clamp
      // at 4 in Cos2Pi.
      lfo[0][i] = 0.5f - 0.5f * Cos2Pi(phase[i]);
      lfo[1][i] = 0.5f - 0.5f * Cos2Pi(phase[i] + 0.25f);
    }
    for (uint32_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < 2; ++c) {
        float* const line = line_[c].data();
        // The delay in frames: at the top of a full-depth sweep it is 8 ms, 384 frames at 48 kHz.
        const double delay = static_cast<double>(lfo[c][i] * depth_ms[i] + 0.3f) * 0.001 * sample_rate_;
        const double read = static_cast<double>(write_pos_) - delay;
        auto base = static_cast<int64_t>(read);
        base -= static_cast<double>(base) > read ? 1 : 0;  // floor for a read position before 0
        const auto frac = static_cast<float>(read - static_cast<double>(base));
        // The cast turns a negative base into a large unsigned value, and masking with a
        // power-of-two length still lands on the right slot: -1 becomes 1023 with 1024 frames.
        const auto i0 = static_cast<uint64_t>(base) & line_mask_;
        const uint64_t i1 = (i0 + 1) & line_mask_;
        const float y = line[i0] + (line[i1] - line[i0]) * frac;
        last_out_[c] = y;
        float& io = channels[c][done + i];
        const float x = io;
        // The line stores the input plus the fed-back delayed signal, so feedback recirculates
        // through it.
        const float written = y * fb[i] + x + kDenormalOffset;
        // Keeps a non-finite or overflowing input from circulating in the line for good.
        line[write_pos_] = std::isfinite(written) ? written : 0.0f;
        // The wet signal is the average of input and delayed signal: at mix 1 the output is (x +
        // y) / 2, and at mix 0 it is x.
        io = (y + x) * 0.5f * wet[i] + x * dry[i];
      }
      // Advanced once per frame, after both channels, so both lines share one write position.
      write_pos_ = (write_pos_ + 1) & line_mask_;
    }
  }
  lfo_phase_view.store(static_cast<float>(lfo_phase_), std::memory_order_relaxed);
}

}  // namespace padloom
