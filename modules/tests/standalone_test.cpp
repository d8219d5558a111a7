// The standalone program "Kelvara Padloom": its MIDI translation, and the program itself run under
// Xvfb, with JACK's dummy back end or with no audio server at all.

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "core/file_io.h"
#include "core/plugin_state.h"
#include "editor/frame_layout.h"
#include "engine/kit.h"
#include "modules/standalone/audio_midi.h"
#include "modules/standalone/desktop_scale.h"
#include "modules/standalone/silent_clock.h"
#include "modules/standalone/state_file.h"
#include "tests/support/x11_test_support.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace padloom::standalone {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using padloom::test::WaitFor;

// How often a test looks again at what another process does: its files, windows and ports.
constexpr auto kLookAgain = 20ms;

TEST(StandaloneMidi, MessagesBecomeNotesOrMidiEvents) {
  struct Case {
    std::array<std::uint8_t, 3> message;
    bool passed;
    uint16_t type;
    int16_t channel, key;
    double velocity;
  } const cases[] = {
      {{0x90, 36, 127}, true, CLAP_EVENT_NOTE_ON, 0, 36, 1.0},
      {{0x93, 60, 64}, true, CLAP_EVENT_NOTE_ON, 3, 60, 64.0 / 127.0},
      {{0x90, 36, 0}, true, CLAP_EVENT_NOTE_OFF, 0, 36, 0.0},
      {{0x8F, 40, 10}, true, CLAP_EVENT_NOTE_OFF, 15, 40, 10.0 / 127.0},
      {{0xB0, 7, 100}, true, CLAP_EVENT_MIDI, 0, 0, 0},
      {{0xE0, 0, 64}, true, CLAP_EVENT_MIDI, 0, 0, 0},
      {{0xF8, 0, 0}, false, 0, 0, 0, 0},
      {{0x40, 1, 1}, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ClapNoteOrMidi event{};
    SCOPED_TRACE(testing::Message() << std::hex << int(c.message[0]));
    ASSERT_EQ(MidiToClapEvent(c.message, event), c.passed);
    if (!c.passed) continue;
    EXPECT_EQ(event.header.type, c.type);
    EXPECT_EQ(event.header.space_id, CLAP_CORE_EVENT_SPACE_ID);
    EXPECT_EQ(event.header.time, 0u);
    if (c.type == CLAP_EVENT_MIDI) {
      EXPECT_EQ(event.header.size, sizeof(clap_event_midi));
      EXPECT_EQ(event.midi.data[0], c.message[0]);
      EXPECT_EQ(event.midi.data[2], c.message[2]);
    } else {
      EXPECT_EQ(event.header.size, sizeof(clap_event_note));
      EXPECT_EQ(event.note.channel, c.channel);
      EXPECT_EQ(event.note.key, c.key);
      EXPECT_DOUBLE_EQ(event.note.velocity, c.velocity);
      EXPECT_EQ(event.note.note_id, -1);
    }
  }
}

TEST(StandaloneSound, SaysWhereItPlaysOrWhyThereIsNoSound) {
  EXPECT_EQ(SoundLine(true, "", true, 48000.0), "playing through JACK at 48000 Hz");
  EXPECT_EQ(SoundLine(true, "", false, 44100.0), "playing through ALSA at 44100 Hz");
  // A stream that was opened but did not start plays through nothing.
  EXPECT_EQ(SoundLine(false, "device busy", false, 48000.0), "no sound: device busy; the editor runs silently");
}

// Block n falls due n blocks' time after the start however many came before, so no rounding adds up over
// hours: 256 frames at 48 kHz is 5 333 333.3 ns, and a period rounded to the nanosecond would be a third of a
// millisecond off after a million blocks.
TEST(StandaloneSilentClock, BlocksFallDueWithoutDrift) {
  using Clock = BlockSchedule::Clock;
  struct Case {
    double rate;
    std::uint32_t frames;
    std::chrono::nanoseconds after_a_million;
  } const cases[] = {
      {48000.0, 256, 5333333333333ns},
      {44100.0, 441, 10000000000000ns},
      {96000.0, 4096, 42666666666667ns},
  };
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now();
    BlockSchedule schedule(c.rate, c.frames, start);
    EXPECT_EQ(schedule.due(), start) << "the first block is due at once";
    for (int i = 0; i < 1000000; ++i) schedule.Rendered(schedule.due());
    EXPECT_LE(std::chrono::abs(schedule.due() - start - c.after_a_million), 1us) << c.rate << " Hz, " << c.frames;
  }
}

// A clock woken late renders the blocks it owes back to back and stays on its grid; woken after more than
// kMostBehind blocks (a stall: the machine slept, the process was stopped), it renders one and counts again
// from that moment instead of rendering the whole gap in a burst.
TEST(StandaloneSilentClock, LateBlocksAreCaughtUpButAStallIsNotMadeUp) {
  using Clock = BlockSchedule::Clock;
  constexpr auto kBlock = 10ms;  // 480 frames at 48 kHz
  struct Case {
    Clock::duration late;
    int rendered;         // blocks due at the moment the clock wakes
    bool keeps_its_grid;  // else the next block is one block after that moment
  } const cases[] = {
      {0ms, 1, true},
      {35ms, 4, true},
      {80ms, 9, true},  // kMostBehind blocks late is still caught up
      {81ms, 1, false},
      {10s, 1, false},
  };
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now();
    BlockSchedule schedule(48000.0, 480, start);
    schedule.Rendered(start);
    const Clock::time_point woken = start + kBlock + c.late;
    int rendered = 0;
    while (schedule.due() <= woken && rendered < 100000) {
      schedule.Rendered(woken);
      ++rendered;
    }
    const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.late).count();
    EXPECT_EQ(rendered, c.rendered) << late_ms << " ms late";
    EXPECT_EQ(schedule.due(), c.keeps_its_grid ? start + kBlock * (rendered + 1) : woken + kBlock) << late_ms << " ms late";
  }
}

