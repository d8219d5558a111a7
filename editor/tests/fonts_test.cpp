/*
 * Checks that each embedded face is over 50000 bytes and passes IsUsableFont, and that repeated
 * filler bytes, a null empty span and a four-byte prefix are all refused.
 */
#include "editor/fonts.h"

#include <vector>

#include <gtest/gtest.h>

namespace padloom {
namespace {

TEST(Fonts, EmbeddedFacesAreUsableAndGarbageIsNot) {
  for (EmbeddedFont font : {FontRegular(), FontMedium(), FontSemiBold()}) {
    // A zero size means the build holds no font files, so the whole test is skipped rather than
    // failed.
    if (font.size == 0) GTEST_SKIP() << "built without the font files";
    EXPECT_GT(font.size, 50000u);
    EXPECT_TRUE(IsUsableFont(font));
  }
  std::vector<unsigned char> garbage(4096, 0xAB);
  EXPECT_FALSE(IsUsableFont({garbage.data(), garbage.size()}));
  EXPECT_FALSE(IsUsableFont({nullptr, 0}));
  EXPECT_FALSE(IsUsableFont({garbage.data(), 4}));
}

}  // namespace
}  // namespace padloom
