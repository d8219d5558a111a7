/*
 * Converts kits, pads and sound records between their structs and stored JSON, reading leniently
 * and writing in one fixed form. Every reader goes through JsonDouble, JsonFloat, JsonString or
 * JsonInt64, which give a default on a missing, mistyped or non-finite member and clamp numbers
 * into range, so any parsed value yields a usable Kit. KitFromJson overlays what it finds on
 * DefaultKit and keeps unknown top-level members as extras within a depth and byte budget;
 * KitToJson writes them back beneath the members it owns. DumpJson writes each finite float with a
 * decimal point or an exponent.
 */
#include "core/kit_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/json_access.h"

namespace padloom {

using nlohmann::json;

namespace {

// KitToJson rewrites these members from Kit fields, so KeptExtras leaves them out; seq is not
// among them and travels as an extra.
constexpr std::string_view kInterpretedKitKeys[] = {"banks", "volume", "bpm", "version"};

// Put in on reading and on writing whenever a kit has no seq, so a stored kit always carries one.
json DefaultSeq() { return {{"length", 16}, {"swing", 50}, {"steps", json::object()}}; }

// Nesting depth of a value (a scalar is 0), counted without recursion so that any parsed input is
// safe to measure; stops counting once the limit is passed.
int NestingDepth(const json& value, int limit) {
  // Counts containers, not values: for {"a":[1]} the object gives 1, the array 2 and the scalar
  // nothing, so the depth is 2.
  std::vector<std::pair<const json*, int>> stack{{&value, 0}};
  int deepest = 0;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    if (deepest > limit) return deepest;
    for (const json& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Members are taken in key order; one that is too deep or no longer fits the byte budget is dropped.
json KeptExtras(const json& j) {
  json extras = json::object();
  size_t used = 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(std::begin(kInterpretedKitKeys), std::end(kInterpretedKitKeys), it.key()) !=
        std::end(kInterpretedKitKeys)) {
      continue;
    }
    if (NestingDepth(it.value(), kMaxKeptKitExtrasDepth) > kMaxKeptKitExtrasDepth) continue;
    // The cost is the compact key with its quotes, the compact value and 2 more bytes: "seq" with
    // {} costs 5 + 2 + 2 = 9.
    const size_t cost = DumpJson(json(it.key()), -1).size() + DumpJson(it.value(), -1).size() + 2;
    // Written as a subtraction because used never exceeds the budget, so nothing overflows; a
    // dropped member does not end the loop, so a smaller later one may still fit.
    if (cost > kMaxKeptKitExtrasBytes - used) continue;
    used += cost;
    extras[it.key()] = it.value();
  }
  if (!extras.contains("seq")) extras["seq"] = DefaultSeq();
  return extras;
}

// Clamped through JsonFloat, then truncated toward zero: for note, 60.9 gives 60 and 200 gives
// 127.
int32_t JsonTruncatedInt(const json& object, std::string_view key, int32_t default_value, int32_t min,
                         int32_t max) {
  return static_cast<int32_t>(JsonFloat(object, key, static_cast<float>(default_value), static_cast<float>(min),
                                        static_cast<float>(max)));
}

// Any JSON number as a 64-bit integer, truncated and clamped to the integer's range.
int64_t JsonInt64(const json& object, std::string_view key) {
  // Missing members and non-numbers give 0. Signed integers pass unchanged, unsigned ones above
  // the int64 maximum saturate to it, and floats are truncated toward zero, so -3.7 gives -3 and
  // 1e19 gives the maximum.
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (!it->is_number_float()) return 0;
  const double value = it->get<double>();
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Any other name reads as OneShot, including the empty string that a missing member gives;
// PadModeName writes OneShot as "oneshot".
PadMode PadModeFromName(std::string_view name) {
  if (name == "mono") return PadMode::Mono;
  if (name == "gate") return PadMode::Gate;
  if (name == "loop") return PadMode::Loop;
  return PadMode::OneShot;
}

std::string_view PadModeName(PadMode mode) {
  switch (mode) {
    case PadMode::Mono: return "mono";
    case PadMode::Gate: return "gate";
    case PadMode::Loop: return "loop";
    default: return "oneshot";
  }
}

// As with pad modes, an unknown or missing name reads as Off.
SyncMode SyncModeFromName(std::string_view name) {
  if (name == "pitch") return SyncMode::Pitch;
  if (name == "slice") return SyncMode::Slice;
  if (name == "stretch") return SyncMode::Stretch;
  return SyncMode::Off;
}

// The nearest multiple of 10^-decimals, halves away from zero. Dividing the integer count by an exact
// power of ten gives the double closest to that decimal, which is then written in its short form.
double Rounded(double value, double min, double max, int decimals) {
  // decimals must lie in 0 to 5, the entries of kScale, and NaN takes min. For pan 0.12345 at 3
  // decimals, 123.45 rounds to 123 and 123 / 1000 gives 0.123; 2.5 at 0 decimals gives 3.
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0};
  const double scale = kScale[decimals];
  const double clamped = std::isnan(value) ? min : std::clamp(value, min, max);
  return static_cast<double>(std::llround(clamped * scale)) / scale;
}

double Rounded(float value, double min, double max, int decimals) {
  return Rounded(static_cast<double>(value), min, max, decimals);
}

Pad PadFromJson(const json& j, int bank, int index) {
  const Pad defaults = DefaultPad(bank, index);
  Pad pad = defaults;
  std::string asset_id = JsonString(j, "asset_id");
  // An id of neither kind leaves the default's id in place; KitFromJson counts the pad as refused
  // when that leaves it empty.
  if (IsCloudAssetId(asset_id) || IsLocalFileId(asset_id)) pad.asset_id = std::move(asset_id);
  pad.note = JsonTruncatedInt(j, "note", defaults.note, 0, 127);
  pad.gain_db = JsonFloat(j, "gain_db", defaults.gain_db, -60.0f, 12.0f);
  pad.pan = JsonFloat(j, "pan", defaults.pan, -1.0f, 1.0f);
  pad.tune = JsonFloat(j, "tune", defaults.tune, -48.0f, 48.0f);
  pad.attack = JsonFloat(j, "attack", defaults.attack, 0.0f, 10.0f);
  pad.decay = JsonFloat(j, "decay", defaults.decay, 0.0f, 10.0f);
  pad.sustain = JsonFloat(j, "sustain", defaults.sustain, 0.0f, 1.0f);
  pad.release = JsonFloat(j, "release", defaults.release, 0.0f, 10.0f);
  pad.mode = PadModeFromName(JsonString(j, "mode"));
  pad.choke = JsonTruncatedInt(j, "choke", defaults.choke, 0, 16);
  pad.velocity = JsonFloat(j, "velocity", defaults.velocity, 0.0f, 1.0f);
  pad.start = JsonFloat(j, "start", defaults.start, 0.0f, 1.0f);
  pad.end = JsonFloat(j, "end", defaults.end, 0.0f, 1.0f);
  pad.sync = SyncModeFromName(JsonString(j, "sync"));
  return pad;
}

json PadToJson(const Pad& pad, bool for_cloud) {
  json j = json::object();
  // With for_cloud set, only cloud ids are written; a local file id becomes null, as an empty one
  // does.
  const bool hide_id = pad.asset_id.empty() || (for_cloud && !IsCloudAssetId(pad.asset_id));
  j["asset_id"] = hide_id ? json(nullptr) : json(pad.asset_id);
  // Each number is clamped to the range PadFromJson reads it into, then rounded to a fixed count
  // of decimals, so a written pad reads back within range.
  j["note"] = std::clamp(pad.note, 0, 127);
  j["gain_db"] = Rounded(pad.gain_db, -60.0, 12.0, 2);
  j["pan"] = Rounded(pad.pan, -1.0, 1.0, 3);
  j["tune"] = Rounded(pad.tune, -48.0, 48.0, 2);
  j["attack"] = Rounded(pad.attack, 0.0, 10.0, 4);
  j["decay"] = Rounded(pad.decay, 0.0, 10.0, 4);
  j["sustain"] = Rounded(pad.sustain, 0.0, 1.0, 3);
  j["release"] = Rounded(pad.release, 0.0, 10.0, 4);
  j["mode"] = PadModeName(pad.mode);
  j["choke"] = std::clamp(pad.choke, 0, 16);
  j["velocity"] = Rounded(pad.velocity, 0.0, 1.0, 3);
  j["start"] = Rounded(pad.start, 0.0, 1.0, 5);
  j["end"] = Rounded(pad.end, 0.0, 1.0, 5);
  j["sync"] = SyncModeName(static_cast<uint8_t>(pad.sync));
  return j;
}

void AppendDouble(std::string& out, double value) {
  // JSON has no NaN or infinity, so both are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Plain decimals in the usual range, exponent form for very large or very small magnitudes.
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
  // The fixed format with no precision gives the shortest text that reads back to the same double,
  // such as 0.1; the general form gives 1e+20.
  const auto result = plain ? std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::fixed)
                            : std::to_chars(std::begin(buffer), std::end(buffer), value);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  out += text;
  // A whole value such as 120.0 comes out as "120" and gets ".0", so a parser reads it again as a
  // float and not as an integer.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void AppendString(std::string& out, const std::string& text) {
  // Invalid UTF-8 is replaced with U+FFFD instead of making dump throw.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A negative indent gives a single line with bare "," and ":". Otherwise each member sits on its
// own line, indented by indent spaces per level, and the closing bracket returns to the parent's
// level. Empty containers stay {} or [].
void AppendJson(std::string& out, const json& j, int indent, int depth) {
  const auto new_line = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (j.type()) {
    case json::value_t::object:
    case json::value_t::array: {
      const bool is_object = j.is_object();
      if (j.empty()) {
        out += is_object ? "{}" : "[]";
        return;
      }
      out += is_object ? '{' : '[';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        new_line(depth + 1);
        if (is_object) {
          AppendString(out, it.key());
          out += indent < 0 ? ":" : ": ";
        }
        AppendJson(out, it.value(), indent, depth + 1);
      }
      new_line(depth);
      out += is_object ? '}' : ']';
      return;
    }
    case json::value_t::string: AppendString(out, j.get_ref<const std::string&>()); return;
    case json::value_t::number_float: AppendDouble(out, j.get<double>()); return;
    default: out += j.dump(-1, ' ', false, json::error_handler_t::replace); return;
  }
}

}  // namespace

