/*
 * Pins the parameter registry: its records in order, lookup by id and by key, the mapping of
 * effect ids to slots and knobs, and the conversion of values to display text and back. Texts are
 * checked against fixed tables, under a decimal-comma locale too, for out-of-range and non-finite
 * values, and in render-parse-render round trips at rounding edges.
 */
#include "core/param_registry.h"

#include <clocale>
#include <cmath>
#include <optional>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace padloom {
namespace {

TEST(ParamRegistry, RecordsInRegistryOrder) {
  // Index and id differ because ids leave gaps, so ParamAt reaches records by position and
  // FindParam reaches them by id.
  ASSERT_EQ(ParamCount(), 38u);
  struct Row {
    int index;
    uint32_t id;
    const char* key;
    const char* name;
    const char* module;
    double min, max, default_value;
    bool stepped;
  };
  // A sample by index covering the first and last record and the ends of each effect group; index
  // 26 already carries id 40 because ids jump between groups.
  const std::vector<Row> rows = {
      {0, 0, "volume", "Master Volume", "Master", 0, 1, 0.8, false},
      {1, 10, "fx0_type", "Bank A FX Type", "FX/Bank A", 0, 3, 0, true},
      {2, 11, "fx0_k1", "Bank A FX 1", "FX/Bank A", 0, 1, 0.5, false},
      {5, 14, "fx0_k4", "Bank A FX 4", "FX/Bank A", 0, 1, 0.5, false},
      {13, 22, "fx2_k2", "Bank C FX 2", "FX/Bank C", 0, 1, 0.5, false},
      {21, 30, "fx4_type", "Master FX Type", "FX/Master", 0, 3, 0, true},
      {25, 34, "fx4_k4", "Master FX 4", "FX/Master", 0, 1, 0.5, false},
      {26, 40, "delay_time", "Delay Time", "Master/Delay", 0, 11, 6, true},
      {27, 41, "delay_feedback", "Delay Feedback", "Master/Delay", 0, 1, 0.35, false},
      {32, 46, "reverb_predelay", "Reverb Pre-delay", "Master/Reverb", 0, 1, 0.1, false},
      {34, 48, "comp_threshold", "Comp Threshold", "Master/Compressor", 0, 1, 1, false},
      {37, 51, "comp_makeup", "Comp Makeup", "Master/Compressor", 0, 1, 0, false},
  };
  for (const auto& r : rows) {
    const ParamInfo& p = ParamAt(r.index);
    EXPECT_EQ(p.id, r.id) << r.index;
    EXPECT_EQ(p.key, r.key) << r.index;
    EXPECT_EQ(p.name, r.name) << r.index;
    EXPECT_EQ(p.module, r.module) << r.index;
    EXPECT_EQ(p.min, r.min) << r.index;
    EXPECT_EQ(p.max, r.max) << r.index;
    EXPECT_EQ(p.default_value, r.default_value) << r.index;
    EXPECT_EQ(p.stepped, r.stepped) << r.index;
  }
}

// Ids must rise strictly and stay below kParamIdCount, and keys must be unique. Both lookups must
// return the very record in the registry, compared by address.
TEST(ParamRegistry, EveryRecordIsFoundByItsIdAndKey) {
  std::set<std::string> keys;
  uint32_t previous_id = 0;
  for (uint32_t i = 0; i < ParamCount(); ++i) {
    const ParamInfo& p = ParamAt(static_cast<int>(i));
    EXPECT_LT(p.id, kParamIdCount);
    if (i > 0) {
      EXPECT_GT(p.id, previous_id);
    }
    previous_id = p.id;
    EXPECT_TRUE(keys.insert(p.key).second) << p.key;
    EXPECT_EQ(FindParam(p.id), &p);
    EXPECT_EQ(FindParamByKey(p.key), &p);
  }
  EXPECT_EQ(FindParamByKey("fx4_k4")->id, 34u);
  // Ids in the gaps (1 to 9, 35 to 39), the id just past the last one (51), and the largest value
  // have no record.
  for (uint32_t missing : {1u, 5u, 9u, 35u, 39u, 52u, 0xFFFFFFFFu}) EXPECT_EQ(FindParam(missing), nullptr) << missing;
  // Key lookup is exact: a change of case, a blank on either side, a prefix, the empty key or a
  // sixth slot finds nothing.
  for (const char* missing : {"FX4_K4", "fx4_k4 ", " fx4_k4", "fx4_k", "", "fx5_type"}) {
    EXPECT_EQ(FindParamByKey(missing), nullptr) << '"' << missing << '"';
  }
}

TEST(ParamRegistry, EffectIdsMapToSlotsAndKnobs) {
  // Slot s owns five consecutive ids from 10 + 5s, its type first. Slot 4 gives 30, and knob 3 of
  // slot 2 gives 10 + 10 + 1 + 3 = 24.
  EXPECT_EQ(FxTypeParamId(4), 30u);
  EXPECT_EQ(FxKnobParamId(2, 3), 24u);
  // Each case is id, slot, knob. A type id has its slot but knob -1, and ids outside 10 to 34 give
  // -1 for both.
  const std::vector<std::tuple<uint32_t, int, int>> cases = {
      {0, -1, -1}, {9, -1, -1}, {10, 0, -1}, {11, 0, 0}, {14, 0, 3}, {15, 1, -1},
      {29, 3, 3},  {30, 4, -1}, {34, 4, 3},  {35, -1, -1}, {40, -1, -1},
  };
  for (const auto& [id, slot, knob] : cases) {
    EXPECT_EQ(FxSlotOfParam(id), slot) << id;
    EXPECT_EQ(FxKnobOfParam(id), knob) << id;
  }
}

struct TextCase {
  uint32_t id;
  double value;
  int fx_type;
  const char* text;
};

const std::vector<TextCase>& TextCases() {
  // Worked examples: volume is shown as 20·log10(value) dB, so 0.5 gives -6.0 dB and 0 gives -inf.
  // Id 42 spans 500 Hz to 20 kHz on a log scale, so 0.6 gives 500·40^0.6 ≈ 4.6 kHz. An effect type
  // of 7 gives an empty text.
  static const std::vector<TextCase> cases = {
      {0, 0.0, -1, "-inf dB"},       {0, 0.5, -1, "-6.0 dB"},        {0, 0.8, -1, "-1.9 dB"},
      {0, 1.0, -1, "0.0 dB"},        {0, 1e-46, -1, "-inf dB"},     // zero once it is a float
      {10, 0.0, -1, "Off"},          {15, 1.0, -1, "Distort"},       {20, 1.6, -1, "Crush / S&H"},
      {30, 2.5, -1, "Flanger"},      {12, 0.5, 0, "50%"},            {12, 0.5, -1, "50%"},
      {12, 0.5, 1, "4.0 kHz"},       {11, 0.4, 1, "14.4 dB"},        {28, 0.75, 3, "+47%"},
      {22, 1.0, 2, "188 Hz"},        {14, 0.5, 7, ""},               {40, 6.0, -1, "1/8."},
      {40, 0.4, -1, "1/32"},         {40, 11.0, -1, "1/1"},          {41, 0.35, -1, "33%"},
      {42, 0.6, -1, "4.6 kHz"},      {42, 0.0, -1, "500 Hz"},        {42, 1.0, -1, "20.0 kHz"},
      {43, 0.25, -1, "25%"},         {44, 1.0, -1, "100%"},          {46, 0.1, -1, "12 ms"},
      {48, 0.0, -1, "-40.0 dB"},     {48, 1.0, -1, "0.0 dB"},        {49, 0.35, -1, "3.3:1"},
      {49, 0.994, -1, "19.8:1"},     {49, 0.995, -1, "Limit"},       {50, 0.45, -1, "116 ms"},
      {50, 1.0, -1, "1000 ms"},      {51, 0.5, -1, "+12.0 dB"},      {5, 0.5, -1, "50%"},
  };
  return cases;
}

void ExpectTextTable() {
  for (const auto& c : TextCases()) {
    EXPECT_EQ(ParamValueText(c.id, c.value, c.fx_type), c.text) << "id " << c.id << " value " << c.value;
  }
}

TEST(ParamValueText, TextsOfEveryParameterKind) { ExpectTextTable(); }

// Tries common names of a decimal-comma locale and skips when none is installed. It then confirms
// through snprintf that a comma is printed before requiring the same texts. The checks are
// non-fatal, so the locale is always set back to C.
TEST(ParamValueText, TextsIgnoreADecimalCommaLocale) {
  const char* comma_locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      comma_locale = name;
      break;
    }
  }
  if (comma_locale == nullptr) GTEST_SKIP() << "no decimal-comma locale installed (scripts/setup.sh makes one)";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  EXPECT_STREQ(probe, "0,5") << comma_locale;
  ExpectTextTable();
  std::setlocale(LC_ALL, "C");
}

