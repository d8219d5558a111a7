// Taps on the real plug-in as a drummer plays them: the built module in the test host with its editor open
// at 1280 x 760, an audio thread that runs a 256-frame block every 5.3 ms at 48 kHz as a sound card's
// callback does, and the host's main loop (editor frames, X events) on the main thread. A drummer thread
// taps with XTest, first on the key Z, then with the mouse on the tile of A01 (whose sound is a 2 ms click),
// and the audio output is recorded. The X server's time stamp of every tap is taken from the server itself
// (its RECORD extension, on connections of their own). For each roll it prints the taps sent, stamped and
// heard; how far the onsets' spacing strays from the spacing the taps were sent with; and, against each
// tap's own time stamp, whether it sounded, how far its spacing to the tap before strays (median, largest,
// how many within 3 ms), and how long after its time stamp it sounded (the editor's tap delay is 15 ms).
// Run under a display, e.g.
//   tests/support/run_with_xvfb.sh ./editor_tap_benchmark [taps] [interval ms] [record file]
// With a record file, each tap's time sent, time stamp and onset (ms from the roll's first stamp) go there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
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
constexpr int64_t kTapDelayNs = 15'000'000;  // the editor's, from a tap's time stamp to its sound

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The X server's time stamps of the presses of one key or button, read with the RECORD extension as the
// server hands out its device events, each put on the steady clock as the editor does: the smallest
// difference seen between the clock and the stamp is taken as the stamp's offset.
class ServerStamps {
 public:
  ServerStamps() : control_(XOpenDisplay(nullptr)), data_(XOpenDisplay(nullptr)) {
    if (control_ == nullptr || data_ == nullptr) return;
    int major = 0;
    int minor = 0;
    if (XRecordQueryVersion(control_, &major, &minor) == 0) return;
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = ButtonRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    if (context_ == 0) return;
    thread_ = std::thread([this] { XRecordEnableContext(data_, context_, &Intercept, reinterpret_cast<XPointer>(this)); });
  }
  ~ServerStamps() {
    if (thread_.joinable()) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      thread_.join();
      XRecordFreeContext(control_, context_);
    }
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
  }
  ServerStamps(const ServerStamps&) = delete;
  ServerStamps& operator=(const ServerStamps&) = delete;

  bool available() const { return thread_.joinable(); }
  unsigned KeyCode(KeySym sym) const { return XKeysymToKeycode(control_, sym); }
  // Records from now on the presses of type KeyPress or ButtonPress with this key code or button.
  void Watch(int type, unsigned detail) {
    const std::lock_guard<std::mutex> lock(mutex_);
    type_ = type;
    detail_ = detail;
    stamps_ms_.clear();
  }
  // The stamps recorded since Watch, on the steady clock in nanoseconds.
  std::vector<int64_t> Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> taken;
    for (const int64_t ms : stamps_ms_) taken.push_back((ms + offset_ms_) * 1'000'000);
    stamps_ms_.clear();
    return taken;
  }

 private:
  static void Intercept(XPointer self, XRecordInterceptData* data) {
    auto* stamps = reinterpret_cast<ServerStamps*>(self);
    if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
      const auto* event = reinterpret_cast<const xEvent*>(data->data);
      const int64_t server_ms = event->u.keyButtonPointer.time;
      const int64_t offset = NowNs() / 1'000'000 - server_ms;
      const std::lock_guard<std::mutex> lock(stamps->mutex_);
      if (!stamps->has_offset_ || offset < stamps->offset_ms_) stamps->offset_ms_ = offset;
      stamps->has_offset_ = true;
      if ((event->u.u.type & 0x7F) == stamps->type_ && event->u.u.detail == stamps->detail_) {
        stamps->stamps_ms_.push_back(server_ms);
      }
    }
    XRecordFreeData(data);
  }

  Display* control_;
  Display* data_;
  XRecordContext context_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int type_ = 0;
  unsigned detail_ = 0;
  std::vector<int64_t> stamps_ms_;
  bool has_offset_ = false;
  int64_t offset_ms_ = 0;
};

