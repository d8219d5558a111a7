/*
 * Turns normalised control values into effect units and display texts. Types and delay divisions
 * index constant tables, the curves are plain formulas over x, and the knob texts go through
 * FormatValue, a small printf replacement built on std::to_chars, so the output ignores the
 * locale.
 */
#include "engine/fx_mapping.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace padloom {
namespace {

// The row index is the effect type; row 0 is the Off row, and each row names its knobs in the
// order the slot processors read them.
constexpr std::array<std::array<FxKnobInfo, 4>, 4> kKnobTable{{
    {{{"", 0.0f}, {"", 0.0f}, {"", 0.0f}, {"", 0.0f}}},
    {{{"Drive", 0.4f}, {"Tone", 0.8f}, {"Mix", 1.0f}, {"Output", 0.8f}}},
    {{{"Bits", 0.5f}, {"Rate", 0.4f}, {"Jitter", 0.0f}, {"Mix", 1.0f}}},
    {{{"Rate", 0.35f}, {"Depth", 0.6f}, {"Feedback", 0.75f}, {"Mix", 0.5f}}},
}};

// Lengths in quarter notes: T is two thirds of the plain value and a dot one and a half times it,
// so "1/8T" is 1/3 and "1/4." is 1.5.
constexpr std::array<DelayDivision, 12> kDivisions{{
    {"1/32", 0.125},
    {"1/16T", 1.0 / 6.0},
    {"1/16", 0.25},
    {"1/16.", 0.375},
    {"1/8T", 1.0 / 3.0},
    {"1/8", 0.5},
    {"1/8.", 0.75},
    {"1/4T", 2.0 / 3.0},
    {"1/4", 1.0},
    {"1/4.", 1.5},
    {"1/2", 2.0},
    {"1/1", 4.0},
}};

const DelayDivision& DivisionAt(int index) {
  return kDivisions[static_cast<size_t>(std::clamp(index, 0, DelayDivisionCount() - 1))];
}

std::string FrequencyText(double hz) {
  return hz >= 1000.0 ? FormatValue("%.1f kHz", hz / 1000.0) : FormatValue("%.0f Hz", hz);
}

std::string PercentText(float x) { return FormatValue("%.0f%%", static_cast<double>(100.0f * x)); }

}  // namespace

const std::array<FxKnobInfo, 4>& FxKnobTable(int fx_type) {
  return fx_type >= 1 && fx_type <= 3 ? kKnobTable[static_cast<size_t>(fx_type)] : kKnobTable[0];
}

const char* FxTypeName(int fx_type) {
  switch (fx_type) {
    case 1: return "Distort";
    case 2: return "Crush / S&H";
    case 3: return "Flanger";
    default: return "Off";
  }
}

int DelayDivisionCount() { return static_cast<int>(kDivisions.size()); }
const char* DelayDivisionLabel(int index) { return DivisionAt(index).label; }
double DelayDivisionQuarters(int index) { return DivisionAt(index).quarters; }

float CompThresholdDb(float x) { return 40.0f * x - 40.0f; }
// 1:1 at x = 0, rising with x squared toward 20:1, so x = 0.5 gives 5.75; from 0.995 up it returns
// 0, the limiter.
float CompRatio(float x) { return x >= 0.995f ? 0.0f : 1.0f + 19.0f * x * x; }
float CompReleaseMs(float x) { return 20.0f * std::pow(50.0f, x); }
float CompMakeupDb(float x) { return 24.0f * x; }

// Between 3 dB under and 3 dB over the threshold, a quadratic joins the two straight lines. With
// threshold -20 dB and ratio 4 the slope is 0.75: an input at -20 dB leaves at -20.5625 dB, and at
// 3 dB over, both formulas cut 2.25 dB.
float CompressorCurveDb(float in_db, float threshold_db, float ratio) {
  const float slope = ratio <= 0.0f ? 1.0f : 1.0f - 1.0f / ratio;
  const float over = in_db - threshold_db;
  if (over <= -3.0f) return in_db;
  if (over >= 3.0f) return in_db - over * slope;
  return in_db - (over + 3.0f) * (over + 3.0f) * slope / 12.0f;
}

