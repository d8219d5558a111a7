// The built module in hosts whose request_callback never leads to on_main_thread: with "clap.timer-support"
// the plug-in's own timer brings decoded sounds and loop renders in, also in a host that stops its timers
// when an editor closes; without timers nothing hangs.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clap_abi/clap.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_streams.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/host_main_loop.h"
#include "tests/support/wait_for.h"
#include "tests/support/x11_test_support.h"

namespace padloom::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kBlock = 256;
constexpr double kRate = 48000.0;
constexpr int16_t kPadKey = 36;  // pad 0's default note

// A mono sine of `seconds` written with libsndfile as 16-bit WAV.
std::string WriteTone(const std::string& name, double hz, double seconds) {
  const std::string path = std::string(std::getenv("PADLOOM_TEST_ROOT")) + "/" + name;
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return path;
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  EXPECT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return path;
}

// A state whose pad 0 plays the file, with the given sync mode and the sound's tempo.
std::string StateWithFile(const std::string& path, const char* sync = "off", double sound_bpm = 0.0) {
  const std::string id = "file:" + path;
  json sounds = json::object();
  if (sound_bpm > 0.0) sounds[id] = {{"title", "tone"}, {"bpm", sound_bpm}};
  return json{{"format", "Kelvara Padloom"},
              {"kit", {{"bpm", 120}, {"banks", {{{"pads", {{{"asset_id", id}, {"sync", sync}}}}}}}}},
              {"sounds", sounds}}
      .dump();
}

// A state whose first pads play the files, one each.
std::string StateWithFiles(const std::vector<std::string>& paths) {
  json pads = json::array();
  for (const std::string& path : paths) pads.push_back({{"asset_id", "file:" + path}});
  return json{{"format", "Kelvara Padloom"}, {"kit", {{"bpm", 120}, {"banks", {{{"pads", pads}}}}}}}.dump();
}

struct Heard {
  double rms = 0.0;
  double hz = 0.0;
  double seconds = 0.0;  // until the last sample above a small threshold
};

class PumpTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = ClapModule::Load(BuiltClapPath(), &error);
    ASSERT_NE(module_, nullptr) << error;
  }

  // An initialised instance in a host whose request_callback does nothing; timer support as asked.
  void Start(bool timers) {
    loop_.Serve(host_, timers, /*fds=*/false);
    loop_.IgnoreCallbacks(host_);
    instance_ = PluginInstance::Create(*module_, host_);
    ASSERT_NE(instance_, nullptr);
    ASSERT_TRUE(instance_->Init());
    loop_.Route(host_, instance_->plugin());
  }

  bool Load(const std::string& text) {
    MemoryIStream stream(text);
    const auto* state = instance_->Extension<clap_plugin_state>(CLAP_EXT_STATE);
    return state->load(instance_->plugin(), stream.clap());
  }

  // Plays `seconds` with a note on the pad at the start and the transport at `bpm` (0: none), and
  // measures the left channel: level, pitch from the rising zero crossings, and length.
  Heard Play(double seconds, double bpm = 0.0, int16_t key = kPadKey) {
    if (bpm > 0.0) {
      block_.SetTempo(bpm);
    } else {
      block_.ClearTransport();
    }
    std::vector<float> left;
    const auto frames = static_cast<uint32_t>(seconds * kRate);
    for (uint32_t done = 0; done < frames; done += kBlock) {
      block_.events.Clear();
      if (done == 0) block_.events.NoteOn(0, key, 1.0);
      const clap_process process = block_.Process(kBlock);
      EXPECT_EQ(instance_->Process(process), CLAP_PROCESS_CONTINUE);
      left.insert(left.end(), block_.Channel(0), block_.Channel(0) + kBlock);
    }
    Heard heard;
    double sum = 0.0;
    int crossings = 0;
    size_t first = 0;
    size_t last = 0;
    size_t loud_end = 0;
    for (size_t i = 0; i < left.size(); ++i) {
      sum += static_cast<double>(left[i]) * static_cast<double>(left[i]);
      if (std::fabs(left[i]) > 0.01f) loud_end = i + 1;
      if (i > 0 && left[i - 1] < 0.0f && left[i] >= 0.0f) {
        if (crossings == 0) first = i;
        last = i;
        ++crossings;
      }
    }
    heard.rms = std::sqrt(sum / static_cast<double>(left.size()));
    if (crossings > 1) heard.hz = (crossings - 1) * kRate / static_cast<double>(last - first);
    heard.seconds = static_cast<double>(loud_end) / kRate;
    return heard;
  }

  // Every timer call the plug-in made came on the host's main thread.
  void ExpectTimerCallsOnMainThread() const {
    for (const HostCall& call : host_.Calls()) {
      if (call.name.starts_with("timer.")) {
        EXPECT_TRUE(call.on_main_thread) << call.name;
      }
    }
  }

  std::unique_ptr<ClapModule> module_;
  FakeHost host_;
  HostMainLoop loop_;
  std::unique_ptr<PluginInstance> instance_;
  AudioBlock block_{kBlock};
};

