// Process calls, host events, parameters and the event ring of one plug-in driven through its
// CLAP record, with sounds placed in its caches.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "engine/tests/engine_probe.h"
#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/alloc_guard.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"

namespace padloom {
namespace {

using test::AllocationGuard;
using test::AudioBlock;
using test::FakeHost;

// The largest block promised to activate. Runs of up to 3000 frames (block has room for 4096) go
// past it, so the plug-in must render such blocks in pieces.
constexpr uint32_t kMaxFrames = 512;
// LoadSounds puts a decoded buffer under this id straight into the cache, so no file at this path
// takes part in the tests.
constexpr char kSound[] = "file:/sounds/dc.wav";

// One channel of constant 1.0 at 48 kHz. Any non-zero output sample then shows that a voice is
// sounding, and one test compares a sample against 1.0.
AudioBufferPtr DcBuffer(size_t frames) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->channels.assign(1, std::vector<float>(frames, 1.0f));
  buffer->sample_rate = 48000.0;
  return buffer;
}

// Each test gets a new plug-in on a FakeHost that is initialised, activated at 48 kHz for at most
// kMaxFrames per block, and started, all through the CLAP function table as a host would call it.
class PluginProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = std::make_unique<PadloomPlugin>(host.clap());
    ASSERT_TRUE(clap().init(&clap()));
    ASSERT_TRUE(clap().activate(&clap(), 48000.0, 1, kMaxFrames));
    ASSERT_TRUE(clap().start_processing(&clap()));
  }

  const clap_plugin& clap() { return plugin->clap; }

  // Pad 0 (note 36) and pad 1 (note 37) play a constant signal of one second.
  void LoadSounds(PadMode mode = PadMode::OneShot) {
    // The cache entry and the pads' asset ids are set before Rebuild runs, so the rebuild sees
    // both of them together.
    Inside(*plugin).buffers[kSound] = DcBuffer(48000);
    for (int p : {0, 1}) {
      Inside(*plugin).kit.pads[static_cast<size_t>(p)].asset_id = kSound;
      Inside(*plugin).kit.pads[static_cast<size_t>(p)].mode = mode;
    }
    plugin->Rebuild();
  }

  // Builds one clap_process of `frames` frames from the shared block with whatever events are
  // queued. Events stay in the queue until a test clears them.
  clap_process_status Run(uint32_t frames) {
    const clap_process process = block.Process(frames);
    return clap().process(&clap(), &process);
  }

  // Only active voices count, so a voice that finished on the same pad is skipped.
  const Voice* VoiceOfPad(int pad) const {
    for (const Voice& v : SamplerEngineProbe::Voices(Inside(*plugin).engine)) {
      if (v.active && v.pad == pad) return &v;
    }
    return nullptr;
  }

  int ActiveVoices() const {
    int n = 0;
    for (const Voice& v : SamplerEngineProbe::Voices(Inside(*plugin).engine)) n += v.active ? 1 : 0;
    return n;
  }

  // Fetches the params extension through get_extension on each call, the way a host would.
  const clap_plugin_params& Params() {
    return *static_cast<const clap_plugin_params*>(clap().get_extension(&clap(), CLAP_EXT_PARAMS));
  }

  FakeHost host;
  std::unique_ptr<PadloomPlugin> plugin;
  // Room for 4096 frames, so that one process call can go past kMaxFrames, as the 1300- and
  // 3000-frame runs do.
  AudioBlock block{4096};
};

// A note at frame 100 leaves frames 0 to 99 silent and sounds from frame 100 on, so notes start at
// their exact frame inside a block.
TEST_F(PluginProcessTest, NoteStartsSoundingAtItsFrame) {
  LoadSounds();
  block.events.NoteOn(100, 36, 1.0);
  ASSERT_EQ(Run(256), CLAP_PROCESS_CONTINUE);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_LT(std::abs(block.Channel(0)[i]), 1e-6f) << "frame " << i;
  EXPECT_GT(block.Channel(0)[100], 0.0f);
  EXPECT_GT(block.Channel(1)[255], 0.1f);
}

