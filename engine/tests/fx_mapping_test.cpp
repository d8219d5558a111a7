/*
 * Checks the mapping from normalised knob positions to display text, knob labels and defaults,
 * effect names, delay divisions, compressor curves, effect parameter ranges, dry/wet gains and
 * value formatting. Unknown effect types or knobs give empty text, empty tables or "Off", and
 * delay division indices clamp to the valid range.
 */
#include "engine/fx_mapping.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace padloom {
namespace {

struct KnobTextCase {
  int type;
  int knob;
  float x;
  const char* text;
};

// The expected texts pin the curves. Drive is linear from 0 to 36 dB, so 0.25 gives 9.0. Tone is
// exponential from 800 Hz to 20 kHz, so 0.5 gives 800 × 5 = 4000 Hz. The rate knob halves twice
// per quarter turn from 48 kHz, so 1.0 gives 187.5 Hz, shown as "188 Hz".
TEST(FxMapping, KnobTextsAcrossTheRangeOfEveryKnob) {
  const std::vector<KnobTextCase> cases = {
      {1, 0, 0.0f, "0.0 dB"},     {1, 0, 0.25f, "9.0 dB"},     {1, 0, 1.0f, "36.0 dB"},
      {1, 0, 0.4f, "14.4 dB"},    {1, 1, 0.0f, "800 Hz"},      {1, 1, 0.25f, "1.8 kHz"},
      {1, 1, 0.5f, "4.0 kHz"},    {1, 1, 0.75f, "8.9 kHz"},    {1, 1, 1.0f, "20.0 kHz"},
      {1, 1, 0.8f, "10.5 kHz"},   {1, 2, 0.0f, "0%"},          {1, 2, 0.75f, "75%"},
      {1, 2, 1.0f, "100%"},       {1, 3, 0.0f, "-24.0 dB"},    {1, 3, 0.25f, "-16.5 dB"},
      {1, 3, 0.75f, "-1.5 dB"},   {1, 3, 1.0f, "+6.0 dB"},     {1, 3, 0.8f, "+0.0 dB"},
      {1, 7, 1.0f, "+6.0 dB"},    {2, 0, 0.0f, "16.0 bit"},    {2, 0, 0.25f, "12.2 bit"},
      {2, 0, 0.5f, "8.5 bit"},    {2, 0, 0.75f, "4.8 bit"},    {2, 0, 1.0f, "1.0 bit"},
      {2, 1, 0.0f, "48.0 kHz"},   {2, 1, 0.25f, "12.0 kHz"},   {2, 1, 0.5f, "3.0 kHz"},
      {2, 1, 0.75f, "750 Hz"},    {2, 1, 1.0f, "188 Hz"},      {2, 1, 0.4f, "5.2 kHz"},
      {2, 2, 0.25f, "25%"},       {2, 3, 0.5f, "50%"},         {3, 0, 0.0f, "0.05 Hz"},
      {3, 0, 0.25f, "0.16 Hz"},   {3, 0, 0.5f, "0.50 Hz"},     {3, 0, 0.75f, "1.58 Hz"},
      {3, 0, 1.0f, "5.00 Hz"},    {3, 0, 0.35f, "0.25 Hz"},    {3, 2, 0.0f, "-95%"},
      {3, 2, 0.25f, "-48%"},      {3, 2, 0.5f, "+0%"},         {3, 2, 0.75f, "+47%"},
      {3, 2, 1.0f, "+95%"},       {3, 1, 0.6f, "60%"},         {3, 3, 0.5f, "50%"},
      {0, 2, 0.5f, ""},           {0, 0, 1.0f, ""},            {4, 0, 0.5f, ""},
      {-1, 1, 0.5f, ""},          {1, -1, 0.5f, ""},
  };
  // The streamed context names the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(FxKnobText(c.type, c.knob, c.x), c.text) << "type " << c.type << " knob " << c.knob << " x " << c.x;
  }
}

TEST(FxMapping, KnobTablesAndTypeNames) {
  EXPECT_STREQ(FxKnobTable(1)[0].label, "Drive");
  EXPECT_FLOAT_EQ(FxKnobTable(1)[3].default_value, 0.8f);
  EXPECT_STREQ(FxKnobTable(2)[2].label, "Jitter");
  EXPECT_FLOAT_EQ(FxKnobTable(2)[2].default_value, 0.0f);
  EXPECT_STREQ(FxKnobTable(3)[2].label, "Feedback");
  EXPECT_FLOAT_EQ(FxKnobTable(3)[0].default_value, 0.35f);
  // Tables for types outside 1 to 3 hold empty labels and zero defaults.
  for (int type : {0, -1, 4, 99}) {
    for (const auto& knob : FxKnobTable(type)) {
      EXPECT_STREQ(knob.label, "");
      EXPECT_EQ(knob.default_value, 0.0f);
    }
  }
  const std::vector<std::pair<int, const char*>> names = {
      {0, "Off"}, {1, "Distort"}, {2, "Crush / S&H"}, {3, "Flanger"}, {9, "Off"}, {-1, "Off"}};
  for (const auto& [type, name] : names) EXPECT_STREQ(FxTypeName(type), name);
}

