#include "plugin/render_jobs.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace padloom {

bool NeedsRender(SyncMode mode, double sound_bpm, double tempo) {
  if (mode != SyncMode::Slice && mode != SyncMode::Stretch) return false;
  if (!(sound_bpm > 0.0) || !(tempo > 0.0)) return false;
  const double ratio = sound_bpm / tempo;
  return IsRenderableRatio(ratio) && std::fabs(ratio - 1.0) >= kRenderRatioThreshold;
}

std::string RenderKey(std::string_view sound_id, SyncMode mode, double ratio) {
  char suffix[48];
  char* const end = suffix + sizeof suffix;
  char* out = suffix;
  *out++ = '|';
  const std::string_view name = SyncModeName(static_cast<uint8_t>(mode));
  out = std::copy(name.begin(), name.end(), out);
  *out++ = '|';
  // Fixed notation with five decimals and a period whatever the locale; a ratio that would not
  // fit (never one within the render band) is cut off rather than overflowing.
  const auto written = std::to_chars(out, end, ratio, std::chars_format::fixed, 5);
  if (written.ec == std::errc()) out = written.ptr;
  std::string key(sound_id);
  key.append(suffix, out);
  return key;
}

}  // namespace padloom
