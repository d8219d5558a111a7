#pragma once

#include <memory>
#include <vector>

namespace padloom {

// A decoded or rendered sound. Created once, filled, then never changed; always shared.
struct AudioBuffer {
  std::vector<std::vector<float>> channels;  // one (mono) or two (left, right), equal lengths
  double sample_rate = 48000.0;
  // The one channel stands for a stereo source whose two channels were identical: it is played as
  // that stereo sound, with the stereo pan law, not as a mono one.
  bool identical_channels = false;

  size_t Frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

using AudioBufferPtr = std::shared_ptr<const AudioBuffer>;

}  // namespace padloom
