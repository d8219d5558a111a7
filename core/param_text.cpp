// Reading a typed parameter text back into a value: the inverse of ParamValueText.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/param_registry.h"
#include "engine/fx_mapping.h"

namespace padloom {
namespace {

// A unit the text may end in, and what one of it is in the curve's own unit ("kHz" is 1000 Hz).
struct Unit {
  std::string_view name;  // lower case, without blanks
  double scale;
};

constexpr Unit kPercent[] = {{"%", 1.0}};
constexpr Unit kDecibel[] = {{"db", 1.0}};
constexpr Unit kHertz[] = {{"hz", 1.0}, {"khz", 1000.0}};
constexpr Unit kMilliseconds[] = {{"ms", 1.0}};
constexpr Unit kRatio[] = {{":1", 1.0}};
constexpr Unit kBits[] = {{"bit", 1.0}, {"bits", 1.0}};

// How the texts of one parameter carry a number: its units and the inverse of its display curve
// (from the curve's unit back to the parameter's value).
struct Reading {
  std::vector<Unit> units;
  double (*inverse)(double) = nullptr;
};

template <size_t N>
Reading Make(const Unit (&units)[N], double (*inverse)(double)) {
  return {std::vector<Unit>(units, units + N), inverse};
}

// The inverses of the curves in fx_mapping; a value outside a curve's domain lands at its nearer end.
double FromPercent(double p) { return p / 100.0; }
double FromVolumeDb(double db) { return std::pow(10.0, db / 20.0); }
double FromDelayFeedbackPercent(double p) { return p / 100.0 / 0.95; }
double FromDelayToneHz(double hz) { return std::log(std::max(hz, 0.0) / 500.0) / std::log(40.0); }
double FromPredelayMs(double ms) { return ms / 120.0; }
double FromThresholdDb(double db) { return (db + 40.0) / 40.0; }
double FromRatio(double ratio) { return std::sqrt(std::max(ratio - 1.0, 0.0) / 19.0); }
double FromReleaseMs(double ms) { return std::log(std::max(ms, 0.0) / 20.0) / std::log(50.0); }
double FromMakeupDb(double db) { return db / 24.0; }
double FromDriveDb(double db) { return db / 36.0; }
double FromDistortToneHz(double hz) { return std::log(std::max(hz, 0.0) / 800.0) / std::log(25.0); }
double FromOutputDb(double db) { return (db + 24.0) / 30.0; }
double FromBits(double bits) { return (16.0 - bits) / 15.0; }
double FromCrushRateHz(double hz) { return -std::log2(std::max(hz, 0.0) / 48000.0) / 8.0; }
double FromFlangerRateHz(double hz) { return std::log(std::max(hz, 0.0) / 0.05) / std::log(100.0); }
double FromFlangerFeedbackPercent(double p) { return (p / 100.0 + 0.95) / 1.9; }

Reading KnobReading(int fx_type, int knob) {
  switch (fx_type) {
    case 1:
      if (knob == 0) return Make(kDecibel, FromDriveDb);
      if (knob == 1) return Make(kHertz, FromDistortToneHz);
      if (knob == 2) return Make(kPercent, FromPercent);
      return Make(kDecibel, FromOutputDb);
    case 2:
      if (knob == 0) return Make(kBits, FromBits);
      if (knob == 1) return Make(kHertz, FromCrushRateHz);
      return Make(kPercent, FromPercent);
    case 3:
      if (knob == 0) return Make(kHertz, FromFlangerRateHz);
      if (knob == 2) return Make(kPercent, FromFlangerFeedbackPercent);
      return Make(kPercent, FromPercent);
    default:
      return Make(kPercent, FromPercent);
  }
}

// The reading of a parameter's number texts; no units for the named and indexed ones.
Reading ReadingOf(uint32_t id, int fx_type) {
  const int knob = FxKnobOfParam(id);
  if (knob >= 0) return KnobReading(fx_type, knob);
  if (FxSlotOfParam(id) >= 0) return {};
  switch (id) {
    case kParamVolume: return Make(kDecibel, FromVolumeDb);
    case kParamDelayTime: return {};
    case kParamDelayFeedback: return Make(kPercent, FromDelayFeedbackPercent);
    case kParamDelayTone: return Make(kHertz, FromDelayToneHz);
    case kParamReverbPredelay: return Make(kMilliseconds, FromPredelayMs);
    case kParamCompThreshold: return Make(kDecibel, FromThresholdDb);
    case kParamCompRatio: return Make(kRatio, FromRatio);
    case kParamCompRelease: return Make(kMilliseconds, FromReleaseMs);
    case kParamCompMakeup: return Make(kDecibel, FromMakeupDb);
    default: return Make(kPercent, FromPercent);
  }
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lower case without any blank: the form in which typed words are compared.
std::string Folded(std::string_view text) {
  std::string folded;
  for (const char c : text) {
    if (IsBlank(c)) continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded;
}

// A leading number in the manner of strtod (blanks and a sign first), read the same in every locale.
struct Number {
  double value = 0.0;
  int decimals = 0;       // digits typed after the decimal point
  std::string_view rest;  // what follows the number
};

std::optional<Number> LeadingNumber(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  // from_chars takes a minus sign but no plus.
  if (pos + 1 < text.size() && text[pos] == '+' && text[pos + 1] != '-') ++pos;
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  Number number;
  const auto [end, error] = std::from_chars(first, last, number.value);
  if (error == std::errc::invalid_argument) return std::nullopt;
  const std::string_view digits(first, static_cast<size_t>(end - first));
  if (error == std::errc::result_out_of_range) {
    // Beyond a double: only its sign and whether it is huge or tiny count.
    const bool tiny = digits.find("e-") != std::string_view::npos || digits.find("E-") != std::string_view::npos;
    number.value = std::copysign(tiny ? 0.0 : HUGE_VAL, *first == '-' ? -1.0 : 1.0);
  }
  const size_t point = digits.find('.');
  if (point != std::string_view::npos) {
    for (size_t i = point + 1; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) ++number.decimals;
  }
  number.rest = std::string_view(end, static_cast<size_t>(last - end));
  return number;
}

// The index of the unit the rest of a text names, or -1.
int UnitIndex(const Reading& reading, std::string_view rest) {
  const std::string unit = Folded(rest);
  for (size_t i = 0; i < reading.units.size(); ++i) {
    if (reading.units[i].name == unit) return static_cast<int>(i);
  }
  return -1;
}

// A number in one of the reading's units: the text's value, its typed precision and the unit.
struct Measure {
  double value = 0.0;
  int decimals = 0;
  int unit = -1;
};

std::optional<Measure> MeasureOf(const Reading& reading, std::string_view text) {
  const std::optional<Number> number = LeadingNumber(text);
  if (!number) return std::nullopt;
  const int unit = UnitIndex(reading, number->rest);
  if (unit < 0) return std::nullopt;
  return Measure{number->value, number->decimals, unit};
}

bool SameMeasure(const Measure& a, const Measure& b) {
  return a.unit == b.unit && a.value == b.value && std::signbit(a.value) == std::signbit(b.value);
}

// The parameter value of a measure, clamped to the range (a typed NaN stays NaN: the default).
double ValueOfMeasure(const Reading& reading, const ParamInfo& info, const Measure& measure) {
  const double in_curve_unit = measure.value * reading.units[static_cast<size_t>(measure.unit)].scale;
  const double value = reading.inverse(in_curve_unit);
  return std::isnan(value) ? value : std::clamp(value, info.min, info.max);
}

// The exact value of a typed measure, unless the text it shows differs from what was typed; then a
// value from inside the span that rounds to the typed number, so that the host's own text reads
// back to itself (a text at the point where Hz turns into kHz, or "-0.0 dB" just below 0 dB).
double ValueShowingMeasure(const Reading& reading, const ParamInfo& info, int fx_type, const Measure& typed) {
  const auto shows_typed = [&](double value) {
    const std::optional<Measure> shown = MeasureOf(reading, ParamValueText(info.id, value, fx_type));
    return shown && SameMeasure(*shown, typed);
  };
  const double exact = ValueOfMeasure(reading, info, typed);
  if (!std::isfinite(typed.value) || shows_typed(exact)) return exact;
  const double half = 0.5 * std::pow(10.0, -std::min(typed.decimals, 12));
  double low = typed.value - half;
  double high = typed.value + half;
  if (typed.value == 0.0) {
    // A signed zero stands for the half of the span on its own side.
    if (std::signbit(typed.value)) {
      high = 0.0;
    } else {
      low = 0.0;
    }
  }
  constexpr int kProbes = 16;
  for (int k = 1; k < kProbes; ++k) {
    Measure probe = typed;
    probe.value = low + (high - low) * k / kProbes;
    const double value = ValueOfMeasure(reading, info, probe);
    if (shows_typed(value)) return value;
  }
  return exact;
}

// A name the parameter shows for one of its values: effect types, delay divisions and "Limit".
std::optional<double> NamedValue(uint32_t id, std::string_view text) {
  const std::string typed = Folded(text);
  if (typed.empty()) return std::nullopt;
  if (FxSlotOfParam(id) >= 0 && FxKnobOfParam(id) < 0) {
    for (int type = 0; type <= 3; ++type) {
      if (Folded(FxTypeName(type)) == typed) return type;
    }
  }
  if (id == kParamDelayTime) {
    for (int index = 0; index < DelayDivisionCount(); ++index) {
      if (Folded(DelayDivisionLabel(index)) == typed) return index;
    }
  }
  if (id == kParamCompRatio && typed == "limit") return FindParam(id)->max;
  return std::nullopt;
}

}  // namespace

std::optional<double> ParamValueFromText(uint32_t id, std::string_view text, int fx_type) {
  const ParamInfo* info = FindParam(id);
  if (info == nullptr) return std::nullopt;
  if (const std::optional<double> named = NamedValue(id, text)) return named;
  const std::optional<Number> number = LeadingNumber(text);
  if (!number) return std::nullopt;
  const Reading reading = ReadingOf(id, fx_type);
  const int unit = UnitIndex(reading, number->rest);
  if (unit < 0) return number->value;
  return ValueShowingMeasure(reading, *info, fx_type, Measure{number->value, number->decimals, unit});
}

}  // namespace padloom