float DelayFeedbackGain(float x) { return 0.95f * x; }
float DelayToneHz(float x) { return 500.0f * std::pow(40.0f, x); }
float ReverbPredelayMs(float x) { return 120.0f * x; }
float DistortDriveDb(float x) { return 36.0f * x; }
float CrushBits(float x) { return 16.0f - 15.0f * x; }
float FlangerRateHz(float x) { return 0.05f * std::pow(100.0f, x); }
float FlangerFeedback(float x) { return 1.9f * x - 0.95f; }

// E.g. mix 0.25 gives dry 1 and wet 0.5, mix 0.5 gives both 1, and mix 0.75 gives dry 0.5 and wet
// 1.
void DryWetGains(float mix, float& dry, float& wet) {
  const float m = std::clamp(mix, 0.0f, 1.0f);
  dry = m <= 0.5f ? 1.0f : 2.0f * (1.0f - m);
  wet = m >= 0.5f ? 1.0f : 2.0f * m;
}

// Plain characters are copied and "%%" becomes "%"; any other '%' reads flags, a precision and an
// optional 'f', then prints v in fixed notation. A letter other than 'f' in that place is copied
// as plain text, and each conversion prints v again.
std::string FormatValue(std::string_view fmt, double v) {
  constexpr size_t kMaxChars = 47;
  constexpr int kMaxPrecision = 20;
  std::string out;
  size_t i = 0;
  while (i < fmt.size() && out.size() < kMaxChars) {
    const char c = fmt[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i < fmt.size() && fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    char sign_flag = 0;
    for (; i < fmt.size() && (fmt[i] == '+' || fmt[i] == ' '); ++i) {
      if (sign_flag != '+') sign_flag = fmt[i];
    }
    int precision = 6;
    if (i < fmt.size() && fmt[i] == '.') {
      precision = 0;
      for (++i; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        precision = std::min(precision * 10 + (fmt[i] - '0'), kMaxPrecision);
      }
    }
    if (i < fmt.size() && fmt[i] == 'f') ++i;
    // Room for the widest finite double (309 integer digits) at the highest precision.
    char number[400];
    const auto written = std::to_chars(number, number + sizeof number, v, std::chars_format::fixed, precision);
    // So "%+.1f" of 2 gives "+2.0", while -2 keeps just its own minus.
    if (sign_flag != 0 && number[0] != '-') out.push_back(sign_flag);
    out.append(number, written.ptr);
  }
  // The loop checks the length only before each format character, and one number can carry the
  // text past 47.
  out.resize(std::min(out.size(), kMaxChars));
  return out;
}

std::string FxKnobText(int fx_type, int knob, float x) {
  if (knob < 0) return {};
  switch (fx_type) {
    case 1:
      if (knob == 0) return FormatValue("%.1f dB", static_cast<double>(DistortDriveDb(x)));
      if (knob == 1) return FrequencyText(static_cast<double>(800.0f * std::pow(25.0f, x)));
      if (knob == 2) return PercentText(x);
      return FormatValue("%+.1f dB", static_cast<double>(30.0f * x - 24.0f));
    case 2:
      if (knob == 0) return FormatValue("%.1f bit", static_cast<double>(CrushBits(x)));
      // Shown for 48 kHz; the processor holds at the engine's own rate.
      if (knob == 1) return FrequencyText(48000.0 * std::exp2(-8.0 * static_cast<double>(x)));
      return PercentText(x);
    case 3:
      if (knob == 0) return FormatValue("%.2f Hz", static_cast<double>(FlangerRateHz(x)));
      if (knob == 2) return FormatValue("%+.0f%%", static_cast<double>(100.0f * FlangerFeedback(x)));
      return PercentText(x);
    default:
      return {};
  }
}

}  // namespace padloom
