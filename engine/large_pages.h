#pragma once

#include <cstddef>

namespace padloom {

// Memory straight from the system for large work arrays that are written whole right away: backed by
// large pages where the system allows, so filling it takes a few page faults instead of thousands.
// Null when the system refuses. Release with the same size.
void* MapWorkMemory(size_t bytes);
void UnmapWorkMemory(void* memory, size_t bytes);

// For fresh memory from the allocator that is about to be written whole: large pages over the whole
// large pages inside [memory, memory + bytes), and the rest mapped in one go rather than one page
// fault at a time. Only a hint: the memory works the same without it.
void PrepareForWriting(void* memory, size_t bytes);

// For memory whose content is no longer needed but which stays allocated a while longer (copied out
// piece by piece): the whole pages inside [memory, memory + bytes) go back to the system and read as
// zeros if touched again.
void HandBackPages(void* memory, size_t bytes);

}  // namespace padloom