// Stop wakes a clock that sleeps towards its next block at once, however far away that block is: an hour here.
// A clock that slept it out would hang the test (the test's time-out catches that).
TEST(StandaloneSilentClock, StopWakesASleepingClockAndNoBlockComesAfter) {
  std::atomic<int> blocks{0};
  SilentClock clock;
  ASSERT_TRUE(clock.Start(1.0, 3600, [](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &blocks));
  EXPECT_FALSE(clock.Start(48000.0, 256, [](void*) {}, nullptr)) << "one thread per clock";
  WaitFor([&] { return blocks.load() != 0; });
  ASSERT_EQ(blocks.load(), 1) << "the first block is due at once";
  clock.Stop();
  EXPECT_FALSE(clock.running());
  EXPECT_EQ(blocks.load(), 1);
}

// A plug-in whose whole state is one text, to save and load through the state file.
struct TextStatePlugin {
  static TextStatePlugin& Of(const clap_plugin* plugin) { return *static_cast<TextStatePlugin*>(plugin->plugin_data); }
  static bool Save(const clap_plugin* plugin, const clap_ostream* stream) {
    const std::string& text = Of(plugin).text;
    return stream->write(stream, text.data(), text.size()) == static_cast<int64_t>(text.size());
  }
  static bool Load(const clap_plugin* plugin, const clap_istream* stream) {
    std::string text;
    char chunk[7];
    for (int64_t got; (got = stream->read(stream, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
    Of(plugin).text = text;
    return true;
  }
  static const void* Extension(const clap_plugin* plugin, const char* id) {
    return std::string(id) == CLAP_EXT_STATE ? &Of(plugin).state : nullptr;
  }

  std::string text;
  clap_plugin_state state{&Save, &Load};
  clap_plugin plugin{nullptr, this, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &Extension, nullptr};
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The plug-in's state into the file, as the program saves it: the snapshot, then the write.
bool SaveState(const clap_plugin* plugin, const fs::path& path, std::string* error) {
  const auto snapshot = StateSnapshot(plugin, error);
  return snapshot.has_value() && WriteStateFile(path, *snapshot, error);
}

TEST(StandaloneStateFile, ReplacesTheFileWholeAndLeavesNothingBeside) {
  const fs::path folder = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "state-file" / "Kelvara Padloom";
  fs::remove_all(folder);
  const fs::path path = folder / "state.json";
  TextStatePlugin saved;
  std::string error;
  for (const std::string& text : {std::string(100000, 'a'), std::string("{\"short\":1}")}) {
    saved.text = text;
    ASSERT_TRUE(SaveState(&saved.plugin, path, &error)) << error;
    TextStatePlugin loaded;
    ASSERT_TRUE(LoadState(&loaded.plugin, path, &error)) << error;
    EXPECT_EQ(loaded.text, text) << "the shorter state replaces the longer one whole";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file stays";

  // A write the system refuses keeps the old file and says why. The file size limit binds root too.
  struct sigaction ignore {};
  struct sigaction saved_action {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved_action);
  rlimit saved_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  rlimit no_bytes = saved_limit;
  no_bytes.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &no_bytes), 0);
  saved.text = "new";
  const bool refused = !SaveState(&saved.plugin, path, &error);
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  sigaction(SIGXFSZ, &saved_action, nullptr);
  EXPECT_TRUE(refused);
  EXPECT_EQ(error, "the state file " + path.string() + " cannot be written");
  TextStatePlugin loaded;
  ASSERT_TRUE(LoadState(&loaded.plugin, path, &error)) << error;
  EXPECT_EQ(loaded.text, "{\"short\":1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file stays";

  // A regular file where the folder should be, which no user can write through, stays as it was.
  const fs::path blocked = folder.parent_path() / "blocked";
  std::ofstream(blocked) << "not a folder";
  const fs::path beyond = blocked / "state.json";
  error.clear();
  EXPECT_FALSE(SaveState(&saved.plugin, beyond, &error));
  EXPECT_EQ(error, "the state file " + beyond.string() + " cannot be written");
  std::string kept;
  std::getline(std::ifstream(blocked), kept);
  EXPECT_EQ(kept, "not a folder");
}

// One edit is written once things are quiet; steady editing is still written before it stops.
TEST(StandaloneStateFile, SavesComeShortlyAfterTheLastMarkAndNotTooLongAfterTheFirst) {
  using Clock = SaveSchedule::Clock;
  const Clock::time_point t0{};
  SaveSchedule schedule;
  EXPECT_FALSE(schedule.Due(t0 + 1h)) << "nothing marked";
  schedule.Marked(t0);
  EXPECT_FALSE(schedule.Due(t0 + SaveSchedule::kQuiet - 1ms));
  EXPECT_TRUE(schedule.Due(t0 + SaveSchedule::kQuiet));
  schedule.Saved();
  EXPECT_FALSE(schedule.Due(t0 + 1h));

  Clock::time_point now = t0;
  while (!schedule.Due(now)) {
    schedule.Marked(now);
    now += 1s;
  }
  EXPECT_EQ(now - t0, SaveSchedule::kLongest) << "a mark every second";
}

// A process id that named a process a moment ago and names none now.
pid_t EndedProcess() {
  pid_t pid = -1;
  const char* argv[] = {"true", nullptr};
  if (posix_spawnp(&pid, "true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StandaloneStateFile, TemporaryNamesAreRecognisedExactly) {
  struct Case {
    const char* name;
    bool recognised;
    const char* target;
    pid_t writer;
  } const cases[] = {
      {"state.json.kelvara-padloom.4242.7.tmp", true, "state.json", 4242},
      {"My kit.json.kelvara-padloom.1.12.tmp", true, "My kit.json", 1},
      {"a.b.c.json.kelvara-padloom.99.0.tmp", true, "a.b.c.json", 99},
      {"Notes.json.31999.5.tmp", false, "", 0},  // a user's file named as temporaries once were
      {"state.json.kelvara-padloom.tmp", false, "", 0},
      {"state.json.kelvara-padloom.4242.tmp", false, "", 0},
      {"state.json.kelvara-padloom.42x.7.tmp", false, "", 0},
      {"state.json.kelvara-padloom.4242.7.tmp~", false, "", 0},
      {"state.json.other-program.4242.7.tmp", false, "", 0},
      {"state.jsonkelvara-padloom.4242.7.tmp", false, "", 0},
      {".kelvara-padloom.4242.7.tmp", false, "", 0},
      {"state.json.kelvara-padloom.0.7.tmp", false, "", 0},           // 0 would reach this process's group
      {"state.json.kelvara-padloom.9999999999.7.tmp", false, "", 0},  // past pid_t
      {"state.json.kelvara-padloom.-5.7.tmp", false, "", 0},
      {"state.json.kelvara-padloom.4242..tmp", false, "", 0},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseTemporaryName(c.name);
    ASSERT_EQ(parsed.has_value(), c.recognised) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.target) << c.name;
    EXPECT_EQ(parsed->writer, c.writer) << c.name;
  }
}

// The highest process id the system hands out.
long HighestPid() {
  long highest = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> highest;
  return highest;
}

// A temporary of a real whole-file write whose writer died in the middle of it: a child killed by the
// file size limit while it writes.
bool LeaveTemporaryOfKilledWriter(const fs::path& target) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    rlimit limit{1, 1};
    setrlimit(RLIMIT_FSIZE, &limit);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGXFSZ, SIG_DFL);
    ReplaceFile(target, std::string(4096, 'x'));
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

// The saver's thread first removes what killed programs left in the folders it is given: only files named
// as ours are, of writers that are gone. Then it writes each snapshot whole, the last one on Finish.
TEST(StandaloneStateFile, ASaverRemovesOnlyTheTemporariesKilledWritersLeftAndWritesWhole) {
  const fs::path root = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "saver";
  fs::remove_all(root);
  const fs::path folder = root / "Kelvara Padloom";
  const fs::path kits = root / "Kits";
  fs::create_directories(folder);
  fs::create_directories(kits);
  const fs::path state = folder / "state.json";
  ASSERT_TRUE(LeaveTemporaryOfKilledWriter(kits / "Live set.json"));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(kits)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u) << "the killed writer left its temporary";

  const pid_t gone = EndedProcess();
  ASSERT_GT(gone, 0);
  const std::string dead = std::to_string(gone);
  const std::string mark = ".kelvara-padloom.";
  std::vector<fs::path> removed = {folder / ("state-2.json" + mark + dead + ".3.tmp"),
                                   kits / ("take.wav" + mark + dead + ".1.tmp"), left[0]};
  const std::vector<fs::path> kept = {
      folder / ("state.json" + mark + std::to_string(getppid()) + ".3.tmp"),  // a writer that still runs
      kits / ("Live set.json" + mark + std::to_string(getpid()) + ".1.tmp"),   // this process's own
      kits / ("Notes.json." + dead + ".5.tmp"),                                // a user's file
      kits / ("Beyond.json" + mark + std::to_string(HighestPid() + 1) + ".1.tmp"),  // no process ever had it
      kits / "Live set.json",
  };
  for (const auto& paths : {removed, kept}) {
    for (const fs::path& path : paths) {
      if (!fs::exists(path)) std::ofstream(path) << "{}";
    }
  }
  const fs::path folder_named_so = kits / ("Folder.json" + mark + dead + ".2.tmp");
  fs::create_directory(folder_named_so);
  const fs::path link_named_so = kits / ("Link.json" + mark + dead + ".2.tmp");
  fs::create_symlink(kits / "Live set.json", link_named_so);

  StateSaver saver(state, {folder, kits}, [](const std::string&) {});
  EXPECT_TRUE(WaitFor([&] { return std::none_of(removed.begin(), removed.end(), [](const fs::path& p) { return fs::exists(p); }); },
                      kLookAgain));
  saver.Save("first");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(state); }, kLookAgain));
  saver.Save("second");
  saver.Finish(std::string(200000, 'z'));
  std::ifstream in(state, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string(200000, 'z'));
  saver.Save("after the end");
  EXPECT_EQ(fs::file_size(state), 200000u);
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(folder_named_so));
  EXPECT_TRUE(fs::is_symlink(link_named_so));
}

