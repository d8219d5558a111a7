// Rebuild, loop renders and the main-thread pump on a plug-in instance built for a fake host.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/kit_records.h"
#include "plugin/tests/plugin_fixture.h"

namespace padloom::test {
namespace {

using Delivery = CloudSession::Delivery;

// Default sound id for PlaceLoop. Render keys take the form id, then the sync mode, then the tempo
// ratio to five decimals, each joined by a bar, so this id starts every expected key below.
constexpr char kLoop[] = "ast_LOOP0000000000000000000000";
// A second sound id, for tests that need two different sounds with their own renders.
constexpr char kOther[] = "ast_OTHER000000000000000000000";

// Test helpers that write straight into the plug-in's inner state through Inside(P()) and then
// drive Rebuild, OnMainThread or Pump to see what the plug-in publishes, queues or drops.
class RebuildTest : public PluginTest {
 protected:
  // Puts a decoded sound of known tempo on pads with the given sync mode.
  AudioBufferPtr PlaceLoop(const std::vector<int>& pads, SyncMode sync, double bpm, const char* id = kLoop,
                           size_t frames = 4800) {
    // The buffer goes in the decoded-sounds map under the id, so each pad naming that id can be
    // published with it before any render exists.
    AudioBufferPtr decoded = Tone(frames);
    Inside(P()).buffers[id] = decoded;
    // A bpm of 0.0 leaves the tempo unknown, and the first test expects no render for that case.
    Inside(P()).sounds[id].bpm = bpm;
    for (int pad : pads) {
      // Pad indices are not checked here, so callers pass only indices the kit has.
      Inside(P()).kit.pads[static_cast<size_t>(pad)].asset_id = id;
      Inside(P()).kit.pads[static_cast<size_t>(pad)].sync = sync;
    }
    return decoded;
  }

  // Renders in the cache that nothing else holds, oldest first.
  std::vector<std::string> CacheRenders(int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
      // Keys run r100, r101 and up, so their order in the returned vector is the order they
      // entered the cache.
      keys.push_back("r" + std::to_string(100 + i));
      // Only the cache holds this buffer, so its use count is one and trimming may drop it;
      // TrimStopsAtARenderStillInUse raises that count on purpose.
      Inside(P()).rendered[keys.back()] = Tone(16);
      // The render map and the order list are filled together because trimming walks the order
      // list and removes from the map.
      Inside(P()).rendered_order.push_back(keys.back());
    }
    return keys;
  }

