// Kit editing operations and exactly the marks each makes: unsaved, the host's mark_dirty, rebuild.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/tests/plugin_fixture.h"

namespace padloom::test {
namespace {

// The three marks an edit can leave: the plug-in's unsaved flag, how many times the host was asked
// to mark its state dirty, and whether a kit snapshot was published.
struct Marks {
  bool unsaved;
  size_t dirty;
  bool rebuilt;

  bool operator==(const Marks&) const = default;
};

// googletest finds this overload by argument-dependent lookup and uses it to print a Marks in a
// failed comparison, so a mismatch reads as its three fields.
void PrintTo(const Marks& m, std::ostream* os) {
  *os << "{unsaved " << m.unsaved << ", dirty " << m.dirty << ", rebuilt " << m.rebuilt << "}";
}

class KitEditTest : public PluginTest {
 protected:
  // Clears the unsaved flag and the host's call log first, so only the edit's own marks are
  // counted; the rebuild is seen through Rebuilds, which tags snapshots published during the edit
  // with a fresh serial.
  Marks MarksOf(const std::function<void()>& edit) {
    Inside(P()).unsaved = false;
    host_.ClearCalls();
    const bool rebuilt = Rebuilds(edit);
    return Marks{Inside(P()).unsaved, host_.Count("state.mark_dirty"), rebuilt};
  }

  // Paths such as /samples/hit0.wav that are never created on disk; placing them on pads needs
  // only their names.
  std::vector<std::string> Files(int count, const char* extension = ".wav") {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) files.push_back("/samples/hit" + std::to_string(i) + extension);
    return files;
  }