// With 512 frames prepared, a 1300-frame block can run as 512, 512 and 276 frames. The note at
// frame 1000 falls in the second piece, and frame 1299 must have been written by the last piece.
TEST_F(PluginProcessTest, BlockLongerThanPreparedIsRenderedInPieces) {
  LoadSounds();
  block.events.NoteOn(1000, 36, 1.0);
  ASSERT_EQ(Run(1300), CLAP_PROCESS_CONTINUE);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_LT(std::abs(block.Channel(0)[i]), 1e-6f) << "frame " << i;
  EXPECT_GT(block.Channel(0)[1000], 0.0f);
  EXPECT_GT(block.Channel(0)[1299], 0.1f);
  EXPECT_LT(block.Channel(0)[1299], 1.0f) << "the end of the block was written";
}

// The voice peak equals midi/127, so the cases show the mapping: 0.5 gives 63.5, which rounds to
// 64. Values of 0 and NaN both give 1, and 1.5 is held at 127.
TEST_F(PluginProcessTest, ClapNoteVelocityBecomesMidiVelocity) {
  LoadSounds();
  struct Case {
    double velocity;
    int midi;
  };
  const Case cases[] = {{0.001, 1}, {0.0, 1}, {0.5, 64}, {1.0, 127}, {1.5, 127},
                        {std::numeric_limits<double>::quiet_NaN(), 1}};
  for (const Case& c : cases) {
    clap().deactivate(&clap());
    clap().activate(&clap(), 48000.0, 1, kMaxFrames);  // no voice left from the case before
    block.events.Clear();
    block.events.NoteOn(0, 36, c.velocity);
    Run(16);
    block.events.Clear();
    const Voice* voice = VoiceOfPad(0);
    ASSERT_NE(voice, nullptr) << c.velocity;
    EXPECT_FLOAT_EQ(voice->peak, static_cast<float>(c.midi) / 127.0f) << c.velocity;
  }
}

// Each case starts gate-mode voices on pad 0 (CLAP note 36) and pad 1 (MIDI 0x90 note 37), sends
// one event, and checks which voices entered release.
TEST_F(PluginProcessTest, NoteOffChokeAndControllers) {
  LoadSounds(PadMode::Gate);
  struct Case {
    const char* what;
    void (*send)(test::InputEvents&);
    bool pad0_released;
    bool pad1_released;
  };
  // The low nibble of a MIDI status byte is the channel: 0x83 is a note off, 0x95 with velocity 0
  // counts as a note off, 0xB0 and 0xBF are control changes. Controllers 120 and 123 release both
  // voices and 121 releases neither. A choke of key -1 releases both, while a choke of key 36
  // leaves pad 0 unreleased.
  const Case cases[] = {
      {"clap note off", [](test::InputEvents& e) { e.NoteOff(0, 36); }, true, false},
      {"midi note off", [](test::InputEvents& e) { e.Midi(0, 0x83, 36, 64); }, true, false},
      {"midi note on velocity 0", [](test::InputEvents& e) { e.Midi(0, 0x95, 36, 0); }, true, false},
      {"choke of every key", [](test::InputEvents& e) { e.NoteChoke(0, -1); }, true, true},
      {"choke of one key", [](test::InputEvents& e) { e.NoteChoke(0, 36); }, false, false},
      {"all sound off", [](test::InputEvents& e) { e.Midi(0, 0xB0, 120, 0); }, true, true},
      {"all notes off", [](test::InputEvents& e) { e.Midi(0, 0xBF, 123, 0); }, true, true},
      {"reset all controllers", [](test::InputEvents& e) { e.Midi(0, 0xB0, 121, 0); }, false, false},
      {"clap note off of another key", [](test::InputEvents& e) { e.NoteOff(0, 40); }, false, false},
  };
  for (const Case& c : cases) {
    clap().deactivate(&clap());
    clap().activate(&clap(), 48000.0, 1, kMaxFrames);  // a fresh engine for every case
    block.events.Clear();
    block.events.NoteOn(0, 36, 1.0);
    block.events.Midi(0, 0x90, 37, 100);
    Run(64);
    block.events.Clear();
    c.send(block.events);
    Run(64);
    block.events.Clear();
    const Voice* pad0 = VoiceOfPad(0);
    const Voice* pad1 = VoiceOfPad(1);
    // Both voices must still exist after every case, so each of these events moves a voice into
    // release rather than removing it.
    ASSERT_NE(pad0, nullptr) << c.what;
    ASSERT_NE(pad1, nullptr) << c.what;
    EXPECT_EQ(pad0->stage == kStageRelease, c.pad0_released) << c.what;
    EXPECT_EQ(pad1->stage == kStageRelease, c.pad1_released) << c.what;
  }
}