  // The buffer is moved into the delivery. Passing nullptr gives a sound delivery that carries no
  // audio, which SoundDeliveryFillsOnlyAMissingDuration uses.
  static Delivery SoundDelivery(Delivery::Kind kind, const std::string& id, AudioBufferPtr buffer) {
    Delivery delivery;
    delivery.kind = kind;
    delivery.id = id;
    delivery.buffer = std::move(buffer);
    return delivery;
  }
};

TEST_F(RebuildTest, RendersOnlyBeyondTheRatioThresholdAndOnlyForSliceAndStretch) {
  struct Case {
    SyncMode sync;
    double sound_bpm;
    bool renders;
  };
  // The ratio is sound tempo over project tempo, which these cases take as 120. For example,
  // 120.05 / 120 = 1.00042 stays below the threshold, while 120.1 / 120 = 1.00083 is past it. 20 /
  // 120 = 0.17 is past the threshold but outside the band in which renders are made.
  const Case cases[] = {
      {SyncMode::Stretch, 120.05, false},  // ratio 1.00042
      {SyncMode::Stretch, 120.1, true},    // ratio 1.00083
      {SyncMode::Slice, 119.9, true},
      {SyncMode::Slice, 0.0, false},  // tempo not known
      {SyncMode::Pitch, 90.0, false},
      {SyncMode::Off, 90.0, false},
      {SyncMode::Stretch, 20.0, false},  // ratio 0.17: outside the render band
  };
  for (const Case& c : cases) {
    // Every case reuses pad 0 and kLoop, so the state of each pass is overwritten by the next.
    PlaceLoop({0}, c.sync, c.sound_bpm);
    P().Rebuild();
    EXPECT_EQ(Inside(P()).render_pending.size(), c.renders ? 1u : 0u) << c.sound_bpm;
    // Rebuild only queues the render. Until the render lands, each pad still plays the decoded
    // buffer, whatever the case.
    EXPECT_EQ(Published().play[0], Inside(P()).buffers[kLoop]) << "the decoded sound plays until a render arrives";
    // The sound's tempo is published even when no render is made, including 0.0 for an unknown
    // tempo.
    EXPECT_EQ(Published().source_bpm[0], c.sound_bpm);
    // Asserted, so a render that never finishes stops the case here and does not leave a wrong
    // count in later passes.
    ASSERT_TRUE(PumpUntilRendersSettle());
    EXPECT_EQ(Inside(P()).rendered.size(), c.renders ? 1u : 0u) << c.sound_bpm;
    // Both the map and the order list are cleared, so each case starts with an empty cache and the
    // next count is not mixed with the last one.
    Inside(P()).rendered.clear();
    Inside(P()).rendered_order.clear();
  }
}

// Pads 0, 5 and 17 share a sound, a mode and a tempo, so they need one stretch render; pad 9 uses
// the same sound in slice mode and gets its own. 100 / 120 gives the ratio 0.83333.
TEST_F(RebuildTest, PadsSharingSoundModeAndTempoShareOneRender) {
  const AudioBufferPtr decoded = PlaceLoop({0, 5, 17}, SyncMode::Stretch, 100.0);
  Inside(P()).kit.pads[9].asset_id = kLoop;
  Inside(P()).kit.pads[9].sync = SyncMode::Slice;
  P().Rebuild();
  // render_pending is a set, so the three stretch pads add a single key.
  EXPECT_EQ(Inside(P()).render_pending,
            (std::set<std::string>{std::string(kLoop) + "|slice|0.83333", std::string(kLoop) + "|stretch|0.83333"}));
  for (int pad : {0, 5, 9, 17}) EXPECT_EQ(Published().play[static_cast<size_t>(pad)], decoded);

  ASSERT_TRUE(PumpUntilRendersSettle());
  // at() throws if the key is missing, which fails the test before the pointer comparisons run.
  const AudioBufferPtr stretched = Inside(P()).rendered.at(std::string(kLoop) + "|stretch|0.83333");
  ASSERT_NE(stretched, nullptr);
  EXPECT_EQ(Published().play[0], stretched);
  EXPECT_EQ(Published().play[5], stretched);
  EXPECT_EQ(Published().play[17], stretched);
  EXPECT_EQ(Published().play[9], Inside(P()).rendered.at(std::string(kLoop) + "|slice|0.83333"));
  // The source slot keeps the decoded sound while the play slot moves to the render.
  EXPECT_EQ(Published().source[0], decoded);
  EXPECT_EQ(Inside(P()).rendered_order.size(), 2u);
  // The slice render records a slice count for the sound id, so the count can be read from the
  // decoded sound's id.
  EXPECT_GE(P().SliceCount(kLoop), 1);
}

// Against 100 bpm, a tempo of 110 gives 0.90909 and a tempo of 125 gives 0.80000. Each SetTempo
// rebuilds without a separate Rebuild call.
TEST_F(RebuildTest, ReturningToAnEarlierTempoReusesItsRenderAndMarksItRecent) {
  PlaceLoop({0}, SyncMode::Stretch, 100.0);
  P().SetTempo(110.0);
  ASSERT_TRUE(PumpUntilRendersSettle());
  P().SetTempo(125.0);
  ASSERT_TRUE(PumpUntilRendersSettle());
  const std::string at_110 = std::string(kLoop) + "|stretch|0.90909";
  const std::string at_125 = std::string(kLoop) + "|stretch|0.80000";
  EXPECT_EQ(Inside(P()).rendered_order, (std::vector<std::string>{at_110, at_125}));

  // The key for 110 is already cached, so nothing is queued, the cached buffer is published at
  // once, and the key moves to the back of the order list as the most recent.
  P().SetTempo(110.0);
  EXPECT_TRUE(Inside(P()).render_pending.empty()) << "nothing is rendered again";
  EXPECT_EQ(Published().play[0], Inside(P()).rendered.at(at_110));
  EXPECT_EQ(Inside(P()).rendered_order, (std::vector<std::string>{at_125, at_110}));
}

// Thirty-nine SetTempo calls, from 100.5 up to 119.5. Steps of 0.5 add up exactly in binary
// floating point, so the last tempo is exactly 119.5.
TEST_F(RebuildTest, QuickSuccessiveTempoChangesEndWithEveryNeededKeyRenderedAndNothingPending) {
  // Long enough that batches queue up behind a running one and replace each other.
  PlaceLoop({0}, SyncMode::Stretch, 100.0, kLoop, 48000 * 4);
  // This sound is in slice mode at 95 bpm, so it gets a separate queue of keys that each tempo
  // change replaces.
  PlaceLoop({1}, SyncMode::Slice, 95.0, kOther, 48000 * 4);
  for (double bpm = 100.5; bpm < 120.0; bpm += 0.5) P().SetTempo(bpm);
  ASSERT_TRUE(PumpUntilRendersSettle());
  // These checks show the pads left their decoded buffers, so some render finished, not just the
  // last pending one.
  EXPECT_NE(Published().play[0], Inside(P()).buffers[kLoop]);
  EXPECT_NE(Published().play[1], Inside(P()).buffers[kOther]);
  EXPECT_EQ(Published().play[0], Inside(P()).rendered.at(std::string(kLoop) + "|stretch|0.83682"));
  EXPECT_EQ(Published().play[1], Inside(P()).rendered.at(std::string(kOther) + "|slice|0.79498"));
}

TEST_F(RebuildTest, SliceCountKeepsTheLastSliceRenderOfASound) {
  PlaceLoop({0}, SyncMode::Slice, 100.0);
  P().Rebuild();
  ASSERT_TRUE(PumpUntilRendersSettle());
  const int sliced = P().SliceCount(kLoop);
  EXPECT_GE(sliced, 1);
  // EditPad triggers its own rebuild. In stretch mode the pad no longer needs a slice render, yet
  // the test expects the earlier slice count to be kept.
  P().EditPad(0, [](Pad& pad) { pad.sync = SyncMode::Stretch; });
  ASSERT_TRUE(PumpUntilRendersSettle());
  EXPECT_EQ(P().SliceCount(kLoop), sliced);
  // A sound that was never sliced reports 0.
  EXPECT_EQ(P().SliceCount(kOther), 0);
  // GetSoundBuffer returns the decoded sound, not any render, and nullptr for an id with no
  // buffer.
  EXPECT_EQ(P().GetSoundBuffer(kLoop), Inside(P()).buffers[kLoop]);
  EXPECT_EQ(P().GetSoundBuffer(kOther), nullptr);
}

TEST_F(RebuildTest, PumpRebuildsForHostTempoMovesAboveFiveThousandthsOfABeat) {
  // The first pump records 120 as the tempo last seen, so each later change is measured from it.
  Inside(P()).host_tempo.store(120.0);
  P().OnMainThread();
  // A move of 0.004 is below the 0.005 threshold, and 0.006 is above it. The 0.004 move does not
  // replace the recorded tempo, so the later 120.006 is still measured from 120.
  Inside(P()).host_tempo.store(120.004);
  EXPECT_FALSE(Rebuilds([&] { P().OnMainThread(); }));
  Inside(P()).host_tempo.store(120.006);
  EXPECT_TRUE(Rebuilds([&] { P().OnMainThread(); }));
  // Once a rebuild has used the new host tempo, a pump with no further change must not rebuild
  // again.
  EXPECT_FALSE(Rebuilds([&] { P().OnMainThread(); })) << "an idle pump changes nothing";
}

TEST_F(RebuildTest, TrimKeepsTwentyFourRendersDroppingTheOldestFirst) {
  // Thirty renders against a cap of 24 means the six oldest, r100 to r105, go first.
  const std::vector<std::string> keys = CacheRenders(30);
  // OnMainThread runs the trim; nothing here calls Rebuild.
  P().OnMainThread();
  EXPECT_EQ(Inside(P()).rendered_order, std::vector<std::string>(keys.begin() + 6, keys.end()));
  EXPECT_EQ(Inside(P()).rendered.size(), 24u);
  EXPECT_FALSE(Inside(P()).rendered.contains(keys[5]));
}

TEST_F(RebuildTest, TrimStopsAtARenderStillInUse) {
  const std::vector<std::string> keys = CacheRenders(30);
  // This extra reference keeps the oldest render in use. Trimming stops at it instead of skipping
  // past it, so all thirty stay even though the cap is 24.
  const AudioBufferPtr held = Inside(P()).rendered[keys[0]];
  P().OnMainThread();
  EXPECT_EQ(Inside(P()).rendered_order, keys);
}

TEST_F(RebuildTest, DecodedSoundsStayWhileAPadOrAnyoneElseHoldsThem) {
  // Nothing holds this buffer but the map, and no pad names it, so the next pump drops it.
  Inside(P()).buffers["ast_UNUSED00000000000000000000"] = Tone(16);
  AudioBufferPtr held = Tone(16);
  // The test keeps its own reference, so the pump leaves this entry even though no pad names it.
  Inside(P()).buffers["ast_HELD0000000000000000000000"] = held;
  // Pad 3 names kLoop, which keeps the decoded buffer. Sync is off and the tempo unknown, so no
  // render is made.
  PlaceLoop({3}, SyncMode::Off, 0.0);
  P().OnMainThread();
  EXPECT_FALSE(Inside(P()).buffers.contains("ast_UNUSED00000000000000000000"));
  EXPECT_TRUE(Inside(P()).buffers.contains("ast_HELD0000000000000000000000"));
  EXPECT_TRUE(Inside(P()).buffers.contains(kLoop));
  // After the test drops its reference, the map holds the last one, and the next pump removes the
  // entry.
  held.reset();
  P().OnMainThread();
  EXPECT_FALSE(Inside(P()).buffers.contains("ast_HELD0000000000000000000000"));
}

TEST_F(RebuildTest, SoundDeliveryFillsOnlyAMissingDuration) {
  Inside(P()).sounds["ast_KNOWN000000000000000000000"].duration_ms = 1234;
  // operator[] creates an entry that has no duration yet.
  Inside(P()).sounds["ast_NEW00000000000000000000000"];
  std::vector<Delivery> deliveries;
  deliveries.push_back(SoundDelivery(Delivery::Kind::Sound, "ast_KNOWN000000000000000000000", Tone(48000)));
  // 22050 frames at 44100 Hz is half a second, so the expected duration is 500 ms.
  deliveries.push_back(SoundDelivery(Delivery::Kind::Sound, "ast_NEW00000000000000000000000", Tone(22050, 440, 44100)));
  // A delivery without a buffer must not add an entry to the decoded-sounds map.
  deliveries.push_back(SoundDelivery(Delivery::Kind::Sound, "ast_NONE0000000000000000000000", nullptr));
  Inside(P()).kit.pads[0].asset_id = "ast_NEW00000000000000000000000";
  Inside(P()).kit.pads[1].asset_id = "ast_KNOWN000000000000000000000";
  // Pads 0 and 1 name the delivered sounds, so the pump rebuilds and pad 0 gets a buffer to play.
  EXPECT_TRUE(Rebuilds([&] { P().Pump(std::move(deliveries)); }));
  // The known duration stays at 1234 even though the delivered buffer is a different length.
  EXPECT_EQ(Inside(P()).sounds["ast_KNOWN000000000000000000000"].duration_ms, 1234);
  EXPECT_EQ(Inside(P()).sounds["ast_NEW00000000000000000000000"].duration_ms, 500);
  EXPECT_FALSE(Inside(P()).buffers.contains("ast_NONE0000000000000000000000"));
  EXPECT_NE(Published().play[0], nullptr);
}

// A buffer shared by several ids (one file named by two paths) counts once.
TEST_F(RebuildTest, SoundsPastTheInstanceTotalAreRefusedAndTheirPadsSaySo) {
  // With a limit of 10000: a and b together make 9600, and adding c would make 14400, so c is
  // refused. The fourth id carries a's buffer again, which adds nothing.
  Inside(P()).sound_total.SetLimit(10000);
  // Made before the pads name the files, so no load of its own races the deliveries below.
  P().Cloud();
  const std::vector<std::string> ids = {"file:/sounds/a.wav", "file:/sounds/b.wav", "file:/sounds/c.wav",
                                        "file:/sounds/link-to-a.wav"};
  for (size_t pad = 0; pad < ids.size(); ++pad) Inside(P()).kit.pads[pad].asset_id = ids[pad];
  const AudioBufferPtr a = Tone(4800);
  std::vector<Delivery> deliveries;
  deliveries.push_back(SoundDelivery(Delivery::Kind::Sound, ids[0], a));
  deliveries.push_back(SoundDelivery(Delivery::Kind::Sound, ids[1], Tone(4800)));
  deliveries.push_back(SoundDelivery(Delivery::Kind::Sound, ids[2], Tone(4800)));
  deliveries.push_back(SoundDelivery(Delivery::Kind::Sound, ids[3], a));
  P().Pump(std::move(deliveries));

  EXPECT_TRUE(Inside(P()).buffers.contains(ids[0]));
  EXPECT_TRUE(Inside(P()).buffers.contains(ids[1]));
  EXPECT_FALSE(Inside(P()).buffers.contains(ids[2])) << "9600 kept and 4800 more pass 10000";
  EXPECT_EQ(Inside(P()).buffers[ids[3]], a) << "the same buffer again holds nothing more";
  // The refused sound stays out of the decoded-sounds map, so its pad has nothing to play.
  EXPECT_EQ(Published().play[2], nullptr);
  {
    // The session's view is read under its mutex, because other code uses that mutex when it
    // changes the view.
    std::lock_guard lock(P().Cloud().mutex);
    const CloudSession::SoundStatus& status = P().Cloud().view.sounds[ids[2]];
    EXPECT_EQ(status.state, CloudSession::SoundState::Failed);
    EXPECT_EQ(status.message, kTooMuchSoundText);
  }
  // Refused, it is not asked for again by every pump.
  P().OnMainThread();
  std::lock_guard lock(P().Cloud().mutex);
  EXPECT_EQ(P().Cloud().view.sounds[ids[2]].state, CloudSession::SoundState::Failed);
}

TEST_F(RebuildTest, AnIdleRenderWorkerHandsItsWorkMemoryBack) {
  // Stretch on pad 0 and slice on pad 1 of the same 48000-frame sound make two renders in one
  // batch.
  PlaceLoop({0}, SyncMode::Stretch, 100.0, kLoop, 48000);
  Inside(P()).kit.pads[1].asset_id = kLoop;
  Inside(P()).kit.pads[1].sync = SyncMode::Slice;
  P().Rebuild();
  ASSERT_TRUE(PumpUntilRendersSettle());
  ASSERT_EQ(Inside(P()).rendered.size(), 2u);
  // Stopping waits for the batch's task, which ends by letting its memory go when nothing follows it.
  Inside(P()).render_worker.Stop();
  EXPECT_EQ(Inside(P()).render_scratch.mono.capacity(), 0u);
  EXPECT_EQ(Inside(P()).render_scratch.window.capacity(), 0u);
  EXPECT_TRUE(Inside(P()).render_scratch.spare_outputs.empty());
  EXPECT_TRUE(Inside(P()).renders_let_go.empty());
}

TEST_F(RebuildTest, PreviewOfAnotherSoundIsDropped) {
  // Only a preview whose id matches preview_id is accepted.
  Inside(P()).preview_id = "ast_WANTED00000000000000000000";
  std::vector<Delivery> deliveries;
  deliveries.push_back(SoundDelivery(Delivery::Kind::Preview, "ast_STALE000000000000000000000", Tone(480)));
  EXPECT_FALSE(Rebuilds([&] { P().Pump(std::move(deliveries)); }));
  // A dropped preview leaves the serial at 0, stores no buffer and queues no engine command.
  EXPECT_EQ(Inside(P()).preview_serial, 0);
  EXPECT_EQ(Inside(P()).preview_buffer, nullptr);
  EXPECT_TRUE(QueuedCommands(Inside(P()).engine).empty());
}

// The snapshot holding the preview is made pending before the command is queued. When the audio
// thread handles the Preview command, the buffer it names is already there.
TEST_F(RebuildTest, AcceptedPreviewIsPublishedBeforeItsCommandAndThenPlays) {
  const AudioBufferPtr preview = Tone(4800);
  Inside(P()).preview_id = "ast_WANTED00000000000000000000";
  std::vector<Delivery> deliveries;
  deliveries.push_back(SoundDelivery(Delivery::Kind::Preview, "ast_WANTED00000000000000000000", preview));
  P().Pump(std::move(deliveries));

  // The first accepted preview takes serial 1, and the queued command carries that same serial as
  // its value.
  ASSERT_EQ(Inside(P()).preview_serial, 1);
  const KitSnapshot* pending = SamplerEngineProbe::Pending(Inside(P()).engine);
  ASSERT_NE(pending, nullptr) << "the snapshot waits for the audio thread";
  EXPECT_EQ(pending->preview, preview);
  EXPECT_EQ(pending->preview_serial, 1);
  const std::vector<EngineCommand> queued = QueuedCommands(Inside(P()).engine);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, static_cast<uint8_t>(EngineCommandType::Preview));
  EXPECT_EQ(queued[0].value, 1);

