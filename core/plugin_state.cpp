/*
 * Turns a StateDocument into one compact JSON text and back, and moves that text through the
 * host's CLAP streams. On save, StateText builds the text and WriteStateStream writes it. On load,
 * ReadStateStream gathers the text and ReadStateText parses it. Both StateText and ReadStateStream
 * refuse anything over kMaxStateBytes, so a saved state can always be loaded again. Reading checks
 * the size and the "format" member before any other member. It keeps only what passes each field's
 * own checks.
 */
#include "core/plugin_state.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/kit_json.h"
#include "core/param_registry.h"

namespace padloom {

using nlohmann::json;

namespace {

// IsKitFileIn refuses longer paths before building any filesystem path from them.
constexpr size_t kMaxKitFilePathBytes = 4096;

// The member, or null when it is missing; never a copy, since stored values may nest deeply.
const json& Member(const json& object, std::string_view key) {
  // A reference to a missing member needs an object that outlives the call, so one static null
  // serves every missing key.
  static const json kNull;
  const auto it = object.find(key);
  return it != object.end() ? *it : kNull;
}

// A member of another type, such as 1 or "true", reads as the default, as if it were missing.
bool JsonBool(const json& object, std::string_view key, bool default_value) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : default_value;
}

// A "meta" that is not an object gives a default KitMeta. A non-string "visibility" keeps
// KitMeta's own default. "editable" defaults to true.
KitMeta MetaFromJson(const json& j) {
  KitMeta meta;
  if (!j.is_object()) return meta;
  meta.id = StoredKitId(JsonString(j, "id"));
  meta.title = CutStoredText(JsonString(j, "title"));
  const auto visibility = j.find("visibility");
  if (visibility != j.end() && visibility->is_string()) meta.visibility = CutStoredText(visibility->get<std::string>());
  meta.editable = JsonBool(j, "editable", true);
  meta.owner = CutStoredText(JsonString(j, "owner"));
  return meta;
}

json MetaToJson(const KitMeta& meta) {
  return {{"id", meta.id},
          {"title", meta.title},
          {"visibility", meta.visibility},
          {"editable", meta.editable},
          {"owner", meta.owner}};
}

}  // namespace

// Only pads with a sound id whose entry exists add a sound. Pads sharing an id write one entry:
// two pads on "a" and one empty pad give one key.
std::optional<std::string> StateText(const StateDocument& document) {
  json sounds = json::object();
  for (const Pad& pad : document.kit.pads) {
    if (pad.asset_id.empty()) continue;
    const auto info = document.sounds.find(pad.asset_id);
    if (info != document.sounds.end()) sounds[pad.asset_id] = SoundInfoToJson(info->second);
  }
  // Every registry parameter is written, with its default when the document lacks it, so a saved
  // state holds the full set.
  json params = json::object();
  for (const ParamInfo& param : ParamRegistry()) {
    const auto value = document.params.find(param.id);
    params[param.key] = value != document.params.end() ? value->second : param.default_value;
  }
  // A document without ui saves bank 0 and selected 0.
  const StateUi ui = document.ui.value_or(StateUi{});
  const json state = {{"format", kStateFormat},
                      {"version", 1},
                      {"kit", KitToJson(document.kit, false)},
                      {"meta", MetaToJson(document.meta)},
                      {"sounds", std::move(sounds)},
                      {"params", std::move(params)},
                      {"follow_host_tempo", document.follow_host_tempo},
                      {"unsaved", document.unsaved},
                      {"kit_file", document.kit_file},
                      {"ui", {{"bank", ui.bank}, {"selected", ui.selected}}}};
  std::string text = DumpJson(state, -1);
  // The size is only known after dumping. An oversized text is dropped rather than written, since
  // loading would refuse it.
  if (text.size() > kMaxStateBytes) return std::nullopt;
  return text;
}

