// Local files on pads, end to end: the files are put on pads, the session decodes them, the pump
// brings the buffers in, and host notes then play them through the plug-in's process call.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "core/app_folder.h"
#include "core/tests/audio_fixtures.h"
#include "plugin/tests/plugin_fixture.h"
#include "tests/support/clap_process.h"
#include "tests/support/host_main_loop.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kBlock = 512;

// A mono sine written with libsndfile in the given container.
std::string WriteTone(const std::string& name, int format, int rate, double hz, double seconds) {
  const fs::path path = ScratchPath(name);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return path.string();
  const auto frames = static_cast<sf_count_t>(seconds * rate);
  std::vector<float> samples(static_cast<size_t>(frames));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  EXPECT_EQ(sf_writef_float(file, samples.data(), frames), frames);
  sf_close(file);
  return path.string();
}

struct Heard {
  double rms = 0.0;
  double hz = 0.0;
};

class LocalFilesTest : public PluginTest {
 protected:
  // Plays `frames` frames, with a note on `key` at the start when key >= 0, and measures the left
  // channel: its level and its pitch from the rising zero crossings.
  Heard Play(int key, uint32_t frames) {
    std::vector<float> left;
    for (uint32_t done = 0; done < frames; done += kBlock) {
      block_.events.Clear();
      if (done == 0 && key >= 0) block_.events.NoteOn(0, static_cast<int16_t>(key), 1.0);
      const clap_process process = block_.Process(kBlock);
      EXPECT_EQ(P().Process(&process), CLAP_PROCESS_CONTINUE);
      left.insert(left.end(), block_.Channel(0), block_.Channel(0) + kBlock);
    }
    Heard heard;
    double sum = 0.0;
    int crossings = 0;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = 0; i < left.size(); ++i) {
      sum += static_cast<double>(left[i]) * static_cast<double>(left[i]);
      if (i > 0 && left[i - 1] < 0.0f && left[i] >= 0.0f) {
        if (crossings == 0) first = i;
        last = i;
        ++crossings;
      }
    }
    heard.rms = std::sqrt(sum / static_cast<double>(left.size()));
    if (crossings > 1) heard.hz = (crossings - 1) * 48000.0 / static_cast<double>(last - first);
    return heard;
  }

  AudioBlock block_{kBlock};
};

TEST_F(LocalFilesTest, WavFlacAndBigEndianWavFilesOnPadsPlayAtTheirPitch) {
  const std::string wav = WriteTone("padloom_e2e_440.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 440.0, 1.0);
  const std::string flac = WriteTone("padloom_e2e_660.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 660.0, 1.0);
  const std::string rifx =
      WriteTone("padloom_e2e_550.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, 48000, 550.0, 1.0);
  ASSERT_EQ(P().LoadFilesToPads(0, {wav, "/tmp/readme.txt", flac, rifx}), 3);
  ASSERT_NE(Inside(P()).cloud, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.size() == 3; })) << "the session decodes all three files";
  EXPECT_EQ(P().GetSoundBuffer("file:" + flac)->sample_rate, 44100.0);
  ASSERT_NE(Published().play[0], nullptr);
  ASSERT_NE(Published().play[1], nullptr);

  Play(-1, 48000 + 2 * kBlock);  // the audition of pad 0 plays out
  const Heard silence = Play(-1, 4 * kBlock);
  EXPECT_LT(silence.rms, 1e-4);

  const Heard flac_pad = Play(37, 24 * kBlock);
  EXPECT_GT(flac_pad.rms, 0.05);
  EXPECT_NEAR(flac_pad.hz, 660.0, 6.0);
  Play(-1, 48000);

  const Heard wav_pad = Play(36, 24 * kBlock);
  EXPECT_GT(wav_pad.rms, 0.05);
  EXPECT_NEAR(wav_pad.hz, 440.0, 4.0);
  Play(-1, 48000);

  const Heard rifx_pad = Play(38, 24 * kBlock);
  EXPECT_GT(rifx_pad.rms, 0.05);
  EXPECT_NEAR(rifx_pad.hz, 550.0, 5.0);

  fs::remove(wav);
  fs::remove(flac);
  fs::remove(rifx);
}

TEST_F(LocalFilesTest, SameFileDroppedAgainAfterItsBufferWentIsLoadedAgain) {
  const std::string wav = WriteTone("padloom_e2e_again.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 440.0, 0.1);
  const std::string id = "file:" + wav;
  ASSERT_EQ(P().LoadFilesToPads(0, {wav}), 1);
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.contains(id); }));
  P().ClearPad(0);
  Play(-1, 2 * kBlock);  // the audio thread lets go of the old snapshot
  ASSERT_TRUE(PumpUntil([&] { return !Inside(P()).buffers.contains(id); })) << "nothing uses the sound any more";

  ASSERT_EQ(P().LoadFilesToPads(0, {wav}), 1);
  EXPECT_TRUE(PumpUntil([&] { return Inside(P()).buffers.contains(id); }));
  fs::remove(wav);
}

