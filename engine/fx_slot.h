#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace padloom {

// The insert effect of one bus: Off, Distort, Crush or Flanger, processed in place with per-sample
// knob smoothing. Prepare runs on the main thread; Process and Reset run on the audio thread and
// never allocate.
class FxSlot {
 public:
  void Prepare(double sample_rate);
  void Reset();
  void Process(float* left, float* right, uint32_t frames, int fx_type, const std::array<float, 4>& knobs);

  // Written once per block by the audio thread, read by the editor at any time.
  std::atomic<float> meter{0.0f};           // input peak of the bus, linear
  std::atomic<float> lfo_phase_view{0.0f};  // flanger LFO phase 0..1 after its last block

 private:
  void ProcessDistort(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs);
  void ProcessSettledDistort(float* left, float* right, uint32_t frames);
  void ProcessGlidingDistort(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs);
  void ProcessCrush(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs);
  void ProcessFlanger(float* left, float* right, uint32_t frames, const std::array<float, 4>& knobs);

  double sample_rate_ = 48000.0;
  int32_t type_ = 0;
  float mix_smooth_ = 0.0f;
  float mix_coef_ = 1.0f;
  std::array<float, 4> knob_smooth_{};
  std::array<float, 4> knob_coef_{1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, 2> lowpass_{};
  std::array<float, 2> dc_prev_{};
  std::array<float, 2> dc_state_{};
  std::array<float, 2> held_{};
  double hold_phase_ = 1.0;
  uint32_t rng_ = 12345;
  std::array<std::vector<float>, 2> line_;
  uint64_t line_mask_ = 0;
  uint64_t write_pos_ = 0;
  double lfo_phase_ = 0.0;
  std::array<float, 2> last_out_{};
};

}  // namespace padloom
