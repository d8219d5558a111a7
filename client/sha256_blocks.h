#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvara::sha256_blocks {

// Compress `count` 64-byte blocks into the eight state words.
using CompressFunction = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);

extern const uint32_t kRoundConstants[64];

void CompressPortable(uint32_t* state, const uint8_t* blocks, size_t count);
// The x86 SHA extensions, or null where the processor has none.
CompressFunction HardwareCompress();
// The fastest function this processor runs.
CompressFunction BestCompress();

}  // namespace kelvara::sha256_blocks