std::optional<json> ParseStoredJson(std::string_view text, bool& beyond_bounds) {
  // Oversized text is refused before parsing, with beyond_bounds true; otherwise the bounded
  // parser sets beyond_bounds itself.
  beyond_bounds = text.size() > kMaxKitFileBytes;
  if (beyond_bounds) return std::nullopt;
  return kelvara::ParseJsonWithinBounds(text, kelvara::kMaxAnswerValues, beyond_bounds);
}

std::string CutStoredText(std::string text) { return kelvara::CutText(std::move(text)); }

std::string StoredKitId(std::string id) {
  // An overlong id is dropped whole rather than cut, so the result is either the id as given or
  // empty.
  if (id.size() > kelvara::kMaxServiceTextBytes) id.clear();
  return id;
}

// Empty when both counts are 0; when both are set, the second sentence follows the first after a
// space.
std::string RefusedPartsText(int refused_sound_ids, int refused_addresses) {
  std::string text;
  if (refused_sound_ids != 0) {
    text = std::to_string(refused_sound_ids) + " pad(s) of this kit name no usable sound and are empty.";
  }
  if (refused_addresses != 0) {
    text += (text.empty() ? "" : " ") + std::to_string(refused_addresses) + " sound address(es) longer than " +
            std::to_string(kelvara::kMaxSoundAddressBytes) + " bytes or holding a control character were refused.";
  }
  return text;
}

