/*
 * Writes a short tone as a WAV file and splits a recording into bursts of sound separated by
 * quiet, so a test can count and place onsets.
 */
#include "tests/support/click_sound.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

namespace padloom::test {

void WriteClickWav(const std::filesystem::path& path, double level) {
  constexpr uint32_t kRate = 48000;
  constexpr uint32_t kFrames = 96;
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The header is 44 bytes. The RIFF size is 36 plus the data bytes: 96 frames of 2 bytes give 192
  // data bytes, with a byte rate of 96000 and block align 2.
  std::string wav = "RIFF" + u32(36 + kFrames * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(kRate) +
                    u32(kRate * 2) + u16(2) + u16(16) + "data" + u32(kFrames * 2);
  for (uint32_t i = 0; i < kFrames; ++i) {
    // 3 kHz at 48 kHz is 16 samples per cycle, so 96 frames hold six whole cycles. The 32000 scale
    // keeps level 1 inside the int16 range.
    const double sample = 32000.0 * level * std::sin(static_cast<double>(i) * 2.0 * M_PI * 3000.0 / kRate);
    wav += u16(static_cast<uint16_t>(static_cast<int16_t>(sample)));
  }
  std::ofstream(path, std::ios::binary) << wav;
}

std::vector<Burst> Bursts(const std::vector<float>& samples, float threshold) {
  std::vector<Burst> bursts;
  // The quiet count starts at 48, so a sound at frame 0 opens a burst.
  int64_t quiet = 48;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < threshold) {
      ++quiet;
      continue;
    }
    const auto frame = static_cast<int64_t>(i);
    // A loud sample after 48 or more quiet ones opens a new burst. After a shorter gap it extends
    // the current burst, and the gap becomes part of it.
    if (quiet >= 48) bursts.push_back({frame, frame});
    bursts.back().last = frame;
    quiet = 0;
  }
  return bursts;
}

}  // namespace padloom::test
