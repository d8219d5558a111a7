#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace padloom {

// A 24-bit bottom-up BMP (14-byte file header, 40-byte information header, rows padded to 4 bytes, pixels
// as blue, green, red) from RGBA pixels whose first row is the bottom one, as glReadPixels gives them.
// Needs width * height * 4 bytes of pixels; anything else gives an empty result.
std::vector<std::uint8_t> EncodeBmp24(int width, int height, std::span<const std::uint8_t> rgba_bottom_up);

// Writes the BMP to path, replacing an existing file. False on any failure.
bool WriteBmp24(const std::string& path, int width, int height, std::span<const std::uint8_t> rgba_bottom_up);

// The frame whose picture is taken: the leading decimal digits of the variable's value when it is set and
// not empty (so "0", a negative or a non-numeric value never matches a frame), else frame 90.
int ScreenshotTargetFrame(const char* frame_variable);

}  // namespace padloom
