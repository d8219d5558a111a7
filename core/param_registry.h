#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plug-in's host parameters: one module-wide, read-only list, built on first use.
namespace padloom {

struct ParamInfo {
  uint32_t id = 0;  // CLAP parameter id, also the index into the plug-in's value table
  std::string key;  // key in the stored state
  std::string name;
  std::string module;
  double min = 0.0;
  double max = 1.0;
  double default_value = 0.0;
  bool stepped = false;
};

// Size of a value table indexed by parameter id; ids without a parameter keep 0.
constexpr uint32_t kParamIdCount = 52;

constexpr uint32_t kParamVolume = 0;
constexpr uint32_t kParamDelayTime = 40;
constexpr uint32_t kParamDelayFeedback = 41;
constexpr uint32_t kParamDelayTone = 42;
constexpr uint32_t kParamDelayMix = 43;
constexpr uint32_t kParamReverbSize = 44;
constexpr uint32_t kParamReverbTone = 45;
constexpr uint32_t kParamReverbPredelay = 46;
constexpr uint32_t kParamReverbMix = 47;
constexpr uint32_t kParamCompThreshold = 48;
constexpr uint32_t kParamCompRatio = 49;
constexpr uint32_t kParamCompRelease = 50;
constexpr uint32_t kParamCompMakeup = 51;

// Effect slots 0..3 are the banks, 4 the master.
constexpr uint32_t FxTypeParamId(int slot) { return 10u + 5u * static_cast<uint32_t>(slot); }
constexpr uint32_t FxKnobParamId(int slot, int knob) { return FxTypeParamId(slot) + 1u + static_cast<uint32_t>(knob); }
// The slot (0..4) of an effect type or knob id, or -1.
int FxSlotOfParam(uint32_t id);
// The knob (0..3) of an effect knob id, or -1 (also for type ids).
int FxKnobOfParam(uint32_t id);

const std::vector<ParamInfo>& ParamRegistry();
const ParamInfo* FindParam(uint32_t id);
// Exact match: same length, same bytes.
const ParamInfo* FindParamByKey(std::string_view key);
// index 0..ParamCount()-1; the caller keeps it in range.
const ParamInfo& ParamAt(int index);
uint32_t ParamCount();

// The text the host and the editor show for a value. fx_type is the current type of the slot a knob
// belongs to, or negative when unknown or not a knob. The value is clamped to the parameter's range
// first (a value that is not finite counts as the default); texts never depend on the locale.
std::string ParamValueText(uint32_t id, double value, int fx_type);

// The value a typed text stands for. Every text ParamValueText writes (with its unit, "-inf dB", an
// effect or division name, "Limit"), in any case and with or without the blank before the unit, reads
// back to a value that shows the same text; a number without a unit of the parameter is the raw value,
// read in the manner of strtod in any locale. Nothing for an unknown id or a text without a number or
// name. A value read through a unit is within the range; a raw one is not clamped yet.
std::optional<double> ParamValueFromText(uint32_t id, std::string_view text, int fx_type);

}  // namespace padloom
