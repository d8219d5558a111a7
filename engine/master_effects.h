#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/zeroed_floats.h"

namespace padloom {

// Tempo-synced stereo delay whose repeats pass a low-pass filter on the way back into the line.
struct MasterDelay {
  void Prepare(double rate);
  void Reset();
  void Process(float* left, float* right, uint32_t frames, int division, float feedback, float tone, float mix,
               double tempo);

  double sample_rate = 48000.0;
  std::array<ZeroedFloats, 2> line;
  uint64_t line_mask = 0;
  uint64_t write_pos = 0;
  uint64_t written = 0;  // frames written since the lines were last silent, up to their length
  float mix_smooth = 0.0f;
  float mix_coef = 1.0f;
  float time_smooth = -1.0f;  // samples; negative: take the target at once
  float time_coef = 1.0f;
  float feedback_smooth = 0.0f;
  float feedback_coef = 1.0f;
  float tone_smooth = 0.0f;
  float tone_coef = 1.0f;
  std::array<float, 2> lowpass{};
  bool cleared = true;
};

// Freeverb-style stereo reverb: eight damped combs and four all-passes per side after a pre-delay.
struct MasterReverb {
  struct Comb {
    std::vector<float> buffer;
    uint64_t pos = 0;
    float filter_store = 0.0f;
  };
  struct AllPass {
    std::vector<float> buffer;
    uint64_t pos = 0;
  };

  void Prepare(double rate);
  void Reset();
  void Process(float* left, float* right, uint32_t frames, float size, float tone, float predelay, float mix);

  double sample_rate = 48000.0;
  std::array<std::array<Comb, 8>, 2> combs;
  std::array<std::array<AllPass, 4>, 2> allpasses;
  std::vector<float> predelay_line;  // left in the first half, right in the second
  uint64_t predelay_mask = 0;
  uint64_t write_pos = 0;
  float mix_smooth = 0.0f;
  float room_smooth = 0.0f;
  float damp_smooth = 0.0f;
  float predelay_smooth = -1.0f;  // samples; negative: take the targets at once
  float smooth_coef = 1.0f;
  float predelay_coef = 1.0f;
  bool cleared = true;
};

// Feed-forward compressor with a soft knee that limits at its top ratio. The two meters are
// written once per block and read by the editor.
struct MasterCompressor {
  void Prepare(double rate);
  void Reset();
  void Process(float* left, float* right, uint32_t frames, float threshold, float ratio, float release,
               float makeup);

  std::atomic<float> gr_meter{0.0f};        // dB of gain reduction
  std::atomic<float> level_meter{-120.0f};  // dB of input level
  double sample_rate = 48000.0;
  float envelope = 0.0f;  // dB of gain reduction
  float makeup_smooth = 1.0f;
  float makeup_coef = 1.0f;
};

}  // namespace padloom
