#pragma once
// The plug-in state kept across runs of the standalone program, in a file under the user's
// configuration folder, through the plug-in's own "clap.state".

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clap_abi/clap.h"

namespace padloom::standalone {

// $XDG_CONFIG_HOME (or ~/.config) / "Kelvara Padloom" / "state.json"; empty when neither is known.
std::filesystem::path StateFilePath();

// Loads the file into the plug-in when both exist. A reason in *error when loading failed.
bool LoadState(const clap_plugin* plugin, const std::filesystem::path& path, std::string* error);

// The plug-in's state as the file keeps it; nullopt with a reason in *error when the plug-in gave none.
// Main thread.
std::optional<std::string> StateSnapshot(const clap_plugin* plugin, std::string* error);

// Writes a snapshot to the file, replacing it only once the new one is complete and synced.
bool WriteStateFile(const std::filesystem::path& path, const std::string& snapshot, std::string* error);

// The file a temporary of core's whole-file writes ("<target>.<pid>.<n>.tmp") was meant to become, and
// the process that wrote it; nullopt for every other name.
struct TemporaryName {
  std::string target;
  pid_t writer = 0;
};
std::optional<TemporaryName> ParseTemporaryName(std::string_view name);

// Removes the temporaries directly inside `folder` whose target `ours` accepts and whose writer is gone: a
// killed program leaves them behind. Those of a process that still runs (this one, another copy, a host
// saving a kit) stay. Returns how many were removed.
int RemoveLeftTemporaries(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours);

// The lock file beside the state file ("state.lock"), held by one copy of the program for its whole run
// (the system lets it go however the process ends). Another copy finds it held and keeps no state.
class StateLock {
 public:
  enum class Outcome { Held, HeldElsewhere, Unavailable };

  explicit StateLock(const std::filesystem::path& state_path);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  Outcome outcome() const { return outcome_; }
  // Why the lock could not be taken (Unavailable).
  const std::string& reason() const { return reason_; }
  // Tries again to take a lock held elsewhere: true once it is held here.
  bool TryTake();

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::Unavailable;
  std::string reason_;
};

// Writes the state file on a thread of its own, so a slow disk never holds up the thread that reads keys
// and clicks, and holds the state lock for the program: a copy that finds it held elsewhere takes it
// over once that copy has ended, and only then writes. The thread first removes the temporaries killed
// programs left in the state's folder and in `kit_folders`.
class StateSaver {
 public:
  using Say = void (*)(const std::string& line);

  // Takes the lock here, so that whether this copy keeps the state is known before the state is loaded.
  StateSaver(std::filesystem::path state_path, std::vector<std::filesystem::path> kit_folders, Say say);
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // The lock as found at the start, and why it could not be had (Unavailable).
  StateLock::Outcome outcome_at_start() const { return outcome_at_start_; }
  const std::string& lock_reason() const { return lock_reason_; }
  // Whether this copy writes the state: it holds the lock, or no lock can be had at all. Any thread.
  bool keeps_state() const;
  // Hands a snapshot over to be written; one not written yet gives way to it. Nothing is written while
  // another copy keeps the state.
  void Save(std::string snapshot);
  // Writes `last`, when given, after any write in progress, and ends the thread: exit saves once, whole.
  void Finish(std::optional<std::string> last);

 private:
  void Run();
  void Write(const std::string& snapshot);
  void RemoveLeftovers();

  const std::filesystem::path state_path_;
  const std::vector<std::filesystem::path> kit_folders_;
  const Say say_;
  StateLock lock_;  // TryTake on the saver's thread only, after the start
  const StateLock::Outcome outcome_at_start_;
  const std::string lock_reason_;
  std::string last_error_;  // saver's thread
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool keeps_state_ = false;               // under mutex_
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
