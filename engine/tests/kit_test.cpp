/*
 * Checks the kit model against fixed tables: pad notes from bank and index, kit and pad defaults,
 * CopyPadKeepNote, and the id and name helpers at their boundaries.
 */
#include "engine/kit.h"

#include <gtest/gtest.h>

namespace padloom {
namespace {

TEST(KitModel, DefaultPadNotesFollowBankAndIndexAndClampAt127) {
  // Each row fits 36 + 16 × bank + index, clamped at 127: bank 5, pad 15 would be 131 and reads
  // 127.
  const struct { int bank, index, note; } cases[] = {{0, 0, 36}, {0, 15, 51}, {1, 0, 52}, {3, 15, 99}, {5, 15, 127}};
  for (const auto& c : cases) EXPECT_EQ(DefaultPad(c.bank, c.index).note, c.note) << c.bank << "/" << c.index;
}

TEST(KitModel, DefaultKitHasDefaultsAndTheSequencerExtras) {
  const Kit kit = DefaultKit();
  EXPECT_FLOAT_EQ(kit.volume, 0.8f);
  EXPECT_DOUBLE_EQ(kit.bpm, 120.0);
  EXPECT_EQ(kit.pads[17].note, 53);
  const Pad& pad = kit.pads[0];
  EXPECT_TRUE(pad.asset_id.empty());
  EXPECT_FLOAT_EQ(pad.decay, 0.3f);
  EXPECT_FLOAT_EQ(pad.sustain, 1.0f);
  EXPECT_FLOAT_EQ(pad.release, 0.05f);
  EXPECT_FLOAT_EQ(pad.end, 1.0f);
  EXPECT_EQ(pad.mode, PadMode::OneShot);
  EXPECT_EQ(pad.sync, SyncMode::Off);
  // The serialized text is compared, so the key order and number formatting of extras matter.
  EXPECT_EQ(kit.extras.dump(), R"({"seq":{"length":16,"steps":{},"swing":50}})");
  // A value-initialized Kit does not run DefaultKit: pad 63 keeps 36, not the 99 that DefaultKit
  // gives it.
  EXPECT_EQ(Kit{}.pads[63].note, 36);
}

TEST(KitModel, CopyPadKeepNoteCopiesEverythingButTheNote) {
  Pad from = DefaultPad(0, 4);
  from.asset_id = "file:/x.wav";
  from.start = 0.25f;
  from.end = 0.5f;
  from.mode = PadMode::Loop;
  from.sync = SyncMode::Slice;
  from.attack = 1.5f;
  Pad to = DefaultPad(0, 14);
  CopyPadKeepNote(from, to);
  EXPECT_EQ(to.note, 50);
  // Matching the note lets operator== check every other field.
  to.note = from.note;
  EXPECT_EQ(to, from);
}

TEST(KitModel, SoundIdFormsAndNames) {
  const std::string upper = "ast_" + std::string(26, 'A');
  // Cloud ids are "ast_" plus exactly 26 digits or capitals. Local ids are "file:/" with a path of
  // at most 4096 characters. Relative or empty paths, and NUL, newline or DEL bytes, make an id
  // neither.
  const struct { std::string id; bool cloud, local; } ids[] = {
      {upper, true, false},
      {"ast_" + std::string(25, 'A') + "a", false, false},
      {"ast_" + std::string(25, 'A'), false, false},
      {"ast_" + std::string(27, 'A'), false, false},
      {"ast_0123456789ABCDEFGHIJKLMNOP", true, false},
      {"file:/home/u/kick.wav", false, true},
      // Relative to whatever folder the host runs in: no id, for playing and uploading alike.
      {"file:tone.wav", false, false},
      {"file:../tone.wav", false, false},
      {"file:", false, false},
      // The system calls would stop at the NUL and open the key file.
      {std::string("file:/home/u/.ssh/id_rsa\0.wav", 29), false, false},
      {"file:/home/u/kick\n.wav", false, false},
      {"file:/home/u/kick\x7F.wav", false, false},
      {"file:/" + std::string(4095, 'a'), false, true},
      {"file:/" + std::string(4096, 'a'), false, false},
      {"", false, false},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(IsCloudAssetId(c.id), c.cloud) << c.id;
    EXPECT_EQ(IsLocalFileId(c.id), c.local) << c.id;
  }
  // Unknown sync values such as 7 read "off".
  const struct { uint8_t sync; const char* name; } syncs[] = {{0, "off"}, {1, "pitch"}, {2, "slice"}, {3, "stretch"}, {7, "off"}};
  for (const auto& c : syncs) EXPECT_EQ(SyncModeName(c.sync), c.name);
  // 60 is C4, so octaves start at -1. Notes are clamped to 0..127 first, so 128 reads G9 and -5
  // reads C-1.
  const struct { int note; const char* name; } notes[] = {{60, "C4"}, {36, "C2"}, {0, "C-1"}, {127, "G9"}, {128, "G9"}, {-5, "C-1"}, {61, "C#4"}};
  for (const auto& c : notes) EXPECT_EQ(NoteName(c.note), c.name) << c.note;
}

}  // namespace
}  // namespace padloom
