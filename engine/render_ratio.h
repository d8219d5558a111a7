#pragma once

#include <cmath>

namespace padloom {

// Loop renders are made only for tempo ratios (sound BPM / playing tempo) in this range: it keeps the
// rendered length within four times the source and the stretch's search within its padding. Outside
// it the pad plays its sound unrendered.
constexpr double kMinRenderRatio = 0.25;
constexpr double kMaxRenderRatio = 4.0;

inline bool IsRenderableRatio(double ratio) {
  return std::isfinite(ratio) && ratio >= kMinRenderRatio && ratio <= kMaxRenderRatio;
}

}  // namespace padloom