TEST(FxMapping, DelayDivisionsClampTheirIndex) {
  ASSERT_EQ(DelayDivisionCount(), 12);
  const std::vector<std::pair<int, const char*>> labels = {
      {-3, "1/32"}, {0, "1/32"}, {1, "1/16T"}, {6, "1/8."}, {7, "1/4T"}, {11, "1/1"}, {40, "1/1"}};
  for (const auto& [index, label] : labels) EXPECT_STREQ(DelayDivisionLabel(index), label) << index;
  EXPECT_DOUBLE_EQ(DelayDivisionQuarters(1), 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(DelayDivisionQuarters(6), 0.75);
  // The clamped ends are 1/32 = 0.125 quarters and 1/1 = 4 quarters.
  EXPECT_DOUBLE_EQ(DelayDivisionQuarters(-5), 0.125);
  EXPECT_DOUBLE_EQ(DelayDivisionQuarters(1000), 4.0);
}

TEST(FxMapping, CompressorRatioAndStaticCurve) {
  // A ratio of 0 stands for limiting, as the first curve case shows. Below that range, the
  // expected values fit 1 + 19x²: 0.5 gives 5.75.
  EXPECT_EQ(CompRatio(0.995f), 0.0f);
  EXPECT_EQ(CompRatio(1.0f), 0.0f);
  EXPECT_FLOAT_EQ(CompRatio(0.5f), 5.75f);
  EXPECT_FLOAT_EQ(CompRatio(0.35f), 3.3275f);
  EXPECT_FLOAT_EQ(CompRatio(0.0f), 1.0f);

  struct CurveCase {
    float in, threshold, ratio, out;
  };
  const std::vector<CurveCase> curve = {
      {0.0f, -20.0f, 0.0f, -20.0f},     // limit: everything above the knee lands on the threshold
      {-20.0f, -20.0f, 4.0f, -20.5625f},  // middle of the knee
      {-17.0f, -20.0f, 4.0f, -19.25f},    // top of the knee
      {-23.0f, -20.0f, 4.0f, -23.0f},     // below the knee
      {-10.0f, -20.0f, 1.0f, -10.0f},     // ratio 1 never compresses
  };
  for (const auto& c : curve) EXPECT_FLOAT_EQ(CompressorCurveDb(c.in, c.threshold, c.ratio), c.out) << c.in;
}

TEST(FxMapping, CurvesSpanTheirRanges) {
  EXPECT_FLOAT_EQ(CompThresholdDb(0.0f), -40.0f);
  EXPECT_FLOAT_EQ(CompReleaseMs(0.0f), 20.0f);
  EXPECT_FLOAT_EQ(CompReleaseMs(1.0f), 1000.0f);
  EXPECT_FLOAT_EQ(CompMakeupDb(0.5f), 12.0f);
  EXPECT_FLOAT_EQ(DelayFeedbackGain(1.0f), 0.95f);
  EXPECT_FLOAT_EQ(DelayToneHz(0.0f), 500.0f);
  EXPECT_FLOAT_EQ(DelayToneHz(1.0f), 20000.0f);
  EXPECT_FLOAT_EQ(ReverbPredelayMs(1.0f), 120.0f);
  EXPECT_FLOAT_EQ(FlangerRateHz(1.0f), 5.0f);
  EXPECT_FLOAT_EQ(FlangerFeedback(0.0f), -0.95f);
}

TEST(FxMapping, DryWetGains) {
  struct MixCase {
    float mix, dry, wet;
  };
  const std::vector<MixCase> cases = {
      {0.0f, 1.0f, 0.0f}, {0.25f, 1.0f, 0.5f}, {0.5f, 1.0f, 1.0f},
      {0.75f, 0.5f, 1.0f}, {1.0f, 0.0f, 1.0f}, {2.0f, 0.0f, 1.0f}, {-1.0f, 1.0f, 0.0f},
  };
  // Dry stays at 1 until mix 0.5 and wet reaches 1 there. Mix values outside 0 to 1 clamp.
  for (const auto& c : cases) {
    // The sentinel -7 catches an output that the call leaves unwritten.
    float dry = -7.0f;
    float wet = -7.0f;
    DryWetGains(c.mix, dry, wet);
    EXPECT_FLOAT_EQ(dry, c.dry) << c.mix;
    EXPECT_FLOAT_EQ(wet, c.wet) << c.mix;
  }
}

TEST(FxMapping, FormatValueFollowsPrintfWithinItsBuffer) {
  struct FormatCase {
    const char* fmt;
    double v;
    const char* text;
  };
  // 187.5 and 186.5 are exact in binary, so the ties round to the even neighbour, as printf does.
  const std::vector<FormatCase> cases = {
      {"%.1f dB", -6.02, "-6.0 dB"}, {"+%.1f dB", 12.0, "+12.0 dB"}, {"%+.0f%%", 0.0, "+0%"},
      {"%+.1f dB", -1.5, "-1.5 dB"}, {"%.0f Hz", 187.5, "188 Hz"},   {"%.0f Hz", 186.5, "186 Hz"},
      {"|%.5f", 1.25, "|1.25000"},   {"L%.0f", 42.4, "L42"},         {"%.2fx speed", 1.2, "1.20x speed"},
      {"%f", 0.5, "0.500000"},       {"100%%", 3.0, "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.fmt, c.v), c.text) << c.fmt;

  // The largest double has 309 integer digits, but the text is cut to 47 characters.
  const std::string huge = FormatValue("%.1f dB", std::numeric_limits<double>::max());
  EXPECT_EQ(huge.size(), 47u);
  EXPECT_EQ(huge.substr(0, 4), "1797");
  // NaN prints without any digits.
  EXPECT_EQ(FormatValue("%.1f", std::numeric_limits<double>::quiet_NaN()).find_first_of("0123456789"),
            std::string::npos);
}

}  // namespace
}  // namespace padloom