  // Starting a block applies the pending snapshot and the queued command. The preview then plays
  // on a voice with pad -1, which marks a voice tied to no pad.
  Inside(P()).engine.BeginBlock(256, 120.0);
  const auto& voices = SamplerEngineProbe::Voices(Inside(P()).engine);
  EXPECT_TRUE(std::any_of(voices.begin(), voices.end(), [&](const Voice& voice) {
    return voice.active && voice.pad == -1 && voice.buffer == preview;
  }));
}

TEST_F(RebuildTest, StoppedPreviewIgnoresItsLateDelivery) {
  P().PreviewSound("ast_WANTED00000000000000000000", "https://example.invalid/p.mp3");
  // StopPreview after PreviewSound means the delivery that arrives later must not start playback
  // or raise the serial.
  P().StopPreview();
  std::vector<Delivery> deliveries;
  deliveries.push_back(SoundDelivery(Delivery::Kind::Preview, "ast_WANTED00000000000000000000", Tone(480)));
  P().Pump(std::move(deliveries));
  EXPECT_EQ(Inside(P()).preview_serial, 0);
}

TEST_F(RebuildTest, KitFileOpensWithItsIdentityAndSounds) {
  // A non-empty status shows that opening a kit clears it.
  Inside(P()).status = "old status";
  Delivery opened;
  opened.kind = Delivery::Kind::KitOpened;
  opened.path = "/kits/Groove.json";
  opened.document = nlohmann::json::parse(R"({
    "format": "Kelvara kit", "title": "Groove", "id": 42,
    "kit": {"bpm": 96, "banks": [{"pads": [{"asset_id": "file:/l/a.wav", "sync": "stretch"}]}]},
    "sounds": {"file:/l/a.wav": {"title": "a", "bpm": 100}}
  })");
  // Host calls are cleared first, so the mark_dirty count below covers only this pump.
  host_.ClearCalls();
  P().Pump({opened});
  EXPECT_EQ(Inside(P()).meta.title, "Groove");
  EXPECT_EQ(Inside(P()).meta.visibility, "private");
  // The file's numeric id field does not become the meta id, so a kit opened from a file has no
  // account id.
  EXPECT_EQ(Inside(P()).meta.id, "");
  EXPECT_TRUE(Inside(P()).meta.editable);
  EXPECT_EQ(Inside(P()).meta.owner, "");
  EXPECT_EQ(Inside(P()).kit_file, "/kits/Groove.json");
  EXPECT_EQ(Inside(P()).status, "");
  EXPECT_FALSE(Inside(P()).unsaved);
  EXPECT_EQ(Inside(P()).kit.pads[0].asset_id, "file:/l/a.wav");
  EXPECT_EQ(Inside(P()).kit.pads[0].sync, SyncMode::Stretch);
  EXPECT_DOUBLE_EQ(Inside(P()).kit.bpm, 96.0);
  // The kit's bpm is copied into the plug-in tempo as well as into the kit.
  EXPECT_DOUBLE_EQ(Inside(P()).tempo.load(), 96.0);
  EXPECT_DOUBLE_EQ(Inside(P()).sounds.at("file:/l/a.wav").bpm, 100.0);
  EXPECT_EQ(host_.Count("state.mark_dirty"), 1u);
  // Opening the kit creates a session, which is asked for the sounds its pads name.
  ASSERT_NE(Inside(P()).cloud, nullptr) << "the session is asked for the kit's sounds";
}

