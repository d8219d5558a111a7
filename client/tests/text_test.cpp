/*
 * Checks the text helpers by table: NFC normalization with repair of malformed UTF-8, conversion
 * between UTF-8 and UTF-32, and percent and form encoding.
 */
#include "client/text.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(TextTest, NormalizeNfcComposesAndRepairsInvalidInput) {
  // Malformed input is repaired byte by byte before composing: the overlong pair gives two U+FFFD,
  // the three-byte surrogate three, the truncated tail two, and a bad continuation keeps the byte
  // that follows it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"e\xCC\x81", "\xC3\xA9"},                        // e + combining acute
      {"\xC3\xA9", "\xC3\xA9"},                         // already composed
      {"A\xCC\x8A" "x", "\xC3\x85" "x"},                // A + ring above
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},     // Hangul jamo
      {"\xC3\x28", "\xEF\xBF\xBD("},                    // bad continuation
      {"a\xFF" "e\xCC\x81", "a\xEF\xBF\xBD\xC3\xA9"},   // stray byte, then a composable pair
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // truncated at the end
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeNfc(in), out) << in;
}

TEST(TextTest, Utf8ToUtf32ReplacesOneByteAtATime) {
  // Unlike NormalizeNfc, this conversion decodes overlong forms. The embedded NUL survives only
  // because both strings are built with an explicit length, since the pointer constructors stop at
  // it.
  const std::pair<std::string, std::u32string> cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xC3\x28", U"\uFFFD("},
      {"\xE2\x82", U"\uFFFD\uFFFD"},
      {"\x80" "b", U"\uFFFDb"},
      {"\xF8\x88\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC0\xAF", U"/"},  // overlong forms are not checked here
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Utf8ToUtf32(in), out) << in;
}

TEST(TextTest, Utf32ToUtf8WritesEveryLength) {
  EXPECT_EQ(Utf32ToUtf8(U"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0001F600"),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF0\x9F\x98\x80");
}

TEST(TextTest, PercentAndFormEncoding) {
  // Only letters, digits and -._~ pass through; every other byte, + and the reserved marks
  // included, becomes %XX in upper-case hex, and a space is %20, not +.
  EXPECT_EQ(PercentEncode("a~b c/d"), "a~b%20c%2Fd");
  EXPECT_EQ(PercentEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(PercentEncode("AZaz09-._~+:&=?#"), "AZaz09-._~%2B%3A%26%3D%3F%23");
  EXPECT_EQ(PercentEncode(std::string("\0\xFF", 2)), "%00%FF");
  // Names and values are encoded the same way and joined as name=value with & in the given order;
  // an empty value stays name=, and no pairs give an empty string.
  EXPECT_EQ(FormEncode({{"a", "1"}, {"b c", "x&y"}}), "a=1&b%20c=x%26y");
  EXPECT_EQ(FormEncode({{"grant_type", "urn:ietf:params"}, {"empty", ""}}),
            "grant_type=urn%3Aietf%3Aparams&empty=");
  EXPECT_EQ(FormEncode({}), "");
}

}  // namespace
}  // namespace kelvara
