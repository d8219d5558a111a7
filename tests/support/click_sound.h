#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace padloom::test {

// A 2 ms burst of a 3 kHz tone at `level` (1 is full scale), as a 16-bit mono WAV at 48 kHz: short and
// sharp, so each start of a pad is one onset in the output that cannot run into the next.
void WriteClickWav(const std::filesystem::path& path, double level);

// A burst of sound in a recording: its first and last frame at or above the threshold, with at least a
// millisecond (48 frames) below it before and after.
struct Burst {
  int64_t first;
  int64_t last;
};
std::vector<Burst> Bursts(const std::vector<float>& samples, float threshold);

}  // namespace padloom::test