// Copies take the first slot no other copy holds; a slot let go is taken again; past the last slot a
// copy keeps nothing.
TEST(StandaloneStateFile, EachCopyTakesTheFirstFreeSlot) {
  const fs::path folder = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "slots" / "Kelvara Padloom";
  fs::remove_all(folder);
  std::vector<std::unique_ptr<StateSlot>> slots;
  for (int n = 1; n <= StateSlot::kMaxCopies; ++n) {
    slots.push_back(std::make_unique<StateSlot>(folder));
    ASSERT_EQ(slots.back()->outcome(), StateSlot::Outcome::Held) << n;
    EXPECT_EQ(slots.back()->number(), n);
    EXPECT_EQ(slots.back()->state_path(), folder / (n == 1 ? std::string("state.json") : "state-" + std::to_string(n) + ".json"));
  }
  const StateSlot beyond(folder);
  EXPECT_EQ(beyond.outcome(), StateSlot::Outcome::AllInUse);
  EXPECT_TRUE(beyond.state_path().empty());

  slots[1].reset();
  const StateSlot again(folder);
  EXPECT_EQ(again.number(), 2) << "the slot copy 2 let go";
  EXPECT_EQ(again.state_path(), folder / "state-2.json");

  EXPECT_EQ(StateSlot({}).outcome(), StateSlot::Outcome::Unavailable);
}

// A state that could not be loaded goes to a name that says so, never over an earlier one.
TEST(StandaloneStateFile, ARefusedStateIsMovedAsideUnderAFreeName) {
  const fs::path folder = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "aside";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path state = folder / "state.json";
  std::string error;
  for (const char* expected : {"state.json.refused", "state.json.refused.2", "state.json.refused.3"}) {
    std::ofstream(state) << expected;
    EXPECT_EQ(SetStateAside(state, &error), folder / expected) << error;
    EXPECT_FALSE(fs::exists(state));
  }
  for (const char* name : {"state.json.refused", "state.json.refused.2", "state.json.refused.3"}) {
    EXPECT_EQ(ReadText(folder / name), name) << "each kept what it held";
  }
  EXPECT_TRUE(SetStateAside(folder / "missing.json", &error).empty());
  EXPECT_EQ(error, std::strerror(ENOENT));
}

TEST(StandaloneMidi, RingKeepsOrderRefusesOverflowAndOddSizes) {
  MidiRing ring;
  const std::uint8_t message[3] = {0x90, 1, 2};
  EXPECT_FALSE(ring.Push(message, 0));
  EXPECT_FALSE(ring.Push(message, 4));
  int pushed = 0;
  while (ring.Push(message, 3)) ++pushed;
  EXPECT_EQ(pushed, 1024);
  std::array<std::uint8_t, 3> out{};
  ASSERT_TRUE(ring.Pop(out));
  const std::uint8_t clock[1] = {0xF8};
  EXPECT_TRUE(ring.Push(clock, 1));
  int popped = 1;
  while (ring.Pop(out)) ++popped;
  EXPECT_EQ(popped, 1025);
  EXPECT_EQ(out, (std::array<std::uint8_t, 3>{0xF8, 0, 0}));
}

// The program as a child process with its own configuration folder and screenshot, stderr to a file.
class Program {
 public:
  // Copies given one `config` folder share the state file.
  explicit Program(const fs::path& root, const char* display = nullptr, const fs::path& config = {},
                   std::vector<std::string> arguments = {})
      : root_(root) {
    const fs::path config_folder = config.empty() ? root / "config" : config;
    fs::create_directories(root);
    fs::create_directories(config_folder);
    fs::remove(screenshot());
    setenv("XDG_CONFIG_HOME", config_folder.c_str(), 1);
    setenv("PADLOOM_EDITOR_SCREENSHOT", screenshot().c_str(), 1);
    setenv("PADLOOM_EDITOR_SCREENSHOT_FRAME", "10", 1);
    std::string saved_display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    if (display != nullptr) setenv("DISPLAY", display, 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv = {const_cast<char*>(PADLOOM_STANDALONE_FILE)};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PADLOOM_STANDALONE_FILE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (display != nullptr) setenv("DISPLAY", saved_display.c_str(), 1);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  fs::path screenshot() const { return root_ / "shot.bmp"; }
  bool Running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }
  // The exit status once the program has ended, else -1 (on a hang, or after a signal).
  int WaitForExit() {
    WaitFor([&] { return !Running(); }, 10ms);
    if (!exited_ || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }
  bool WaitForScreenshot() {
    WaitFor([&] { return !Running() || fs::exists(screenshot()); }, kLookAgain);
    return fs::exists(screenshot());
  }
  // Whether the program has said `text`; the sound is started beside the editor.
  bool WaitForSaid(const std::string& text) {
    WaitFor([&] { return !Running() || Stderr().find(text) != std::string::npos; }, kLookAgain);
    return Stderr().find(text) != std::string::npos;
  }
  void Signal(int signal) const { kill(pid_, signal); }
  std::string Stderr() const {
    std::ifstream in(root_ / "stderr.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

fs::path TestRoot(const char* name) {
  const fs::path root = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / name;
  fs::create_directories(root);
  return root;
}

// The first top-level window whose title `matches`, or 0.
Window FindTopWindow(Display* display, const std::function<bool(const std::string&)>& matches) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (matches(name)) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

Window FindTopWindow(Display* display, const std::string& title) {
  return FindTopWindow(display, [&](const std::string& name) { return name == title; });
}

// The window of the program's first copy, whether or not its title says it is silent.
Window FindProgramWindow(Display* display) {
  return FindTopWindow(display, [](const std::string& name) {
    return name == "Kelvara Padloom" || (name.rfind("Kelvara Padloom (", 0) == 0 && name.find("(copy ") == std::string::npos);
  });
}

// The top-level window that the process `pid` says is its own (_NET_WM_PID), or 0.
Window WindowOfProcess(Display* display, pid_t pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && found == 0; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &value) == Success &&
        value != nullptr) {
      if (format == 32 && items == 1 && *reinterpret_cast<const long*>(value) == pid) found = children[i];
    }
    if (value != nullptr) XFree(value);
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::string TitleOf(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  if (window != 0 && XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// Whether a top-level window is titled `title`: the title follows the sound's opening, which ends
// beside the editor.
bool WaitForTitle(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const bool found = WaitFor([&] { return FindTopWindow(display, title) != 0; }, kLookAgain);
  XCloseDisplay(display);
  return found;
}

TEST(StandaloneProgram, WithoutADisplayItSaysSoAndFails) {
  Program program(TestRoot("no-display"), "");
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.WaitForExit(), 1);
  EXPECT_NE(program.Stderr().find("display"), std::string::npos) << program.Stderr();
}

TEST(StandaloneScale, FromTheOptionElseGdkElseQtElseXftDpi) {
  using padloom::standalone::DesktopScale;
  using padloom::standalone::ParseScale;
  EXPECT_EQ(ParseScale("1.5"), 1.5);
  for (const char* bad : {"", "0.2", "5", "nan", "inf", "1,5", "2x", "-1", "1e1"}) EXPECT_FALSE(ParseScale(bad)) << bad;
  struct Case {
    const char* gdk;
    const char* qt;
    const char* resources;
    double scale;
  } const cases[] = {
      {nullptr, nullptr, "", 1.0},
      {nullptr, nullptr, "Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5},
      {nullptr, nullptr, "Xft.dpi: 192", 2.0},
      {nullptr, nullptr, "Xft.dpi:\tbig\n", 1.0},
      {nullptr, nullptr, "Xft.dpi:\t9600\n", 1.0},
      {nullptr, "1.25", "Xft.dpi:\t192\n", 1.25},
      {"2", "1.25", "Xft.dpi:\t144\n", 2.0},
      {"", "1.25", "", 1.25},
      {"0", nullptr, "Xft.dpi:\t120\n", 1.25},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DesktopScale(c.gdk, c.qt, c.resources), c.scale) << (c.gdk ? c.gdk : "-") << " " << (c.qt ? c.qt : "-")
                                                               << " " << c.resources;
  }
}

// The editor's size in the program's screenshot shows the scale it took: from --scale, from GDK_SCALE and
// from the desktop's Xft.dpi.
TEST(StandaloneProgram, TheEditorTakesItsScaleFromTheOptionOrTheDesktop) {
  setenv("JACK_DEFAULT_SERVER", "padloom-no-such-server", 1);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* gdk_scale;
    const char* resources;
    int width;
    int height;
  } const cases[] = {
      {"option", {"--scale", "1.5"}, nullptr, nullptr, 1920, 1140},
      {"option beats the desktop", {"--scale=1.25"}, "2", "Xft.dpi:\t192\n", 1600, 950},
      {"GDK_SCALE", {}, "2", nullptr, 2560, 1520},
      {"Xft.dpi", {}, nullptr, "Xft.dpi:\t144\n", 1920, 1140},
  };
  for (const Case& c : cases) {
    if (c.gdk_scale != nullptr) setenv("GDK_SCALE", c.gdk_scale, 1);
    if (c.resources != nullptr) {
      XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.resources), static_cast<int>(std::strlen(c.resources)));
      XSync(display, False);
    }
    Program program(TestRoot("scale"), nullptr, {}, c.arguments);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForScreenshot()) << c.what << ": " << program.Stderr();
    program.Signal(SIGINT);
    EXPECT_EQ(program.WaitForExit(), 0) << c.what << ": " << program.Stderr();
    const auto shot = padloom::testing_x11::ReadBmp(program.screenshot().string());
    EXPECT_EQ(shot.width, c.width) << c.what;
    EXPECT_EQ(shot.height, c.height) << c.what;
    unsetenv("GDK_SCALE");
    XDeleteProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER);
    XSync(display, False);
  }
  XCloseDisplay(display);