// The host's audio side: a block every 256 frames of the clock, recorded while asked, and a note on or off
// for the next block when asked.
class AudioThread {
 public:
  explicit AudioThread(padloom::test::PluginInstance& plugin) : plugin_(plugin) {
    recorded_.reserve(static_cast<size_t>(kRate * 60));
    block_ns_.reserve(static_cast<size_t>(kRate * 60 / kBlock));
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
  // The recording so far, once recording stopped and a block after that ended, and the time each of its
  // blocks starts at in the output.
  std::vector<float> TakeRecording(std::vector<int64_t>* block_ns) {
    std::vector<float> taken(recorded_.begin(), recorded_.end());
    recorded_.clear();
    *block_ns = block_ns_;
    block_ns_.clear();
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
      // The output's time: a sound card plays block after block on this schedule, however late the thread woke.
      const int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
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
        block_ns_.push_back(start_ns);
      }
      ++blocks_;
    }
    plugin_.StopProcessing();
  }

  static constexpr int kNoRequest = 1000;
  padloom::test::PluginInstance& plugin_;
  AudioBlock block_{kBlock};
  std::vector<float> recorded_;
  std::vector<int64_t> block_ns_;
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
  ServerStamps stamps;
  std::FILE* record = nullptr;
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

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// What the spacing errors were: median, largest and how many within 3 ms.
void PrintErrors(const std::vector<double>& errors) {
  const auto within = std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 3.0; });
  std::printf("error median %.2f ms, max %.2f ms, within 3 ms %ld of %zu", Median(errors),
              errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end()), static_cast<long>(within),
              errors.size());
}

// Against each tap's own time stamp: the onset that is its (the first one not taken yet from 5 ms before
// its time stamp plus the tap delay on), or -1 when none came within a quarter of a second after that.
std::vector<int64_t> OnsetsOfStamps(const std::vector<int64_t>& stamps, const std::vector<int64_t>& onsets) {
  constexpr int64_t kEarlyNs = 5'000'000;
  constexpr int64_t kWindowNs = 250'000'000;
  std::vector<int64_t> matched;
  size_t next = 0;
  for (const int64_t stamp : stamps) {
    const int64_t due = stamp + kTapDelayNs;
    while (next < onsets.size() && onsets[next] < due - kEarlyNs) ++next;
    if (next < onsets.size() && onsets[next] <= due + kWindowNs) {
      matched.push_back(onsets[next++]);
    } else {
      matched.push_back(-1);
    }
  }
  return matched;
}