TEST_F(PumpTimerTest, LocalFilePlaysAtItsPitchWithOnlyTheTimerToRunThePump) {
  const std::string path = WriteTone("timer tone.wav", 660.0, 0.5);
  Start(/*timers=*/true);
  EXPECT_EQ(loop_.TimerCount(), 0u) << "no timer before there is something to pump";
  ASSERT_TRUE(Load(StateWithFile(path)));
  EXPECT_EQ(loop_.TimerCount(), 1u) << "the pads' sounds start the timer, activated or not";
  ASSERT_TRUE(instance_->Activate(kRate, 1, kBlock));
  ASSERT_TRUE(instance_->StartProcessing());
  EXPECT_EQ(loop_.TimerPeriods(), std::vector<uint32_t>{30});

  // The decoded file is handed over and the host woken, but nothing runs the pump until the host's
  // main thread does: the pad stays silent while the host loop is not run.
  WaitFor([&] { return host_.Count("request_callback") != 0; });
  ASSERT_GE(host_.Count("request_callback"), 1u);
  EXPECT_EQ(Play(0.1).rms, 0.0);

  ASSERT_TRUE(loop_.RunUntil([&] { return Play(0.1).rms > 0.05; }));
  const Heard heard = Play(0.7);
  EXPECT_NEAR(heard.hz, 660.0, 3.0);
  EXPECT_NEAR(heard.seconds, 0.5, 0.02);
  EXPECT_EQ(loop_.MainThreadCalls(), 0u);

  // Idle: one timer, through deactivation and a new activation, until the instance goes.
  loop_.RunFor(100ms);
  EXPECT_EQ(loop_.TimerCount(), 1u);
  instance_->StopProcessing();
  instance_->Deactivate();
  EXPECT_EQ(loop_.TimerCount(), 1u);
  ASSERT_TRUE(instance_->Activate(kRate, 1, kBlock));
  EXPECT_EQ(loop_.TimerCount(), 1u);
  instance_.reset();
  EXPECT_EQ(loop_.TimerCount(), 0u);
  EXPECT_EQ(host_.Count("timer.register"), 1u);
  EXPECT_EQ(host_.Count("timer.unregister"), 1u);
  ExpectTimerCallsOnMainThread();
}

TEST_F(PumpTimerTest, StretchPadGetsItsLoopRenderAndANewOneWhenTheHostTempoMoves) {
  const std::string path = WriteTone("timer loop.wav", 440.0, 0.5);
  Start(/*timers=*/true);
  ASSERT_TRUE(Load(StateWithFile(path, "stretch", 120.0)));
  ASSERT_TRUE(instance_->Activate(kRate, 1, kBlock));
  ASSERT_TRUE(instance_->StartProcessing());

  // A sound of 120 BPM at the host's 80 BPM lasts 1.5 times as long; at 60 BPM twice as long.
  for (const auto& tempo : {std::pair{80.0, 0.75}, {60.0, 1.0}}) {
    const double bpm = tempo.first;
    const double seconds = tempo.second;
    Heard heard;
    const bool rendered = loop_.RunUntil(
        [&] {
          heard = Play(1.2, bpm);
          return std::fabs(heard.seconds - seconds) < 0.05;
        });
    EXPECT_TRUE(rendered) << bpm << " BPM: " << heard.seconds << " s";
    EXPECT_NEAR(heard.hz, 440.0, 5.0) << bpm;
  }
  EXPECT_EQ(loop_.MainThreadCalls(), 0u);
  instance_.reset();
  EXPECT_EQ(loop_.TimerCount(), 0u);
  ExpectTimerCallsOnMainThread();
}

