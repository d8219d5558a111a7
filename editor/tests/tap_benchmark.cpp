// Taps on the real plug-in as a drummer plays them: the built module in the test host with its editor open
// at 1280 x 760, an audio thread that runs a 256-frame block every 5.3 ms at 48 kHz as a sound card's
// callback does, and the host's main loop (editor frames, X events) on the main thread. A drummer thread
// taps with XTest, first on the key Z, then with the mouse on the tile of A01 (whose sound is a 2 ms click),
// and the audio output is recorded. For each it prints the taps sent, the onsets heard, and how far the
// onsets' spacing strays from the spacing the taps were sent with (median and largest, in ms, and how many
// spacings are within 3 ms).
// Run under a display, e.g. tests/support/run_with_xvfb.sh ./editor_tap_benchmark [taps] [interval ms]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <X11/keysym.h>

#include "editor/frame_layout.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_streams.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/click_sound.h"
#include "tests/support/host_main_loop.h"
#include "tests/support/x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using padloom::test::AudioBlock;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 760;
constexpr uint32_t kBlock = 256;
constexpr double kRate = 48000.0;
constexpr int kPadNote = 36;  // A01
constexpr float kOnsetThreshold = 0.01f;

// The first frame of each burst: above the threshold after at least a millisecond below it.
std::vector<size_t> Onsets(const std::vector<float>& samples) {
  std::vector<size_t> onsets;
  size_t quiet = 48;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < kOnsetThreshold) {
      ++quiet;
      continue;
    }
    if (quiet >= 48) onsets.push_back(i);
    quiet = 0;
  }
  return onsets;
}

// The host's audio side: a block every 256 frames of the clock, recorded while asked, and a note on or off
// for the next block when asked.
class AudioThread {
 public:
  explicit AudioThread(padloom::test::PluginInstance& plugin) : plugin_(plugin) {
    recorded_.reserve(static_cast<size_t>(kRate * 60));
    thread_ = std::thread([this] { Run(); });
  }
  ~AudioThread() {
    stop_ = true;
    thread_.join();
  }

  void Note(int note, bool on) { note_request_ = on ? note : -note - 1; }
  // A block since the last call was louder than an onset.
  bool TakeHeard() { return heard_.exchange(false); }
  uint64_t Blocks() const { return blocks_; }
  bool Realtime() const { return realtime_; }
  void Record(bool on) { recording_ = on; }
  // The recording so far, once recording stopped and a block after that ended.
  std::vector<float> TakeRecording() {
    std::vector<float> taken(recorded_.begin(), recorded_.end());
    recorded_.clear();
    return taken;
  }

 private:
  void Run() {
    // As a host's audio thread, at real-time priority where the system allows it.
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    plugin_.StartProcessing();
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(kBlock * 1e9 / kRate));
    auto next = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += period;
      block_.events.Clear();
      if (const int request = note_request_.exchange(kNoRequest); request != kNoRequest) {
        if (request >= 0) {
          block_.events.NoteOn(0, static_cast<int16_t>(request), 1.0);
        } else {
          block_.events.NoteOff(0, static_cast<int16_t>(-request - 1));
        }
      }
      block_.out.Clear();
      plugin_.Process(block_.Process(kBlock));
      float level = 0.0f;
      for (uint32_t i = 0; i < kBlock; ++i) level = std::max(level, std::fabs(block_.Channel(0)[i]));
      if (level > kOnsetThreshold) heard_ = true;
      if (recording_ && recorded_.size() + kBlock <= recorded_.capacity()) {
        recorded_.insert(recorded_.end(), block_.Channel(0), block_.Channel(0) + kBlock);
      }
      ++blocks_;
    }
    plugin_.StopProcessing();
  }

  static constexpr int kNoRequest = 1000;
  padloom::test::PluginInstance& plugin_;
  AudioBlock block_{kBlock};
  std::vector<float> recorded_;
  std::atomic<int> note_request_{kNoRequest};
  std::atomic<bool> heard_{false};
  std::atomic<bool> realtime_{false};
  std::atomic<uint64_t> blocks_{0};
  std::atomic<bool> recording_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Bench {
  padloom::test::FakeHost host;
  padloom::test::HostMainLoop loop;
  padloom::testing_x11::ParentWindow parent{kWidth, kHeight};
  padloom::testing_x11::XTestInput input;
};

bool RunUntil(Bench& bench, const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > until) return false;
    bench.loop.RunFor(1ms);
  }
  return true;
}

void Click(Bench& bench, int x, int y) {
  bench.input.MoveTo(x, y);
  bench.loop.RunFor(50ms);
  bench.input.Button(1, true);
  bench.input.Button(1, false);
  bench.loop.RunFor(50ms);
}

