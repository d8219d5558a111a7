#pragma once

#include "engine/audio_buffer.h"

namespace padloom {

// The loop made ratio times as long at the same pitch (waveform-similarity overlap-add, treating the
// sound as a loop so the result loops without a seam). Null for an empty source, a sample rate that
// is not positive, or a ratio outside the renderable range. For the render worker; it allocates.
AudioBufferPtr RenderStretch(const AudioBufferPtr& source, double ratio);

}  // namespace padloom
