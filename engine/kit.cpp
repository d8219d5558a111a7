#include "engine/kit.h"

#include <algorithm>

namespace padloom {
namespace {

// "file:" and the longest path the system opens.
constexpr size_t kMaxLocalFileIdBytes = 5 + 4096;

}  // namespace

Pad DefaultPad(int bank, int index) {
  Pad pad;
  pad.note = std::min(36 + 16 * bank + index, 127);
  return pad;
}

Kit DefaultKit() {
  Kit kit;
  for (int bank = 0; bank < kBanks; ++bank) {
    for (int index = 0; index < kPadsPerBank; ++index) {
      kit.pads[static_cast<size_t>(bank * kPadsPerBank + index)] = DefaultPad(bank, index);
    }
  }
  kit.extras = {{"seq", {{"length", 16}, {"swing", 50}, {"steps", nlohmann::json::object()}}}};
  return kit;
}

void CopyPadKeepNote(const Pad& from, Pad& to) {
  const int32_t note = to.note;
  to = from;
  to.note = note;
}

std::string_view SyncModeName(uint8_t sync) {
  switch (sync) {
    case 1: return "pitch";
    case 2: return "slice";
    case 3: return "stretch";
    default: return "off";
  }
}

bool IsCloudAssetId(std::string_view id) {
  if (id.size() != 30 || !id.starts_with("ast_")) return false;
  return std::all_of(id.begin() + 4, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

bool IsLocalFileId(std::string_view id) {
  // A control character (a NUL above all) would make the system calls name another file than the one
  // shown and checked; a path longer than the system's limit names no file at all.
  // A relative path would name a file of whatever folder the host runs in: neither played nor uploaded.
  return id.starts_with("file:/") && id.size() <= kMaxLocalFileIdBytes &&
         std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string NoteName(int note) {
  static constexpr const char* kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  const int clamped = std::clamp(note, 0, 127);
  return std::string(kNames[clamped % 12]) + std::to_string(clamped / 12 - 1);
}

}  // namespace padloom