  // A scale out of range is refused with the usage.
  Program bad(TestRoot("scale-bad"), nullptr, {}, {"--scale", "9"});
  ASSERT_TRUE(bad.started());
  EXPECT_EQ(bad.WaitForExit(), 2);
  EXPECT_NE(bad.Stderr().find("usage"), std::string::npos) << bad.Stderr();
}

// Asks a window to close, as a window manager does for the close button.
bool CloseWindow(const std::function<Window(Display*)>& find) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool sent = false;
  if (const Window window = find(display); window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  }
  XCloseDisplay(display);
  return sent;
}

// The window says whose it is, as a window manager or a tool such as xkill or wmctrl reads it: the process
// and the machine behind it, and its class. Closing it ends the program.
TEST(StandaloneProgram, ItsWindowNamesItsProcessAndClassAndClosingItEndsIt) {
  setenv("JACK_DEFAULT_SERVER", "padloom-no-such-server", 1);
  Program program(TestRoot("close"));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForScreenshot()) << program.Stderr();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window window = WindowOfProcess(display, program.pid());
  ASSERT_NE(window, 0u) << "no window carries the program's process id";
  XClassHint class_hint{};
  ASSERT_NE(XGetClassHint(display, window, &class_hint), 0);
  EXPECT_STREQ(class_hint.res_name, "kelvara-padloom");
  EXPECT_STREQ(class_hint.res_class, "Kelvara Padloom");
  XFree(class_hint.res_name);
  XFree(class_hint.res_class);
  XTextProperty machine{};
  char host_name[256] = {};
  ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
  ASSERT_NE(XGetWMClientMachine(display, window, &machine), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(machine.value), machine.nitems), host_name);
  XFree(machine.value);
  XCloseDisplay(display);

  ASSERT_TRUE(CloseWindow([&](Display* d) { return WindowOfProcess(d, program.pid()); }));
  EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
}

// The JACK server name of this build's tests: one per build folder, taken by every test and restart in
// turn (they hold one lock), so a killed server's registration is taken back by the next start of the
// name and the machine never reaches JACK2's limit of eight; suites of other build folders never meet it.
std::string JackServerName() {
  char name[32];
  std::snprintf(name, sizeof name, "padloom-%08zx", std::hash<std::string>{}(PADLOOM_STANDALONE_FILE) & 0xFFFFFFFFu);
  return name;
}

// A JACK server with the dummy back end under this build's name, stopped by process id.
class DummyJack {
 public:
  explicit DummyJack(unsigned rate = 48000, unsigned period = 256) { Start(rate, period); }
  ~DummyJack() {
    Stop();
    // A server killed last leaves its registration behind: one more, ended cleanly, takes it away. The
    // semaphores of clients a killed server had stay even so; none of this name is in use now.
    if (killed_ && Start(48000, 256)) Stop();
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("jack", 0) == 0 && name.find("_" + JackServerName() + "_") != std::string::npos) {
        fs::remove(entry.path(), ignored);
      }
    }
  }
  // Starts the server (again); true once a client got in.
  bool Start(unsigned rate, unsigned period) {
    Stop();
    // libjack's own lines for each try before the server is up.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    setenv("JACK_DEFAULT_SERVER", JackServerName().c_str(), 1);
    const std::string rate_text = std::to_string(rate);
    const std::string period_text = std::to_string(period);
    const char* argv[] = {"jackd", "--no-realtime", "-d", "dummy", "-r", rate_text.c_str(), "-p", period_text.c_str(), nullptr};
    // The server ends with the test process, however that ends: a server left running would answer the
    // next test under this name.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp("jackd", const_cast<char**>(argv));
      _exit(127);
    }
    // The server is up once a client gets in.
    WaitFor(
        [&] {
          client_ = jack_client_open("padloom-test", JackNoStartServer, nullptr);
          if (client_ == nullptr && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
          return client_ != nullptr || pid_ <= 0;
        },
        50ms);
    if (client_ != nullptr) killed_ = false;
    return client_ != nullptr;
  }
  jack_client_t* client() const { return client_; }
  // Ends the server as a crash would, once this test's client has left it.
  void Kill() { End(SIGKILL); }
  void Stop() { End(SIGTERM); }

 private:
  void End(int signal) {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
    if (pid_ > 0) {
      kill(pid_, signal);
      waitpid(pid_, nullptr, 0);
      killed_ = killed_ || signal == SIGKILL;
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  jack_client_t* client_ = nullptr;
  bool killed_ = false;
};

// Listens to the program's outputs and plays one note into its MIDI input.
struct Listener {
  ~Listener() {
    if (client == nullptr) return;
    jack_deactivate(client);
    for (jack_port_t* port : {midi_out, in[0], in[1]}) jack_port_unregister(client, port);
  }

  jack_client_t* client = nullptr;
  jack_port_t* midi_out = nullptr;
  jack_port_t* in[2] = {};
  std::atomic<bool> send_note{false};
  std::atomic<int> notes_sent{0};
  std::atomic<float> peak{0.0f};

  // Registers its ports on `client`, waits for the program's, and connects them by the names users'
  // scripts know: its notes to the program's MIDI input, the program's outputs to its inputs. Deactivated
  // with the listener; the client stays.
  bool ConnectTo(jack_client_t* jack_client, Program& program);
  // The first pad (key 36) plays the sine from the state file once its sound is loaded: notes go in until
  // it is heard anew (the deadline only catches a hang).
  bool Hear(Program& program) {
    peak = 0.0f;
    WaitFor(
        [&] {
          if (peak.load() >= 0.05f || !program.Running()) return true;
          send_note = true;
          return false;
        },
        200ms);
    return peak.load() >= 0.05f;
  }

  static int Process(jack_nframes_t frames, void* self_pointer) {
    auto* self = static_cast<Listener*>(self_pointer);
    void* midi = jack_port_get_buffer(self->midi_out, frames);
    jack_midi_clear_buffer(midi);
    if (self->send_note.exchange(false)) {
      const jack_midi_data_t note_on[3] = {0x90, 36, 110};
      const jack_midi_data_t note_off[3] = {0x80, 36, 0};
      if (jack_midi_event_write(midi, 0, note_on, 3) == 0 && jack_midi_event_write(midi, frames - 1, note_off, 3) == 0) {
        ++self->notes_sent;
      }
    }
    float peak = self->peak.load();
    for (jack_port_t* port : self->in) {
      const auto* samples = static_cast<const float*>(jack_port_get_buffer(port, frames));
      for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::abs(samples[i]));
    }
    self->peak.store(peak);
    return 0;
  }
};