// A kit from the account: pads 0..2 use a described sound and two that the service withholds.
kelvara::CloudKit AccountKit() {
  return kelvara::CloudKitFromJson(nlohmann::json::parse(R"({
    "id": "kit_7", "title": "Night Drums", "visibility": "public", "editable": false,
    "owner": {"id": "u2", "name": "Bea Lund", "handle": "bea"},
    "data": {"bpm": 92, "banks": [{"pads": [
      {"asset_id": "ast_AAAAAAAAAAAAAAAAAAAAAAAAAA"}, {"asset_id": "ast_BBBBBBBBBBBBBBBBBBBBBBBBBB"},
      {"asset_id": "ast_CCCCCCCCCCCCCCCCCCCCCCCCCC"}, {"asset_id": "file:/home/bea/secret.wav"}]}]},
    "sounds": {
      "ast_AAAAAAAAAAAAAAAAAAAAAAAAAA": {"title": "Kick", "pack": {"title": "Drums"}, "publisher": "Pub",
        "sample_type": "one-shot", "bpm": 92, "key": "C", "duration_ms": 350, "size_bytes": 4096,
        "audio": "https://cdn/a.wav", "preview": "https://cdn/a.mp3"},
      "ast_BBBBBBBBBBBBBBBBBBBBBBBBBB": null,
      "ast_CCCCCCCCCCCCCCCCCCCCCCCCCC": null
    },
    "unavailable": {"ast_BBBBBBBBBBBBBBBBBBBBBBBBBB": {"reason": "License withdrawn"}}
  })"));
}