std::optional<StateDocument> ReadStateText(std::string_view text, std::string_view kits_folder,
                                           bool* beyond_bounds) {
  // The size check comes before parsing, so an oversized text is never parsed; ParseStoredJson may
  // also raise too_large.
  bool too_large = text.size() > kMaxStateBytes;
  std::optional<json> parsed = too_large ? std::nullopt : ParseStoredJson(text, too_large);
  if (beyond_bounds != nullptr) *beyond_bounds = too_large;
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& state = *parsed;
  const auto format = state.find("format");
  // The format must match exactly; any other JSON object is not a state.
  if (format == state.end() || !format->is_string() || format->get_ref<const std::string&>() != kStateFormat) {
    return std::nullopt;
  }
  StateDocument document;
  const auto params = state.find("params");
  if (params != state.end() && params->is_object()) {
    for (auto it = params->begin(); it != params->end(); ++it) {
      // Unknown keys and non-numeric values are skipped; values are kept unclamped.
      const ParamInfo* param = FindParamByKey(it.key());
      if (param != nullptr && it.value().is_number()) document.params[param->id] = it.value().get<double>();
    }
  }
  document.follow_host_tempo = JsonBool(state, "follow_host_tempo", true);
  document.meta = MetaFromJson(Member(state, "meta"));
  const auto sounds = state.find("sounds");
  if (sounds != state.end() && sounds->is_object()) {
    for (auto it = sounds->begin(); it != sounds->end(); ++it) {
      // Every stored entry is read, not only those that pads use; refused addresses are counted in
      // the document.
      document.sounds[it.key()] = SoundInfoFromJson(it.value(), &document.refused_addresses);
    }
  }
  // A missing "kit" reaches KitFromJson as null.
  document.kit = KitFromJson(Member(state, "kit"), &document.refused_sound_ids);
  document.unsaved = JsonBool(state, "unsaved", false);
  document.kit_file = JsonString(state, "kit_file");
  // The kit's delete removes this file, so a path outside the kits folder must not survive a load.
  if (!IsKitFileIn(document.kit_file, kits_folder)) document.kit_file.clear();
  const auto ui = state.find("ui");
  // Without a "ui" object, ui stays empty, unlike StateText, which writes zeros.
  if (ui != state.end() && ui->is_object()) {
    // Clamped as floats first, so any stored number truncates safely.
    document.ui = StateUi{static_cast<int32_t>(JsonFloat(*ui, "bank", 0.0f, 0.0f, 3.0f)),
                          static_cast<int32_t>(JsonFloat(*ui, "selected", 0.0f, 0.0f, 15.0f))};
  }
  return document;
}

bool WriteStateStream(const clap_ostream* stream, std::string_view text) {
  if (stream == nullptr || stream->write == nullptr) return false;
  while (!text.empty()) {
    const int64_t written = stream->write(stream, text.data(), text.size());
    // A count above what was offered is refused, so remove_prefix never runs past the text.
    if (written <= 0 || static_cast<uint64_t>(written) > text.size()) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::optional<std::string> ReadStateStream(const clap_istream* stream) {
  if (stream == nullptr || stream->read == nullptr) return std::nullopt;
  std::string text;
  char chunk[kStateReadChunkBytes];
  for (;;) {
    const int64_t read = stream->read(stream, chunk, sizeof chunk);
    // A read of 0 ends the stream; an empty stream gives an empty text, not nothing.
    if (read == 0) return text;
    if (read < 0 || static_cast<uint64_t>(read) > sizeof chunk) return std::nullopt;
    text.append(chunk, static_cast<size_t>(read));
    // The check runs after each chunk, so at most one chunk beyond the limit is ever held.
    if (text.size() > kMaxStateBytes) return std::nullopt;
  }
}

bool IsKitFileIn(std::string_view path, std::string_view kits_folder) {
  namespace fs = std::filesystem;
  if (path.empty() || kits_folder.empty() || path.size() > kMaxKitFilePathBytes) return false;
  // Normalizing is purely lexical: "/k/sub/../a.json" becomes "/k/a.json", and symlinks are not
  // followed.
  const fs::path file = fs::path(path).lexically_normal();
  fs::path folder = fs::path(kits_folder).lexically_normal();
  // A trailing separator leaves an empty filename, so "/k/" becomes "/k" to match a file's parent.
  if (!folder.has_filename()) folder = folder.parent_path();
  // Only a direct child matches: "/k/x/a.json" has parent "/k/x". ".JSON" is refused, since the
  // comparison is exact.
  return file.is_absolute() && folder.is_absolute() && file.parent_path() == folder && file.extension() == ".json";
}

}  // namespace padloom
