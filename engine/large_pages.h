#pragma once

#include <cstddef>

namespace padloom {

// Memory straight from the system for large work arrays that are written whole right away: backed by
// large pages where the system allows, so filling it takes a few page faults instead of thousands.
// Null when the system refuses. Release with the same size.
void* MapWorkMemory(size_t bytes);
void UnmapWorkMemory(void* memory, size_t bytes);

// Asks for large pages over the whole large pages inside [memory, memory + bytes), for fresh memory
// from the allocator that is about to be written whole. Only a hint: the memory works the same
// without it.
void AdviseLargePages(void* memory, size_t bytes);

}  // namespace padloom
