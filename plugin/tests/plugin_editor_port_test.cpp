// The editor's port as the plug-in serves it: the state it reads, the meters it takes and the commands it
// sends, through one plug-in driven by its CLAP record; and the host program's footer notice.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/clap_abi/host_notice.h"
#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"

namespace padloom {
namespace {

using test::AudioBlock;
using test::FakeHost;
namespace command = editor_command;

constexpr uint32_t kMaxFrames = 512;
constexpr char kSound[] = "file:/sounds/dc.wav";

class PluginEditorPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = std::make_unique<PadloomPlugin>(host.clap());
    ASSERT_TRUE(clap().init(&clap()));
    ASSERT_TRUE(clap().activate(&clap(), 48000.0, 1, kMaxFrames));
    ASSERT_TRUE(clap().start_processing(&clap()));
  }

  const clap_plugin& clap() { return plugin->clap; }
  EditorPort& port() { return Inside(*plugin).editor_port; }

  void Run(uint32_t frames) {
    const clap_process process = block.Process(frames);
    ASSERT_EQ(clap().process(&clap(), &process), CLAP_PROCESS_CONTINUE);
    block.events.Clear();
  }

  FakeHost host;
  std::unique_ptr<PadloomPlugin> plugin;
  AudioBlock block{kMaxFrames};
};

// Whatever changes the plug-in (an edit sent through the port, the host's parameter and tempo from the
// audio thread, a change of the plug-in's own), the next State() shows it with a new revision; an
// unchanged plug-in keeps its revision.
TEST_F(PluginEditorPortTest, StateShowsEveryChangeAndItsRevisionMovesOnlyThen) {
  const EditorState& state = port().State();
  const uint64_t first = state.revision;
  EXPECT_EQ(port().State().revision, first);
  EXPECT_EQ(&port().State(), &state) << "one value the editor may hold on to";

  const Pad& held = state.kit.pads[3];
  Pad edited = held;
  edited.tune = 7.0f;
  edited.mode = PadMode::Gate;
  port().Send(command::EditPad{3, edited});
  EXPECT_EQ(held, edited) << "a pad the editor holds shows the edit at once";
  EXPECT_TRUE(state.unsaved);
  const uint64_t after_edit = state.revision;
  EXPECT_GT(after_edit, first);

  block.events.ParamValue(0, kParamVolume, 0.25);
  block.SetTempo(93.0);
  Run(64);
  EXPECT_EQ(port().State().Param(kParamVolume), 0.25);
  EXPECT_EQ(state.host_tempo, 93.0);
  EXPECT_EQ(state.tempo, 93.0) << "the host's tempo is followed";
  const uint64_t after_host = state.revision;
  EXPECT_GT(after_host, after_edit);

  plugin->SetBank(2);
  EXPECT_EQ(port().State().bank, 2);
  EXPECT_GT(state.revision, after_host);
  EXPECT_EQ(state.Param(kParamIdCount), 0.0) << "an id without a parameter";
}

// The state's sounds keep their entries while others come and go, as the plug-in's own map does: a
// SoundInfo the editor found still describes its sound after the next read.
TEST_F(PluginEditorPortTest, AFoundSoundStaysItsOwnWhileOthersChange) {
  const std::string first = "ast_A0000000000000000000000000";
  const std::string second = "ast_B0000000000000000000000000";
  SoundInfo info;
  info.title = "Kick";
  port().Send(command::AssignSound{5, first, info});
  const SoundInfo* found = port().State().FindSoundInfo(first);
  ASSERT_NE(found, nullptr);

  info.title = "Snare";
  port().Send(command::AssignSound{0, second, info});
  Inside(*plugin).sounds[first].title = "Kick, renamed";
  EXPECT_EQ(port().State().FindSoundInfo(first), found);
  EXPECT_EQ(found->title, "Kick, renamed");
  ASSERT_NE(port().State().FindSoundInfo(second), nullptr);
  EXPECT_EQ(port().State().FindSoundInfo(second)->title, "Snare");
}

// One call takes what the audio thread published: the pad's start, its playhead and the output's peaks,
// which a second reading finds taken.
TEST_F(PluginEditorPortTest, MetersComeInOneCallAndPeaksAreTakenOnce) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->sample_rate = 48000.0;
  buffer->channels.assign(1, std::vector<float>(48000, 0.5f));
  Inside(*plugin).buffers[kSound] = buffer;
  Pad pad = port().State().kit.pads[0];
  pad.asset_id = kSound;
  port().Send(command::EditPad{0, pad});

  EditorMeters before;
  port().ReadMeters(before);
  port().Send(command::PlayPad{0, 127, 0});
  Run(256);

  EditorMeters played;
  port().ReadMeters(played);
  EXPECT_EQ(played.pad_triggers[0], before.pad_triggers[0] + 1);
  EXPECT_GT(played.playheads[0], 0.0f);
  EXPECT_GT(played.peak_left, 0.0f);
  EXPECT_GT(played.peak_right, 0.0f);

  EditorMeters again;
  port().ReadMeters(again);
  EXPECT_EQ(again.pad_triggers[0], played.pad_triggers[0]);
  EXPECT_EQ(again.peak_left, 0.0f);
  EXPECT_EQ(again.peak_right, 0.0f);
}

// The host program's notice reaches the editor's state through the plug-in's own extension: set, cleared
// by null or "", and cut on a character boundary beyond its bound.
TEST_F(PluginEditorPortTest, HostNoticeIsSetClearedAndBounded) {
  const auto* notice =
      static_cast<const padloom_plugin_host_notice*>(clap().get_extension(&clap(), PADLOOM_EXT_HOST_NOTICE));
  ASSERT_NE(notice, nullptr);
  ASSERT_NE(notice->set, nullptr);

  std::string long_text = "a";
  while (long_text.size() <= PADLOOM_HOST_NOTICE_MAX) long_text += "\xC3\xA9";  // é, two bytes
  const std::string cut = long_text.substr(0, PADLOOM_HOST_NOTICE_MAX - 1);  // the é at the bound stays out
  struct Case {
    const char* text;
    std::string shown;
  };
  const Case cases[] = {
      {"no audio device: nothing is heard", "no audio device: nothing is heard"},
      {nullptr, ""},
      {"copy 2: its work is kept in state-2.json", "copy 2: its work is kept in state-2.json"},
      {"", ""},
      {long_text.c_str(), cut},
  };
  for (const Case& c : cases) {
    notice->set(&clap(), c.text);
    EXPECT_EQ(port().State().host_notice, c.shown) << (c.text == nullptr ? "null" : std::to_string(std::strlen(c.text)));
  }
}

}  // namespace
}  // namespace padloom
