/*
 * Builds the plug-in's parameter list once and turns parameter values into display text.
 * BuildRegistry lays out master volume, then five effect slots with a type and four knobs each,
 * then the delay, reverb and compressor parameters. ParamRegistry keeps that list for the module's
 * lifetime, and the lookups scan it in order. ParamValueText clamps a value to its parameter's
 * range, then picks a text form by whether the id is an effect knob, an effect type or a master
 * parameter.
 */
#include "core/param_registry.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/fx_mapping.h"

namespace padloom {
namespace {

constexpr int kFxSlots = 5;
// Slot s owns five consecutive ids: its type id 10+5s and its four knob ids after it, so ids
// 10..34 are effect ids.
constexpr uint32_t kFirstFxId = 10;
constexpr std::array<const char*, kFxSlots> kSlotNames = {"Bank A", "Bank B", "Bank C", "Bank D", "Master"};

std::vector<ParamInfo> BuildRegistry() {
  std::vector<ParamInfo> params;
  // One volume, 25 effect parameters and twelve delay, reverb and compressor ones make 38 entries.
  params.reserve(38);
  params.push_back({kParamVolume, "volume", "Master Volume", "Master", 0.0, 1.0, 0.8, false});
  for (int s = 0; s < kFxSlots; ++s) {
    const std::string slot_name = kSlotNames[static_cast<size_t>(s)];
    const std::string prefix = "fx" + std::to_string(s);
    const std::string module = "FX/" + slot_name;
    // The type is stepped over 0..3, the indexes that FxTypeName receives after rounding.
    params.push_back({FxTypeParamId(s), prefix + "_type", slot_name + " FX Type", module, 0.0, 3.0, 0.0, true});
    for (int n = 1; n <= 4; ++n) {
      const std::string number = std::to_string(n);
      params.push_back({FxKnobParamId(s, n - 1), prefix + "_k" + number, slot_name + " FX " + number, module,
                        0.0, 1.0, 0.5, false});
    }
  }
  // Delay time is a stepped division index, so its range ends at the last division.
  const double last_division = DelayDivisionCount() - 1;
  params.push_back({kParamDelayTime, "delay_time", "Delay Time", "Master/Delay", 0.0, last_division, 6.0, true});
  params.push_back({kParamDelayFeedback, "delay_feedback", "Delay Feedback", "Master/Delay", 0.0, 1.0, 0.35, false});
  params.push_back({kParamDelayTone, "delay_tone", "Delay Tone", "Master/Delay", 0.0, 1.0, 0.6, false});
  params.push_back({kParamDelayMix, "delay_mix", "Delay Mix", "Master/Delay", 0.0, 1.0, 0.0, false});
  params.push_back({kParamReverbSize, "reverb_size", "Reverb Size", "Master/Reverb", 0.0, 1.0, 0.5, false});
  params.push_back({kParamReverbTone, "reverb_tone", "Reverb Tone", "Master/Reverb", 0.0, 1.0, 0.6, false});
  params.push_back(
      {kParamReverbPredelay, "reverb_predelay", "Reverb Pre-delay", "Master/Reverb", 0.0, 1.0, 0.1, false});
  params.push_back({kParamReverbMix, "reverb_mix", "Reverb Mix", "Master/Reverb", 0.0, 1.0, 0.0, false});
  params.push_back(
      {kParamCompThreshold, "comp_threshold", "Comp Threshold", "Master/Compressor", 0.0, 1.0, 1.0, false});
  params.push_back({kParamCompRatio, "comp_ratio", "Comp Ratio", "Master/Compressor", 0.0, 1.0, 0.35, false});
  params.push_back({kParamCompRelease, "comp_release", "Comp Release", "Master/Compressor", 0.0, 1.0, 0.45, false});
  params.push_back({kParamCompMakeup, "comp_makeup", "Comp Makeup", "Master/Compressor", 0.0, 1.0, 0.0, false});
  return params;
}

// Adds 0.5 and truncates; only ever called on a value already clamped to a small range.
int RoundIndex(double v) { return static_cast<int>(v + 0.5); }

std::string PercentText(double v) { return FormatValue("%.0f%%", v * 100.0); }

}  // namespace

int FxSlotOfParam(uint32_t id) {
  // The upper bound is the type id of the slot after the last one, 35.
  if (id < kFirstFxId || id >= FxTypeParamId(kFxSlots)) return -1;
  // For example, id 23 gives (23-10)/5 = slot 2.
  return static_cast<int>((id - kFirstFxId) / 5);
}

int FxKnobOfParam(uint32_t id) {
  if (FxSlotOfParam(id) < 0) return -1;
  // Id 23 gives 13%5-1 = knob 2; a type id such as 20 gives 0-1 = -1.
  return static_cast<int>((id - kFirstFxId) % 5) - 1;
}

const std::vector<ParamInfo>& ParamRegistry() {
  // A function-local static is initialised exactly once, also when threads race to it.
  static const std::vector<ParamInfo> registry = BuildRegistry();
  return registry;
}

const ParamInfo* FindParam(uint32_t id) {
  for (const auto& p : ParamRegistry()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const ParamInfo* FindParamByKey(std::string_view key) {
  for (const auto& p : ParamRegistry()) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

const ParamInfo& ParamAt(int index) { return ParamRegistry()[static_cast<size_t>(index)]; }

uint32_t ParamCount() { return static_cast<uint32_t>(ParamRegistry().size()); }

std::string ParamValueText(uint32_t id, double value, int fx_type) {
  const ParamInfo* info = FindParam(id);
  if (info == nullptr) return PercentText(value);
  // A value that is not finite shows as the default rather than as NaN or infinity.
  const double v = std::isfinite(value) ? std::clamp(value, info->min, info->max) : info->default_value;
  const float x = static_cast<float>(v);
  const int knob = FxKnobOfParam(id);
  // Without a known effect type above 0, a knob has no unit and shows as a percentage.
  if (knob >= 0) return fx_type > 0 ? FxKnobText(fx_type, knob, x) : PercentText(v);
  // A type value is rounded to the nearest index, so 2.4 shows type 2.
  if (FxSlotOfParam(id) >= 0) return FxTypeName(RoundIndex(v));
  switch (id) {
    case kParamVolume:
      // Zero shows "-inf dB" because log10(0) has no finite value; 0.5 shows "-6.0 dB".
      return x <= 0.0f ? "-inf dB" : FormatValue("%.1f dB", 20.0 * std::log10(v));
    case kParamDelayTime:
      return DelayDivisionLabel(RoundIndex(v));
    case kParamDelayFeedback:
      return PercentText(static_cast<double>(DelayFeedbackGain(x)));
    case kParamDelayTone: {
      const double hz = static_cast<double>(DelayToneHz(x));
      // From 1000 Hz up the text switches unit, so 2500 Hz shows "2.5 kHz".
      return hz >= 1000.0 ? FormatValue("%.1f kHz", hz / 1000.0) : FormatValue("%.0f Hz", hz);
    }
    case kParamReverbPredelay:
      return FormatValue("%.0f ms", static_cast<double>(ReverbPredelayMs(x)));
    case kParamCompThreshold:
      return FormatValue("%.1f dB", static_cast<double>(CompThresholdDb(x)));
    case kParamCompRatio: {
      const float ratio = CompRatio(x);
      // A ratio that is not positive stands for limiting and shows as a word.
      return ratio <= 0.0f ? "Limit" : FormatValue("%.1f:1", static_cast<double>(ratio));
    }
    case kParamCompRelease:
      return FormatValue("%.0f ms", static_cast<double>(CompReleaseMs(x)));
    case kParamCompMakeup:
      return FormatValue("+%.1f dB", static_cast<double>(CompMakeupDb(x)));
    default:
      // Delay mix and the reverb size, tone and mix have no curve and show their raw value as a
      // percentage.
      return PercentText(v);
  }
}

}  // namespace padloom
