#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Units, labels and display texts of every effect control. Pure functions, safe on any thread;
// the curves and DryWetGains never allocate, the text functions do.
namespace padloom {

enum class FxType : int32_t { Off = 0, Distort = 1, Crush = 2, Flanger = 3 };

struct FxKnobInfo {
  const char* label;
  float default_value;
};

struct DelayDivision {
  const char* label;
  double quarters;
};

// The knob row of a type; any value other than 1, 2 or 3 gives the Off row.
const std::array<FxKnobInfo, 4>& FxKnobTable(int fx_type);
const char* FxTypeName(int fx_type);

int DelayDivisionCount();
// Both clamp the index to the table first.
const char* DelayDivisionLabel(int index);
double DelayDivisionQuarters(int index);

// Curves over a normalised value x (not clamped).
float CompThresholdDb(float x);
// 0 means limit.
float CompRatio(float x);
float CompReleaseMs(float x);
float CompMakeupDb(float x);
// Static curve of the compressor with a 6 dB soft knee; ratio 0 or below limits.
float CompressorCurveDb(float in_db, float threshold_db, float ratio);
float DelayFeedbackGain(float x);
float DelayToneHz(float x);
float ReverbPredelayMs(float x);
float DistortDriveDb(float x);
float CrushBits(float x);
float FlangerRateHz(float x);
float FlangerFeedback(float x);

// Mix clamped to 0..1: the dry path stays full up to the middle, the wet path is full from it.
void DryWetGains(float mix, float& dry, float& wet);

// Prints v with a printf-style format holding one "%f" conversion (flags '+' and ' ', an optional
// precision) and any "%%". The decimal separator is always a period, whatever the locale, and the
// result is cut to 47 characters.
std::string FormatValue(std::string_view fmt, double v);

// The display text of knob 0..3 of a slot of that type; empty for Off and unknown types.
std::string FxKnobText(int fx_type, int knob, float x);

}  // namespace padloom
