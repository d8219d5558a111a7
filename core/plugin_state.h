#pragma once
// The plug-in state the host stores for an instance: one compact JSON document.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clap_abi/clap.h"
#include "engine/kit.h"

namespace padloom {

// A longer state is refused on load, so save never writes one.
constexpr size_t kMaxStateBytes = 8'388'608;
constexpr size_t kStateReadChunkBytes = 4096;
inline constexpr std::string_view kStateFormat = "Kelvara Padloom";

struct StateUi {
  int32_t bank = 0;
  int32_t selected = 0;
};

struct StateDocument {
  Kit kit;
  KitMeta meta;
  // Written: the entries of the sounds that pads use. Read: every entry.
  std::map<std::string, SoundInfo> sounds;
  // By parameter id. Written: every registry parameter. Read: the numeric members under registry
  // keys, as stored (the plug-in clamps them).
  std::map<uint32_t, double> params;
  bool follow_host_tempo = true;
  bool unsaved = false;
  std::string kit_file;
  // Read: empty when the document has no "ui" object.
  std::optional<StateUi> ui;
  // Read: the pads' sound ids and the sounds' addresses that were refused (Kit JSON's rules).
  int refused_sound_ids = 0;
  int refused_addresses = 0;
};

// The compact text, or nothing when it would be longer than kMaxStateBytes.
std::optional<std::string> StateText(const StateDocument& document);

// Nothing when the text is not a JSON object of our format, or passes the bounds of a stored document
// (ParseStoredJson; `beyond_bounds` then says so). Texts are cut as a kit file's are. A "kit_file" that is
// not a kit file directly inside kits_folder reads as empty: the kit's delete removes that file.
std::optional<StateDocument> ReadStateText(std::string_view text, std::string_view kits_folder,
                                           bool* beyond_bounds = nullptr);

// Writes all of text, repeating short writes; false when a write takes nothing or fails.
bool WriteStateStream(const clap_ostream* stream, std::string_view text);
// Reads to the end in chunks of kStateReadChunkBytes; nothing on a read error or past kMaxStateBytes.
std::optional<std::string> ReadStateStream(const clap_istream* stream);

// True for an absolute path of at most 4096 bytes to a ".json" file directly inside kits_folder.
bool IsKitFileIn(std::string_view path, std::string_view kits_folder);

}  // namespace padloom
