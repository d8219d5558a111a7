// What the editor's commands and calls become in the plug-in object, through the port it serves: its
// kit, its engine's queue, its parameters for the host and its cloud session. The editor's own side of
// each is tested on a fake port with the editor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_folder.h"
#include "plugin/tests/plugin_fixture.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;
namespace command = editor_command;

struct Row {
  ParamEventKind kind;
  uint32_t id;
  bool operator==(const Row&) const = default;
};
constexpr Row Begin(uint32_t id) { return {ParamEventKind::GestureBegin, id}; }
constexpr Row Value(uint32_t id) { return {ParamEventKind::Value, id}; }
constexpr Row End(uint32_t id) { return {ParamEventKind::GestureEnd, id}; }

// A short mono WAV of a square wave that decodes here.
void WriteWav(const std::string& path) {
  std::string pcm;
  for (int i = 0; i < 480; ++i) pcm += (i / 24) % 2 == 0 ? std::string("\x00\x40", 2) : std::string("\x00\xC0", 2);
  const auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::ofstream(path, std::ios::binary) << "RIFF" << le32(36 + static_cast<uint32_t>(pcm.size())) << "WAVEfmt "
                                        << le32(16) << std::string("\x01\x00\x01\x00", 4) << le32(48000)
                                        << le32(96000) << std::string("\x02\x00\x10\x00", 4) << "data"
                                        << le32(static_cast<uint32_t>(pcm.size())) << pcm;
}

class PluginEditorCommandsTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    TakeParamRows();
  }

  EditorPort& Port() { return Inside(P()).editor_port; }
  std::string Root() const { return std::getenv("PADLOOM_TEST_ROOT"); }

  // The parameter events waiting for the host; runs of values are one row.
  std::vector<Row> TakeParamRows() {
    std::vector<Row> rows;
    const uint32_t write = Inside(P()).param_events_write.load();
    uint32_t read = Inside(P()).param_events_read.load();
    for (; read != write; ++read) {
      const ParamEvent& e = Inside(P()).param_events[read % kParamEventRingSize];
      if (e.kind == ParamEventKind::Value && !rows.empty() && rows.back().kind == ParamEventKind::Value) continue;
      rows.push_back({e.kind, e.param_id});
    }
    Inside(P()).param_events_read.store(read);
    return rows;
  }

  // The engine's queue since the last call: "on 24", "off 24 now", ...
  std::vector<std::string> TakeNotes() {
    std::vector<std::string> notes;
    for (const EngineCommand& c : QueuedCommands(Inside(P()).engine)) {
      notes.push_back((c.type == static_cast<uint8_t>(EngineCommandType::NoteOn) ? "on " : "off ") +
                      std::to_string(c.target) + (c.due_ns == 0 ? " now" : ""));
    }
    SamplerEngineProbe::DropQueuedCommands(Inside(P()).engine);
    return notes;
  }

  std::string SessionPreview() {
    std::lock_guard lock(P().Cloud().mutex);
    return P().Cloud().view.preview_id;
  }
};

// A knob's gesture reaches the host whole; a change with its gesture (a type chosen on a card) is a begin,
// a value and an end; the master volume takes the kit with it, and the end of its gesture marks the kit
// unsaved, once.
TEST_F(PluginEditorCommandsTest, ParameterCommandsReachTheHostAsWholeGestures) {
  constexpr uint32_t kDelayMix = 43;
  Port().Send(command::BeginParamGesture{kDelayMix});
  Port().Send(command::SetParam{kDelayMix, 0.1});
  Port().Send(command::SetParam{kDelayMix, 0.15});
  Port().Send(command::EndParamGesture{kDelayMix});
  EXPECT_EQ(TakeParamRows(), (std::vector<Row>{Begin(kDelayMix), Value(kDelayMix), End(kDelayMix)}));
  EXPECT_NEAR(P().GetParam(kDelayMix), 0.15, 1e-6);
  EXPECT_NEAR(Port().State().Param(kDelayMix), 0.15, 1e-6);
  EXPECT_FALSE(Inside(P()).unsaved);

  const uint32_t type_id = FxTypeParamId(1);
  Port().Send(command::SetParam{type_id, 2.0, true});
  EXPECT_EQ(TakeParamRows(), (std::vector<Row>{Begin(type_id), Value(type_id), End(type_id)}));
  EXPECT_EQ(P().GetParam(type_id), 2.0);

  Port().Send(command::BeginParamGesture{kParamVolume});
  Port().Send(command::SetMasterVolume{0.5, false});
  EXPECT_FALSE(Inside(P()).unsaved) << "not before the gesture ends";
  Port().Send(command::SetMasterVolume{0.5, true});
  Port().Send(command::EndParamGesture{kParamVolume});
  EXPECT_EQ(TakeParamRows(), (std::vector<Row>{Begin(0), Value(0), End(0)}));
  EXPECT_NEAR(Inside(P()).kit.volume, P().GetParam(kParamVolume), 1e-6);
  EXPECT_NEAR(P().GetParam(kParamVolume), 0.5, 1e-6);
  EXPECT_TRUE(Inside(P()).unsaved);
  EXPECT_TRUE(Port().State().unsaved);
}