// None of these four events may start a voice: a note in event space 7 rather than the core space,
// keys -1 and 128 outside 0 to 127, and a note whose declared size covers only the header.
TEST_F(PluginProcessTest, EventsOfOtherSpacesAndUnknownKeysAreIgnored) {
  LoadSounds();
  clap_event_note other_space{{sizeof(clap_event_note), 0, 7, CLAP_EVENT_NOTE_ON, 0}, -1, 0, 0, 36, 1.0};
  block.events.Add(other_space.header);
  block.events.NoteOn(0, -1, 1.0);
  block.events.NoteOn(0, 128, 1.0);
  clap_event_note short_note{{sizeof(clap_event_header), 0, 0, CLAP_EVENT_NOTE_ON, 0}, -1, 0, 0, 36, 1.0};
  block.events.Add(short_note.header);  // claims to be a note but is only a header
  Run(64);
  EXPECT_EQ(ActiveVoices(), 0);
}

// Values are clamped or rounded per id as they arrive: a type of 2.6 becomes 3, -1 becomes 0, a
// delay time of 99 becomes 11, and an infinite makeup becomes 0. Ids 7 and 60 hold no parameter,
// so they store nothing and read back as 0.
TEST_F(PluginProcessTest, ParameterEventsShapeTheEffectSettings) {
  struct Case {
    uint32_t id;
    double value;
    double stored;
  };
  const Case cases[] = {
      {kParamVolume, 0.25, 0.25},   {FxTypeParamId(2), 2.6, 3.0}, {FxTypeParamId(4), -1.0, 0.0},
      {kParamDelayTime, 99.0, 11.0}, {FxKnobParamId(1, 3), 0.125, 0.125},
      {kParamCompMakeup, std::numeric_limits<double>::infinity(), 0.0},
  };
  for (const Case& c : cases) block.events.ParamValue(0, c.id, c.value);
  block.events.ParamValue(0, 7, 1.0);   // no parameter there
  block.events.ParamValue(0, 60, 1.0);  // beyond the table
  ASSERT_EQ(Run(64), CLAP_PROCESS_CONTINUE);
  for (const Case& c : cases) EXPECT_EQ(plugin->GetParam(c.id), c.stored) << "id " << c.id;
  EXPECT_EQ(plugin->GetParam(7), 0.0);
  EXPECT_EQ(block.out.size(), 0u) << "host changes are not echoed";

  // CurrentFxSettings turns the stored doubles into effect settings: floats for levels and knobs,
  // integers for the slot types and the delay division.
  const FxSettings fx = plugin->CurrentFxSettings();
  EXPECT_FLOAT_EQ(fx.volume, 0.25f);
  EXPECT_EQ(fx.fx_type[2], 3);
  EXPECT_EQ(fx.fx_type[4], 0);
  EXPECT_EQ(fx.delay_division, 11);
  EXPECT_FLOAT_EQ(fx.fx_knob[1][3], 0.125f);
  EXPECT_FLOAT_EQ(fx.fx_knob[0][0], 0.4f) << "fresh slots hold the Distort knob settings";
  EXPECT_FLOAT_EQ(fx.comp_ratio, 0.35f);
}

