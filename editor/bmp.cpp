/*
 * Turns RGBA pixels whose first row is the bottom one into the bytes of a 24-bit BMP, writes those
 * bytes to a file, and reads which frame a picture is taken at. EncodeBmp24 builds the whole file
 * in memory with little-endian header fields. WriteBmp24 only writes what EncodeBmp24 returns and
 * treats an empty result as failure. ScreenshotTargetFrame stands apart from both.
 */
#include "editor/bmp.h"

#include <cstdio>
#include <limits>
#include <memory>

namespace padloom {
namespace {

// Stores the low 16 bits of v, low byte first; the caller must leave room for two bytes at at.
void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void PutU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  PutU16(out, at, v & 0xFFFF);
  PutU16(out, at + 2, v >> 16);
}

constexpr std::size_t kHeaderSize = 54;

}  // namespace

std::vector<std::uint8_t> EncodeBmp24(int width, int height, std::span<const std::uint8_t> rgba_bottom_up) {
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) return {};
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  if (rgba_bottom_up.size() != w * h * 4) return {};
  // Each row of 3 * w bytes is rounded up to a multiple of 4: w = 5 gives 15, then (15 + 3) & ~3 =
  // 16.
  const std::size_t row_bytes = (3 * w + 3) & ~static_cast<std::size_t>(3);
  const std::size_t pixel_bytes = row_bytes * h;
  // The size field at offset 2 holds only 32 bits, so a larger file gives an empty result.
  if (kHeaderSize + pixel_bytes > std::numeric_limits<std::uint32_t>::max()) return {};

  std::vector<std::uint8_t> out(kHeaderSize + pixel_bytes, 0);
  out[0] = 'B';
  out[1] = 'M';
  // File size at 2, pixel offset at 10, information header size 40 at 14, width and height at 18
  // and 22, one plane at 26, 24 bits at 28; compression and the rest stay zero from the fill.
  PutU32(out, 2, static_cast<std::uint32_t>(kHeaderSize + pixel_bytes));
  PutU32(out, 10, kHeaderSize);
  PutU32(out, 14, 40);
  PutU32(out, 18, static_cast<std::uint32_t>(width));
  PutU32(out, 22, static_cast<std::uint32_t>(height));
  PutU16(out, 26, 1);
  PutU16(out, 28, 24);
  // A positive height already means bottom-up, so rows copy in order with no flip; red and blue
  // swap, alpha is dropped and padding stays zero.
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = rgba_bottom_up.data() + y * w * 4;
    std::uint8_t* dst = out.data() + kHeaderSize + y * row_bytes;
    for (std::size_t x = 0; x < w; ++x) {
      dst[3 * x] = src[4 * x + 2];
      dst[3 * x + 1] = src[4 * x + 1];
      dst[3 * x + 2] = src[4 * x];
    }
  }
  return out;
}

bool WriteBmp24(const std::string& path, int width, int height, std::span<const std::uint8_t> rgba_bottom_up) {
  const std::vector<std::uint8_t> bmp = EncodeBmp24(width, height, rgba_bottom_up);
  if (bmp.empty() || path.empty()) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wbe"), &std::fclose);
  if (!file) return false;
  if (std::fwrite(bmp.data(), 1, bmp.size(), file.get()) != bmp.size()) return false;
  // Released first so the deleter does not close again; fclose's result also reports a failed
  // flush.
  return std::fclose(file.release()) == 0;
}

int ScreenshotTargetFrame(const char* frame_variable) {
  if (frame_variable == nullptr || frame_variable[0] == '\0') return 90;
  const char* p = frame_variable;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  // Digits accumulate in a long long and saturate at INT_MAX: "12ab" gives 12, "-5" gives -5, "x"
  // gives 0.
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  }
  return negative ? -static_cast<int>(value) : static_cast<int>(value);
}

}  // namespace padloom