TEST_F(LocalFilesTest, OneFileNamedThroughLinksIsDecodedOnce) {
  const std::string wav = WriteTone("padloom_e2e_shared.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 440.0, 0.5);
  std::vector<std::string> paths = {wav};
  for (int i = 1; i < 4; ++i) {
    paths.push_back(ScratchPath("padloom_e2e_shared_link" + std::to_string(i) + ".wav").string());
    fs::remove(paths.back());
    fs::create_symlink(wav, paths.back());
  }
  ASSERT_EQ(P().LoadFilesToPads(0, paths), 4);
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.size() == 4; }));
  for (const std::string& path : paths) EXPECT_EQ(P().GetSoundBuffer("file:" + path), P().GetSoundBuffer("file:" + wav));
  for (const std::string& path : paths) fs::remove(path);
}

// Only an absolute path is opened: a relative one names a different file in every host's working
// folder. A path with a NUL never reaches a pad: the system would stop reading it at the NUL and open
// another file.
TEST_F(LocalFilesTest, IdsOfRelativePathsOrPathsWithANulAreRefused) {
  const std::string wav = WriteTone("padloom_e2e_named.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 440.0, 0.1);
  const std::string relative = fs::relative(wav, fs::current_path()).string();
  const std::string with_nul = wav + std::string("\0.wav", 5);
  ASSERT_FALSE(relative.starts_with('/'));
  // A relative path names no sound: it would be looked up in whatever folder the host runs in.
  ASSERT_EQ(P().LoadFilesToPads(0, {relative, with_nul, wav}), 1);
  EXPECT_EQ(Inside(P()).kit.pads[0].asset_id, "file:" + wav);
  for (const Pad& pad : Inside(P()).kit.pads) EXPECT_NE(pad.asset_id, "file:" + relative);
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.contains("file:" + wav); }));
  EXPECT_FALSE(Inside(P()).buffers.contains("file:" + relative));
  fs::remove(wav);
}

// A host whose request_callback does nothing but whose timers run: the plug-in's pump timer alone
// brings kit edits' sounds and renders in.
class PumpTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.Serve(host_, /*timers=*/true, /*fds=*/false);
    loop_.IgnoreCallbacks(host_);
    plugin_ = std::make_unique<PadloomPlugin>(host_.clap());
    ASSERT_TRUE(plugin_->Init());
    loop_.Route(host_, &plugin_->clap);
    ASSERT_TRUE(plugin_->Activate(48000.0, 1, kBlock));
  }

  PadloomPlugin& P() { return *plugin_; }
  const KitSnapshot& Published() { return *SamplerEngineProbe::LastPublished(Inside(P()).engine); }

  FakeHost host_;
  HostMainLoop loop_;
  std::unique_ptr<PadloomPlugin> plugin_;
};

