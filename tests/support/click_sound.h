#pragma once

#include <filesystem>

namespace padloom::test {

// A 2 ms burst of a 3 kHz tone at `level` (1 is full scale), as a 16-bit mono WAV at 48 kHz: short and
// sharp, so each start of a pad is one onset in the output that cannot run into the next.
void WriteClickWav(const std::filesystem::path& path, double level);

}  // namespace padloom::test
