#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/audio_buffer.h"

namespace padloom::test {

// Deterministic white noise in -1..1.
class Noise {
 public:
  float Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
  }

 private:
  uint32_t state_ = 1;
};

// Noise bursts with smooth exponential decays starting at the given frames, over an optional
// sustained low tone. The decays are smooth so that no hit ends in a cut of its own.
inline std::vector<float> DrumLoop(size_t frames, double sample_rate, const std::vector<size_t>& hits,
                                   float pad_level = 0.0f) {
  std::vector<float> x(frames, 0.0f);
  Noise noise;
  for (size_t i = 0; i < frames; ++i) {
    x[i] = pad_level * static_cast<float>(std::sin(2.0 * std::numbers::pi * 110.0 * static_cast<double>(i) / sample_rate));
  }
  for (size_t hit : hits) {
    for (size_t i = hit; i < frames; ++i) {
      const double t = static_cast<double>(i - hit) / sample_rate;
      x[i] += 0.8f * noise.Next() * static_cast<float>(std::exp(-t / 0.02));
    }
  }
  return x;
}

inline std::vector<float> Tone(size_t frames, double sample_rate, double hz, float level = 0.5f) {
  std::vector<float> x(frames);
  for (size_t i = 0; i < frames; ++i) {
    x[i] = level * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sample_rate));
  }
  return x;
}

inline AudioBufferPtr Buffer(std::vector<std::vector<float>> channels, double sample_rate) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->channels = std::move(channels);
  buffer->sample_rate = sample_rate;
  return buffer;
}

}  // namespace padloom::test
