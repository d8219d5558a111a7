/*
 * Tests CopyTerminated into fixed text fields. The result must always be terminated and must never
 * end in a partly copied UTF-8 character. The copy must never touch a byte at or past the given
 * capacity.
 */
#include "plugin/bounded_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace padloom {
namespace {

TEST(CopyTerminated, FitsCutsAndNeverSplitsACharacter) {
  struct Case {
    const char* text;
    size_t capacity;
    std::string expected;
  };
  const Case cases[] = {
      {"Main Out", 256, "Main Out"},
      {"Main Out", 9, "Main Out"},
      {"Main Out", 8, "Main Ou"},
      {"Main Out", 1, ""},
      {"a\xC3\xA9", 3, "a"},          // é needs two bytes; only one would fit
      {"a\xC3\xA9", 4, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC"},  // the second € does not fit whole
  };
  for (const Case& c : cases) {
    char field[300];
    // Prefilled with 'x' so that a write past the field shows at `field[capacity]`.
    std::memset(field, 'x', sizeof field);
    CopyTerminated(field, c.capacity, c.text);
    EXPECT_EQ(std::string(field), c.expected) << c.text << " in " << c.capacity;
    EXPECT_EQ(field[c.capacity], 'x') << "wrote past the field";
  }
}

TEST(CopyTerminated, ZeroCapacityWritesNothing) {
  char field = 'x';
  CopyTerminated(&field, 0, "text");
  EXPECT_EQ(field, 'x');
}

}  // namespace
}  // namespace padloom