std::vector<std::string> Ports(jack_client_t* client, const char* pattern, const char* type, unsigned long flags) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client, pattern, type, flags);
  for (const char** p = ports; p != nullptr && *p != nullptr; ++p) names.emplace_back(*p);
  if (ports != nullptr) jack_free(ports);
  return names;
}

bool Listener::ConnectTo(jack_client_t* jack_client, Program& program) {
  client = jack_client;
  midi_out = jack_port_register(client, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  in[0] = jack_port_register(client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  in[1] = jack_port_register(client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(client, &Listener::Process, this);
  if (jack_activate(client) != 0) return false;
  // The MIDI input is the program's client's; it keeps the name of the MIDI client programs had before.
  constexpr char kMidiInput[] = "Kelvara Padloom MIDI:MIDI In";
  std::vector<std::string> outputs;
  const bool found = WaitFor(
      [&] {
        outputs = Ports(client, "^Kelvara Padloom:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        return (outputs.size() == 2 && jack_port_by_name(client, kMidiInput) != nullptr) || !program.Running();
      },
      kLookAgain);
  return found && outputs == std::vector<std::string>{"Kelvara Padloom:outport 0", "Kelvara Padloom:outport 1"} &&
         jack_connect(client, jack_port_name(midi_out), kMidiInput) == 0 &&
         jack_connect(client, outputs[0].c_str(), jack_port_name(in[0])) == 0 &&
         jack_connect(client, outputs[1].c_str(), jack_port_name(in[1])) == 0;
}

// Half a second of a 440 Hz sine at half scale: 16-bit mono PCM at 48 kHz.
void WriteSineWav(const fs::path& path) {
  constexpr uint32_t kRate = 48000;
  constexpr uint32_t kFrames = kRate / 2;
  std::vector<int16_t> samples(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    samples[i] = static_cast<int16_t>(16384.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate));
  }
  auto put32 = [](std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [](std::ofstream& out, uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put32(out, 36 + kFrames * 2);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, kRate);
  put32(out, kRate * 2);
  put16(out, 2);
  put16(out, 16);
  out.write("data", 4);
  put32(out, kFrames * 2);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(kFrames * 2));
}

// The program's state file with the default kit whose first pad plays the given file.
void WriteStateWithSound(const fs::path& config_folder, const fs::path& sound) {
  StateDocument document;
  document.kit = DefaultKit();
  document.kit.pads[0].asset_id = "file:" + sound.string();
  const auto text = StateText(document);
  ASSERT_TRUE(text.has_value());
  fs::create_directories(config_folder / "Kelvara Padloom");
  std::ofstream(config_folder / "Kelvara Padloom" / "state.json") << *text;
}

TEST(StandaloneJack, PlaysThroughJackTakesNotesOnItsMidiInputAndEndsOnSigterm) {
  DummyJack jack;
  ASSERT_NE(jack.client(), nullptr) << "jackd with the dummy back end did not start";
  const fs::path root = TestRoot("jack");
  WriteSineWav(root / "sine.wav");
  WriteStateWithSound(root / "config", root / "sine.wav");
  Program program(root);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForScreenshot()) << program.Stderr();
  ASSERT_TRUE(program.WaitForSaid("playing through JACK at 48000 Hz")) << program.Stderr();
  EXPECT_TRUE(WaitForTitle("Kelvara Padloom")) << "a program that plays says nothing of its sound in its title";

  Listener listener;
  ASSERT_TRUE(listener.ConnectTo(jack.client(), program)) << program.Stderr();
  EXPECT_TRUE(listener.Hear(program)) << program.Stderr();
  EXPECT_GE(listener.notes_sent, 1);
  EXPECT_LE(listener.peak.load(), 1.0f);
  EXPECT_TRUE(program.Running());

  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
  // The state went back to its file on the way out, the pad's sound with it.
  std::ifstream saved(root / "config" / "Kelvara Padloom" / "state.json");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("sine.wav"), std::string::npos);
}

// The window under `window` that takes drops (the editor's), or 0.
Window DropTarget(Display* display, Window window, const testing_x11::XdndSource& source, int depth = 0) {
  if (source.version_announced(window) > 0) return window;
  if (depth > 3) return 0;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  XQueryTree(display, window, &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && found == 0; ++i) found = DropTarget(display, children[i], source, depth + 1);
  if (children != nullptr) XFree(children);
  return found;
}

// Drops one file, as a file manager does, in the middle of the editor in the program's window: the
// editor places it on a pad.
bool DropFileOnProgram(const fs::path& file, const std::function<Window(Display*)>& find = FindProgramWindow) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  testing_x11::XdndSource source("file://" + file.string() + "\r\n");
  const Window top = find(display);
  const Window editor = top == 0 ? 0 : DropTarget(display, top, source);
  XWindowAttributes attributes{};
  int x = 0;
  int y = 0;
  Window child = 0;
  const bool found = editor != 0 && XGetWindowAttributes(display, editor, &attributes) != 0 &&
                     XTranslateCoordinates(display, editor, DefaultRootWindow(display), attributes.width / 2,
                                           attributes.height / 2, &x, &y, &child) != 0;
  XCloseDisplay(display);
  if (!found) return false;
  source.EnterAndMove(editor, x, y);
  if (!WaitFor([&] { source.Poll(); return source.status_seen(); }, kLookAgain) || !source.accepted()) return false;
  source.Drop();
  return WaitFor([&] { source.Poll(); return source.finished(); }, kLookAgain) && source.finished_ok();
}

ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// An edit reaches the state file a moment after it is made: kill -9 then loses nothing, and takes the
// state lock with it. Closing the terminal (SIGHUP) ends the program as SIGTERM does, saving its state.
TEST(StandaloneProgram, EditsOutliveKillAndHangUp) {
  setenv("JACK_DEFAULT_SERVER", "padloom-no-such-server", 1);
  const fs::path root = TestRoot("kept");
  const fs::path state = root / "config" / "Kelvara Padloom" / "state.json";
  const fs::path sound = root / "dropped.wav";
  WriteSineWav(sound);
  {
    Program program(root);
    ASSERT_TRUE(program.WaitForScreenshot()) << program.Stderr();
    ASSERT_TRUE(DropFileOnProgram(sound)) << program.Stderr();
    ASSERT_TRUE(WaitFor([&] { return ReadText(state).find(sound.string()) != std::string::npos; }, kLookAgain))
        << program.Stderr();
    program.Signal(SIGKILL);
    EXPECT_EQ(program.WaitForExit(), -1);
  }
  const ino_t autosaved = InodeOf(state);

  Program again(root);
  ASSERT_TRUE(again.WaitForScreenshot()) << again.Stderr();
  EXPECT_EQ(again.Stderr().find("another copy"), std::string::npos) << again.Stderr();
  again.Signal(SIGHUP);
  EXPECT_EQ(again.WaitForExit(), 0) << again.Stderr();
  EXPECT_NE(InodeOf(state), autosaved) << "saved on the way out";
  EXPECT_NE(ReadText(state).find(sound.string()), std::string::npos) << "the restart had the edit";
}

// The colour at a point of a window as the X server shows it: red, green, blue.
std::array<int, 3> ColourAt(Display* display, Window window, int x, int y) {
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return {0, 0, 0};
  const unsigned long pixel = image->f.get_pixel(image, 0, 0);
  image->f.destroy_image(image);
  return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF), static_cast<int>(pixel & 0xFF)};
}