// The host plays automation of a knob the user is dragging: its values wait until the drag has ended,
// so the knob ends where the user left it; afterwards the host's values apply again.
TEST_F(PluginEditorCommandsTest, AKnobHeldAgainstHostAutomationEndsAtTheUsersValue) {
  constexpr uint32_t kReverbMix = 47;
  const auto host_block = [&](double host_value) {
    const GestureEnds ended = P().FlushParamEvents(nullptr);
    clap_event_param_value event{};
    event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    event.param_id = kReverbMix;
    event.value = host_value;
    P().HandleEvent(&event.header);
    P().EndEditorGestures(ended);
  };
  P().SetParam(kReverbMix, 0.2);
  Port().Send(command::BeginParamGesture{kReverbMix});
  Port().Send(command::SetParam{kReverbMix, 0.4});
  host_block(0.9);
  host_block(0.1);
  EXPECT_NEAR(P().GetParam(kReverbMix), 0.4, 1e-6);
  Port().Send(command::EndParamGesture{kReverbMix});
  host_block(0.7);  // made by the host before it saw the end
  EXPECT_NEAR(P().GetParam(kReverbMix), 0.4, 1e-6);
  host_block(0.7);
  EXPECT_NEAR(P().GetParam(kReverbMix), 0.7, 1e-6);
}

// Notes go to the engine's queue at the time the editor gives them; an audition plays its pad.
TEST_F(PluginEditorCommandsTest, NotesReachTheEnginesQueueAtTheirTimes) {
  constexpr int64_t kAt = 5'000'000'000;
  Port().Send(command::PlayPad{24, 110, kAt});
  Port().Send(command::ReleasePad{24, kAt + 1});
  const std::vector<EngineCommand> queued = QueuedCommands(Inside(P()).engine);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].value, 110);
  EXPECT_EQ(queued[0].due_ns, kAt);
  EXPECT_EQ(queued[1].due_ns, kAt + 1);
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"on 24", "off 24"}));
  Port().Send(command::ReleasePad{50});
  EXPECT_EQ(TakeNotes(), std::vector<std::string>{"off 50 now"});

  Inside(P()).kit.pads[0].asset_id = "file:/s/tone.wav";
  Inside(P()).buffers["file:/s/tone.wav"] = Tone(48000);
  Port().Send(command::AuditionPad{0});
  const std::vector<std::string> audition = TakeNotes();
  ASSERT_FALSE(audition.empty());
  EXPECT_EQ(audition.back().rfind("on 0", 0), 0u) << audition.back();
}

// A sound from the browser goes onto its pad with what is known of it, and the preview the session marks
// stops; files go onto pads from the first one to the end of its bank.
TEST_F(PluginEditorCommandsTest, SoundsAndFilesGoOntoPads) {
  const std::string id = "ast_KICK0100000000000000000000";
  Port().Send(command::PreviewSound{id, "http://127.0.0.1:9/media/" + id + "/preview"});
  EXPECT_EQ(Inside(P()).preview_id, id);
  SoundInfo info;
  info.title = "Round Kick";
  Port().Send(command::StopPreview{});
  Port().Send(command::AssignSound{18, id, info});
  EXPECT_EQ(Inside(P()).kit.pads[18].asset_id, id);
  const auto known = Port().State().sounds.find(id);
  ASSERT_NE(known, Port().State().sounds.end());
  EXPECT_EQ(known->second.title, "Round Kick");
  EXPECT_EQ(Inside(P()).preview_id, "");
  EXPECT_EQ(SessionPreview(), "");

  std::vector<std::string> paths;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
    paths.push_back(Root() + "/" + name);
    WriteWav(paths.back());
  }
  EXPECT_EQ(Port().Send(command::LoadFilesToPads{14, paths}), 2) << "the bank ends at A16";
  EXPECT_EQ(Inside(P()).kit.pads[14].asset_id, "file:" + paths[0]);
  EXPECT_EQ(Inside(P()).kit.pads[15].asset_id, "file:" + paths[1]);
  EXPECT_EQ(Inside(P()).kit.pads[16].asset_id, "");
}