// The delivery carries only the account record and no path, which is how the tests tell an account
// kit from a file.
Delivery OpenedFromAccount(kelvara::CloudKit record) {
  Delivery opened;
  opened.kind = Delivery::Kind::KitOpened;
  opened.cloud_kit = std::move(record);
  return opened;
}

TEST_F(RebuildTest, AccountKitOpensWithItsIdentitySoundsAndWhatIsNotAvailable) {
  // A file kit with unsaved edits beforehand shows that opening from the account clears both.
  Inside(P()).kit_file = "/kits/Old.json";
  Inside(P()).unsaved = true;
  host_.ClearCalls();
  P().Pump({OpenedFromAccount(AccountKit())});
  // The owner shown is the handle, not the display name.
  EXPECT_EQ(Inside(P()).meta, (KitMeta{"kit_7", "Night Drums", "public", false, "bea"}));
  EXPECT_EQ(Inside(P()).kit_file, "");
  // The two null sound records make the count of 2 in the status.
  EXPECT_EQ(Inside(P()).status, "2 sound(s) of this kit are not available to you.");
  EXPECT_FALSE(Inside(P()).unsaved);
  EXPECT_EQ(host_.Count("state.mark_dirty"), 1u);
  EXPECT_DOUBLE_EQ(Inside(P()).kit.bpm, 92.0);
  EXPECT_EQ(Inside(P()).kit.pads[0].asset_id, "ast_AAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(Inside(P()).kit.pads[1].asset_id, "ast_BBBBBBBBBBBBBBBBBBBBBBBBBB");

  SoundInfo kick;
  kick.title = "Kick";
  kick.pack = "Drums";
  kick.publisher = "Pub";
  kick.sample_type = "one-shot";
  kick.bpm = 92.0;
  kick.key = "C";
  kick.duration_ms = 350;
  kick.size_bytes = 4096;
  kick.audio = "https://cdn/a.wav";
  kick.preview = "https://cdn/a.mp3";
  EXPECT_EQ(Inside(P()).sounds.at("ast_AAAAAAAAAAAAAAAAAAAAAAAAAA"), kick);
  SoundInfo withheld;
  // A withheld sound keeps only the reason the unavailable map gives.
  withheld.unavailable = "License withdrawn";
  EXPECT_EQ(Inside(P()).sounds.at("ast_BBBBBBBBBBBBBBBBBBBBBBBBBB"), withheld);
  // With no reason in the unavailable map, the fallback reason is "removed".
  withheld.unavailable = "removed";
  EXPECT_EQ(Inside(P()).sounds.at("ast_CCCCCCCCCCCCCCCCCCCCCCCCCC"), withheld);
}

TEST_F(RebuildTest, AccountKitNeverOpensALocalPathItNames) {
  P().Pump({OpenedFromAccount(AccountKit())});
  // A local path in an account kit leaves the pad empty, and the path is never asked for through
  // the session.
  EXPECT_EQ(Inside(P()).kit.pads[3].asset_id, "");
  ASSERT_NE(Inside(P()).cloud, nullptr);
  const std::lock_guard lock(Inside(P()).cloud->mutex);
  EXPECT_FALSE(Inside(P()).cloud->view.sounds.contains("file:/home/bea/secret.wav"));
}

TEST_F(RebuildTest, AccountKitVisibilityOwnerAndStatusFallBack) {
  struct Case {
    const char* visibility;
    const char* handle;
    const char* name;
    bool editable;
    bool every_sound_described;
    KitMeta meta;
    const char* status;
  };
  // An empty visibility falls back to private. The owner falls back from handle to name, then to
  // an empty string. Replacing every null sound with an empty record leaves nothing unavailable,
  // so the status is empty.
  const Case cases[] = {
      {"", "", "Bea Lund", true, true, {"kit_7", "Night Drums", "private", true, "Bea Lund"}, ""},
      {"unlisted", "bea", "Bea Lund", false, false,
       {"kit_7", "Night Drums", "unlisted", false, "bea"}, "2 sound(s) of this kit are not available to you."},
      {"", "", "", false, true, {"kit_7", "Night Drums", "private", false, ""}, ""},
  };
  for (const Case& c : cases) {
    kelvara::CloudKit record = AccountKit();
    record.summary.visibility = c.visibility;
    record.summary.owner.handle = c.handle;
    record.summary.owner.name = c.name;
    record.editable = c.editable;
    if (c.every_sound_described) {
      for (auto& [id, sound] : record.sounds) sound = kelvara::KitSound{};
    }
    // The status is reset before each pass so a case that expects an empty status proves it was
    // cleared.
    Inside(P()).status = "old status";
    P().Pump({OpenedFromAccount(std::move(record))});
    EXPECT_EQ(Inside(P()).meta, c.meta) << c.name;
    EXPECT_EQ(Inside(P()).status, c.status) << c.name;
  }
}

// Starts each test with kick on pad 0, snare on pad 1 and kick again on pad 2. The decoded buffers
// are already in place, so a save can be checked without any load.
class SavedKitTest : public RebuildTest {
 protected:
  void SetUp() override {
    RebuildTest::SetUp();
    P().LoadFilesToPads(0, {"/l/kick.wav", "/l/snare.wav"});
    Inside(P()).kit.pads[2].asset_id = "file:/l/kick.wav";
    kick_ = Tone(480);
    Inside(P()).buffers["file:/l/kick.wav"] = kick_;
    Inside(P()).buffers["file:/l/snare.wav"] = Tone(480);
    // Host calls are cleared, so mark_dirty counts cover only what the test itself pumps.
    host_.ClearCalls();
  }

  Delivery Saved(const std::string& kit_id, bool with_uploads) const {
    Delivery saved;
    saved.kind = Delivery::Kind::KitSaved;
    saved.kit_id = kit_id;
    // The delivery records the kit revision at the time it is built. Tests that call NewKit or
    // EditPad before pumping it make that revision older than the kit's.
    saved.kit_revision = Inside(*plugin_).kit_revision;
    if (with_uploads) {
      // Each local file id maps to the service id it was uploaded as.
      saved.uploaded = {{"file:/l/kick.wav", "ast_KICK0000000000000000000000"},
                        {"file:/l/snare.wav", "ast_SNARE000000000000000000000"}};
    }
    return saved;
  }

  AudioBufferPtr kick_;
};

TEST_F(SavedKitTest, UploadsRenamePadsKeepTheirBuffersAndMarkTheKitSaved) {
  // Loading files onto pads left the kit unsaved.
  EXPECT_TRUE(Inside(P()).unsaved);
  EXPECT_TRUE(Rebuilds([&] { P().Pump({Saved("kit_9", true)}); }));
  EXPECT_EQ(Inside(P()).kit.pads[0].asset_id, "ast_KICK0000000000000000000000");
  EXPECT_EQ(Inside(P()).kit.pads[1].asset_id, "ast_SNARE000000000000000000000");
  // Both pads that named kick.wav are renamed, including pad 2, which was set by hand.
  EXPECT_EQ(Inside(P()).kit.pads[2].asset_id, "ast_KICK0000000000000000000000");
  // The buffer moves under the new id rather than being decoded again.
  EXPECT_EQ(Inside(P()).buffers.at("ast_KICK0000000000000000000000"), kick_) << "no reload";
  EXPECT_EQ(Inside(P()).sounds.at("ast_KICK0000000000000000000000").title, "kick");
  EXPECT_EQ(Published().play[0], kick_);
  EXPECT_EQ(Inside(P()).meta.id, "kit_9");
  EXPECT_TRUE(Inside(P()).meta.editable);
  EXPECT_FALSE(Inside(P()).unsaved);
  EXPECT_EQ(host_.Count("state.mark_dirty"), 1u);
  // No pad still names a local file after every file was uploaded.
  EXPECT_EQ(P().CountLocalPads(), 0);
}

TEST_F(SavedKitTest, UploadedSoundsTakeTheServiceAddressesAndANonZeroSize) {
  Inside(P()).sounds["file:/l/kick.wav"].size_bytes = 111;
  Inside(P()).sounds["file:/l/snare.wav"].size_bytes = 222;
  Delivery saved = Saved("kit_9", true);
  // The service record supplies addresses and, for kick only, a size and a different title.
  saved.cloud_kit = kelvara::CloudKitFromJson(nlohmann::json::parse(R"({"id": "kit_9", "sounds": {
    "ast_KICK0000000000000000000000": {"audio": "https://cdn/k.wav", "preview": "https://cdn/k.mp3",
                                      "size_bytes": 9000, "title": "Renamed"},
    "ast_SNARE000000000000000000000": {"audio": "https://cdn/s.wav", "preview": "https://cdn/s.mp3"}}})"));
  P().Pump({saved});

  struct Case {
    const char* id;
    const char* title;
    const char* audio;
    const char* preview;
    int64_t size_bytes;
  };
  // The title stays the local one, "kick", not "Renamed". Snare has no size in the service record,
  // so it keeps 222. The old local entry for kick keeps its own values.
  const Case cases[] = {
      {"ast_KICK0000000000000000000000", "kick", "https://cdn/k.wav", "https://cdn/k.mp3", 9000},
      {"ast_SNARE000000000000000000000", "snare", "https://cdn/s.wav", "https://cdn/s.mp3", 222},
      {"file:/l/kick.wav", "kick", "", "", 111},
  };
  for (const Case& c : cases) {
    const SoundInfo& info = Inside(P()).sounds.at(c.id);
    EXPECT_EQ(info.title, c.title) << c.id;
    EXPECT_EQ(info.audio, c.audio) << c.id;
    EXPECT_EQ(info.preview, c.preview) << c.id;
    EXPECT_EQ(info.size_bytes, c.size_bytes) << c.id;
  }
  EXPECT_EQ(Inside(P()).buffers.at("ast_KICK0000000000000000000000"), kick_);
  EXPECT_EQ(Inside(P()).kit.pads[1].asset_id, "ast_SNARE000000000000000000000");
  EXPECT_FALSE(Inside(P()).unsaved);
}

