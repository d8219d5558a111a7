// The shell helpers on a POSIX desktop: zenity or kdialog for the file dialog, xdg-open for addresses and
// folders. Helpers start with posix_spawnp and an argument vector (never through a shell, so quotes and
// blanks in titles and paths stay plain text), with the default signal mask and dispositions (the host
// may block or catch signals in its threads) and with no descriptor but their standard three.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "editor/shell.h"

extern char** environ;

namespace padloom {
namespace {

// A file list longer than this is not a choice a person made; the dialog counts as failed.
constexpr size_t kMaxDialogOutput = 1 << 20;

std::mutex& HelpersMutex() {
  static std::mutex mutex;
  return mutex;
}

// Helpers started and not yet reaped.
std::vector<pid_t>& Helpers() {
  static std::vector<pid_t> pids;
  return pids;
}

void KeepForReaping(pid_t pid) {
  std::lock_guard lock(HelpersMutex());
  Helpers().push_back(pid);
}

// True once the child has ended and is reaped; *status is its exit code, 255 when a signal ended it. A
// host that ignores SIGCHLD has its children reaped by the system: waitpid then reports ECHILD and the
// status is not known (-1).
bool TryReap(pid_t pid, int* status) {
  int raw = 0;
  pid_t got = 0;
  do {
    got = waitpid(pid, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  if (status != nullptr) *status = got != pid ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 255;
  return true;
}

// Starts args[0] from PATH with stdin and stderr on /dev/null and stdout on out_fd (/dev/null when -1).
// Returns the child's pid, or -1 when it could not start (a missing program included).
pid_t Spawn(const std::vector<std::string>& args, int out_fd) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The actions run in order: stdout first, while out_fd is still open.
  const bool ready =
      posix_spawnattr_setsigmask(&attributes, &none) == 0 && posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
      (out_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, out_fd, 1) == 0
                   : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0) &&
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
      // Every other descriptor of the host stays out of the helper, ours and leaked ones alike.
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  pid_t pid = -1;
  if (ready && posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string JoinPatterns(const std::vector<std::string>& patterns) {
  std::string joined;
  for (const std::string& pattern : patterns) {
    if (!joined.empty()) joined += ' ';
    joined += pattern;
  }
  return joined;
}

class HelperDialog final : public FileDialog {
 public:
  HelperDialog(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  HelperDialog(const HelperDialog&) = delete;
  HelperDialog& operator=(const HelperDialog&) = delete;

  ~HelperDialog() override {
    if (fd_ >= 0) close(fd_);
    if (done_) return;
    // A dialog still open when the editor goes is ended; it is reaped later, never waited for here.
    kill(pid_, SIGKILL);
    KeepForReaping(pid_);
  }

  bool Poll(std::vector<std::string>& paths) override {
    if (done_) return true;
    ReadAvailable();
    int status = -1;
    if (!TryReap(pid_, &status)) return false;
    done_ = true;
    // What the helper wrote just before it ended may still be in the pipe.
    ReadAvailable();
    // Exit 0 is a choice; 1 a cancel; anything else a failure. A host that reaps children itself hides
    // the status: then the output alone decides.
    paths.clear();
    if ((status == 0 || status == -1) && !overflow_) paths = ParseChosenFiles(output_);
    return true;
  }

 private:
  void ReadAvailable() {
    if (fd_ < 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got > 0) {
        if (output_.size() + static_cast<size_t>(got) > kMaxDialogOutput) overflow_ = true;
        if (!overflow_) output_.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) {
        close(fd_);
        fd_ = -1;
      }
      return;
    }
  }

  pid_t pid_;
  int fd_;
  std::string output_;
  bool overflow_ = false;
  bool done_ = false;
};

std::unique_ptr<FileDialog> StartHelper(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  const pid_t pid = Spawn(args, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return nullptr;
  }
  return std::make_unique<HelperDialog>(pid, fds[0]);
}

}  // namespace

std::vector<std::string> ZenityArguments(const FileDialogRequest& request) {
  std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + request.title};
  args.push_back("--file-filter=" + request.filter_name + " | " + JoinPatterns(request.patterns));
  args.push_back("--file-filter=All files (*.*) | *");
  if (request.multiple) {
    args.push_back("--multiple");
    args.push_back("--separator=\n");
  }
  if (!request.start_folder.empty()) {
    std::string folder = request.start_folder;
    if (folder.back() != '/') folder += '/';
    args.push_back("--filename=" + folder);
  }
  if (request.owner != 0) args.push_back("--attach=" + std::to_string(request.owner));
  return args;
}

std::vector<std::string> KdialogArguments(const FileDialogRequest& request) {
  std::string start = request.start_folder;
  if (start.empty()) {
    const char* home = std::getenv("HOME");
    start = home != nullptr && *home != '\0' ? home : "/";
  }
  std::vector<std::string> args = {"kdialog", "--title", request.title, "--getopenfilename", start,
                                   JoinPatterns(request.patterns) + "|" + request.filter_name + "\n*|All files (*.*)"};
  if (request.multiple) {
    args.push_back("--multiple");
    args.push_back("--separate-output");
  }
  if (request.owner != 0) {
    args.push_back("--attach");
    args.push_back(std::to_string(request.owner));
  }
  return args;
}

std::vector<std::string> ParseChosenFiles(std::string_view output) {
  std::vector<std::string> paths;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) paths.emplace_back(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return paths;
}

std::unique_ptr<FileDialog> StartFileDialog(const FileDialogRequest& request) {
  ReapHelpers();
  if (auto dialog = StartHelper(ZenityArguments(request))) return dialog;
  return StartHelper(KdialogArguments(request));
}

bool IsWebAddress(std::string_view url) {
  const auto starts_with = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != prefix[i]) return false;
    }
    return true;
  };
  size_t host = 0;
  if (starts_with("https://")) {
    host = 8;
  } else if (starts_with("http://")) {
    host = 7;
  } else {
    return false;
  }
  if (host >= url.size() || url[host] == '/' || url[host] == '?' || url[host] == '#') return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

bool OpenUrl(const std::string& url) {
  if (!IsWebAddress(url)) return false;
  ReapHelpers();
  const pid_t pid = Spawn({"xdg-open", url}, -1);
  if (pid < 0) return false;
  KeepForReaping(pid);
  return true;
}

bool ShowInExplorer(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return false;
  // An absolute path can never be read as an option of the helper.
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return false;
  ReapHelpers();
  const pid_t pid = Spawn({"xdg-open", absolute.string()}, -1);
  if (pid < 0) return false;
  KeepForReaping(pid);
  return true;
}

void ReapHelpers() {
  std::lock_guard lock(HelpersMutex());
  std::vector<pid_t>& pids = Helpers();
  std::erase_if(pids, [](pid_t pid) { return TryReap(pid, nullptr); });
}

}  // namespace padloom