TEST_F(PumpTimerTest, KitEditsGetTheirSoundAndLoopRenderFromTheTimer) {
  const std::string wav = WriteTone("padloom_timer_edit.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 440.0, 0.5);
  const std::string id = "file:" + wav;
  ASSERT_EQ(P().LoadFilesToPads(0, {wav}), 1);
  ASSERT_TRUE(loop_.RunUntil([&] { return Published().play[0] != nullptr; })) << "the decoded file";
  const AudioBufferPtr source = Published().play[0];

  // The pad follows the kit's tempo as a 120 BPM loop: at 90 BPM it is rendered a third longer.
  P().SetFollowHostTempo(false);
  P().SetTempo(90.0);
  Inside(P()).sounds[id].bpm = 120.0;
  P().EditPad(0, [](Pad& pad) { pad.sync = SyncMode::Stretch; });
  ASSERT_TRUE(loop_.RunUntil([&] { return Published().play[0] != source; })) << "the loop render";
  EXPECT_TRUE(Inside(P()).render_pending.empty());
  EXPECT_NEAR(static_cast<double>(Published().play[0]->channels[0].size()), 24000.0 * 4.0 / 3.0, 480.0);
  EXPECT_EQ(loop_.MainThreadCalls(), 0u);
  fs::remove(wav);
}

TEST_F(PumpTimerTest, PreviewStartsFromTheTimer) {
  const fs::path cached = AppFolder() / "cache" / "previews" / "ast_timer_preview.mp3";
  fs::create_directories(cached.parent_path());
  const std::string wav = WriteTone("padloom_timer_preview.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 550.0, 0.2);
  fs::copy_file(wav, cached, fs::copy_options::overwrite_existing);
  P().PreviewSound("ast_timer_preview", "https://example.invalid/ast_timer_preview.mp3");
  ASSERT_TRUE(loop_.RunUntil([&] { return Inside(P()).preview_serial == 1; }));
  ASSERT_NE(Published().preview, nullptr);
  const std::vector<EngineCommand> queued = QueuedCommands(Inside(P()).engine);
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back().type, static_cast<uint8_t>(EngineCommandType::Preview));
  EXPECT_EQ(queued.back().value, 1);
  fs::remove(wav);
  fs::remove(cached);
}

TEST_F(PumpTimerTest, TimerPumpsOnlyWhenAskedAndMissesNoRequest) {
  // A finished render nobody announced waits: an idle tick does not pump.
  Inside(P()).render_pending.insert("quiet");
  {
    const std::lock_guard lock(Inside(P()).render_mutex);
    Inside(P()).render_results.push_back({"quiet", "ast_quiet", Tone(480), 0});
  }
  const uint64_t ticks = loop_.TimerCalls();
  ASSERT_TRUE(loop_.RunUntil([&] { return loop_.TimerCalls() >= ticks + 2; }));
  EXPECT_TRUE(Inside(P()).render_pending.contains("quiet"));

  // Announced from another thread, it is taken at the next tick.
  std::thread([&] { P().NotifyHost(); }).join();
  EXPECT_TRUE(loop_.RunUntil([&] { return Inside(P()).render_pending.empty(); }));
  EXPECT_TRUE(Inside(P()).rendered.contains("quiet"));
}

TEST_F(PumpTimerTest, TimerFollowsActivationAndGoesWithTheInstance) {
  EXPECT_EQ(loop_.TimerPeriods(), std::vector<uint32_t>{30});
  P().Deactivate();
  EXPECT_EQ(loop_.TimerCount(), 0u);
  ASSERT_TRUE(P().Activate(44100.0, 1, kBlock));
  EXPECT_EQ(loop_.TimerCount(), 1u);
  plugin_.reset();  // destroyed while active, as a careless host does
  EXPECT_EQ(loop_.TimerCount(), 0u);
  for (const HostCall& call : host_.Calls()) {
    if (call.name.starts_with("timer.")) {
      EXPECT_TRUE(call.on_main_thread) << call.name;
    }
  }
}

// A host that refuses the timer, or offers none, gets no unregister call and no pump from timer ids.
TEST(PumpTimerRefused, RefusedOrMissingTimerSupportIsLeftAlone) {
  struct Refusing {
    static bool Register(const clap_host* host, uint32_t, clap_id*) {
      FakeHost::From(host).Record("timer.register");
      return false;
    }
    static bool Unregister(const clap_host* host, clap_id) {
      FakeHost::From(host).Record("timer.unregister");
      return true;
    }
  };
  static constexpr clap_host_timer_support kRefusing = {Refusing::Register, Refusing::Unregister};
  for (const bool offered : {true, false}) {
    FakeHost host;
    host.SetExtension(CLAP_EXT_TIMER_SUPPORT, offered ? &kRefusing : nullptr);
    {
      PadloomPlugin plugin(host.clap());
      ASSERT_TRUE(plugin.Init());
      ASSERT_TRUE(plugin.Activate(48000.0, 1, kBlock));
      plugin.OnTimer(CLAP_INVALID_ID);
      plugin.OnTimer(1);
      plugin.Deactivate();
    }
    EXPECT_EQ(host.Count("timer.register"), offered ? 1u : 0u);
    EXPECT_EQ(host.Count("timer.unregister"), 0u);
  }
}

}  // namespace
}  // namespace padloom::test
