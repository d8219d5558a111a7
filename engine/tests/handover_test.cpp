#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"

namespace padloom {
namespace {

using test::Constant;

// A snapshot whose deletion shows: its preview buffer is held by nothing else, so the weak
// pointer expires exactly when the snapshot is deleted.
struct Probe {
  std::unique_ptr<KitSnapshot> snapshot;
  std::weak_ptr<const AudioBuffer> alive;
};

Probe MakeProbe() {
  Probe probe{test::Snapshot(Constant(4800)), {}};
  probe.snapshot->preview = Constant(16);
  probe.alive = probe.snapshot->preview;
  return probe;
}

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.Prepare(48000.0, 256); }
  void Block() { engine.BeginBlock(256, 120.0); }
  std::weak_ptr<const AudioBuffer> Publish() {
    Probe probe = MakeProbe();
    engine.PublishSnapshot(std::move(probe.snapshot));
    return probe.alive;
  }

  SamplerEngine engine;
};

TEST_F(HandoverTest, ASnapshotReplacedBeforeTheAudioThreadTookItIsFreedAtTheNextReclaim) {
  const auto first = Publish();
  const auto second = Publish();
  Block();
  EXPECT_EQ(SamplerEngineProbe::Current(engine)->preview, second.lock());
  EXPECT_FALSE(first.expired());
  engine.ReclaimSnapshots();
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(second.expired());
}

TEST_F(HandoverTest, ReplacedSnapshotsAreRetiredAndFreedOnlyOnTheMainThread) {
  const auto first = Publish();
  Block();
  const auto second = Publish();
  Block();
  EXPECT_EQ(SamplerEngineProbe::Current(engine)->preview, second.lock());
  EXPECT_FALSE(first.expired());  // retired, waiting for the main thread
  engine.ReclaimSnapshots();
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(second.expired());
  engine.ReclaimSnapshots();
  EXPECT_FALSE(second.expired());
}

TEST_F(HandoverTest, WithEveryRetiredSlotFullANewSnapshotWaitsForAReclaim) {
  std::vector<std::weak_ptr<const AudioBuffer>> probes;
  for (int i = 0; i <= kRetiredSlots; ++i) {
    probes.push_back(Publish());
    Block();
  }
  ASSERT_EQ(SamplerEngineProbe::Current(engine)->preview, probes.back().lock());
  const auto waiting = Publish();
  Block();
  EXPECT_EQ(SamplerEngineProbe::Current(engine)->preview, probes.back().lock());
  EXPECT_NE(SamplerEngineProbe::Pending(engine), nullptr);

  engine.ReclaimSnapshots();
  for (int i = 0; i < kRetiredSlots; ++i) EXPECT_TRUE(probes[static_cast<size_t>(i)].expired()) << i;
  EXPECT_FALSE(waiting.expired());
  Block();
  EXPECT_EQ(SamplerEngineProbe::Current(engine)->preview, waiting.lock());
}

TEST_F(HandoverTest, DestroyingTheEngineFreesASnapshotInEveryRoleOnce) {
  std::vector<std::weak_ptr<const AudioBuffer>> probes;
  {
    SamplerEngine doomed;
    doomed.Prepare(48000.0, 64);
    const auto publish = [&] {
      Probe probe = MakeProbe();
      probes.push_back(probe.alive);
      doomed.PublishSnapshot(std::move(probe.snapshot));
    };
    publish();
    doomed.BeginBlock(64, 120.0);  // current
    publish();
    doomed.BeginBlock(64, 120.0);  // the first is retired
    publish();
    publish();  // the third is superseded, the fourth pending
    for (const auto& probe : probes) EXPECT_FALSE(probe.expired());
  }
  for (const auto& probe : probes) EXPECT_TRUE(probe.expired());
}

TEST_F(HandoverTest, TheCommandRingHoldsFiveHundredElevenCommands) {
  engine.PublishSnapshot(test::Snapshot(Constant(4800)));
  for (int i = 0; i < 512; ++i) engine.QueueNoteOn(3, 100);
  Block();
  EXPECT_EQ(engine.ReadMeters().pad_triggers[3], 511);
  for (int i = 0; i < 511; ++i) engine.QueueNoteOn(3, 100);
  Block();
  EXPECT_EQ(engine.ReadMeters().pad_triggers[3], 1022);
}

// A timed note-on or note-off for the table of the scheduling test.
struct TimedCommand {
  bool on;
  int pad;
  int64_t due_ns;  // 0: untimed
};

