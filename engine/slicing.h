#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio_buffer.h"
#include "engine/render_scratch.h"

// Hit detection and the tempo-following slice render. Pure functions for the render worker; they
// allocate.
namespace padloom {

// The channels averaged, one value per frame.
std::vector<float> MixToMono(const AudioBuffer& buffer);
// The same into `mono`, whose storage is reused.
void MixToMono(const AudioBuffer& buffer, std::vector<float>& mono);

// Frame positions of the hits, increasing; always starts with 0.
std::vector<uint64_t> DetectOnsets(const std::vector<float>& mono, double sample_rate);

// The sound cut at its hits, each slice moved unchanged to its position scaled by ratio, in a buffer
// ratio times as long. Null for an empty source, a sample rate that is not positive, or a ratio
// outside the renderable range; slice_count (when given) then stays untouched, else it receives the
// number of slices.
AudioBufferPtr RenderSlice(const AudioBufferPtr& source, double ratio, int* slice_count);
// The same, with work memory kept by the caller between renders.
AudioBufferPtr RenderSlice(const AudioBufferPtr& source, double ratio, int* slice_count, RenderScratch& scratch);

}  // namespace padloom