// The editor in a program's window: it fills the window from its corner.
Window EditorOf(Display* display, Window top) {
  if (top == 0) return 0;
  Window root_window = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display, top, &root_window, &parent, &children, &count);
  const Window editor = count > 0 ? children[0] : 0;
  if (children != nullptr) XFree(children);
  return editor;
}

// Whether the editor's footer line is in the warning colour, as it is while the program says it is not
// heard or keeps no changes: orange text, where the hint is grey and the kit's messages white.
bool FooterWarns(Display* display, Window editor) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, editor, &attributes) == 0 || attributes.width < 400 || attributes.height < 40) {
    return false;
  }
  XImage* image = XGetImage(display, editor, 0, attributes.height - 26, static_cast<unsigned>(attributes.width / 2), 26,
                            AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  int orange = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = image->f.get_pixel(image, x, y);
      const int r = static_cast<int>((pixel >> 16) & 0xFF);
      const int g = static_cast<int>((pixel >> 8) & 0xFF);
      const int b = static_cast<int>(pixel & 0xFF);
      if (r > 120 && r - b > 60 && g > b) ++orange;
    }
  }
  image->f.destroy_image(image);
  return orange > 20;
}

// What a click on pad A01, which plays the sine, shows in the editor: the tile flashes, and the sound moves
// the left output meter.
struct PadResponse {
  bool flashed = false;
  bool metered = false;
};
PadResponse ClickFirstPad(Program& program, Display* display, Window editor) {
  int origin_x = 0;
  int origin_y = 0;
  Window child = 0;
  XTranslateCoordinates(display, editor, DefaultRootWindow(display), 0, 0, &origin_x, &origin_y, &child);
  // Pad A01 (position 0); the left meter's bar fills from its foot.
  const FrameLayout l = LayoutFrame(1280.0f, 760.0f, 1.0f);
  const GridLayout grid = LayoutPadGrid(l.pad, l.top, l.grid_width, l.main_height, 1.0f);
  const CardRect meters = LayoutTopBar(l.pad, l.top, l.grid_width, 1.0f).meters;
  const int pad_x = static_cast<int>(PadTileX(grid, 0) + grid.size / 2);
  const int pad_y = static_cast<int>(PadTileY(grid, 0) + grid.size / 2);
  // The flash turns the tile bluer: more blue over red than the tile has unlit, a hover over it included.
  const auto tile_blueness = [&] {
    const auto rgb = ColourAt(display, editor, static_cast<int>(PadTileX(grid, 0) + 0.85f * grid.size),
                              static_cast<int>(PadTileY(grid, 0) + 0.7f * grid.size));
    return rgb[2] - rgb[0];
  };
  const auto meter_lit = [&] {
    return ColourAt(display, editor, static_cast<int>(meters.x) + 1, static_cast<int>(meters.y + meters.h) - 2)[2] > 80;
  };
  const int unlit = tile_blueness();
  PadResponse seen;
  if (meter_lit()) return seen;  // nothing played yet

  // The sound loads beside the editor, and a flash lasts 0.3 s: clicks go on until both were seen.
  testing_x11::XTestInput input;
  if (!input.available()) return seen;
  WaitFor(
      [&] {
        if ((seen.flashed && seen.metered) || !program.Running()) return true;
        input.MoveTo(origin_x + pad_x, origin_y + pad_y);
        input.Button(1, true);
        input.Button(1, false);
        // Each click is looked at for a second, longer than a flash lasts.
        const auto look_until = std::chrono::steady_clock::now() + 1s;
        while (!(seen.flashed && seen.metered) && std::chrono::steady_clock::now() < look_until) {
          seen.flashed = seen.flashed || tile_blueness() > unlit + 10;
          seen.metered = seen.metered || meter_lit();
          std::this_thread::sleep_for(5ms);
        }
        return false;
      },
      0ms);
  return seen;
}

// Without an audio server it says that nothing is heard, in the terminal (without ALSA's own noise) and in
// its title, but the plug-in still runs: a click on a pad flashes it and its sound moves the output meter,
// as with a device. It ends on SIGINT.
TEST(StandaloneProgram, WithoutAnAudioServerNothingIsHeardButAClickedPadFlashesAndMovesTheMeter) {
  setenv("JACK_DEFAULT_SERVER", "padloom-no-such-server", 1);
  const fs::path root = TestRoot("no-audio");
  WriteSineWav(root / "sine.wav");
  WriteStateWithSound(root / "config", root / "sine.wav");
  Program program(root, nullptr, {}, {"--scale", "1"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForScreenshot()) << program.Stderr();
  EXPECT_TRUE(program.WaitForSaid("Kelvara Padloom: no sound: ")) << program.Stderr();
  ASSERT_TRUE(WaitForTitle("Kelvara Padloom (no audio device: nothing is heard)")) << program.Stderr();

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window editor = EditorOf(display, FindProgramWindow(display));
  ASSERT_NE(editor, 0u);
  EXPECT_TRUE(WaitFor([&] { return FooterWarns(display, editor); }, kLookAgain)) << "the editor says it too";
  const PadResponse response = ClickFirstPad(program, display, editor);
  XCloseDisplay(display);
  EXPECT_TRUE(response.flashed) << program.Stderr();
  EXPECT_TRUE(response.metered) << program.Stderr();

  program.Signal(SIGINT);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
  // Every line it wrote is its own: none of the audio and MIDI libraries' noise about what is missing.
  std::istringstream said(program.Stderr());
  for (std::string line; std::getline(said, line);) {
    if (!line.empty()) {
      EXPECT_EQ(line.rfind("Kelvara Padloom: ", 0), 0u) << line;
    }
  }
}


// How many times the program said `text`.
int CountSaid(const Program& program, const std::string& text) {
  const std::string said = program.Stderr();
  int count = 0;
  for (std::size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + text.size())) ++count;
  return count;
}

