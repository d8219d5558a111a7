#pragma once
// The plug-in state kept across runs of the standalone program, in a file under the user's
// configuration folder, through the plug-in's own "clap.state".

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clap_abi/clap.h"

namespace padloom::standalone {

// $XDG_CONFIG_HOME (or ~/.config) / "Kelvara Padloom"; empty when neither is known.
std::filesystem::path StateFolder();

// Loads the file into the plug-in when both exist. A reason in *error when loading failed.
bool LoadState(const clap_plugin* plugin, const std::filesystem::path& path, std::string* error);

// Moves a state file that could not be loaded out of the way, to "<name>.refused" (or ".refused.2" and
// on, when that is taken), never over another file: the next save must not cost what it held. The new
// path, or empty with a reason in *error.
std::filesystem::path SetStateAside(const std::filesystem::path& path, std::string* error);

// The plug-in's state as the file keeps it; nullopt with a reason in *error when the plug-in gave none.
// Main thread.
std::optional<std::string> StateSnapshot(const clap_plugin* plugin, std::string* error);

// Writes a snapshot to the file, replacing it only once the new one is complete and synced.
bool WriteStateFile(const std::filesystem::path& path, const std::string& snapshot, std::string* error);

// A temporary of core's whole-file writes ("<target>.kelvara-padloom.<pid>.<n>.tmp"): the file it was
// meant to become, and the process that wrote it; nullopt for every other name.
struct TemporaryName {
  std::string target;
  pid_t writer = 0;
};
std::optional<TemporaryName> ParseTemporaryName(std::string_view name);

// Removes the temporaries directly inside `folder` that a killed program left: regular files of this
// user, named as only ours are, whose writer is gone. Those of a process that still runs (this one,
// another copy, a host saving a kit) stay. Returns how many were removed.
int RemoveLeftTemporaries(const std::filesystem::path& folder);

// One of the numbered places a copy of the program keeps its state in: copy 1 "state.json" with
// "state.lock", copy n "state-n.json" with "state-n.lock". A copy takes the first slot whose lock is
// free and holds it for its whole run (the system lets it go however the process ends), so no copy
// ever writes over another's state.
class StateSlot {
 public:
  static constexpr int kMaxCopies = 16;
  enum class Outcome {
    Held,         // this copy keeps its state in the slot
    AllInUse,     // kMaxCopies copies run already: this one keeps nothing
    Unavailable,  // no lock can be had at all: slot 1, unguarded
  };

  explicit StateSlot(const std::filesystem::path& folder);
  ~StateSlot();
  StateSlot(const StateSlot&) = delete;
  StateSlot& operator=(const StateSlot&) = delete;

  Outcome outcome() const { return outcome_; }
  int number() const { return number_; }
  // The slot's state file; empty when no folder is known or every slot is in use.
  const std::filesystem::path& state_path() const { return state_path_; }
  // Why no lock could be had (Unavailable).
  const std::string& reason() const { return reason_; }

 private:
  int fd_ = -1;
  int number_ = 1;
  Outcome outcome_ = Outcome::Unavailable;
  std::filesystem::path state_path_;
  std::string reason_;
};

// Writes the state file on a thread of its own, so a slow disk never holds up the thread that reads keys
// and clicks. The thread first removes the temporaries killed programs left in `temporary_folders`.
class StateSaver {
 public:
  using Say = void (*)(const std::string& line);

  // An empty `state_path` writes nothing.
  StateSaver(std::filesystem::path state_path, std::vector<std::filesystem::path> temporary_folders, Say say);
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Hands a snapshot over to be written; one not written yet gives way to it.
  void Save(std::string snapshot);
  // Writes `last`, when given, after any write in progress, and ends the thread: exit saves once, whole.
  void Finish(std::optional<std::string> last);

 private:
  void Run();
  void Write(const std::string& snapshot);
  void RemoveLeftovers();

  const std::filesystem::path state_path_;
  const std::vector<std::filesystem::path> temporary_folders_;
  const Say say_;
  std::string last_error_;  // saver's thread
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> pending_;     // under mutex_
  bool finishing_ = false;                 // under mutex_
};

// When a state the plug-in marked dirty is written: a short while after the last mark, so one edit
// costs one write, and no later than a longer while after the first, so steady editing is kept too.
class SaveSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuiet = std::chrono::seconds(2);
  static constexpr Clock::duration kLongest = std::chrono::seconds(10);

  void Marked(Clock::time_point now);
  bool Due(Clock::time_point now) const;
  void Saved();

 private:
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
};

}  // namespace padloom::standalone
