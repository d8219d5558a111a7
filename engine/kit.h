/*
 * Describes a drum kit as plain values: four banks of sixteen pads in one flat array of 64, which
 * DefaultKit fills at index bank * 16 + index, with kit volume, tempo and a JSON object for other
 * data such as the sequencer settings DefaultKit puts there. KitMeta and SoundInfo carry a kit's
 * listing and a sound's details. Each struct compares field by field through its defaulted
 * equality.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace padloom {

constexpr int kBanks = 4;
constexpr int kPadsPerBank = 16;
constexpr int kPadCount = kBanks * kPadsPerBank;

enum class PadMode : uint8_t { OneShot = 0, Mono = 1, Gate = 2, Loop = 3 };
enum class SyncMode : uint8_t { Off = 0, Pitch = 1, Slice = 2, Stretch = 3 };

struct Pad {
  std::string asset_id;
  int32_t note = 36;
  float gain_db = 0.0f;
  float pan = 0.0f;
  float tune = 0.0f;
  float attack = 0.0f;
  float decay = 0.3f;
  float sustain = 1.0f;
  float release = 0.05f;
  PadMode mode = PadMode::OneShot;
  int32_t choke = 0;
  float velocity = 1.0f;
  float start = 0.0f;
  float end = 1.0f;
  SyncMode sync = SyncMode::Off;

  bool operator==(const Pad&) const = default;
};

struct Kit {
  float volume = 0.8f;
  double bpm = 120.0;
  std::array<Pad, kPadCount> pads{};
  nlohmann::json extras = nlohmann::json::object();

  bool operator==(const Kit&) const = default;
};

struct KitMeta {
  std::string id;
  std::string title;
  std::string visibility = "private";
  bool editable = true;
  std::string owner;

  bool operator==(const KitMeta&) const = default;
};

struct SoundInfo {
  std::string title;
  std::string pack;
  std::string publisher;
  std::string sample_type;
  double bpm = 0.0;
  std::string key;
  int64_t duration_ms = 0;
  int64_t size_bytes = 0;
  std::string audio;
  std::string preview;
  std::string unavailable;

  bool operator==(const SoundInfo&) const = default;
};

// Only the note differs between default pads: 36 + 16 * bank + index, capped at 127, so bank 3,
// pad 15 answers to note 99.
Pad DefaultPad(int bank, int index);
Kit DefaultKit();
// Copies every setting but the note, so the target pad keeps answering to its own key.
void CopyPadKeepNote(const Pad& from, Pad& to);
// Any value other than 1, 2 or 3 names "off".
std::string_view SyncModeName(uint8_t sync);
bool IsCloudAssetId(std::string_view id);
bool IsLocalFileId(std::string_view id);
std::string NoteName(int note);

}  // namespace padloom