// Halves go up: 2.6 gives 3 and 2.4 gives 2, 6.5 gives 7, 10.5 gives 11, and 0.49 gives 0.
TEST_F(PluginProcessTest, EffectSettingsRoundTypesAndDivisions) {
  // Values set behind the host's back (as a state load may) still give valid settings.
  struct Case {
    double type;
    int expected_type;
    double division;
    int expected_division;
  };
  const Case cases[] = {{2.6, 3, 6.5, 7}, {2.4, 2, 6.4, 6}, {3.0, 3, 0.0, 0}, {0.49, 0, 10.5, 11}};
  for (const Case& c : cases) {
    Inside(*plugin).params[FxTypeParamId(0)].store(c.type);
    Inside(*plugin).params[kParamDelayTime].store(c.division);
    const FxSettings fx = plugin->CurrentFxSettings();
    EXPECT_EQ(fx.fx_type[0], c.expected_type) << c.type;
    EXPECT_EQ(fx.delay_division, c.expected_division) << c.division;
  }
}

// Eight editor calls each ask for a flush: begin, three values and end, then the begin, value and
// end of SetParamWithGesture. Value entries carry the parameter's value at drain time, so all
// three volume entries read 0.3. The delay time of 3.4 goes out as 3.0 because it is rounded to a
// whole division.
TEST_F(PluginProcessTest, EditorChangesReachTheHostInOrderWithTheValueAtDrainTime) {
  ASSERT_TRUE(clap().init(&clap()));
  host.ClearCalls();
  plugin->BeginParamGesture(kParamVolume);
  plugin->SetParam(kParamVolume, 0.1);
  plugin->SetParam(kParamVolume, 0.2);
  plugin->SetParam(kParamVolume, 0.3);
  plugin->EndParamGesture(kParamVolume);
  plugin->SetParamWithGesture(kParamDelayTime, 3.4);
  EXPECT_EQ(host.Count("params.request_flush"), 8u);
  EXPECT_EQ(host.Count("state.mark_dirty"), 2u) << "each gesture end marks the state dirty";

  ASSERT_EQ(Run(32), CLAP_PROCESS_CONTINUE);
  struct Expected {
    uint16_t type;
    uint32_t id;
    double value;
  };
  const Expected expected[] = {
      {CLAP_EVENT_PARAM_GESTURE_BEGIN, 0, 0},  {CLAP_EVENT_PARAM_VALUE, 0, 0.3}, {CLAP_EVENT_PARAM_VALUE, 0, 0.3},
      {CLAP_EVENT_PARAM_VALUE, 0, 0.3},        {CLAP_EVENT_PARAM_GESTURE_END, 0, 0},
      {CLAP_EVENT_PARAM_GESTURE_BEGIN, 40, 0}, {CLAP_EVENT_PARAM_VALUE, 40, 3.0},
      {CLAP_EVENT_PARAM_GESTURE_END, 40, 0},
  };
  ASSERT_EQ(block.out.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const clap_event_header& h = block.out.at(i);
    EXPECT_EQ(h.type, expected[i].type) << i;
    EXPECT_EQ(h.space_id, CLAP_CORE_EVENT_SPACE_ID);
    EXPECT_EQ(h.time, 0u);
    EXPECT_EQ(h.flags, 0u);
    if (h.type == CLAP_EVENT_PARAM_VALUE) {
      const auto& e = block.out.As<clap_event_param_value>(i);
      // 56 bytes is clap_event_param_value on a 64-bit build: a 16-byte header, the id, the cookie
      // aligned to offset 24, note_id, then port, channel and key up to 42, padding to 48, and the
      // double value. A gesture event is the header plus the id, 20 bytes.
      EXPECT_EQ(h.size, 56u);
      EXPECT_EQ(e.param_id, expected[i].id);
      EXPECT_EQ(e.value, expected[i].value) << i;
      EXPECT_EQ(e.cookie, nullptr);
      // A -1 in note_id, port, channel and key marks the value as applying to the whole parameter
      // rather than to one note.
      EXPECT_EQ(e.note_id, -1);
      EXPECT_EQ(e.port_index, -1);
      EXPECT_EQ(e.channel, -1);
      EXPECT_EQ(e.key, -1);
    } else {
      EXPECT_EQ(h.size, 20u);
      EXPECT_EQ(block.out.As<clap_event_param_gesture>(i).param_id, expected[i].id);
    }
  }
  block.out.Clear();
  Run(32);
  EXPECT_EQ(block.out.size(), 0u) << "each entry is sent once";
}

