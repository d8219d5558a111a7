#pragma once

#include "engine/audio_buffer.h"
#include "engine/render_scratch.h"

namespace padloom {

// The loop made ratio times as long at the same pitch (waveform-similarity overlap-add, treating the
// sound as a loop so the result loops without a seam). Null for an empty source, a sample rate that
// is not positive, or a ratio outside the renderable range. For the render worker; it allocates.
AudioBufferPtr RenderStretch(const AudioBufferPtr& source, double ratio);
// The same, with work memory kept by the caller between renders.
AudioBufferPtr RenderStretch(const AudioBufferPtr& source, double ratio, RenderScratch& scratch);

}  // namespace padloom
