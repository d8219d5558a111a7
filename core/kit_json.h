#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/kit.h"

namespace padloom {

// Top-level kit members we do not interpret are kept only within these bounds, so that a kit read
// from a file or the service always fits into a plug-in state that loads again.
constexpr size_t kMaxKeptKitExtrasBytes = 1 << 20;
constexpr int kMaxKeptKitExtrasDepth = 64;

// Kit files, dropped kits and states are read with the bounds of a service answer: at most this size, at
// most kelvara::kMaxAnswerValues JSON values, nested at most kelvara::kMaxJsonDepth deep. A kit that fits
// the plug-in's state is far smaller.
constexpr uint64_t kMaxKitFileBytes = uint64_t{16} << 20;
// Nothing when the text is not JSON or passes a bound; `beyond_bounds` says it was the bound.
std::optional<nlohmann::json> ParseStoredJson(std::string_view text, bool& beyond_bounds);

// Texts kept from a kit file or a state (titles, names, labels) are cut on a character boundary at
// this many bytes, as the service's are.
std::string CutStoredText(std::string text);
// A kit's service id as read from a file or a state: empty when it is longer than any id (a cut id would
// name another kit).
std::string StoredKitId(std::string id);

// The status after reading a kit: how many pads' sound ids and sounds' addresses were refused; empty
// when none was.
std::string RefusedPartsText(int refused_sound_ids, int refused_addresses);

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

// Texts are cut as CutStoredText does; an address that kelvara::IsKeepableAddress refuses (longer than
// kelvara::kMaxSoundAddressBytes, a control character) is left empty and counted in `refused_addresses`.
SoundInfo SoundInfoFromJson(const nlohmann::json& j, int* refused_addresses = nullptr);
nlohmann::json SoundInfoToJson(const SoundInfo& info);

// Text of a JSON value as nlohmann writes it (indent -1 is compact), except that floating numbers
// take their shortest round-trip form and invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string DumpJson(const nlohmann::json& j, int indent);

}  // namespace padloom
