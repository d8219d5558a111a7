#pragma once
// The plug-in state kept across runs of the standalone program, in a file under the user's
// configuration folder, through the plug-in's own "clap.state".

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clap_abi/clap.h"

namespace padloom::standalone {

// $XDG_CONFIG_HOME (or ~/.config) / "Kelvara Padloom" / "state.json"; empty when neither is known.
std::filesystem::path StateFilePath();

// Loads the file into the plug-in when both exist. A reason in *error when loading failed.
bool LoadState(const clap_plugin* plugin, const std::filesystem::path& path, std::string* error);

// Saves the plug-in's state to the file, replacing it only once the new one is complete.
bool SaveState(const clap_plugin* plugin, const std::filesystem::path& path, std::string* error);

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

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::Unavailable;
  std::string reason_;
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
