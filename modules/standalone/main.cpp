// "Kelvara Padloom", the standalone program: the plug-in of this build, through its own clap_entry, played
// with RtAudio and RtMidi, its editor in a window of its own, its state kept across runs.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <cstdio>
#include <string>
#include <vector>

#include "core/clap_abi/clap.h"
#include "modules/standalone/audio_midi.h"
#include "modules/standalone/desktop_scale.h"
#include "modules/standalone/host.h"
#include "modules/standalone/state_file.h"
#include "modules/standalone/top_window.h"

extern "C" const clap_plugin_entry clap_entry;

namespace {

void Say(const std::string& line) { std::fprintf(stderr, "Kelvara Padloom: %s\n", line.c_str()); }

// The window's title names what someone at the window could not otherwise see: a copy whose changes
// are not kept, and a program that makes no sound.
std::string WindowTitle(bool keeps_state, bool silent) {
  std::string notes;
  if (!keeps_state) notes = "another copy keeps the state; changes here are not kept";
  if (silent) notes += std::string(notes.empty() ? "" : "; ") + "no audio device: nothing is heard";
  return notes.empty() ? "Kelvara Padloom" : "Kelvara Padloom (" + notes + ")";
}

std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

int Run(std::optional<double> scale) {
  using namespace padloom::standalone;
  // SIGINT, SIGTERM and SIGHUP (the terminal closed) arrive as readable data for the main loop, which
  // then ends as for a closed window, saving the state; every thread started later inherits the blocked
  // mask, so no other thread takes them.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  const int quit_fd = signalfd(-1, &quit_signals, SFD_CLOEXEC);
  if (quit_fd < 0) {
    Say("cannot watch for signals");
    return 1;
  }

  std::string error;
  auto window = TopWindow::Open(1280, 760, &error);
  if (window == nullptr) {
    Say(error + ": the editor needs a display");
    return 1;
  }

  const std::string executable = ExecutablePath();
  if (!clap_entry.init(executable.c_str())) {
    Say("the plug-in could not be initialised");
    return 1;
  }
  const auto* factory = static_cast<const clap_plugin_factory*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
  Host host;
  const clap_plugin* plugin =
      factory != nullptr ? factory->create_plugin(factory, host.clap(), "kelvara.padloom") : nullptr;
  if (plugin == nullptr || !plugin->init(plugin)) {
    if (plugin != nullptr) plugin->destroy(plugin);
    clap_entry.deinit();
    Say("the plug-in could not be created");
    return 1;
  }
  host.SetPlugin(plugin);

  AudioMidi io(plugin);
  io.BeginOpening();

  const auto state_path = StateFilePath();
  // Only the copy that holds the lock writes the state. The file is only ever replaced whole, so a second
  // copy starts from a complete state, whatever the first is doing.
  const StateLock state_lock(state_path);
  const bool keeps_state = state_lock.outcome() != StateLock::Outcome::HeldElsewhere;
  if (!keeps_state) {
    Say("another copy is running and keeps the state in " + state_path.string() +
        "; this copy starts from that state and keeps none of its changes");
    window->SetTitle(WindowTitle(keeps_state, false));
  } else if (state_lock.outcome() == StateLock::Outcome::Unavailable && !state_path.empty()) {
    Say(state_lock.reason() + "; a second copy of the program could overwrite this one's state");
  }
  if (!LoadState(plugin, state_path, &error) && !error.empty()) Say(error);
  // Saves as the plug-in marks its state dirty, so a crash, kill -9 or power cut loses seconds, not a
  // session. A failure is said once, not at every save.
  SaveSchedule schedule;
  std::string last_save_error;
  const auto save = [&] {
    if (!keeps_state) return;
    std::string save_error;
    if (!SaveState(plugin, state_path, &save_error) && !save_error.empty() && save_error != last_save_error) {
      Say(save_error);
    }
    last_save_error = save_error;
  };

  const auto* gui = static_cast<const clap_plugin_gui*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
  bool editor_open = false;
  if (gui != nullptr && gui->create(plugin, CLAP_WINDOW_API_X11, false)) {
    uint32_t width = 1;
    uint32_t height = 1;
    gui->set_scale(plugin, scale.value_or(DesktopScale(std::getenv("GDK_SCALE"), std::getenv("QT_SCALE_FACTOR"),
                                                         window->Resources())));
    gui->adjust_size(plugin, &width, &height);
    window->SetMinimumSize(static_cast<int>(width), static_cast<int>(height));
    gui->get_size(plugin, &width, &height);
    window->Resize(static_cast<int>(width), static_cast<int>(height));
    gui->set_size(plugin, width, height);
    clap_window parent{CLAP_WINDOW_API_X11, {}};
    parent.x11 = window->id();
    editor_open = gui->set_parent(plugin, &parent) && gui->show(plugin);
  }
  if (!editor_open) Say("the editor could not be opened");

  host.Run(*window, quit_fd, editor_open ? gui : nullptr, [&] {
    const std::vector<std::string> sound_lines = io.StartWhenOpened();
    // The title changes before the lines are said: once "no sound" is in the terminal, it is in the title.
    if (!sound_lines.empty() && !io.playing()) window->SetTitle(WindowTitle(keeps_state, true));
    for (const std::string& line : sound_lines) Say(line);
    const auto now = SaveSchedule::Clock::now();
    if (host.TakeStateMarked()) schedule.Marked(now);
    if (schedule.Due(now)) {
      schedule.Saved();
      save();
    }
  });

  if (gui != nullptr) gui->destroy(plugin);
  // Saved before the devices close: a hung audio system must not cost the state.
  save();
  io.Close();
  plugin->destroy(plugin);
  clap_entry.deinit();
  window.reset();
  close(quit_fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The one option: --scale N (or --scale=N), the editor's scale from 0.5 to 4.
  std::optional<double> scale;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::string_view value;
    if (argument == "--scale" && i + 1 < argc) {
      value = argv[++i];
    } else if (argument.substr(0, 8) == "--scale=") {
      value = argument.substr(8);
    }
    scale = padloom::standalone::ParseScale(value);
    if (!scale) {
      Say("usage: \"Kelvara Padloom\" [--scale N], N from 0.5 to 4 (the editor's scale; else the desktop's)");
      return 2;
    }
  }
  return Run(scale);
}