// Queues the commands on a fresh engine and runs blocks of 256 frames stamped 16/3 ms apart from
// `start_ns` on (each asked for later by asked_late_ns[block] when given), each command at the frame the
// engine places it: where each one ran, counted from the
// first block's start (-1 for one that never ran).
std::vector<int64_t> FramesRunAt(const std::vector<TimedCommand>& commands, int64_t start_ns, int blocks,
                                 const std::vector<int64_t>& asked_late_ns = {}) {
  SamplerEngine timed;
  timed.Prepare(48000.0, 256);
  timed.PublishSnapshot(test::Snapshot(Constant(48000)));
  for (const TimedCommand& c : commands) {
    if (c.on) {
      timed.QueueNoteOn(c.pad, 100, c.due_ns);
    } else {
      timed.QueueNoteOff(c.pad, c.due_ns);
    }
  }
  std::vector<int64_t> ran(commands.size(), -1);
  size_t next = 0;
  const auto note_run = [&](int block, uint32_t frame) {
    for (const uint32_t read = SamplerEngineProbe::CommandReadIndex(timed); next < commands.size() && next != read;
         ++next) {
      ran[next] = block * 256 + frame;
    }
  };
  for (int block = 0; block < blocks; ++block) {
    const int64_t late = static_cast<size_t>(block) < asked_late_ns.size() ? asked_late_ns[static_cast<size_t>(block)] : 0;
    timed.BeginBlock(256, 120.0, start_ns + block * 256 * 1'000'000'000LL / 48000 + late);  // runs what is due at 0
    note_run(block, 0);
    for (uint32_t frame = timed.NextCommandFrame(); frame != kNoCommandDue; frame = timed.NextCommandFrame()) {
      timed.RunCommandsDueBy(frame);
      note_run(block, frame);
    }
  }
  return ran;
}

// Timed commands land at the output frame of their due time, in order. A note-on too late for its time
// goes at once and those after it carry its lateness, less a millisecond each; notes due at one moment start 3 ms (144 frames)
// apart, a push that no later note inherits; a note-off keeps its note's held length.
TEST_F(HandoverTest, TimedCommandsRunAtTheFrameOfTheirTime) {
  constexpr int64_t kStart = 1'000'000'000;  // the first block's clock time
  constexpr int64_t kMs = 1'000'000;
  const auto on = [](int pad, int64_t due) { return TimedCommand{true, pad, due}; };
  const auto off = [](int pad, int64_t due) { return TimedCommand{false, pad, due}; };
  struct Case {
    const char* what;
    std::vector<TimedCommand> commands;
    std::vector<int64_t> frames;  // where each ran
  } const cases[] = {
      {"untimed at the first block's start", {on(0, 0), on(1, 0)}, {0, 0}},
      {"inside the first block", {on(0, kStart + 2 * kMs)}, {96}},
      {"in a later block", {on(0, kStart + 8 * kMs)}, {384}},
      {"late goes at once", {on(0, kStart - 10 * kMs)}, {0}},
      {"a chord: three milliseconds apart", {on(0, kStart + 2 * kMs), on(1, kStart + 2 * kMs)}, {96, 240}},
      {"one pad twice at one time: apart too", {on(0, kStart + 2 * kMs), on(0, kStart + 2 * kMs)}, {96, 240}},
      {"the split is not carried into the next note",
       {on(0, kStart + 2 * kMs), on(1, kStart + 2 * kMs), on(0, kStart + 12 * kMs), on(1, kStart + 12 * kMs)},
       {96, 240, 576, 720}},
      {"a late burst keeps its spacing less a millisecond a tap",
       {on(0, kStart - 30 * kMs), on(1, kStart - 20 * kMs), on(2, kStart - 10 * kMs)},
       {0, 432, 864}},
      {"a late roll comes back to its own time",
       {on(0, kStart - 2 * kMs), on(0, kStart + 8 * kMs), on(0, kStart + 18 * kMs), on(0, kStart + 28 * kMs)},
       {0, 432, 864, 1344}},
      {"a late chord carries its lateness, not its split",
       {on(0, kStart - 10 * kMs), on(1, kStart - 10 * kMs), on(0, kStart + 20 * kMs), on(1, kStart + 20 * kMs)},
       {0, 144, 1392, 1536}},
      {"lateness is not carried past a pause",
       {on(0, kStart - 10 * kMs), on(1, kStart + 100 * kMs)},
       {0, 4800}},
      {"in order, even when due earlier", {on(0, kStart + 4 * kMs), on(1, kStart + 2 * kMs)}, {192, 336}},
      {"an untimed command waits behind a timed one", {on(0, kStart + 3 * kMs), on(1, 0)}, {144, 144}},
      {"beyond the horizon: another clock, at once", {on(0, kStart + 5'000 * kMs)}, {0}},
      {"a note-off at its time", {on(0, kStart + 2 * kMs), off(0, kStart + 6 * kMs)}, {96, 288}},
      {"a late note keeps its held length",
       {on(0, kStart - 10 * kMs), off(0, kStart - 5 * kMs)},
       {0, 240}},
      {"a split note keeps its held length",
       {on(0, kStart + 2 * kMs), on(1, kStart + 2 * kMs), off(0, kStart + 3 * kMs), off(1, kStart + 3 * kMs)},
       {96, 240, 240, 288}},
  };
  for (const Case& c : cases) EXPECT_EQ(FramesRunAt(c.commands, kStart, 24), c.frames) << c.what;
}

// The output plays block after block: a block asked for late keeps the notes in it at their frames, and
// one asked for far later (the host paused) starts the output's clock again.
TEST_F(HandoverTest, TimedNotesFollowTheOutputsClockNotWhenEachBlockWasAskedFor) {
  constexpr int64_t kStart = 1'000'000'000;
  constexpr int64_t kMs = 1'000'000;
  const std::vector<TimedCommand> in_block_three = {{true, 0, kStart + 18 * kMs}};
  EXPECT_EQ(FramesRunAt(in_block_three, kStart, 8, {0, 0, 0, 3 * kMs}), std::vector<int64_t>{864});
  EXPECT_EQ(FramesRunAt(in_block_three, kStart, 8, {0, 2 * kMs, 1 * kMs, 3 * kMs, 4 * kMs}), std::vector<int64_t>{864});
  // Paused for 300 ms after block 3: block 5 is heard at kStart + 326.67 ms.
  const std::vector<int64_t> paused(8, 300 * kMs);
  std::vector<int64_t> after_pause(paused);
  std::fill_n(after_pause.begin(), 4, 0);
  const std::vector<TimedCommand> in_block_five = {{true, 0, kStart + 300 * kMs + 80 * kMs / 3 + kMs}};
  EXPECT_EQ(FramesRunAt(in_block_five, kStart, 8, after_pause), std::vector<int64_t>{5 * 256 + 48});
}

// 32 chords of two pads 90 ms apart, both keys of each with one time: every chord starts at its own time,
// however many came before.
TEST_F(HandoverTest, RepeatedChordsKeepTheirTime) {
  constexpr int64_t kStart = 1'000'000'000;
  constexpr int64_t kMs = 1'000'000;
  std::vector<TimedCommand> commands;
  for (int chord = 0; chord < 32; ++chord) {
    const int64_t due = kStart + (5 + 90 * chord) * kMs;
    commands.insert(commands.end(), {{true, 0, due}, {true, 1, due}, {false, 0, due + 40 * kMs},
                                     {false, 1, due + 40 * kMs}});
  }
  const std::vector<int64_t> ran = FramesRunAt(commands, kStart, 600);
  for (int chord = 0; chord < 32; ++chord) {
    const int64_t due = (5 + 90 * chord) * 48;
    const auto at = static_cast<size_t>(chord * 4);
    EXPECT_EQ(ran[at], due) << "chord " << chord;
    EXPECT_EQ(ran[at + 1], due + 144) << "chord " << chord;
    EXPECT_EQ(ran[at + 2], due + 40 * 48) << "chord " << chord;
    EXPECT_EQ(ran[at + 3], due + 144 + 40 * 48) << "chord " << chord;
  }
}

TEST_F(HandoverTest, CommandsStartStopAndPreviewAsTheyShould) {
  auto snapshot = test::Snapshot(Constant(48000, 1.0f, 2));
  snapshot->pads[2].mode = PadMode::Gate;
  snapshot->preview = Constant(48000);
  snapshot->preview_serial = 5;
  engine.PublishSnapshot(std::move(snapshot));
  // The stage of the pad's active voice, -1 without one.
  const auto stage_of = [&](int pad) {
    for (const auto& voice : SamplerEngineProbe::Voices(engine)) {
      if (voice.active && voice.pad == pad) return static_cast<int>(voice.stage);
    }
    return -1;
  };

  engine.QueueNoteOn(2, 127);
  engine.QueuePreview(5);
  engine.QueueNoteOn(-1, 127);
  engine.QueueNoteOn(64, 127);
  Block();
  EXPECT_EQ(stage_of(2), kStageAttack);
  EXPECT_EQ(stage_of(-1), kStageDecay);
  EXPECT_EQ(test::CountActiveVoices(engine), 2);

  engine.QueueStopPad(-1);  // no pad is meant: the preview plays on
  engine.QueueNoteOff(2);
  Block();
  EXPECT_EQ(stage_of(-1), kStageDecay);
  EXPECT_EQ(stage_of(2), kStageRelease);

  engine.QueuePreview(6);  // not the current preview: the running one fades, none starts
  Block();
  EXPECT_EQ(stage_of(-1), kStageRelease);
  EXPECT_EQ(test::CountActiveVoices(engine), 2);

  engine.QueuePreview(5);
  engine.QueueStopPreviews();
  engine.QueueNoteOn(9, 127);
  engine.QueueStopAll();
  Block();
  for (const auto& voice : SamplerEngineProbe::Voices(engine)) {
    if (voice.active) {
      EXPECT_EQ(voice.stage, kStageRelease) << voice.pad;
    }
  }
}

TEST_F(HandoverTest, EditorCountersTriggersLastNoteAndPeaks) {
  engine.StartPad(4, 100);  // no snapshot yet: counted, nothing plays
  engine.NoteOnByKey(40, 100);
  EXPECT_EQ(engine.ReadMeters().pad_triggers[4], 1);
  EXPECT_EQ(engine.ReadMeters().last_note, (1 << 8) | 40);

  engine.PublishSnapshot(test::Snapshot());  // pads without sounds
  Block();
  engine.NoteOnByKey(40, 100);
  EXPECT_EQ(engine.ReadMeters().pad_triggers[4], 2);
  EXPECT_EQ(engine.ReadMeters().last_note, (2 << 8) | 40);
  engine.NoteOnByKey(41, 0);  // a note-off: the last note stays
  EXPECT_EQ(engine.ReadMeters().last_note, (2 << 8) | 40);
  EXPECT_EQ(engine.ReadMeters().pad_triggers[5], 0);
  engine.NoteOnByKey(200, 100);  // keys keep seven bits
  EXPECT_EQ(engine.ReadMeters().last_note & 0xFF, 200 & 0x7F);

  SamplerEngineProbe::SetLastNote(engine, static_cast<int32_t>(0x7FFFFF00u | 7u));
  engine.NoteOnByKey(60, 100);
  EXPECT_EQ(static_cast<uint32_t>(engine.ReadMeters().last_note), 0x80000000u | 60u);
  SamplerEngineProbe::SetLastNote(engine, static_cast<int32_t>(0xFFFFFF00u | 7u));
  engine.NoteOnByKey(61, 100);
  EXPECT_EQ(engine.ReadMeters().last_note, 61);

  engine.PublishSnapshot(test::Snapshot(Constant(48000, 0.5f, 2)));
  Block();
  engine.QueueNoteOn(0, 127);
  Block();
  engine.RenderVoices(0, 256);
  std::vector<float> left(256), right(256);
  FxSettings fx;
  fx.volume = 1.0f;
  engine.ProcessMaster(left.data(), right.data(), 256, fx, 120.0);
  const OutputPeaks peaks = engine.TakePeaks();
  EXPECT_FLOAT_EQ(peaks.left, 0.5f);
  EXPECT_FLOAT_EQ(peaks.right, 0.5f);
  EXPECT_NEAR(engine.ReadMeters().playheads[0], 256.0f / 48000.0f, 1e-6f);
  EXPECT_EQ(engine.ReadMeters().playheads[1], -1.0f);

  engine.QueueNoteOn(0, 127);  // the newer voice shows
  Block();
  engine.RenderVoices(0, 100);
  engine.ProcessMaster(left.data(), right.data(), 256, fx, 120.0);
  EXPECT_NEAR(engine.ReadMeters().playheads[0], 100.0f / 48000.0f, 1e-6f);
}

TEST_F(HandoverTest, ABufferLetGoByAVoiceIsFreedOnTheMainThread) {
  auto snapshot = test::Snapshot();
  snapshot->preview = Constant(64);
  snapshot->preview_serial = 1;
  std::weak_ptr<const AudioBuffer> old_preview = snapshot->preview;
  engine.PublishSnapshot(std::move(snapshot));
  engine.QueuePreview(1);
  Block();
  engine.RenderVoices(0, 256);  // the preview ends; its voice keeps the buffer

  auto next = test::Snapshot();
  next->preview = Constant(64);
  next->preview_serial = 2;
  engine.PublishSnapshot(std::move(next));
  Block();
  engine.ReclaimSnapshots();
  ASSERT_FALSE(old_preview.expired());  // only the ended voice holds it now

  engine.QueuePreview(2);  // reuses the slot
  Block();
  EXPECT_FALSE(old_preview.expired());
  engine.ReclaimSnapshots();
  EXPECT_TRUE(old_preview.expired());
}

}  // namespace
}  // namespace padloom