double JsonDouble(const json& object, std::string_view key, double default_value, double min, double max) {
  // A missing, non-number or non-finite member gives the default without clamping, and a boolean
  // does not count as a number here. Other values are clamped: a bpm of 500 gives 300.
  if (!object.is_object()) return default_value;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return default_value;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return default_value;
  return std::clamp(value, min, max);
}

float JsonFloat(const json& object, std::string_view key, float default_value, float min, float max) {
  // The default and the bounds are widened to double, and the clamped result is narrowed back.
  return static_cast<float>(JsonDouble(object, key, static_cast<double>(default_value), static_cast<double>(min),
                                       static_cast<double>(max)));
}

std::string JsonString(const json& object, std::string_view key) {
  // A missing member and a non-string both give the empty string, as a stored "" does.
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Kit KitFromJson(const json& j, int* refused_sound_ids) {
  if (refused_sound_ids != nullptr) *refused_sound_ids = 0;
  Kit kit = DefaultKit();
  if (!j.is_object()) return kit;
  kit.extras = KeptExtras(j);
  kit.volume = JsonFloat(j, "volume", 0.8f, 0.0f, 1.0f);
  // Tempos stay doubles: through a float, 120.1 would come back as 120.0999985.
  kit.bpm = JsonDouble(j, "bpm", 120.0, 20.0, 300.0);
  const auto banks = j.find("banks");
  if (banks == j.end() || !banks->is_array()) return kit;
  // Banks past kBanks and pads past kPadsPerBank are ignored; a bank or pad that is not an object
  // keeps the default pad at its place, bank * kPadsPerBank + index.
  for (int bank = 0; bank < kBanks && static_cast<size_t>(bank) < banks->size(); ++bank) {
    const json& bank_json = (*banks)[static_cast<size_t>(bank)];
    if (!bank_json.is_object()) continue;
    const auto pads = bank_json.find("pads");
    if (pads == bank_json.end() || !pads->is_array()) continue;
    for (int index = 0; index < kPadsPerBank && static_cast<size_t>(index) < pads->size(); ++index) {
      const json& pad_json = (*pads)[static_cast<size_t>(index)];
      if (!pad_json.is_object()) continue;
      Pad& pad = kit.pads[static_cast<size_t>(bank * kPadsPerBank + index)];
      pad = PadFromJson(pad_json, bank, index);
      // Counted only when the stored asset_id was a non-empty string and the pad came out with
      // none.
      if (refused_sound_ids != nullptr && pad.asset_id.empty() && !JsonString(pad_json, "asset_id").empty()) {
        ++*refused_sound_ids;
      }
    }
  }
  return kit;
}

json KitToJson(const Kit& kit, bool for_cloud) {
  // Starting from the extras keeps unknown members across a round trip; the owned members written
  // afterwards overwrite any of the same name.
  json j = kit.extras.is_object() ? kit.extras : json::object();
  j["version"] = 1;
  j["volume"] = Rounded(kit.volume, 0.0, 1.0, 3);
  // One decimal: 120.14 is stored as 120.1.
  j["bpm"] = Rounded(kit.bpm, 20.0, 300.0, 1);
  if (!j.contains("seq")) j["seq"] = DefaultSeq();
  json banks = json::array();
  for (int bank = 0; bank < kBanks; ++bank) {
    json pads = json::array();
    for (int index = 0; index < kPadsPerBank; ++index) {
      pads.push_back(PadToJson(kit.pads[static_cast<size_t>(bank * kPadsPerBank + index)], for_cloud));
    }
    // A bank is written with pads alone, which is all that KitFromJson reads of a bank.
    banks.push_back({{"pads", std::move(pads)}});
  }
  j["banks"] = std::move(banks);
  return j;
}

SoundInfo SoundInfoFromJson(const json& j, int* refused_addresses) {
  SoundInfo info;
  if (!j.is_object()) return info;
  // Texts are cut by CutStoredText, while the addresses below are kept whole or not at all.
  info.title = CutStoredText(JsonString(j, "title"));
  info.pack = CutStoredText(JsonString(j, "pack"));
  info.publisher = CutStoredText(JsonString(j, "publisher"));
  info.sample_type = CutStoredText(JsonString(j, "sample_type"));
  info.bpm = JsonDouble(j, "bpm", 0.0, 0.0, 1000.0);
  info.key = CutStoredText(JsonString(j, "key"));
  info.duration_ms = JsonInt64(j, "duration_ms");
  info.size_bytes = JsonInt64(j, "size_bytes");
  for (const auto& [key, address] : {std::pair{"audio", &info.audio}, std::pair{"preview", &info.preview}}) {
    *address = JsonString(j, key);
    // Cut, an address would name another file: it is dropped whole.
    if (!kelvara::IsKeepableAddress(*address)) {
      address->clear();
      if (refused_addresses != nullptr) ++*refused_addresses;
    }
  }
  info.unavailable = CutStoredText(JsonString(j, "unavailable"));
  return info;
}

json SoundInfoToJson(const SoundInfo& info) {
  // title is always written; other texts are written only when non-empty and numbers only when
  // positive. SoundInfoFromJson reads an absent member as the empty string or 0.
  json j = {{"title", info.title}};
  const std::pair<const char*, const std::string*> texts[] = {
      {"pack", &info.pack}, {"publisher", &info.publisher}, {"sample_type", &info.sample_type},
      {"key", &info.key},   {"audio", &info.audio},         {"preview", &info.preview},
      {"unavailable", &info.unavailable}};
  for (const auto& [key, text] : texts) {
    if (!text->empty()) j[key] = *text;
  }
  if (info.bpm > 0.0) j["bpm"] = info.bpm;
  if (info.duration_ms > 0) j["duration_ms"] = info.duration_ms;
  if (info.size_bytes > 0) j["size_bytes"] = info.size_bytes;
  return j;
}

std::string DumpJson(const json& j, int indent) {
  std::string out;
  // Depth 0 starts the indentation at the left margin; an indent of -1 gives the compact form that
  // KeptExtras measures with.
  AppendJson(out, j, indent, 0);
  return out;
}

}  // namespace padloom
