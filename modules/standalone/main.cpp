// "Kelvara Padloom", the standalone program: the plug-in of this build, through its own clap_entry, played
// with RtAudio and RtMidi, its editor in a window of its own, its state kept across runs.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <cstdio>
#include <string>
#include <vector>

#include "core/app_folder.h"
#include "core/clap_abi/clap.h"
#include "core/clap_abi/host_notice.h"
#include "modules/standalone/audio_midi.h"
#include "modules/standalone/desktop_scale.h"
#include "modules/standalone/host.h"
#include "modules/standalone/state_file.h"
#include "modules/standalone/top_window.h"

extern "C" const clap_plugin_entry clap_entry;

namespace {

void Say(const std::string& line) { std::fprintf(stderr, "Kelvara Padloom: %s\n", line.c_str()); }

// What someone at the window could not otherwise see: which copy of the program this is, a state that
// was set aside, changes that are not kept, a program that makes no sound. The window's title says it
// briefly, the editor's footer in full.
struct Notes {
  int copy = 1;
  std::string state_name;  // the file this copy keeps its state in
  std::string set_aside;   // where a state that could not be loaded went
  std::string not_kept;    // why this copy keeps no changes; empty when it keeps them
  bool silent = false;
};

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

std::string WindowTitle(const Notes& notes) {
  std::vector<std::string> parts;
  if (notes.copy > 1) parts.push_back("copy " + std::to_string(notes.copy));
  if (!notes.not_kept.empty()) parts.emplace_back("changes here are not kept");
  if (notes.silent) parts.emplace_back("no audio device: nothing is heard");
  return parts.empty() ? "Kelvara Padloom" : "Kelvara Padloom (" + Joined(parts) + ")";
}

std::string FooterNotice(const Notes& notes) {
  std::vector<std::string> parts;
  if (notes.copy > 1 && !notes.state_name.empty()) {
    parts.push_back("copy " + std::to_string(notes.copy) + ": its work is kept in " + notes.state_name);
  }
  if (!notes.set_aside.empty()) {
    parts.push_back("the saved state could not be read: it was moved to " + notes.set_aside +
                    "; this copy started from the default kit");
  }
  if (!notes.not_kept.empty()) parts.push_back(notes.not_kept);
  if (notes.silent) parts.emplace_back("no audio device: nothing is heard");
  return Joined(parts);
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

  // Each copy keeps its state in a slot of its own, so no copy writes over another's work.
  const std::filesystem::path state_folder = StateFolder();
  const StateSlot slot(state_folder);
  Notes notes;
  notes.copy = slot.number();
  std::filesystem::path state_path = slot.state_path();
  switch (slot.outcome()) {
    case StateSlot::Outcome::Held:
      notes.state_name = state_path.filename().string();
      if (slot.number() > 1) {
        Say("copy " + std::to_string(slot.number()) + ": another copy is running; this copy keeps its own state in " +
            state_path.string());
      }
      break;
    case StateSlot::Outcome::AllInUse:
      notes.not_kept = std::to_string(StateSlot::kMaxCopies) + " copies run already: changes here are not kept";
      Say(notes.not_kept);
      break;
    case StateSlot::Outcome::Unavailable:
      if (!state_folder.empty()) Say(slot.reason() + "; a second copy of the program could overwrite this one's state");
      break;
  }
  // A state that cannot be loaded is moved aside before anything could be written in its place.
  if (!LoadState(plugin, state_path, &error) && !error.empty()) {
    std::string why;
    const std::filesystem::path aside = SetStateAside(state_path, &why);
    if (!aside.empty()) {
      notes.set_aside = aside.filename().string();
      Say(error + "; it was moved to " + aside.string() + " and this copy starts from the default kit");
    } else {
      notes.not_kept = "the saved state could not be read or moved aside: changes here are not kept";
      Say(error + "; it cannot be moved aside (" + why + "), so this copy writes no state over it: changes here are "
          "not kept");
      state_path.clear();
    }
  }
  // Saves as the plug-in marks its state dirty, so a crash, kill -9 or power cut loses seconds, not a
  // session. The snapshot is taken here, on the plug-in's main thread; the saver writes it.
  StateSaver saver(state_path, {state_folder, padloom::KitsFolder()}, &Say);
  SaveSchedule schedule;
  const auto save = [&] {
    std::string snapshot_error;
    if (auto snapshot = StateSnapshot(plugin, &snapshot_error)) {
      saver.Save(std::move(*snapshot));
    } else if (!snapshot_error.empty()) {
      Say(snapshot_error);
    }
  };
  const auto* notice =
      static_cast<const padloom_plugin_host_notice*>(plugin->get_extension(plugin, PADLOOM_EXT_HOST_NOTICE));
  const auto show_notes = [&] {
    if (notice != nullptr) notice->set(plugin, FooterNotice(notes).c_str());
    window->SetTitle(WindowTitle(notes));
  };
  show_notes();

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
    const std::vector<std::string> lines = io.Poll();
    const auto now = SaveSchedule::Clock::now();
    if (host.TakeStateMarked()) schedule.Marked(now);
    // The notes change before the lines are said: once "no sound" is in the terminal, it is in the title.
    if (const bool now_silent = io.started() && !io.playing(); now_silent != notes.silent) {
      notes.silent = now_silent;
      show_notes();
    }
    for (const std::string& line : lines) Say(line);
    if (schedule.Due(now)) {
      schedule.Saved();
      if (!state_path.empty()) save();
    }
  });

  if (gui != nullptr) gui->destroy(plugin);
  // Saved before the devices close: a hung audio system must not cost the state.
  std::optional<std::string> last;
  if (!state_path.empty()) {
    std::string snapshot_error;
    last = StateSnapshot(plugin, &snapshot_error);
    if (!last && !snapshot_error.empty()) Say(snapshot_error);
  }
  saver.Finish(std::move(last));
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
