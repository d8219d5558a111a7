#pragma once
// Loop renders: what the main thread asks the render worker for and what comes back.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/audio_buffer.h"
#include "engine/kit.h"
#include "engine/render_ratio.h"

namespace padloom {

// Below this distance from 1 the decoded sound is close enough to the tempo.
inline constexpr double kRenderRatioThreshold = 0.0005;

struct RenderJob {
  std::string key;
  std::string sound_id;
  SyncMode mode = SyncMode::Slice;
  double ratio = 1.0;
  AudioBufferPtr source;
};

struct RenderResult {
  std::string key;
  std::string sound_id;
  AudioBufferPtr buffer;  // null when the render produced nothing
  int32_t slice_count = 0;
};

// Whether a pad in this sync mode, whose sound has `sound_bpm`, needs a render at `tempo`.
bool NeedsRender(SyncMode mode, double sound_bpm, double tempo);

// Names one render of one sound in one mode at one ratio: the id, then "|stretch|1.25000".
std::string RenderKey(std::string_view sound_id, SyncMode mode, double ratio);

// Settles once, between the thread that posts a render batch and the thread that runs it, whether
// the batch runs: the first of Start and Cancel wins, the other then returns false.
class RenderBatchClaim {
 public:
  bool Start() { return Settle(kStarted); }
  bool Cancel() { return Settle(kCancelled); }

 private:
  static constexpr uint8_t kWaiting = 0;
  static constexpr uint8_t kStarted = 1;
  static constexpr uint8_t kCancelled = 2;

  bool Settle(uint8_t to) {
    uint8_t expected = kWaiting;
    return state_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }

  std::atomic<uint8_t> state_{kWaiting};
};

}  // namespace padloom