// The JACK server is killed under the playing program: it says in the editor, the title and the terminal
// that nothing is heard, and keeps running the plug-in on its silent clock, so a clicked pad still flashes.
// A server started again under the same name is found: the program plays through it again, its MIDI
// input with it, and the editor says nothing more of it.
TEST(StandaloneJack, AJackServerThatGoesAndComesBackIsPlayedThroughAgain) {
  DummyJack jack;
  ASSERT_NE(jack.client(), nullptr) << "jackd with the dummy back end did not start";
  const fs::path root = TestRoot("jack-back");
  WriteSineWav(root / "sine.wav");
  WriteStateWithSound(root / "config", root / "sine.wav");
  Program program(root, nullptr, {}, {"--scale", "1"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForScreenshot()) << program.Stderr();
  const std::string playing = "Kelvara Padloom: playing through JACK at 48000 Hz";
  ASSERT_TRUE(program.WaitForSaid(playing)) << program.Stderr();
  ASSERT_TRUE(WaitForTitle("Kelvara Padloom"));
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window editor = EditorOf(display, FindProgramWindow(display));
  ASSERT_NE(editor, 0u);
  // On a loaded machine the first try may miss the new server, and the editor draws its next frame after
  // the title has changed.
  EXPECT_TRUE(WaitFor([&] { return !FooterWarns(display, editor); }, kLookAgain)) << "a program that plays warns of nothing";

  jack.Kill();
  EXPECT_TRUE(program.WaitForSaid("Kelvara Padloom: no sound: the JACK server has gone; the editor runs silently"))
      << program.Stderr();
  EXPECT_TRUE(WaitForTitle("Kelvara Padloom (no audio device: nothing is heard)")) << program.Stderr();
  EXPECT_TRUE(WaitFor([&] { return FooterWarns(display, editor); }, kLookAgain)) << "the editor says it too";
  EXPECT_TRUE(ClickFirstPad(program, display, editor).flashed) << program.Stderr();
  ASSERT_TRUE(program.Running());

  ASSERT_TRUE(jack.Start(48000, 256)) << "jackd did not start again";
  EXPECT_TRUE(WaitFor([&] { return CountSaid(program, playing) == 2; }, kLookAgain)) << program.Stderr();
  EXPECT_TRUE(WaitForTitle("Kelvara Padloom"));
  EXPECT_TRUE(WaitFor([&] { return !FooterWarns(display, editor); }, kLookAgain));
  XCloseDisplay(display);

  // Heard through the new server, played from its MIDI input.
  Listener listener;
  ASSERT_TRUE(listener.ConnectTo(jack.client(), program)) << program.Stderr();
  EXPECT_TRUE(listener.Hear(program)) << program.Stderr();

  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
}

// The state file of copy `number` in the configuration folder `config`.
fs::path SlotState(const fs::path& config, int number) {
  return config / "Kelvara Padloom" / (number == 1 ? std::string("state.json") : "state-" + std::to_string(number) + ".json");
}

enum class Closing { Signal, Window, Kill };

// Copies closed in the order given (copy number, how), after each has dropped a file of its own on a pad.
struct ClosingOrder {
  std::vector<std::pair<int, Closing>> closings;
};

// Starts one copy after the other on one configuration folder; each says which copy it is, in the terminal
// and in its window's title, drops a sound of its own and saves it to its own slot. They are closed in
// the order given; then each slot holds its own copy's sound and no other's.
void RunCopies(const fs::path& root, const ClosingOrder& order) {
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path config = root / "config";
  const int count = static_cast<int>(order.closings.size());
  std::vector<std::unique_ptr<Program>> copies;
  std::vector<fs::path> sounds;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  for (int number = 1; number <= count; ++number) {
    sounds.push_back(root / ("copy-" + std::to_string(number) + ".wav"));
    WriteSineWav(sounds.back());
    copies.push_back(std::make_unique<Program>(root / ("copy-" + std::to_string(number)), nullptr, config));
    Program& copy = *copies.back();
    ASSERT_TRUE(copy.WaitForScreenshot()) << copy.Stderr();
    const fs::path state = SlotState(config, number);
    if (number > 1) {
      EXPECT_TRUE(copy.WaitForSaid("Kelvara Padloom: copy " + std::to_string(number) +
                                       ": another copy is running; this copy keeps its own state in " + state.string()))
          << copy.Stderr();
    }
    const std::string title = number == 1 ? "Kelvara Padloom (no audio device: nothing is heard)"
                                          : "Kelvara Padloom (copy " + std::to_string(number) +
                                                "; no audio device: nothing is heard)";
    const auto window_of_copy = [pid = copy.pid()](Display* d) { return WindowOfProcess(d, pid); };
    EXPECT_TRUE(WaitFor([&] { return TitleOf(display, window_of_copy(display)) == title; }, kLookAgain))
        << TitleOf(display, window_of_copy(display));
    ASSERT_TRUE(DropFileOnProgram(sounds.back(), window_of_copy)) << copy.Stderr();
    ASSERT_TRUE(WaitFor([&] { return ReadText(state).find(sounds.back().string()) != std::string::npos; }, kLookAgain))
        << copy.Stderr();
  }
  XCloseDisplay(display);
  EXPECT_EQ(copies[0]->Stderr().find("copy"), std::string::npos) << copies[0]->Stderr();

  for (const auto& [number, closing] : order.closings) {
    Program& copy = *copies[static_cast<size_t>(number - 1)];
    switch (closing) {
      case Closing::Signal:
        copy.Signal(SIGTERM);
        EXPECT_EQ(copy.WaitForExit(), 0) << copy.Stderr();
        break;
      case Closing::Window:
        ASSERT_TRUE(CloseWindow([pid = copy.pid()](Display* d) { return WindowOfProcess(d, pid); }));
        EXPECT_EQ(copy.WaitForExit(), 0) << copy.Stderr();
        break;
      case Closing::Kill:
        copy.Signal(SIGKILL);
        EXPECT_EQ(copy.WaitForExit(), -1);
        break;
    }
  }
  for (int number = 1; number <= count; ++number) {
    const std::string saved = ReadText(SlotState(config, number));
    for (int other = 1; other <= count; ++other) {
      EXPECT_EQ(saved.find(sounds[static_cast<size_t>(other - 1)].string()) != std::string::npos, other == number)
          << "copy " << number << "'s state and copy " << other << "'s sound";
    }
  }
}

TEST(StandaloneProgram, TwoCopiesKeepTheirOwnWorkHoweverTheyEnd) {
  setenv("JACK_DEFAULT_SERVER", "padloom-no-such-server", 1);
  const ClosingOrder orders[] = {
      {{{1, Closing::Signal}, {2, Closing::Signal}}},
      {{{2, Closing::Window}, {1, Closing::Signal}}},
      {{{1, Closing::Kill}, {2, Closing::Kill}}},
  };
  int run = 0;
  for (const ClosingOrder& order : orders) {
    SCOPED_TRACE(run);
    RunCopies(TestRoot("two-copies") / std::to_string(run++), order);
  }

  // A copy started later takes the first free slot and starts from what that slot held: its exit writes
  // the first copy's sound back.
  const fs::path config = TestRoot("two-copies") / "0" / "config";
  const fs::path state = SlotState(config, 1);
  const ino_t before = InodeOf(state);
  Program again(TestRoot("two-copies") / "again", nullptr, config);
  ASSERT_TRUE(again.WaitForScreenshot()) << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitForExit(), 0) << again.Stderr();
  EXPECT_NE(InodeOf(state), before);
  EXPECT_NE(ReadText(state).find("copy-1.wav"), std::string::npos);
}

TEST(StandaloneProgram, ThreeCopiesKeepTheirOwnWorkHoweverTheyEnd) {
  setenv("JACK_DEFAULT_SERVER", "padloom-no-such-server", 1);
  const ClosingOrder orders[] = {
      {{{1, Closing::Signal}, {2, Closing::Signal}, {3, Closing::Signal}}},
      {{{3, Closing::Kill}, {1, Closing::Window}, {2, Closing::Signal}}},
      {{{2, Closing::Signal}, {1, Closing::Kill}, {3, Closing::Kill}}},
  };
  int run = 0;
  for (const ClosingOrder& order : orders) {
    SCOPED_TRACE(run);
    RunCopies(TestRoot("three-copies") / std::to_string(run++), order);
  }
}

