/*
 * Tests for the JSON reading helpers. Each test parses a literal document with nlohmann::json and
 * checks one behaviour: lookups fall back when a member is missing, null or of the wrong type;
 * numbers convert to int64 by truncation and saturate at the ends; ParseJsonQuietly accepts
 * exactly one well-formed document within a depth limit and replaces bytes that are not UTF-8; and
 * ISO-8601 times format in UTC and parse back.
 */
#include "client/json_access.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvara {
namespace {

using nlohmann::json;

// FindMember treats a null member like a missing one, and a non-object like an object without the
// member. GetString returns a stored string even when it is empty, but gives the fallback for any
// value that is not a string.
TEST(JsonAccessTest, MissingNullAndWrongTypesGiveTheFallback) {
  const json v = json::parse(R"({"s":"x","e":"","n":5,"z":null,"o":{"k":"v"},"a":[1]})");
  EXPECT_EQ(FindMember(v, "z"), nullptr);
  EXPECT_EQ(FindMember(json::array(), "s"), nullptr);
  EXPECT_NE(FindMember(v, "s"), nullptr);
  EXPECT_EQ(GetString(v, "s", "f"), "x");
  EXPECT_EQ(GetString(v, "e", "f"), "");
  EXPECT_EQ(GetString(v, "n", "f"), "f");
  EXPECT_EQ(GetString(v, "z", "f"), "f");
  EXPECT_EQ(GetString(v, "missing", "f"), "f");
  EXPECT_EQ(GetString(ObjectOrEmpty(v, "o"), "k", ""), "v");
  // ObjectOrEmpty gives an empty object whenever the member is not an object. The equal addresses
  // show that such misses return one shared object rather than a part of the argument, so the
  // reference outlives a temporary like json(3).
  EXPECT_TRUE(ObjectOrEmpty(v, "a").empty());
  EXPECT_TRUE(ObjectOrEmpty(v, "s").is_object());
  EXPECT_EQ(&ObjectOrEmpty(v, "a"), &ObjectOrEmpty(json(3), "x"));
}

// Non-numbers give the fallback -1. Fractions truncate toward zero, so 2.9 gives 2 and -2.9 gives
// -2. Values past the int64 range clamp to its ends: 9223372036854775808 is one above kMax, and
// 9.3e18 is above about 9.22e18.
TEST(JsonAccessTest, GetInt64TruncatesAndSaturatesNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* member;
    int64_t expected;
  };
  const Case cases[] = {
      {"7", 7},         {"-7", -7},         {"2.9", 2},        {"-2.9", -2},
      {"true", -1},     {"\"12\"", -1},     {"null", -1},      {"[1]", -1},
      {"{}", -1},       {"1e300", kMax},    {"-1e300", kMin},  {"9223372036854775808", kMax},
      {"9.3e18", kMax}, {"-9.3e18", kMin},  {"18446744073709551615", kMax},
  };
  for (const Case& c : cases) {
    // Each member text is spliced in as a value, so "2.9" yields the document {"k":2.9}.
    const json v = json::parse(std::string(R"({"k":)") + c.member + "}");
    EXPECT_EQ(GetInt64(v, "k", -1), c.expected) << c.member;
  }
  // NaN has no integer value and maps to 0. -2^63 is exactly representable as a double, so it
  // lands on kMin itself.
  EXPECT_EQ(SaturatingInt64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(SaturatingInt64(-9223372036854775808.0), kMin);
}

// Strings are taken as they are. Objects give a slug, name or title text, and here the empty slug
// passes over to name. The number, null, nested array and the object holding only a numeric id add
// nothing. A member that is not an array, or a missing member, gives an empty list.
TEST(JsonAccessTest, ReadStringListTakesStringsAndNamedObjects) {
  const json v = json::parse(
      R"({"l":["a",{"slug":"","name":"n"},3,{"x":1,"id":7},{"title":"t","id":"i"},null,["q"]],"s":"x"})");
  EXPECT_EQ(ReadStringList(v, "l"), (std::vector<std::string>{"a", "n", "t"}));
  EXPECT_TRUE(ReadStringList(v, "s").empty());
  EXPECT_TRUE(ReadStringList(v, "missing").empty());
}

// Empty text, truncated text, two documents, a comment and 100000 open brackets each give nullopt
// instead of throwing. Surrounding whitespace is accepted. The text null parses to a present json
// null, so the optional's presence, not the value, marks success.
TEST(JsonAccessTest, ParseJsonQuietlyRejectsAnythingButOneDocument) {
  EXPECT_FALSE(ParseJsonQuietly(""));
  EXPECT_FALSE(ParseJsonQuietly("{"));
  EXPECT_FALSE(ParseJsonQuietly("{} {}"));
  EXPECT_FALSE(ParseJsonQuietly("/* c */ 1"));
  EXPECT_FALSE(ParseJsonQuietly(std::string(100000, '[')));
  ASSERT_TRUE(ParseJsonQuietly(" [1, \"x\"] "));
  EXPECT_EQ(*ParseJsonQuietly("null"), json(nullptr));
}

// Inside strings, \xFF and the lead byte \xC3 (not continued, since a quote follows it) each
// become U+FFFD, encoded as EF BF BD. A bad byte outside a string still fails the parse.
TEST(JsonAccessTest, ParseJsonQuietlyReplacesBytesThatAreNoUtf8) {
  const std::optional<json> parsed = ParseJsonQuietly("{\"title\": \"Kick \xFF\xC3\", \"n\": 1}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["title"], "Kick \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*parsed)["n"], 1);
  EXPECT_FALSE(ParseJsonQuietly("{\"title\": \xFF}"));
}