// Non-finite input falls back to the default, while finite input is clamped to the range. Volume
// reads -1.9 dB (its default of 0.8) for NaN and +inf, but -inf dB for the lowest double. Knob 12
// reads its default of 4.0 kHz at -inf, but its lowest value of 800 Hz at -1e300.
TEST(ParamValueText, OutOfRangeAndNonFiniteValuesAreClampedFirst) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kHuge = std::numeric_limits<double>::max();
  const std::vector<TextCase> cases = {
      {0, kNaN, -1, "-1.9 dB"},   {0, kInf, -1, "-1.9 dB"},      {0, -kHuge, -1, "-inf dB"},
      {10, kHuge, -1, "Flanger"}, {10, -kInf, -1, "Off"},       {10, kNaN, -1, "Off"},
      {40, kHuge, -1, "1/1"},     {40, -1e300, -1, "1/32"},     {40, kNaN, -1, "1/8."},
      {49, 1e300, -1, "Limit"},    {49, kNaN, -1, "3.3:1"},      {50, 1e9, -1, "1000 ms"},
      {12, kHuge, -1, "100%"},    {12, -kInf, 1, "4.0 kHz"}, {12, -1e300, 1, "800 Hz"},     {51, kNaN, -1, "+0.0 dB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParamValueText(c.id, c.value, c.fx_type), c.text) << "id " << c.id << " value " << c.value;
  }
  // An id without a record has no range: its text is still bounded.
  EXPECT_LE(ParamValueText(99, kHuge, -1).size(), 47u);
  EXPECT_LE(ParamValueText(99, kNaN, -1).size(), 47u);
}