// The title and the saves: an edited title marks the kit unsaved; a save is refused while another runs;
// a save that cannot write the kit file keeps the pads unsaved, one that can stores them.
TEST_F(PluginEditorCommandsTest, TitlesAndSaves) {
  Port().Send(command::SetKitTitle{"Loaded meanwhile!"});
  EXPECT_EQ(Inside(P()).meta.title, "Loaded meanwhile!");
  EXPECT_TRUE(Inside(P()).unsaved);

  Inside(P()).saving = true;
  EXPECT_EQ(Port().Send(command::SaveKitToCloud{false, false}), 0);
  EXPECT_EQ(Port().Send(command::SaveKitToFile{}), 0);
  EXPECT_TRUE(Inside(P()).saving);
  Inside(P()).saving = false;

  const fs::path kits = KitsFolder();
  fs::create_directories(kits.parent_path());
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "the Kits folder can be written" : "a file stands where the Kits folder belongs");
    fs::remove_all(kits);
    if (!writable) std::ofstream(kits.string()) << "in the way";
    Inside(P()).kit_file.clear();
    P().EditPad(0, [&](Pad& pad) { pad.asset_id = "file:" + Root() + "/kept.wav"; });
    ASSERT_TRUE(Inside(P()).unsaved);
    ASSERT_EQ(Port().Send(command::SaveKitToCloud{false, false}), 1) << "signed out: the kit goes to a file";
    ASSERT_TRUE(PumpUntil([&] { return !Inside(P()).saving; }));
    EXPECT_EQ(Port().State().unsaved, !writable);
  }
  fs::remove_all(kits);
}

// Only files that decode here are offered for upload; the others are named with the reason.
TEST_F(PluginEditorCommandsTest, OnlyLocalFilesThatDecodeAreOfferedForUpload) {
  const std::string sound = Root() + "/kick.wav";
  WriteWav(sound);
  ASSERT_EQ(Port().Send(command::LoadFilesToPads{3, {sound}}), 1);
  ASSERT_TRUE(PumpUntil([&] { return Port().SoundBuffer("file:" + sound) != nullptr; }));
  const std::string notes = Root() + "/notes.wav";
  std::ofstream(notes) << "private notes";
  // Begins like a WAV: only a decode tells it from one.
  const std::string header_only = Root() + "/header-only.wav";
  std::ofstream(header_only, std::ios::binary) << std::string("RIFF\x24\0\0\0WAVEfmt ", 16) << std::string(64, '\0');
  struct Case {
    const char* what;
    std::string file;
    bool offered;
  } const cases[] = {
      {"a sound", sound, true},
      {"not a sound", notes, false},
      {"only begins like a sound", header_only, false},
      {"gone", Root() + "/gone.wav", false},
  };
  for (const Case& c : cases) {
    Inside(P()).kit.pads[3].asset_id = "file:" + c.file;
    EXPECT_EQ(Port().CountLocalPads(), 1) << c.what;
    const LocalUploads uploads = Port().LocalFilesToUpload();
    EXPECT_EQ(uploads.files, std::vector<std::string>(c.offered ? 1 : 0, c.file)) << c.what;
    EXPECT_EQ(uploads.refused.size(), c.offered ? 0u : 1u) << c.what;
    if (!uploads.refused.empty()) {
      EXPECT_EQ(uploads.refused[0].rfind(c.file + " (", 0), 0u) << uploads.refused[0];
    }
  }
}

// Deleting the current kit: a kit file opened from outside the Kits folder is never removed.
TEST_F(PluginEditorCommandsTest, DeleteRemovesOnlyAKitFileOfTheKitsFolder) {
  fs::create_directories(KitsFolder());
  const std::string kit = R"({"format":"Kelvara kit","title":"X","kit":{}})";
  const std::string outside = Root() + "/Elsewhere.json";
  const std::string inside = KitsFolder() + "/Mine.json";
  for (const std::string& path : {outside, inside}) std::ofstream(path) << kit;
  for (const std::string& path : {outside, inside}) {
    Inside(P()).kit_file = path;
    Port().Send(command::DeleteCurrentKit{});
  }
  EXPECT_TRUE(PumpUntil([&] { return !fs::exists(inside); }));
  EXPECT_TRUE(fs::exists(outside));
}

// The editor copies the session's view every frame it changed and only then: the main-thread work that
// runs before every frame is no change, nor is a failed sound asked for again.
TEST_F(PluginEditorCommandsTest, TheSessionViewIsCopiedOnlyWhenItChanged) {
  CloudSession& cloud = P().Cloud();
  // The session's own account check is over: from here only the test changes the view.
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(cloud.mutex);
    return cloud.view.account_state != AccountState::Unknown;
  }));
  const std::string missing = "file:/nonexistent/padloom-missing.wav";
  Inside(P()).kit.pads[0].asset_id = missing;
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(cloud.mutex);
    const auto found = cloud.view.sounds.find(missing);
    return found != cloud.view.sounds.end() && found->second.state == SoundState::Failed;
  }));
  SessionView copy;
  uint64_t seen = 0;
  Port().CopyViewIfChanged(copy, seen);
  EXPECT_FALSE(Port().CopyViewIfChanged(copy, seen));
  Port().RunMainThread();
  EXPECT_FALSE(Port().CopyViewIfChanged(copy, seen));
  {
    std::lock_guard lock(cloud.mutex);
    cloud.view.total = 7;
  }
  EXPECT_TRUE(Port().CopyViewIfChanged(copy, seen));
  EXPECT_EQ(copy.total, 7);
  EXPECT_FALSE(Port().CopyViewIfChanged(copy, seen));
}

}  // namespace
}  // namespace padloom::test