// The helper alternates arrays and {"k": objects, so a depth of n wraps the inner text in n
// containers. Exactly kMaxJsonDepth passes, one more level fails, and a 150000-level text is
// refused as well.
TEST(JsonAccessTest, ParseJsonQuietlyRefusesTextsNestedDeeperThanTheLimit) {
  const auto nested = [](int depth, std::string_view inner) {
    std::string text;
    // For depth 3 the text is [{"k":[inner]}].
    for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
    text += inner;
    for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "]" : "}";
    return text;
  };
  ASSERT_TRUE(ParseJsonQuietly(nested(kMaxJsonDepth, "1")));
  EXPECT_FALSE(ParseJsonQuietly(nested(kMaxJsonDepth + 1, "1")));
  EXPECT_FALSE(ParseJsonQuietly(nested(150000, "")));
  // Brackets inside strings, escaped quotes among them, are text.
  const std::string brackets = "\"[[{{\\\"[[\"";
  const std::optional<json> inString = ParseJsonQuietly(nested(kMaxJsonDepth, brackets));
  ASSERT_TRUE(inString);
  const json* inner = &*inString;
  // Arrays sit at even levels and objects at odd ones, so the walk takes index 0 or member "k" in
  // turn to reach the innermost string.
  for (int i = 0; i < kMaxJsonDepth; ++i) inner = i % 2 == 0 ? &(*inner)[0] : &(*inner)["k"];
  EXPECT_EQ(*inner, "[[{{\"[[");
}

// Milliseconds since the epoch are written in UTC with three fraction digits. -1 is the last
// millisecond of 1969, so negative values floor rather than truncate. Years past 9999 take more
// digits, years before 0 are written as -001, and both int64 extremes still format.
TEST(JsonAccessTest, FormatIsoTimeWritesUtcWithMilliseconds) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1709164800123, "2024-02-29T00:00:00.123Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-001-12-31T23:59:59.999Z"},
      {std::numeric_limits<int64_t>::max(), "292278994-08-17T07:12:55.807Z"},
      {std::numeric_limits<int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(FormatIsoTime(ms), text);
    // The round trip is checked only for years 0000 to 9999, which have four-digit years.
    if (ms >= -62167219200000 && ms < 253402300800000) {
      EXPECT_EQ(ParseIsoTime(text), ms) << text;
    }
  }
}

TEST(JsonAccessTest, ParseIsoTimeReadsTheShapeAndRejectsDeviations) {
  // The base is midnight UTC on 2024-03-01, which is 1709251200000 ms. Each rejected text below
  // gives 0.
  const int64_t base = ParseIsoTime("2024-03-01T00:00:00Z");
  EXPECT_EQ(base, 1709251200000);
  // Feb 30 rolls over to Mar 1, and second 60 rolls over to the next minute. Lowercase t and z are
  // accepted, and so is a space for T. The offsets +0100 and +01:00 subtract an hour, and -00:30
  // adds half an hour (23:30 becomes 00:00), while a bare +01 is rejected. Fraction digits past
  // three are dropped (.98765 gives 987), .5 gives 500, and an empty fraction is allowed. Text
  // after the zone is ignored, but a missing zone fails.
  const std::pair<const char*, int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-30T00:00:00Z", base},
      {"2024-02-29T23:59:60Z", base},
      {"2024-03-01t00:00:00z", base},
      {"2024-03-01T01:00:00+01", 0},
      {"2024-03-01T01:00:00+0100", base},
      {"2024-03-01T01:00:00+01:00", base},
      {"2024-02-29T23:30:00-00:30", base},
      {"2024-03-01 00:00:00.98765Z", base + 987},
      {"2024-03-01T00:00:00.5Z", base + 500},
      {"2024-03-01T00:00:00.Z", base},
      {"2024-03-01T00:00:00Zjunk", base},
      {"2024-03-01T00:00:00", 0},
      {"2024-03-01T00:00:00.123", 0},
      {"2024-03-01T00:00:00+01:0", 0},
      {"2024-03-01T00:00:00+0a00", 0},
      {"2024-03-01T00:00:00X", 0},
      {"24-03-01T00:00:00Z", 0},
      {"2024-13-01T00:00:00Z", 0},
      {"2024-00-01T00:00:00Z", 0},
      {"2024-03-32T00:00:00Z", 0},
      {"2024-03-00T00:00:00Z", 0},
      {"2024-03-01T24:00:00Z", 0},
      {"2024-03-01T00:60:00Z", 0},
      {"2024-03-01T00:00:61Z", 0},
      {"2024/03/01T00:00:00Z", 0},
      {"2024-03-01X00:00:00Z", 0},
      {"2024-03-01T00-00:00Z", 0},
      {"2024-03-01T0a:00:00Z", 0},
      {"", 0},
      {"2024", 0},
  };
  // Out-of-range fields fail rather than roll over: month 0 or 13, day 0 or 32, hour 24, minute 60
  // and second 61.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseIsoTime(text), expected) << text;
}

}  // namespace
}  // namespace kelvara
