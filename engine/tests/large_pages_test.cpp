#include "engine/large_pages.h"

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace padloom {
namespace {

constexpr size_t kLargePage = size_t{2} << 20;

// Work memory is trimmed to start on a large page and rounded up to whole ones: every byte asked for
// must come back zeroed and writable, at either side of a large page, and again after a release.
TEST(LargePages, WorkMemoryOfEverySizeIsZeroedAndWritable) {
  for (int round = 0; round < 2; ++round) {
    for (size_t bytes : {size_t{1}, size_t{4096}, kLargePage - 1, kLargePage, kLargePage + 1, 5 * kLargePage + 123}) {
      auto* memory = static_cast<unsigned char*>(MapWorkMemory(bytes));
      ASSERT_NE(memory, nullptr) << bytes;
      EXPECT_EQ(memory[0], 0) << bytes;
      EXPECT_EQ(memory[bytes - 1], 0) << bytes;
      std::memset(memory, 0x5a, bytes);
      EXPECT_EQ(memory[bytes / 2], 0x5a) << bytes;
      EXPECT_EQ(memory[bytes - 1], 0x5a) << bytes;
      UnmapWorkMemory(memory, bytes);
    }
  }
  EXPECT_EQ(MapWorkMemory(0), nullptr);
  EXPECT_EQ(MapWorkMemory(SIZE_MAX), nullptr);
}

// Preparing goes to memory the allocator handed out, which may hold data already: it must keep every
// value, in the large pages it covers and around them.
TEST(LargePages, PreparingForWritingKeepsTheContents) {
  for (size_t count : {size_t{10}, kLargePage / sizeof(float) + 17, 3 * kLargePage / sizeof(float) + 5}) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), 1.0f);
    const std::vector<float> expected = values;
    PrepareForWriting(values.data(), values.size() * sizeof(float));
    EXPECT_EQ(values, expected) << count;
  }
}

}  // namespace
}  // namespace padloom