// Ids with no parameter behind them (7, 52, 1000, 35) are dropped before anything reaches the host
// or the ring, so no flush is asked for and the write counter stays at 0.
TEST_F(PluginProcessTest, UnknownIdsAreIgnoredBySetters) {
  plugin->SetParam(7, 1.0);
  plugin->SetParamWithGesture(52, 1.0);
  plugin->BeginParamGesture(1000);
  plugin->EndParamGesture(35);
  EXPECT_EQ(plugin->GetParam(7), 0.0);
  EXPECT_EQ(plugin->GetParam(60), 0.0);
  EXPECT_EQ(host.Count("params.request_flush"), 0u);
  EXPECT_EQ(Inside(*plugin).param_events_write.load(), 0u);
}

// After the ring is filled with delay-mix entries, the volume value is still stored as 0.7 and a
// flush is still requested (ring size + 1 requests), but its entry is lost.
TEST_F(PluginProcessTest, FullRingDropsNewEntriesButKeepsTheValue) {
  for (uint32_t i = 0; i < kParamEventRingSize; ++i) plugin->SetParam(kParamDelayMix, 0.5);
  plugin->SetParam(kParamVolume, 0.7);
  EXPECT_EQ(plugin->GetParam(kParamVolume), 0.7);
  EXPECT_EQ(host.Count("params.request_flush"), kParamEventRingSize + 1);
  Run(32);
  ASSERT_EQ(block.out.size(), kParamEventRingSize);
  for (size_t i = 0; i < block.out.size(); ++i) {
    ASSERT_EQ(block.out.As<clap_event_param_value>(i).param_id, kParamDelayMix) << "the volume entry was dropped";
  }
}

// The counters run free as uint32 and wrap. From UINT32_MAX - 1, four gestures add 12 entries
// (begin, value and end each), so write ends at 2^32 - 2 + 12 = 10 mod 2^32. All 12 come out,
// since 10 - (2^32 - 2) wraps to 12.
TEST_F(PluginProcessTest, RingCountersWrapAround) {
  Inside(*plugin).param_events_write.store(UINT32_MAX - 1);
  Inside(*plugin).param_events_read.store(UINT32_MAX - 1);
  for (double v : {0.1, 0.2, 0.3, 0.4}) plugin->SetParamWithGesture(kParamReverbMix, v);
  EXPECT_EQ(Inside(*plugin).param_events_write.load(), 10u);
  Run(32);
  EXPECT_EQ(block.out.size(), 12u);
  EXPECT_EQ(Inside(*plugin).param_events_read.load(), 10u);
}