// A leading number is read even when text follows it. It stays a raw, unclamped value unless the
// rest is the parameter's own unit or name, which converts it and clamps it: +20 dB and 250% both
// give 1.0, while a bare 2 stays 2.0. NaN passes through.
TEST(ParamValueFromText, TypedTextsOfEveryKind) {
  struct Case {
    uint32_t id;
    int fx_type;
    const char* text;
    std::optional<double> value;  // nothing: refused
  };
  // The gain of -6 dB, about 0.501, which the dB texts of volume read back to.
  const double kMinus6Db = std::pow(10.0, -6.0 / 20.0);
  const std::vector<Case> cases = {
      // A bare number is the raw value, whatever follows it.
      {49, -1, "0.5", 0.5}, {0, -1, "2", 2.0}, {10, -1, "1.6", 1.6}, {40, -1, " 3 ", 3.0}, {0, -1, "0.5abc", 0.5},
      {0, -1, "+0.25", 0.25}, {49, -1, "abc", std::nullopt}, {0, -1, "", std::nullopt}, {0, -1, "dB", std::nullopt},
      {99, -1, "0.5", std::nullopt},
      // Units of the parameter, in any case, with or without the blank.
      {0, -1, "-6.0 dB", kMinus6Db}, {0, -1, "-6DB", kMinus6Db}, {0, -1, "-INF dB", 0.0}, {0, -1, "+20 dB", 1.0},
      {0, -1, "0.0 dB", 1.0}, {12, 0, "50%", 0.5}, {12, 0, "50 %", 0.5}, {12, 0, "250%", 1.0},
      {12, 1, "4.0 kHz", std::log(5.0) / std::log(25.0)}, {12, 1, "4000hz", std::log(5.0) / std::log(25.0)},
      {11, 1, "18 dB", 0.5}, {14, 1, "+0.0 dB", 0.8}, {21, 2, "8.5 bit", 0.5}, {21, 2, "16 bits", 0.0},
      {26, 3, "0.50 Hz", 0.5}, {28, 3, "+0%", 0.5}, {28, 3, "-95 %", 0.0}, {41, -1, "95%", 1.0},
      {42, -1, "500 Hz", 0.0}, {46, -1, "12 ms", 0.1}, {48, -1, "-20.0 dB", 0.5}, {49, -1, "1.0:1", 0.0},
      {49, -1, "20 : 1", 1.0}, {50, -1, "20 ms", 0.0}, {51, -1, "+12.0 dB", 0.5},
      {42, -1, "-5 Hz", 0.0}, {50, -1, "1e6 ms", 1.0},
      // Names and divisions.
      {10, -1, "Off", 0.0}, {15, -1, "distort", 1.0}, {20, -1, "CRUSH / S&H", 2.0}, {25, -1, "crush/s&h", 2.0},
      {30, -1, " Flanger ", 3.0}, {40, -1, "1/8.", 6.0}, {40, -1, "1/16t", 1.0}, {40, -1, "1/1", 11.0},
      {49, -1, "limit", 1.0}, {10, -1, "Limit", std::nullopt}, {0, -1, "Flanger", std::nullopt},
      // A unit of another parameter is not understood: the raw number.
      {0, -1, "50%", 50.0}, {12, 0, "4 kHz", 4.0},
  };
  for (const Case& c : cases) {
    const std::optional<double> value = ParamValueFromText(c.id, c.text, c.fx_type);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.id << " '" << c.text << "'";
    if (c.value) {
      EXPECT_NEAR(*value, *c.value, 1e-9) << c.id << " '" << c.text << "'";
    }
  }
  EXPECT_TRUE(std::isnan(*ParamValueFromText(0, "nan", -1)));
  EXPECT_TRUE(std::isnan(*ParamValueFromText(0, "nan dB", -1)));
}

