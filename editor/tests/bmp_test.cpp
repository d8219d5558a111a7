/*
 * Checks the 24-bit BMP encoder and file writer byte by byte, and how ScreenshotTargetFrame reads
 * the frame variable, each test walking several inputs with their expected results.
 */
#include "editor/bmp.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace padloom {
namespace {

// Reads a little-endian 32-bit field; the top byte is cast to unsigned 32 bits first so shifting
// it by 24 cannot overflow int.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(Bmp, HeaderAndPaddedRowsForSeveralSizes) {
  struct Case {
    int width, height;
    std::size_t row_bytes;
  } const cases[] = {{1, 1, 4}, {3, 1, 12}, {2, 2, 8}, {5, 3, 16}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(c.width * c.height * 4), 0x7F);
    const auto bmp = EncodeBmp24(c.width, c.height, rgba);
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    ASSERT_EQ(bmp.size(), 54 + c.row_bytes * static_cast<std::size_t>(c.height));
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(U32(bmp, 2), bmp.size());
    EXPECT_EQ(U32(bmp, 6), 0u);
    EXPECT_EQ(U32(bmp, 10), 54u);
    EXPECT_EQ(U32(bmp, 14), 40u);
    EXPECT_EQ(U32(bmp, 18), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(U32(bmp, 22), static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(bmp[26] | (bmp[27] << 8), 1);
    EXPECT_EQ(bmp[28] | (bmp[29] << 8), 24);
    // Compression, image size, resolution and colour-count fields must all be zero.
    for (std::size_t i = 30; i < 54; ++i) EXPECT_EQ(bmp[i], 0) << i;
    // Padding bytes at the end of each row are zero.
    for (int y = 0; y < c.height; ++y) {
      for (std::size_t x = static_cast<std::size_t>(3 * c.width); x < c.row_bytes; ++x) {
        EXPECT_EQ(bmp[54 + static_cast<std::size_t>(y) * c.row_bytes + x], 0);
      }
    }
  }
}

TEST(Bmp, KeepsBottomUpRowOrderAndWritesBlueGreenRed) {
  // Row 0 (bottom): red, green; row 1 (top): blue, white.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  const auto bmp = EncodeBmp24(2, 2, rgba);
  ASSERT_EQ(bmp.size(), 54u + 16u);
  const std::vector<std::uint8_t> pixels(bmp.begin() + 54, bmp.end());
  // Alpha is dropped and each pixel is written blue, green, red; a 6-byte row pads to 8.
  const std::vector<std::uint8_t> expected = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  EXPECT_EQ(pixels, expected);
}

TEST(Bmp, RefusesWrongPixelCountsAndSizes) {
  const std::vector<std::uint8_t> rgba(16, 0);
  // 2x3 would need 24 RGBA bytes, not 16.
  EXPECT_TRUE(EncodeBmp24(2, 3, rgba).empty());
  EXPECT_TRUE(EncodeBmp24(0, 4, rgba).empty());
  EXPECT_TRUE(EncodeBmp24(4, -1, rgba).empty());
  EXPECT_FALSE(WriteBmp24("", 2, 2, rgba));
}

TEST(Bmp, WriteReplacesAnExistingFile) {
  const std::filesystem::path path = std::filesystem::path(std::getenv("PADLOOM_TEST_ROOT")) / "shot.bmp";
  { std::ofstream(path) << std::string(1000, 'x'); }
  const std::vector<std::uint8_t> rgba(4, 9);
  ASSERT_TRUE(WriteBmp24(path.string(), 1, 1, rgba));
  // 54 header bytes plus one 3-byte row padded to 4 gives 58, so the old 1000 bytes are gone.
  EXPECT_EQ(std::filesystem::file_size(path), 58u);
  // A path below a regular file cannot be created, so the write fails.
  EXPECT_FALSE(WriteBmp24((path / "inside-a-file.bmp").string(), 1, 1, rgba));
}

TEST(Bmp, ScreenshotFrameVariable) {
  struct Case {
    const char* value;
    int frame;
  } const cases[] = {{nullptr, 90}, {"", 90}, {"5", 5}, {"12abc", 12}, {"0", 0}, {"-3", -3},
                     {"abc", 0},    {" 7", 7}, {"99999999999", INT_MAX}};
  for (const Case& c : cases) {
    EXPECT_EQ(ScreenshotTargetFrame(c.value), c.frame) << (c.value != nullptr ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace padloom