// A state the program cannot load is moved aside before anything is saved, the terminal says where, and
// the program starts from the default kit; what it saves goes to a state file of its own.
TEST(StandaloneProgram, AStateItCannotLoadIsMovedAsideAndNotWrittenOver) {
  setenv("JACK_DEFAULT_SERVER", "padloom-no-such-server", 1);
  struct Case {
    const char* name;
    std::string content;     // empty: a sparse file past the size a state may have
    bool earlier_refused;    // a state refused before is kept as it is
    const char* said;
  } const cases[] = {
      {"damaged", R"({"format":"Kelvara Padloom","kit":{"pads":[)", false, "the plug-in refused the state in "},
      {"newer", R"({"format":"Kelvara Padloom 2","version":2})", true, "the plug-in refused the state in "},
      {"too-large", "", false, "the state file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = TestRoot("refused") / c.name;
    fs::remove_all(root);
    const fs::path folder = root / "config" / "Kelvara Padloom";
    fs::create_directories(folder);
    const fs::path state = folder / "state.json";
    if (c.content.empty()) {
      std::ofstream(state) << "{";
      fs::resize_file(state, (64u << 20) + 1);
    } else {
      std::ofstream(state) << c.content;
    }
    const std::uintmax_t size = fs::file_size(state);
    if (c.earlier_refused) std::ofstream(folder / "state.json.refused") << "earlier";
    const fs::path aside = folder / (c.earlier_refused ? "state.json.refused.2" : "state.json.refused");

    Program program(root);
    ASSERT_TRUE(program.WaitForScreenshot()) << program.Stderr();
    EXPECT_TRUE(program.WaitForSaid(std::string("Kelvara Padloom: ") + c.said + state.string() +
                                        (c.content.empty() ? " cannot be read" : "") + "; it was moved to " +
                                        aside.string() + " and this copy starts from the default kit"))
        << program.Stderr();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();

    ASSERT_EQ(fs::file_size(aside), size);
    if (!c.content.empty()) {
      EXPECT_EQ(ReadText(aside), c.content);
    }
    if (c.earlier_refused) {
      EXPECT_EQ(ReadText(folder / "state.json.refused"), "earlier");
    }
    EXPECT_TRUE(ReadStateText(ReadText(state), "", nullptr).has_value()) << "the default kit, saved on the way out";
  }
}

// A state that cannot be loaded and cannot be moved aside either (here: its folder's path leaves no room
// for a longer name) stays as it was: the copy says so, and writes nothing over it.
TEST(StandaloneProgram, AStateItCanNeitherLoadNorMoveAsideIsLeftAsItWas) {
  setenv("JACK_DEFAULT_SERVER", "padloom-no-such-server", 1);
  const fs::path root = TestRoot("refused-in-place");
  // "<config>/Kelvara Padloom/state.json" fits within PATH_MAX; "state.json.refused" does not.
  fs::path config = root / "config";
  const std::size_t folder_length = PATH_MAX - 1 - std::string("/state.json").size() - 4;
  while (config.string().size() + std::string("/Kelvara Padloom").size() < folder_length) {
    const std::size_t room = folder_length - config.string().size() - std::string("/Kelvara Padloom").size() - 1;
    config /= std::string(std::min<std::size_t>(room == 0 ? 1 : room, 200), 'c');
  }
  const fs::path folder = config / "Kelvara Padloom";
  const fs::path state = folder / "state.json";
  ASSERT_LT(state.string().size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_GE(state.string().size() + std::string(".refused").size(), static_cast<std::size_t>(PATH_MAX));
  fs::create_directories(folder);
  const std::string damaged = R"({"format":"Kelvara Padloom","kit":)";
  std::ofstream(state) << damaged;

  Program program(root, nullptr, config);
  ASSERT_TRUE(program.WaitForScreenshot()) << program.Stderr();
  EXPECT_TRUE(program.WaitForSaid("Kelvara Padloom: the plug-in refused the state in " + state.string() +
                                      "; it cannot be moved aside (" + std::strerror(ENAMETOOLONG) +
                                      "), so this copy writes no state over it: changes here are not kept"))
      << program.Stderr();
  EXPECT_TRUE(WaitForTitle("Kelvara Padloom (changes here are not kept; no audio device: nothing is heard)"));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
  EXPECT_EQ(ReadText(state), damaged);
}

// Whether a sanitizer or UBSan reported anything in the program's terminal.
bool SanitizerReported(const std::string& said) {
  return said.find("Sanitizer") != std::string::npos || said.find("runtime error:") != std::string::npos;
}

// Runs `command` with the test's environment (its JACK server) to its end; true when it succeeded.
bool RunTool(std::vector<std::string> command) {
  std::vector<char*> argv;
  for (std::string& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The server killed with kill -9 at points of the program's start and close, and started again at another
// rate and period: each time the program plays through the new server at its rate, and ends on SIGTERM
// with status 0, its state kept and nothing said by a sanitizer.
TEST(StandaloneJack, AServerKilledWhileTheProgramStartsOrClosesCostsNeitherItsExitNorItsState) {
  enum class KillAt { Spawned, EditorShown, Playing, Closing };
  struct Round {
    const char* what;
    KillAt kill_at;
    unsigned rate;  // the server started again at this rate, 0 for none
    unsigned period;
    bool listen;
  } const rounds[] = {
      {"as it starts", KillAt::Spawned, 44100, 512, false},
      {"once its editor shows", KillAt::EditorShown, 96000, 128, false},
      {"while it plays", KillAt::Playing, 44100, 1024, true},
      {"while it plays, not started again", KillAt::Playing, 0, 0, false},
      {"while it closes", KillAt::Closing, 0, 0, false},
  };
  DummyJack jack;
  const fs::path root = TestRoot("jack-kills");
  WriteSineWav(root / "sine.wav");
  WriteStateWithSound(root / "config", root / "sine.wav");
  const fs::path state = root / "config" / "Kelvara Padloom" / "state.json";
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    ASSERT_TRUE(jack.Start(48000, 256)) << "jackd with the dummy back end did not start";
    Program program(root, nullptr, {}, {"--scale", "1"});
    ASSERT_TRUE(program.started());
    if (round.kill_at != KillAt::Spawned) {
      ASSERT_TRUE(program.WaitForScreenshot()) << program.Stderr();
    }
    if (round.kill_at == KillAt::Playing || round.kill_at == KillAt::Closing) {
      ASSERT_TRUE(program.WaitForSaid("playing through JACK at 48000 Hz")) << program.Stderr();
    }
    if (round.kill_at == KillAt::Closing) program.Signal(SIGTERM);
    jack.Kill();
    if (round.rate != 0) {
      ASSERT_TRUE(jack.Start(round.rate, round.period)) << "jackd did not start again";
      EXPECT_TRUE(program.WaitForSaid("playing through JACK at " + std::to_string(round.rate) + " Hz"))
          << program.Stderr();
      if (round.listen) {
        Listener listener;
        ASSERT_TRUE(listener.ConnectTo(jack.client(), program)) << program.Stderr();
        EXPECT_TRUE(listener.Hear(program)) << program.Stderr();
      }
    } else if (round.kill_at == KillAt::Playing) {
      EXPECT_TRUE(program.WaitForSaid("no sound: the JACK server has gone")) << program.Stderr();
    }
    if (round.kill_at != KillAt::Closing) program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
    EXPECT_FALSE(SanitizerReported(program.Stderr())) << program.Stderr();
    EXPECT_NE(ReadText(state).find("sine.wav"), std::string::npos) << "the state is kept";
  }
}

// The server's period changes while the program plays, to more than the plug-in was activated for and
// back to less: the program goes on being heard, through the same client.
TEST(StandaloneJack, APeriodChangeWhilePlayingKeepsSoundComing) {
  DummyJack jack;
  ASSERT_NE(jack.client(), nullptr) << "jackd with the dummy back end did not start";
  const fs::path root = TestRoot("jack-period");
  WriteSineWav(root / "sine.wav");
  WriteStateWithSound(root / "config", root / "sine.wav");
  Program program(root, nullptr, {}, {"--scale", "1"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForSaid("playing through JACK at 48000 Hz")) << program.Stderr();
  Listener listener;
  ASSERT_TRUE(listener.ConnectTo(jack.client(), program)) << program.Stderr();
  ASSERT_TRUE(listener.Hear(program)) << program.Stderr();
  for (const char* period : {"8192", "64", "1024"}) {
    ASSERT_TRUE(RunTool({"jack_bufsize", period})) << period;
    EXPECT_TRUE(listener.Hear(program)) << "after the period became " << period << ": " << program.Stderr();
  }
  EXPECT_EQ(CountSaid(program, "playing through JACK"), 1) << "it never lost the server: " << program.Stderr();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
  EXPECT_FALSE(SanitizerReported(program.Stderr())) << program.Stderr();
}

// RtAudio tells of a failed ALSA write only as a warning; those of an underrun are dropouts, the others
// mean the device is gone.
TEST(StandaloneSound, AlsaWarningsThatMeanTheDeviceFailed) {
  struct Case {
    const char* warning;
    bool failed;
  } const cases[] = {
      {"RtApiAlsa::callbackEvent: audio write error, No such device.", true},
      {"RtApiAlsa::callbackEvent: error, current state is DISCONNECTED, No such device.", true},
      {"RtApiAlsa::callbackEvent: error preparing device after underrun, No such device.", true},
      {"RtApiAlsa::callbackEvent: audio write error, underrun.", false},
      {"RtApiAlsa::getDeviceInfo: snd_pcm_open error for device (hw:0,0), Device or resource busy.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AlsaStreamFailed(c.warning), c.failed) << c.warning;
}

}  // namespace
}  // namespace padloom::standalone