TEST_F(SavedKitTest, StaleSaveIgnoresItsServiceRecordsToo) {
  Delivery saved = Saved("kit_9", true);
  saved.cloud_kit = kelvara::CloudKitFromJson(nlohmann::json::parse(
      R"({"sounds": {"ast_KICK0000000000000000000000": {"audio": "https://cdn/k.wav"}}})"));
  // NewKit moves past the revision the delivery captured, so none of the save applies, not even
  // its service records.
  P().NewKit();
  P().Pump({saved});
  EXPECT_FALSE(Inside(P()).sounds.contains("ast_KICK0000000000000000000000"));
  EXPECT_EQ(Inside(P()).meta.id, "");
}

TEST_F(SavedKitTest, SaveThatFailedAfterItsUploadsLeavesTheKitUnsaved) {
  // An empty kit id means the account save failed after uploading. The pads are still renamed, but
  // there is no kit id and the kit stays unsaved.
  P().Pump({Saved("", true)});
  EXPECT_EQ(Inside(P()).kit.pads[1].asset_id, "ast_SNARE000000000000000000000");
  EXPECT_EQ(Inside(P()).meta.id, "");
  EXPECT_TRUE(Inside(P()).unsaved);
  EXPECT_EQ(host_.Count("state.mark_dirty"), 1u);
}

TEST_F(SavedKitTest, AnAccountSaveThatLeftAFileOutKeepsTheKitUnsaved) {
  Delivery saved = Saved("kit_9", true);
  // The snare file was not uploaded, so pad 1 keeps its local id.
  saved.uploaded.erase("file:/l/snare.wav");
  P().Pump({saved});
  EXPECT_EQ(Inside(P()).meta.id, "kit_9");
  EXPECT_EQ(Inside(P()).kit.pads[0].asset_id, "ast_KICK0000000000000000000000");
  EXPECT_EQ(Inside(P()).kit.pads[1].asset_id, "file:/l/snare.wav");
  EXPECT_TRUE(Inside(P()).unsaved) << "the account's copy has that pad empty";
}

TEST_F(SavedKitTest, EditsMadeWhileTheSaveRanKeepTheKitUnsaved) {
  P().Pump({Saved("kit_8", true)});
  ASSERT_FALSE(Inside(P()).unsaved);
  // Built before the edit, so it carries the revision from before EditPad. The kit id is still
  // applied, but the kit stays unsaved.
  const Delivery saved = Saved("kit_9", false);
  P().EditPad(5, [](Pad& pad) { pad.gain_db = -6.0f; });
  P().Pump({saved});
  EXPECT_EQ(Inside(P()).meta.id, "kit_9");
  EXPECT_TRUE(Inside(P()).unsaved);
}

TEST_F(SavedKitTest, SaveOfAnEarlierKitLeavesANewKitAlone) {
  const Delivery saved = Saved("kit_9", true);
  P().NewKit();
  host_.ClearCalls();
  // A save from before NewKit must not rebuild, set an id or a file, or mark the host state dirty.
  EXPECT_FALSE(Rebuilds([&] { P().Pump({saved}); }));
  EXPECT_EQ(Inside(P()).meta.id, "");
  EXPECT_EQ(Inside(P()).kit_file, "");
  EXPECT_FALSE(Inside(P()).unsaved);
  EXPECT_EQ(host_.Count("state.mark_dirty"), 0u);
}

TEST_F(SavedKitTest, SaveToAFileSetsTheKitFile) {
  // A save to a file carries a path and no kit id. The path becomes the kit file and the kit is
  // marked saved.
  Delivery saved = Saved("", false);
  saved.path = "/kits/Mine.json";
  P().Pump({saved});
  EXPECT_EQ(Inside(P()).kit_file, "/kits/Mine.json");
  EXPECT_FALSE(Inside(P()).unsaved);
  EXPECT_EQ(Inside(P()).meta.id, "");
}

}  // namespace
}  // namespace padloom::test