// Three drain paths that still empty the ring. A block without audio outputs returns an error but
// still sends its entry. A null out_events advances read to write. A flush with two null queues
// does the same, and block.out keeps its single earlier entry.
TEST_F(PluginProcessTest, RefusedBlocksAndNullQueuesStillEmptyTheRing) {
  plugin->SetParam(kParamVolume, 0.5);
  clap_process no_output = block.Process(32);
  no_output.audio_outputs = nullptr;
  no_output.audio_outputs_count = 0;
  EXPECT_EQ(clap().process(&clap(), &no_output), CLAP_PROCESS_ERROR);
  ASSERT_EQ(block.out.size(), 1u);
  EXPECT_EQ(block.out.As<clap_event_param_value>(0).value, 0.5);

  plugin->SetParam(kParamVolume, 0.6);
  clap_process null_queue = block.Process(32);
  null_queue.out_events = nullptr;
  EXPECT_EQ(clap().process(&clap(), &null_queue), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(Inside(*plugin).param_events_read.load(), Inside(*plugin).param_events_write.load());

  plugin->SetParam(kParamVolume, 0.7);
  Params().flush(&clap(), nullptr, nullptr);
  EXPECT_EQ(Inside(*plugin).param_events_read.load(), Inside(*plugin).param_events_write.load());
  EXPECT_EQ(block.out.size(), 1u);
}

// A flush while the plug-in is inactive applies the host's parameter values (1.6 for a type rounds
// to 2), skips the note, and sends the editor's pending reverb-size change as its only output
// event.
TEST_F(PluginProcessTest, FlushAppliesHostValuesAndSendsEditorChangesWithoutProcessing) {
  clap().stop_processing(&clap());
  clap().deactivate(&clap());
  plugin->SetParam(kParamReverbSize, 0.9);
  test::InputEvents in;
  in.ParamValue(0, kParamDelayFeedback, 0.75);
  in.NoteOn(0, 36, 1.0);  // only parameter values are taken from a flush
  in.ParamValue(0, FxTypeParamId(1), 1.6);
  Params().flush(&clap(), in.clap(), block.out.clap());
  EXPECT_EQ(plugin->GetParam(kParamDelayFeedback), 0.75);
  EXPECT_EQ(plugin->GetParam(FxTypeParamId(1)), 2.0);
  ASSERT_EQ(block.out.size(), 1u);
  EXPECT_EQ(block.out.As<clap_event_param_value>(0).param_id, kParamReverbSize);
  EXPECT_EQ(block.out.As<clap_event_param_value>(0).value, 0.9);
}

// Quick edits end several gestures of one parameter before the host drains them; once all their
// ends are drained, the host's automation of that parameter applies again. An open drag keeps it out.
TEST_F(PluginProcessTest, HostAutomationAppliesAgainAfterSeveralEditorGesturesInOneDrain) {
  constexpr uint32_t kId = kParamReverbMix;
  enum class Drain { Process, FlushWhileInactive };
  // Both drain kinds run on the same plug-in. The second pass deactivates it first, because a
  // flush while inactive is the path it tests.
  for (const Drain drain : {Drain::Process, Drain::FlushWhileInactive}) {
    SCOPED_TRACE(drain == Drain::Process ? "process" : "flush");
    if (drain == Drain::FlushWhileInactive) {
      clap().stop_processing(&clap());
      clap().deactivate(&clap());
    }
    // One host block (or flush) carrying an automation value, draining the editor's entries.
    const auto host_sends = [&](double value) {
      block.events.Clear();
      block.events.ParamValue(0, kId, value);
      if (drain == Drain::Process) {
        ASSERT_EQ(Run(32), CLAP_PROCESS_CONTINUE);
      } else {
        Params().flush(&clap(), block.events.clap(), block.out.clap());
      }
    };

    plugin->SetParamWithGesture(kId, 0.2);
    plugin->SetParamWithGesture(kId, 0.3);
    host_sends(0.9);
    EXPECT_EQ(plugin->GetParam(kId), 0.3) << "the host made this value before it saw the ends";
    host_sends(0.7);
    EXPECT_EQ(plugin->GetParam(kId), 0.7);

    // A drag begun after a closed gesture, both within one drain, still holds the host off.
    plugin->BeginParamGesture(kId);
    plugin->SetParam(kId, 0.4);
    plugin->EndParamGesture(kId);
    plugin->BeginParamGesture(kId);
    plugin->SetParam(kId, 0.5);
    // Two drains while the second drag is still open leave the editor's 0.5 in place against the
    // host's 0.1.
    host_sends(0.1);
    host_sends(0.1);
    EXPECT_EQ(plugin->GetParam(kId), 0.5);
    plugin->EndParamGesture(kId);
    // As in the first half, where the 0.9 sent in the drain that carried the ends was not applied,
    // the value is checked only after one more drain, with 0.6.
    host_sends(0.1);
    host_sends(0.6);
    EXPECT_EQ(plugin->GetParam(kId), 0.6);
  }
}

// The volume is copied into kit.volume, with 7.0 held to 1.0. The second argument decides whether
// the kit is marked unsaved and whether the host is told its state is dirty.
TEST_F(PluginProcessTest, MasterVolumeFollowsIntoTheKit) {
  plugin->SetMasterVolume(0.3, false);
  EXPECT_FLOAT_EQ(Inside(*plugin).kit.volume, 0.3f);
  EXPECT_FALSE(Inside(*plugin).unsaved);
  EXPECT_EQ(host.Count("state.mark_dirty"), 0u);
  plugin->SetMasterVolume(7.0, true);
  EXPECT_FLOAT_EQ(Inside(*plugin).kit.volume, 1.0f);
  EXPECT_TRUE(Inside(*plugin).unsaved);
  EXPECT_EQ(host.Count("state.mark_dirty"), 1u);
}

// Continuous values are held to their range, while NaN and -inf fall back to a default: 0.8 for
// volume and 6 for delay time. Type values round to whole numbers with halves going up (1.5 gives
// 2, 0.5 gives 1, 1.4 gives 1). Ids 5 and 52 have no parameter and give 0.
TEST(ClampParam, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint32_t id;
    double in;
    double out;
  };
  const Case cases[] = {
      {kParamVolume, 0.5, 0.5},      {kParamVolume, 2.0, 1.0},   {kParamVolume, -1.0, 0.0},
      {kParamVolume, nan, 0.8},      {kParamVolume, -inf, 0.8},  {FxTypeParamId(0), 1.5, 2.0},
      {FxTypeParamId(0), 0.5, 1.0},  {FxTypeParamId(0), 1.4, 1.0}, {kParamDelayTime, 12.0, 11.0},
      {kParamDelayTime, nan, 6.0},   {5, 0.5, 0.0},              {52, 0.5, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampParam(c.id, c.in), c.out) << c.id << " " << c.in;
}

// While following, the host's tempo is held to 20 to 300 (10 gives 20, 400 gives 300). With
// following off the effective tempo is the kit's 120, yet host_tempo still records what the host
// sent.
TEST_F(PluginProcessTest, TempoFollowsTheHostWithinLimits) {
  struct Case {
    bool follow;
    double host_bpm;
    double effective;
  };
  const Case cases[] = {{true, 10.0, 20.0}, {true, 400.0, 300.0}, {true, 133.0, 133.0}, {false, 133.0, 120.0}};
  for (const Case& c : cases) {
    Inside(*plugin).follow_host_tempo.store(c.follow);
    block.SetTempo(c.host_bpm);
    Run(16);
    EXPECT_EQ(Inside(*plugin).host_tempo.load(), c.host_bpm);
    EXPECT_EQ(plugin->EffectiveTempo(), c.effective) << c.host_bpm << (c.follow ? " following" : "");
  }
  block.ClearTransport();
  Run(16);
  EXPECT_EQ(Inside(*plugin).host_tempo.load(), 133.0) << "a block without a tempo keeps the last one";
}

// request_callback counts main-thread wakes. A move of 0.004 from the last reported tempo neither
// wakes nor reports, while 0.006 does both, which is why 120.01 stays reported as 120.006. With
// following off, 125 is reported without a wake, and tempos of 0 and -5 are ignored.
TEST_F(PluginProcessTest, TempoMovesWakeTheMainThreadOnlyBeyondTheThreshold) {
  struct Step {
    bool follow;
    double bpm;
    size_t wakes;
    double reported;
  };
  const Step steps[] = {
      {true, 120.0, 1, 120.0},   {true, 120.004, 1, 120.0}, {true, 120.006, 2, 120.006},
      {true, 120.01, 2, 120.006}, {false, 125.0, 2, 125.0},  {true, 125.0, 2, 125.0},
      {true, 0.0, 2, 125.0},     {true, -5.0, 2, 125.0},
  };
  for (const Step& s : steps) {
    Inside(*plugin).follow_host_tempo.store(s.follow);
    block.SetTempo(s.bpm);
    Run(16);
    EXPECT_EQ(host.Count("request_callback"), s.wakes) << s.bpm;
    EXPECT_EQ(Inside(*plugin).host_tempo_reported.load(), s.reported) << s.bpm;
  }
}

// SetTempo rounds to 0.1 BPM and holds the result to 20 to 300: 123.456 gives 123.5, 99.95 gives
// 100, 500 gives 300, and 5 gives 20. Only a change of the stored value marks the kit unsaved and
// the state dirty, and NaN leaves 300 in place.
TEST_F(PluginProcessTest, TempoSetters) {
  struct Case {
    double bpm;
    double stored;
    bool changes;
  };
  const Case cases[] = {
      {123.456, 123.5, true}, {123.5, 123.5, false}, {500.0, 300.0, true},
      {std::numeric_limits<double>::quiet_NaN(), 300.0, false}, {5.0, 20.0, true}, {99.95, 100.0, true},
  };
  for (const Case& c : cases) {
    Inside(*plugin).unsaved = false;
    host.ClearCalls();
    plugin->SetTempo(c.bpm);
    EXPECT_EQ(Inside(*plugin).kit.bpm, c.stored) << c.bpm;
    EXPECT_EQ(Inside(*plugin).tempo.load(), c.stored) << c.bpm;
    EXPECT_EQ(Inside(*plugin).unsaved, c.changes) << c.bpm;
    EXPECT_EQ(host.Count("state.mark_dirty"), c.changes ? 1u : 0u) << c.bpm;
  }

  host.ClearCalls();
  Inside(*plugin).unsaved = false;
  // Turning host following off marks the host state dirty but does not mark the kit unsaved.
  plugin->SetFollowHostTempo(false);
  EXPECT_FALSE(Inside(*plugin).follow_host_tempo.load());
  EXPECT_FALSE(Inside(*plugin).unsaved);
  EXPECT_EQ(host.Count("state.mark_dirty"), 1u);
}

// Queues 64 groups of note on, knob value, MIDI note off and type value at frames 0 to 255, a
// choke at 300 and a tempo, plus 200 editor gestures. The guard then requires that process at four
// block sizes (512, 256, 3000 in pieces, and 1), followed by reset and flush, make no allocation.
TEST_F(PluginProcessTest, DenseBlocksNeverAllocate) {
  LoadSounds(PadMode::Gate);
  for (int i = 0; i < 64; ++i) {
    block.events.NoteOn(static_cast<uint32_t>(i * 4), static_cast<int16_t>(36 + i % 2), 0.8);
    block.events.ParamValue(static_cast<uint32_t>(i * 4 + 1), FxKnobParamId(i % 5, i % 4), 0.3);
    block.events.Midi(static_cast<uint32_t>(i * 4 + 2), 0x80, 36, 0);
    block.events.ParamValue(static_cast<uint32_t>(i * 4 + 3), FxTypeParamId(i % 5), i % 4);
  }
  block.events.NoteChoke(300, -1);
  block.SetTempo(128.0);
  for (int i = 0; i < 200; ++i) plugin->SetParamWithGesture(kParamVolume, 0.5);
  AllocationGuard guard("process with dense events");
  for (uint32_t frames : {kMaxFrames, 256u, 3000u, 1u}) EXPECT_EQ(Run(frames), CLAP_PROCESS_CONTINUE);
  clap().reset(&clap());
  Params().flush(&clap(), block.events.clap(), block.out.clap());
}

}  // namespace
}  // namespace padloom
