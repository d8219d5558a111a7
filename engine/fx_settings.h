#pragma once

#include <array>
#include <cstdint>

namespace padloom {

constexpr int kFxSlotCount = 5;  // Bank A to Bank D, then Master
constexpr int kFxKnobCount = 4;

// The effect settings of one audio block, taken from the normalised parameters. The initial values
// are the parameters' defaults.
struct FxSettings {
  float volume = 0.8f;
  std::array<int32_t, kFxSlotCount> fx_type{};
  std::array<std::array<float, kFxKnobCount>, kFxSlotCount> fx_knob{};
  int32_t delay_division = 6;
  float delay_feedback = 0.35f;
  float delay_tone = 0.6f;
  float delay_mix = 0.0f;
  float reverb_size = 0.5f;
  float reverb_tone = 0.6f;
  float reverb_predelay = 0.1f;
  float reverb_mix = 0.0f;
  float comp_threshold = 1.0f;
  float comp_ratio = 0.35f;
  float comp_release = 0.45f;
  float comp_makeup = 0.0f;
};

}  // namespace padloom