// Qtractor 0.9.31 runs every plug-in timer from one timer of its own, stops it when an editor closes and
// starts it again only when a plug-in registers a timer. Two long files decode while the editor opens
// and closes; with every timer stopped at the editor's destroy, they still reach their pads.
TEST_F(PumpTimerTest, PadsPlayAfterTheEditorClosesInAHostThatStopsItsTimersThen) {
  setenv("KELVARA_API", "http://127.0.0.1:9/v1", 1);
  HoldGlDriver();
  const std::vector<std::string> paths = {WriteTone("long low.wav", 330.0, 40.0),
                                          WriteTone("long high.wav", 550.0, 40.0)};
  loop_.StopTimersAtEditorClose();
  Start(/*timers=*/true);
  ASSERT_TRUE(instance_->Activate(kRate, 1, kBlock));
  ASSERT_TRUE(instance_->StartProcessing());
  ASSERT_TRUE(Load(StateWithFiles(paths)));

  const auto* gui = instance_->Extension<clap_plugin_gui>(CLAP_EXT_GUI);
  ASSERT_NE(gui, nullptr);
  testing_x11::ParentWindow parent(1280, 760);
  ASSERT_TRUE(gui->create(instance_->plugin(), CLAP_WINDOW_API_X11, false));
  clap_window window{CLAP_WINDOW_API_X11, {}};
  window.x11 = parent.window();
  ASSERT_TRUE(gui->set_parent(instance_->plugin(), &window));
  ASSERT_TRUE(gui->show(instance_->plugin()));
  EXPECT_EQ(loop_.TimerCount(), 2u);
  loop_.CloseEditor(host_);
  EXPECT_EQ(loop_.TimerCount(), 1u);
  EXPECT_FALSE(loop_.TimersStopped()) << "the pump timer's registration starts the host's timers again";

  for (const auto& pad : {std::pair<int16_t, double>{kPadKey, 330.0}, {kPadKey + 1, 550.0}}) {
    const int16_t key = pad.first;
    const double hz = pad.second;
    Heard heard;
    ASSERT_TRUE(loop_.RunUntil(
        [&] {
          heard = Play(0.1, 0.0, key);
          return heard.rms > 0.05;
        }))
        << key;
    EXPECT_NEAR(heard.hz, hz, 5.0) << key;
    // The tone lasts far longer than the check: it is faded out (key 0 plays no pad) before the next
    // pad is heard.
    instance_->plugin()->reset(instance_->plugin());
    EXPECT_LT(Play(0.1, 0.0, 0).seconds, 0.05);
  }
  EXPECT_EQ(loop_.MainThreadCalls(), 0u);
  instance_.reset();
  EXPECT_EQ(loop_.TimerCount(), 0u);
  ExpectTimerCallsOnMainThread();
}

// Neither a working request_callback nor timers: the plug-in cannot get the main thread, so the pad
// stays silent; it still plays, deactivates and goes away without waiting for anything.
TEST_F(PumpTimerTest, HostWithNeitherCallbacksNorTimersIsSilentButNeverHangs) {
  const std::string path = WriteTone("no timer tone.wav", 660.0, 0.2);
  Start(/*timers=*/false);
  ASSERT_TRUE(Load(StateWithFile(path, "stretch", 100.0)));
  ASSERT_TRUE(instance_->Activate(kRate, 1, kBlock));
  ASSERT_TRUE(instance_->StartProcessing());
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(Play(0.1, 90.0).rms, 0.0);
    loop_.RunFor(20ms);
  }
  EXPECT_EQ(loop_.TimerCount(), 0u);
  EXPECT_EQ(host_.Count("timer.register"), 0u);
  instance_.reset();
}

}  // namespace
}  // namespace padloom::test
