#pragma once

#include <memory>
#include <vector>

namespace padloom {

// A decoded or rendered sound. Created once, filled, then never changed; always shared.
struct AudioBuffer {
  std::vector<std::vector<float>> channels;  // one (mono) or two (left, right), equal lengths
  double sample_rate = 48000.0;

  size_t Frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

using AudioBufferPtr = std::shared_ptr<const AudioBuffer>;

}  // namespace padloom