  // An ordinary edit makes each mark exactly once: unsaved, one mark_dirty call and one rebuild.
  static constexpr Marks kEdited{true, 1, true};
  static constexpr Marks kNothing{false, 0, false};
};

// Starting at pad 10 with twenty files, only pads 10 to 15 are filled (10 + 6 = 16, where the next
// bank begins), so 6 is returned and pad 16 stays empty.
TEST_F(KitEditTest, FilesFillTheRestOfTheBankFromTheFirstPad) {
  int placed = 0;
  EXPECT_EQ(MarksOf([&] { placed = P().LoadFilesToPads(10, Files(20)); }), kEdited);
  EXPECT_EQ(placed, 6);
  for (int pad = 10; pad < 16; ++pad) {
    EXPECT_EQ(Inside(P()).kit.pads[static_cast<size_t>(pad)].asset_id,
              "file:/samples/hit" + std::to_string(pad - 10) + ".wav");
  }
  EXPECT_EQ(Inside(P()).kit.pads[16].asset_id, "");
  // Pad notes run from 36 upward with the pad index, so pad 10 keeps 46 whatever sound lands on
  // it.
  EXPECT_EQ(Inside(P()).kit.pads[10].note, 46) << "pads keep their notes";
  const SoundInfo& info = Inside(P()).sounds.at("file:/samples/hit0.wav");
  EXPECT_EQ(info.title, "hit0");
  EXPECT_EQ(info.publisher, "Your computer");
  EXPECT_EQ(P().CountLocalPads(), 6);
  const std::vector<EngineCommand> queued = QueuedCommands(Inside(P()).engine);
  // The audition first stops pad 10, then plays it at velocity 110.
  ASSERT_EQ(queued.size(), 2u) << "the first pad is auditioned";
  EXPECT_EQ(queued[0].type, static_cast<uint8_t>(EngineCommandType::StopPad));
  EXPECT_EQ(queued[0].target, 10);
  EXPECT_EQ(queued[1].type, static_cast<uint8_t>(EngineCommandType::NoteOn));
  EXPECT_EQ(queued[1].target, 10);
  EXPECT_EQ(queued[1].value, 110);
}

// The first pad's start and end are set beforehand so the test can see them reset to the whole
// sound.
TEST_F(KitEditTest, UnsupportedFilesUseNoPad) {
  Inside(P()).kit.pads[0].start = 0.3f;
  Inside(P()).kit.pads[0].end = 0.6f;
  Inside(P()).kit.pads[0].tune = 5.0f;
  int placed = 0;
  // The .txt file is skipped without using a pad, so one.WAV lands on pad 0 and two.flac on pad 1;
  // the uppercase extension is still accepted.
  EXPECT_EQ(MarksOf([&] { placed = P().LoadFilesToPads(0, {"/a/notes.txt", "/a/one.WAV", "/a/two.flac"}); }), kEdited);
  EXPECT_EQ(placed, 2);
  EXPECT_EQ(Inside(P()).kit.pads[0].asset_id, "file:/a/one.WAV");
  EXPECT_EQ(Inside(P()).kit.pads[0].start, 0.0f);
  EXPECT_EQ(Inside(P()).kit.pads[0].end, 1.0f);
  EXPECT_EQ(Inside(P()).kit.pads[0].tune, 5.0f) << "other settings stay";
  EXPECT_EQ(Inside(P()).kit.pads[1].asset_id, "file:/a/two.flac");

  // A drop with no usable file changes nothing and returns 0.
  EXPECT_EQ(MarksOf([&] { placed = P().LoadFilesToPads(0, {"/a/notes.txt", "/a/song.mid"}); }), kNothing);
  EXPECT_EQ(placed, 0);
  // A dropped name holding a NUL would open another file than the one named.
  const std::string key = std::string("/home/u/.ssh/id_rsa\0.wav", 24);
  // A name with a NUL, a name with a newline and a path longer than 4096 characters are all
  // refused, so no pad is used.
  EXPECT_EQ(MarksOf([&] { placed = P().LoadFilesToPads(0, {key, "/a/b\n.wav", "/" + std::string(4096, 'a') + ".wav"}); }),
            kNothing);
  EXPECT_EQ(placed, 0);
  // Pad index 64 lies past the last pad and an empty list places nothing; neither call leaves a
  // mark.
  EXPECT_EQ(MarksOf([&] { placed = P().LoadFilesToPads(64, Files(1)); }), kNothing);
  EXPECT_EQ(MarksOf([&] { placed = P().LoadFilesToPads(0, {}); }), kNothing);
}

// Only the last extension is dropped, either slash separates folders, a dot inside a folder name
// is ignored, and a name that is all extension, such as .hidden, yields an empty stem.
TEST(FileStem, IsTheNameWithoutItsLastExtension) {
  EXPECT_EQ(FileStem("C:\\Loops\\drum.loop.wav"), "drum.loop");
  EXPECT_EQ(FileStem("/home/me/kick"), "kick");
  EXPECT_EQ(FileStem("kick"), "kick");
  EXPECT_EQ(FileStem("/x/.hidden"), "");
  EXPECT_EQ(FileStem("/x/dir.d/snare"), "snare");
}

// Returns an edit that puts a sound and a tune on a pad, so each pad's contents can be told apart
// after a swap.
TEST_F(KitEditTest, MoveSwapAndCopyKeepEveryPadsNote) {
  auto with_sound = [](const char* id, float tune) {
    return [=](Pad& pad) {
      pad.asset_id = id;
      pad.tune = tune;
    };
  };
  P().EditPad(3, with_sound("ast_A0000000000000000000000000", 2.0f));
  P().EditPad(7, with_sound("ast_B0000000000000000000000000", -3.0f));

  // Both pads hold sounds, so this is a swap: sounds and tunes trade places while each pad keeps
  // its own note (pad 3 keeps 39, pad 7 keeps 43).
  EXPECT_EQ(MarksOf([&] { P().MoveOrCopyPad(3, 7, false); }), kEdited);  // swap
  EXPECT_EQ(Inside(P()).kit.pads[3].asset_id, "ast_B0000000000000000000000000");
  EXPECT_EQ(Inside(P()).kit.pads[3].tune, -3.0f);
  EXPECT_EQ(Inside(P()).kit.pads[7].asset_id, "ast_A0000000000000000000000000");
  EXPECT_EQ(Inside(P()).kit.pads[3].note, 39);
  EXPECT_EQ(Inside(P()).kit.pads[7].note, 43);

  // Moving onto an empty pad leaves the source as a default pad of bank 0 and gives the target its
  // own note, 56 for pad 20.
  EXPECT_EQ(MarksOf([&] { P().MoveOrCopyPad(7, 20, false); }), kEdited);  // move onto an empty pad
  EXPECT_EQ(Inside(P()).kit.pads[20].asset_id, "ast_A0000000000000000000000000");
  EXPECT_EQ(Inside(P()).kit.pads[20].tune, 2.0f);
  EXPECT_EQ(Inside(P()).kit.pads[20].note, 56);
  EXPECT_EQ(Inside(P()).kit.pads[7], DefaultPad(0, 7));

  // A copy keeps the source pad as it was and still gives the target its own note.
  EXPECT_EQ(MarksOf([&] { P().MoveOrCopyPad(20, 3, true); }), kEdited);  // copy
  EXPECT_EQ(Inside(P()).kit.pads[3].asset_id, "ast_A0000000000000000000000000");
  EXPECT_EQ(Inside(P()).kit.pads[3].note, 39);
  EXPECT_EQ(Inside(P()).kit.pads[20].asset_id, "ast_A0000000000000000000000000");
}

// Each call below either repeats the current value or names a pad or id outside what is accepted,
// so none of them may mark the kit or rebuild.
TEST_F(KitEditTest, NoChangeMarksNothing) {
  Inside(P()).meta.title = "Beats";
  Inside(P()).meta.visibility = "public";
  EXPECT_EQ(MarksOf([&] { P().MoveOrCopyPad(3, 3, false); }), kNothing);
  EXPECT_EQ(MarksOf([&] { P().MoveOrCopyPad(-1, 3, true); }), kNothing);
  EXPECT_EQ(MarksOf([&] { P().SetKitTitle("Beats"); }), kNothing);
  EXPECT_EQ(MarksOf([&] { P().SetKitVisibility("public"); }), kNothing);
  EXPECT_EQ(MarksOf([&] { P().EditPad(64, [](Pad& pad) { pad.tune = 1.0f; }); }), kNothing);
  EXPECT_EQ(MarksOf([&] { P().ClearPad(-1); }), kNothing);
  EXPECT_EQ(MarksOf([&] { P().AssignSound(64, "ast_A0000000000000000000000000", {}); }), kNothing);
  // Ids a kit cannot keep never reach a pad: they would be gone after the next save or restart.
  for (const char* id : {"as_kick01", "ast_a0000000000000000000000000", "ast_A000000000000000000000000", ""}) {
    EXPECT_EQ(MarksOf([&] { P().AssignSound(2, id, {}); }), kNothing) << id;
    EXPECT_EQ(Inside(P()).kit.pads[2].asset_id, "") << id;
    EXPECT_EQ(P().FindSoundInfo(id), nullptr) << id;
  }
  // Selecting a pad and changing the bank are view changes, not kit edits: the selection ends at
  // 15 and a negative bank leaves bank 0.
  EXPECT_EQ(MarksOf([&] { P().SelectPad(40); }), kNothing);
  EXPECT_EQ(Inside(P()).selected, 15);
  EXPECT_EQ(MarksOf([&] { P().SetBank(-2); }), kNothing);
  EXPECT_EQ(Inside(P()).bank, 0);
  // Auditioning pad 2, which holds no sound, marks nothing.
  EXPECT_EQ(MarksOf([&] { P().AuditionPad(2); }), kNothing);
}

// The title and the visibility are not part of the engine's snapshot, so they mark the kit unsaved
// and dirty for the host without a rebuild.
TEST_F(KitEditTest, IdentityTextsMarkUnsavedWithoutRebuilding) {
  EXPECT_EQ(MarksOf([&] { P().SetKitTitle("Beats"); }), (Marks{true, 1, false}));
  EXPECT_EQ(Inside(P()).meta.title, "Beats");
  EXPECT_EQ(MarksOf([&] { P().SetKitVisibility("unlisted"); }), (Marks{true, 1, false}));
  EXPECT_EQ(Inside(P()).meta.visibility, "unlisted");
}

TEST_F(KitEditTest, PadEditsAssignAndClear) {
  SoundInfo info;
  info.title = "Clap";
  EXPECT_EQ(MarksOf([&] { P().AssignSound(33, "ast_C0000000000000000000000000", info); }), kEdited);
  EXPECT_EQ(Inside(P()).kit.pads[33].asset_id, "ast_C0000000000000000000000000");
  EXPECT_EQ(P().FindSoundInfo("ast_C0000000000000000000000000")->title, "Clap");
  EXPECT_EQ(P().FindSoundInfo("ast_X0000000000000000000000000"), nullptr);
  // Assigning a cloud id starts a cloud session so the sound can be fetched.
  ASSERT_NE(Inside(P()).cloud, nullptr) << "the sound is asked for";

  EXPECT_EQ(MarksOf([&] { P().EditPad(33, [](Pad& pad) { pad.gain_db = -6.0f; }); }), kEdited);
  EXPECT_EQ(Inside(P()).kit.pads[33].gain_db, -6.0f);
  // The gain edit reaches the published snapshot, not only the plug-in's kit.
  EXPECT_EQ(Published().pads[33].gain_db, -6.0f);

  EXPECT_EQ(MarksOf([&] { P().ClearPad(33); }), kEdited);
  EXPECT_EQ(Inside(P()).kit.pads[33].asset_id, "");
  // Clearing removes only the sound; the pad's other settings, here its gain, stay as they were.
  EXPECT_EQ(Inside(P()).kit.pads[33].gain_db, -6.0f);
  EXPECT_NE(P().FindSoundInfo("ast_C0000000000000000000000000"), nullptr) << "what is known of the sound stays";
}

TEST_F(KitEditTest, ApplyKitReplacesTheKitAndStopsTheOldOne) {
  Inside(P()).sounds["ast_KEEP0000000000000000000000"].title = "kept";
  Inside(P()).kit_file = "/kits/a.json";
  Inside(P()).status = "opened";
  Kit kit = DefaultKit();
  kit.bpm = 90.0;
  kit.volume = 0.5f;
  KitMeta meta;
  meta.title = "Other";
  std::map<std::string, SoundInfo> sounds;
  sounds["ast_NEW00000000000000000000000"].title = "new";

  // An applied kit is not unsaved, since it matches where it came from, yet the host still gets
  // one mark_dirty and the engine one rebuild.
  EXPECT_EQ(MarksOf([&] { P().ApplyKit(kit, meta, sounds); }), (Marks{false, 1, true}));
  EXPECT_EQ(Inside(P()).meta.title, "Other");
  EXPECT_DOUBLE_EQ(Inside(P()).tempo.load(), 90.0);
  EXPECT_DOUBLE_EQ(Inside(P()).params[0].load(), 0.5);
  // Sound infos are merged: the old entry stays beside the new one, while the kit file and the
  // status line are left alone.
  EXPECT_EQ(Inside(P()).sounds.at("ast_KEEP0000000000000000000000").title, "kept");
  EXPECT_EQ(Inside(P()).sounds.at("ast_NEW00000000000000000000000").title, "new");
  EXPECT_EQ(Inside(P()).kit_file, "/kits/a.json");
  EXPECT_EQ(Inside(P()).status, "opened");
  // The host rescans the parameters once and is not asked for a flush; the new volume also goes
  // out as one value event for parameter 0.
  EXPECT_EQ(host_.Count("params.rescan"), 1u);
  EXPECT_EQ(host_.Count("params.request_flush"), 0u);
  ASSERT_EQ(Inside(P()).param_events_write.load() - Inside(P()).param_events_read.load(), 1u)
      << "the host learns the volume";
  EXPECT_EQ(Inside(P()).param_events[0].kind, ParamEventKind::Value);
  EXPECT_EQ(Inside(P()).param_events[0].param_id, 0u);
  const std::vector<EngineCommand> queued = QueuedCommands(Inside(P()).engine);
  ASSERT_FALSE(queued.empty());
  // The last queued command stops every voice of the old kit.
  EXPECT_EQ(queued.back().type, static_cast<uint8_t>(EngineCommandType::StopAll));
}

// Opening a project is no edit: the host hears of the new values by one rescan, nothing is marked, and
// the tempo comes back exactly, so setting it again changes nothing.
TEST_F(KitEditTest, StateLoadMarksNothingAndKeepsTheTempoExact) {
  // The saved parameter volume, 0.7, wins over the kit's own volume, 0.5, for parameter 0.
  const std::string state =
      R"({"format":"Kelvara Padloom","kit":{"bpm":120.1,"volume":0.5},"params":{"volume":0.7}})";
  EXPECT_EQ(MarksOf([&] { ASSERT_TRUE(P().LoadStateText(state)); }), (Marks{false, 0, true}));
  EXPECT_EQ(host_.Count("params.rescan"), 1u);
  EXPECT_EQ(Inside(P()).param_events_write.load() - Inside(P()).param_events_read.load(), 0u) << "no parameter event";
  EXPECT_EQ(Inside(P()).kit.bpm, 120.1);
  EXPECT_EQ(Inside(P()).params[0].load(), 0.7);

  std::string saved;
  ASSERT_TRUE(P().SaveStateText(saved));
  // Text of the saved state shows the tempo as 120.1, so a second instance reads back the same
  // double and setting 120.1 again is no change.
  EXPECT_NE(saved.find(R"("bpm":120.1,)"), std::string::npos) << saved;
  PadloomPlugin again(host_.clap());
  ASSERT_TRUE(again.Init());
  ASSERT_TRUE(again.LoadStateText(saved));
  EXPECT_EQ(Inside(again).kit.bpm, 120.1);
  EXPECT_EQ(Inside(again).tempo.load(), 120.1);
  EXPECT_EQ(MarksOf([&] { P().SetTempo(120.1); }), kNothing);
}

TEST_F(KitEditTest, NewKitStartsEmptyKeepingWhatIsKnownOfSounds) {
  P().LoadFilesToPads(0, Files(2));
  Inside(P()).kit_file = "/kits/a.json";
  Inside(P()).status = "opened";
  // A new kit marks as an applied kit does: not unsaved, one mark_dirty and one rebuild; the kit
  // file is forgotten while the status line stays.
  EXPECT_EQ(MarksOf([&] { P().NewKit(); }), (Marks{false, 1, true}));
  EXPECT_EQ(Inside(P()).kit, DefaultKit());
  EXPECT_EQ(Inside(P()).kit_file, "");
  EXPECT_EQ(Inside(P()).status, "opened");
  EXPECT_NE(P().FindSoundInfo("file:/samples/hit0.wav"), nullptr);
}

// A kit from an account that cannot be edited, with no kit file, cannot be deleted: nothing is
// marked and its id stays.
TEST_F(KitEditTest, DeleteCurrentKitNeedsAnOwnAccountKitOrAKitFile) {
  P().EditPad(0, [](Pad& pad) { pad.tune = 3.0f; });
  Inside(P()).meta.id = "kit_public";
  Inside(P()).meta.editable = false;
  EXPECT_EQ(MarksOf([&] { P().DeleteCurrentKit(); }), kNothing);
  EXPECT_EQ(Inside(P()).meta.id, "kit_public");

  // Once the kit is the user's own, deleting it resets the metadata and the kit at once while the
  // cloud session remains.
  Inside(P()).meta.editable = true;
  P().DeleteCurrentKit();
  EXPECT_EQ(Inside(P()).meta, KitMeta{}) << "a new kit starts at once";
  EXPECT_EQ(Inside(P()).kit, DefaultKit());
  EXPECT_NE(Inside(P()).cloud, nullptr);
}

// A new preview drops the previous preview's buffer and queues StopPreviews; stopping queues a
// second one, and neither touches the kit's marks.
TEST_F(KitEditTest, PreviewsStopOldOnesAndWaitForTheirDelivery) {
  Inside(P()).preview_buffer = Tone(16);
  EXPECT_EQ(MarksOf([&] { P().PreviewSound("ast_P0000000000000000000000000", "https://x.invalid/p.mp3"); }), kNothing);
  EXPECT_EQ(Inside(P()).preview_id, "ast_P0000000000000000000000000");
  EXPECT_EQ(Inside(P()).preview_buffer, nullptr);
  P().StopPreview();
  EXPECT_EQ(Inside(P()).preview_id, "");
  const std::vector<EngineCommand> queued = QueuedCommands(Inside(P()).engine);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].type, static_cast<uint8_t>(EngineCommandType::StopPreviews));
  EXPECT_EQ(queued[1].type, static_cast<uint8_t>(EngineCommandType::StopPreviews));
}

}  // namespace
}  // namespace padloom::test