// Texts at the edges of their rounding, where the exact typed number shows another text.
TEST(ParamValueFromText, TextsAtRoundingEdgesReadBackToThemselves) {
  struct Case {
    uint32_t id;
    int fx_type;
    double value;
  };
  // These values sit a hair from a sign or unit change. Volume at 0.99999 is about -0.00009 dB and
  // shows as -0.0 dB, but the literal -0.0 would mean gain 1.0 and show 0.0 dB.
  const Case cases[] = {
      {0, -1, 0.99999},                                       // "-0.0 dB"
      {42, -1, std::log(999.7 / 500.0) / std::log(40.0)},     // "1000 Hz" just below the kHz texts
      {42, -1, std::log(1000.01 / 500.0) / std::log(40.0)},   // "1.0 kHz"
      {12, 1, std::log(999.9 / 800.0) / std::log(25.0)},
      {22, 2, -std::log2(999.8 / 48000.0) / 8.0},
      {14, 1, 0.79999},                                       // "-0.0 dB"
      {28, 3, 0.49999},                                       // "-0%"
      {0, -1, 1e-40},                                         // far below every audible level
  };
  // Render, parse, render again: the second text must match the first, so parsing must land inside
  // the rounding interval of what was shown, not on the literal number.
  for (const Case& c : cases) {
    const std::string text = ParamValueText(c.id, c.value, c.fx_type);
    const std::optional<double> value = ParamValueFromText(c.id, text, c.fx_type);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(ParamValueText(c.id, *value, c.fx_type), text) << c.id;
  }
}

}  // namespace
}  // namespace padloom