// Sends `taps` taps `interval` apart from a thread of its own while the host's loop runs here, records the
// output and the server's stamps of the presses of `type` and `detail`, and prints what was heard.
void Roll(Bench& bench, AudioThread& audio, const char* what, int taps, std::chrono::milliseconds interval,
          int type, unsigned detail, const std::function<void(padloom::testing_x11::XTestInput&)>& tap) {
  padloom::testing_x11::XTestInput hands;  // opened here: Xlib's process-wide state is not the thread's to touch
  std::vector<int64_t> sent(static_cast<size_t>(taps));
  std::atomic<bool> done{false};
  bench.loop.RunFor(200ms);
  audio.Record(true);
  bench.stamps.Watch(type, detail);
  bench.loop.RunFor(100ms);
  std::thread drummer([&] {
    const auto start = Clock::now();
    for (int i = 0; i < taps; ++i) {
      std::this_thread::sleep_until(start + i * interval);
      sent[static_cast<size_t>(i)] = NowNs();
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
  std::vector<int64_t> block_ns;
  const std::vector<padloom::test::Burst> bursts = padloom::test::Bursts(audio.TakeRecording(&block_ns), kOnsetThreshold);
  std::vector<int64_t> onsets;
  for (const padloom::test::Burst& burst : bursts) {
    const auto frame = static_cast<size_t>(burst.first);
    onsets.push_back(block_ns[frame / kBlock] + static_cast<int64_t>(static_cast<double>(frame % kBlock) * 1e9 / kRate));
  }
  const std::vector<int64_t> stamps = bench.stamps.Take();

  std::printf("%-6s taps sent %d, stamped %zu, onsets heard %zu\n", what, taps, stamps.size(), onsets.size());
  const auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
  std::printf("  against the times sent: ");
  if (onsets.size() == sent.size() && taps > 1) {
    std::vector<double> errors;
    for (size_t i = 1; i < onsets.size(); ++i) {
      errors.push_back(std::fabs(ms(onsets[i] - onsets[i - 1]) - ms(sent[i] - sent[i - 1])));
    }
    PrintErrors(errors);
    std::printf("\n");
  } else {
    std::printf("not measured (the counts differ)\n");
  }

  // Against the server's stamps: which taps sounded, their spacing and their delay.
  const std::vector<int64_t> heard = OnsetsOfStamps(stamps, onsets);
  const auto silent = std::count(heard.begin(), heard.end(), int64_t{-1});
  std::vector<double> errors;
  std::vector<double> delays;
  int stamped_close = 0;
  int late = 0;
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (heard[i] < 0) continue;
    delays.push_back(ms(heard[i] - stamps[i]));
    if (delays.back() > ms(kTapDelayNs) + 3.0) ++late;
    if (i == 0) continue;
    if (stamps[i] - stamps[i - 1] < 3'000'000) ++stamped_close;
    if (heard[i - 1] >= 0) errors.push_back(std::fabs(ms(heard[i] - heard[i - 1]) - ms(stamps[i] - stamps[i - 1])));
  }
  std::printf("  against the time stamps: taps without an onset %ld, stamped within 3 ms of the one before %d; spacing ",
              static_cast<long>(silent), stamped_close);
  PrintErrors(errors);
  std::printf("\n  time stamp to onset: median %.2f ms, max %.2f ms, later than the tap delay + 3 ms %d\n",
              Median(delays), delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()), late);
  if (bench.record != nullptr && !stamps.empty()) {
    for (size_t i = 0; i < std::max(stamps.size(), sent.size()); ++i) {
      const auto at = [&](const std::vector<int64_t>& v) {
        return i < v.size() && v[i] >= 0 ? ms(v[i] - stamps[0]) : std::nan("");
      };
      std::fprintf(bench.record, "%s,%zu,%.3f,%.3f,%.3f\n", what, i, at(sent), at(stamps), at(heard));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int taps = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 2000) : 100;
  const auto interval = std::chrono::milliseconds(argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000) : 10);
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "no X display: run under tests/support/run_with_xvfb.sh\n");
    return 1;
  }
  padloom::HoldGlDriver();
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
  if (!bench.stamps.available()) {
    std::fprintf(stderr, "the X server has no RECORD\n");
    return 1;
  }
  if (argc > 3) {
    bench.record = std::fopen(argv[3], "w");
    if (bench.record == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", argv[3]);
      return 1;
    }
    std::fprintf(bench.record, "roll,tap,sent ms,stamp ms,onset ms\n");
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
      const unsigned z = bench.stamps.KeyCode(XK_z);
      Roll(bench, audio, "keys", taps, interval, KeyPress, z, [](padloom::testing_x11::XTestInput& hands) {
        hands.Key(XK_z, true);
        hands.Key(XK_z, false);
      });
      const padloom::FrameLayout l = padloom::LayoutFrame(kWidth, kHeight, 1.0f);
      const padloom::GridLayout grid = padloom::LayoutPadGrid(l.pad, l.top, l.grid_width, l.main_height, 1.0f);
      const int tile_x = static_cast<int>(padloom::PadTileX(grid, 0) + grid.size / 2);
      const int tile_y = static_cast<int>(padloom::PadTileY(grid, 0) + grid.size / 2);
      bench.input.MoveTo(tile_x, tile_y);
      Roll(bench, audio, "clicks", taps, interval, ButtonPress, 1, [](padloom::testing_x11::XTestInput& hands) {
        hands.Button(1, true);
        hands.Button(1, false);
      });
    }
  }
  gui->destroy(plugin->plugin());
  plugin.reset();
  if (bench.record != nullptr) std::fclose(bench.record);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}
