#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/kit.h"

namespace padloom {

// Top-level kit members we do not interpret are kept only within these bounds, so that a kit read
// from a file or the service always fits into a plug-in state that loads again.
constexpr size_t kMaxKeptKitExtrasBytes = 1 << 20;
constexpr int kMaxKeptKitExtrasDepth = 64;

// The member as a double clamped to min..max; the default when it is missing, not a number or not finite.
double JsonDouble(const nlohmann::json& object, std::string_view key, double default_value, double min, double max);
// The member as a float clamped to min..max; the default when it is missing, not a number or not finite.
float JsonFloat(const nlohmann::json& object, std::string_view key, float default_value, float min, float max);
// The member when it is a string, else "".
std::string JsonString(const nlohmann::json& object, std::string_view key);

// Never fails: whatever the input, a complete kit with every value in range. A pad whose sound id is
// refused (not of either form, a control character, a path longer than any the system opens) is empty;
// `refused_sound_ids`, when given, counts them.
Kit KitFromJson(const nlohmann::json& j, int* refused_sound_ids = nullptr);
// for_cloud writes null for every sound id that is not a service sound id.
nlohmann::json KitToJson(const Kit& kit, bool for_cloud);

SoundInfo SoundInfoFromJson(const nlohmann::json& j);
nlohmann::json SoundInfoToJson(const SoundInfo& info);

// Text of a JSON value as nlohmann writes it (indent -1 is compact), except that floating numbers
// take their shortest round-trip form and invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string DumpJson(const nlohmann::json& j, int indent);

}  // namespace padloom