// Sends `taps` taps `interval` apart from a thread of its own while the host's loop runs here, records the
// output, and prints what was heard.
void Roll(Bench& bench, AudioThread& audio, const char* what, int taps, std::chrono::milliseconds interval,
          const std::function<void(padloom::testing_x11::XTestInput&)>& tap) {
  padloom::testing_x11::XTestInput hands;  // opened here: Xlib's process-wide state is not the thread's to touch
  std::vector<Clock::time_point> sent(static_cast<size_t>(taps));
  std::atomic<bool> done{false};
  bench.loop.RunFor(200ms);
  audio.Record(true);
  bench.loop.RunFor(100ms);
  std::thread drummer([&] {
    const auto start = Clock::now();
    for (int i = 0; i < taps; ++i) {
      std::this_thread::sleep_until(start + i * interval);
      sent[static_cast<size_t>(i)] = Clock::now();
      tap(hands);
    }
    done = true;
  });
  RunUntil(bench, [&] { return done.load(); }, 600s);
  drummer.join();
  bench.loop.RunFor(500ms);  // the last taps play out
  audio.Record(false);
  const uint64_t blocks = audio.Blocks();
  RunUntil(bench, [&] { return audio.Blocks() >= blocks + 2; }, 60s);
  const std::vector<size_t> onsets = Onsets(audio.TakeRecording());

  std::printf("%-6s taps sent %d, onsets heard %zu", what, taps, onsets.size());
  if (onsets.size() != sent.size() || taps < 2) {
    std::printf(", spacing error not measured (the counts differ)\n");
    return;
  }
  std::vector<double> errors;
  for (size_t i = 1; i < onsets.size(); ++i) {
    const double heard_ms = static_cast<double>(onsets[i] - onsets[i - 1]) * 1000.0 / kRate;
    const double sent_ms = std::chrono::duration<double, std::milli>(sent[i] - sent[i - 1]).count();
    errors.push_back(std::fabs(heard_ms - sent_ms));
  }
  std::sort(errors.begin(), errors.end());
  const auto within = std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 3.0; });
  const double median = errors.size() % 2 == 1 ? errors[errors.size() / 2]
                                               : (errors[errors.size() / 2 - 1] + errors[errors.size() / 2]) / 2.0;
  std::printf(", spacing error median %.2f ms, max %.2f ms, within 3 ms %ld of %zu\n", median, errors.back(),
              static_cast<long>(within), errors.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int taps = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 2000) : 100;
  const auto interval = std::chrono::milliseconds(argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000) : 10);
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "no X display: run under tests/support/run_with_xvfb.sh\n");
    return 1;
  }
  padloom::testing_x11::HoldGlDriver();
  // The editor's first frame starts the cloud session: its calls fail at once on loopback.
  setenv("KELVARA_API", "http://127.0.0.1:9/v1", 1);
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("padloom-tap-benchmark-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path click = folder / "click.wav";
  padloom::test::WriteClickWav(click, 0.5);

  std::string error;
  const auto module = padloom::test::ClapModule::Load(padloom::test::BuiltClapPath(), &error);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
    return 1;
  }
  Bench bench;
  if (!bench.input.available()) {
    std::fprintf(stderr, "the X server has no XTEST\n");
    return 1;
  }
  bench.loop.Serve(bench.host);
  auto plugin = padloom::test::PluginInstance::Create(*module, bench.host);
  if (plugin == nullptr || !plugin->Init()) {
    std::fprintf(stderr, "the plug-in did not start\n");
    return 1;
  }
  bench.loop.Route(bench.host, plugin->plugin());
  const std::string state = R"({"format":"Kelvara Padloom","kit":{"banks":[{"pads":[{"asset_id":"file:)" +
                            click.string() + R"("}]}]}})";
  padloom::test::MemoryIStream stream(state);
  const auto* state_ext = plugin->Extension<clap_plugin_state>(CLAP_EXT_STATE);
  if (!state_ext->load(plugin->plugin(), stream.clap()) || !plugin->Activate(kRate, 1, kBlock)) {
    std::fprintf(stderr, "the plug-in did not take the kit\n");
    return 1;
  }
  const auto* gui = plugin->Extension<clap_plugin_gui>(CLAP_EXT_GUI);
  clap_window window{CLAP_WINDOW_API_X11, {}};
  window.x11 = bench.parent.window();
  if (!gui->create(plugin->plugin(), CLAP_WINDOW_API_X11, false) || !gui->set_size(plugin->plugin(), kWidth, kHeight) ||
      !gui->set_parent(plugin->plugin(), &window) || !gui->show(plugin->plugin())) {
    std::fprintf(stderr, "the editor did not open\n");
    return 1;
  }

  int result = 0;
  {
    AudioThread audio(*plugin);
    // The click is loaded once a note on A01 is heard.
    const bool loaded = RunUntil(bench, [&] {
      audio.Note(kPadNote, true);
      bench.loop.RunFor(20ms);
      return audio.TakeHeard();
    }, 60s);
    audio.Note(kPadNote, false);
    if (!loaded) {
      std::fprintf(stderr, "the click did not load\n");
      result = 1;
    } else {
      double load[3] = {-1.0, -1.0, -1.0};
      if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1.0;
        std::fclose(f);
      }
      std::printf("%d taps %lld ms apart; audio thread %s; load average %.2f %.2f %.2f\n", taps,
                  static_cast<long long>(interval.count()), audio.Realtime() ? "real-time" : "not real-time", load[0],
                  load[1], load[2]);
      // A click on the footer gives the editor the keyboard; nothing there plays.
      Click(bench, kWidth / 2, kHeight - 10);
      Roll(bench, audio, "keys", taps, interval, [](padloom::testing_x11::XTestInput& hands) {
        hands.Key(XK_z, true);
        hands.Key(XK_z, false);
      });
      const padloom::FrameLayout l = padloom::LayoutFrame(kWidth, kHeight, 1.0f);
      const padloom::GridLayout grid = padloom::LayoutPadGrid(l.pad, l.top, l.grid_width, l.main_height, 1.0f);
      const int tile_x = static_cast<int>(padloom::PadTileX(grid, 0) + grid.size / 2);
      const int tile_y = static_cast<int>(padloom::PadTileY(grid, 0) + grid.size / 2);
      bench.input.MoveTo(tile_x, tile_y);
      Roll(bench, audio, "clicks", taps, interval, [](padloom::testing_x11::XTestInput& hands) {
        hands.Button(1, true);
        hands.Button(1, false);
      });
    }
  }
  gui->destroy(plugin->plugin());
  plugin.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}
