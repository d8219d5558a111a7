// The desktop helpers, with stand-in zenity, kdialog and xdg-open scripts first on PATH that record the
// argument vectors they were started with and answer as the test asks.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "editor/shell.h"
#include "tests/support/wait_for.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

FileDialogRequest SoundsRequest() {
  FileDialogRequest request;
  request.title = "Load sounds onto pads";
  request.filter_name = "Audio files";
  request.patterns = {"*.wav", "*.aif", "*.aiff", "*.flac", "*.mp3", "*.ogg"};
  request.multiple = true;
  return request;
}

FileDialogRequest KitRequest() {
  FileDialogRequest request;
  request.owner = 4242;
  request.title = "Open a kit";
  request.filter_name = "Kits (*.json)";
  request.patterns = {"*.json"};
  request.start_folder = "/data/Kelvara/Padloom/Kits";
  return request;
}

// The expected vectors fix the exact argv. Zenity gets one --file-filter per filter plus an "All
// files" filter. It gets the start folder with a trailing slash as --filename, and --attach only
// when an owner is set. Kdialog takes the folder as a positional argument and all filters as one
// newline-joined "patterns|name" string.
TEST(ShellArguments, ZenityAndKdialogGetTheFiltersChoiceStartFolderAndOwner) {
  EXPECT_EQ(ZenityArguments(SoundsRequest()),
            (std::vector<std::string>{"zenity", "--file-selection", "--title=Load sounds onto pads",
                                      "--file-filter=Audio files | *.wav *.aif *.aiff *.flac *.mp3 *.ogg",
                                      "--file-filter=All files (*.*) | *", "--multiple", "--separator=\n"}));
  EXPECT_EQ(ZenityArguments(KitRequest()),
            (std::vector<std::string>{"zenity", "--file-selection", "--title=Open a kit",
                                      "--file-filter=Kits (*.json) | *.json", "--file-filter=All files (*.*) | *",
                                      "--filename=/data/Kelvara/Padloom/Kits/", "--attach=4242"}));
  EXPECT_EQ(KdialogArguments(KitRequest()),
            (std::vector<std::string>{"kdialog", "--title", "Open a kit", "--getopenfilename",
                                      "/data/Kelvara/Padloom/Kits", "*.json|Kits (*.json)\n*|All files (*.*)",
                                      "--attach", "4242"}));
  // The eight entries are the program, the title pair, the mode flag, the folder, the filter
  // string and the two multi-select flags. There is no --attach, since this request sets no owner.
  const std::vector<std::string> sounds = KdialogArguments(SoundsRequest());
  ASSERT_EQ(sounds.size(), 8u);
  EXPECT_EQ(sounds[4], std::getenv("HOME"));  // no start folder: the home folder
  EXPECT_EQ(sounds[6], "--multiple");
  EXPECT_EQ(sounds[7], "--separate-output");
}

// The cases show how ParseChosenFiles works. Each line is one path. Empty lines and a trailing
// carriage return are dropped, spaces and '|' stay inside a path, and a last path without a final
// newline is still kept.
TEST(ShellArguments, ChosenFilesAreOnePerLine) {
  struct Case {
    const char* output;
    std::vector<std::string> paths;
  } const cases[] = {
      {"", {}},
      {"\n", {}},
      {"/a/one.wav\n", {"/a/one.wav"}},
      {"/a/one.wav", {"/a/one.wav"}},
      {"/a/one.wav\n/b/two three|x.wav\n", {"/a/one.wav", "/b/two three|x.wav"}},
      {"/a/one.wav\r\n\n/b/\xC3\xA9.wav\n", {"/a/one.wav", "/b/\xC3\xA9.wav"}},
  };
  // The raw output is streamed after a failure so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(ParseChosenFiles(c.output), c.paths) << c.output;
}

// By these cases, only http or https is accepted, with the scheme in any case and a non-empty
// host. Whitespace and newlines are refused, and so are option-like strings, local paths and other
// schemes.
TEST(ShellArguments, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool web;
  } const cases[] = {
      {"https://kelvara.example/sounds/abc", true},
      {"http://localhost:8080/verify?code=AB-CD", true},
      {"HTTPS://Kelvara.example/terms", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"--help", false},
      {"ftp://kelvara.example/x", false},
      {"https://", false},
      {"http:///etc/passwd", false},
      {"https://kelvara.example/a b", false},
      {"https://kelvara.example/\nfile:///etc/passwd", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.web) << c.url;
}

// A folder of stand-in helpers put first on PATH for the length of a test.
class ShellHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder, named after the test, so the .args and .pid files of
    // different tests never collide.
    root_ = fs::path(std::getenv("PADLOOM_TEST_ROOT")) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root_ / "bin");
    const char* path = std::getenv("PATH");
    // An unset PATH is kept as an empty string, so TearDown always has a value to put back.
    saved_path_ = path != nullptr ? path : "";
    // Putting the folder first makes the scripts win over any installed program of the same name.
    UsePath((root_ / "bin").string() + ":" + saved_path_);
  }

  void TearDown() override { UsePath(saved_path_); }

  static void UsePath(const std::string& path) { setenv("PATH", path.c_str(), 1); }

  // The arguments after the program's name, as a script sees them.
  static std::vector<std::string> Tail(std::vector<std::string> args) {
    // args[0] is the program name, which the script's "$@" does not include.
    args.erase(args.begin());
    return args;
  }

  // A helper script that records its pid and NUL-separated arguments under root_, then runs `body`.
  void Helper(const std::string& name, const std::string& body) {
    const fs::path script = root_ / "bin" / name;
    // The script writes its own pid ($$) and each argument followed by a NUL, so arguments with
    // spaces, quotes or newlines read back exactly. Then body decides what is printed and the exit
    // status.
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << (root_ / (name + ".pid")).string() << "'\nprintf '%s\\0' \"$@\" > '"
                          << (root_ / (name + ".args")).string() << "'\n" << body << "\n";
    // The script is made executable for the owner so PATH lookup can start it.
    fs::permissions(script, fs::perms::owner_all);
  }

  std::vector<std::string> Recorded(const std::string& name) const {
    // A missing file reads as an empty vector, which the WaitFor loops use to tell that the helper
    // has not run yet.
    std::ifstream in(root_ / (name + ".args"), std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
  }

  pid_t RecordedPid(const std::string& name) const {
    // The value stays 0 while the pid file is missing or empty.
    pid_t pid = 0;
    std::ifstream(root_ / (name + ".pid")) >> pid;
    return pid;
  }

  // Polls the dialog until it ends.
  static std::vector<std::string> Finish(FileDialog& dialog) {
    // The "unset" sentinel shows whether Poll really overwrote the vector when it reported the
    // end.
    std::vector<std::string> paths{"unset"};
    EXPECT_TRUE(WaitFor([&] { return dialog.Poll(paths); }));
    return paths;
  }

  // True once the process is gone and reaped by someone else: our own waitpid finds no such child.
  static bool Reaped(pid_t pid) {
    // ReapHelpers is called first so a helper that has exited is collected. After that, waitpid
    // fails with ECHILD only when no child with this pid is left to wait for.
    ReapHelpers();
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
  }

  fs::path root_;
  std::string saved_path_;
};

// Only exit status 0 counts as a choice. A nonzero status, or death by a signal, yields no paths
// even when the helper printed some.
TEST_F(ShellHelpersTest, DialogAnswersByExitStatus) {
  struct Case {
    const char* what;
    const char* body;
    std::vector<std::string> paths;
  } const cases[] = {
      {"two files chosen", "printf '/s/one.wav\\n/s/two \"three\".wav\\n'; exit 0", {"/s/one.wav", "/s/two \"three\".wav"}},
      {"cancelled", "exit 1", {}},
      {"failed after writing", "echo /s/one.wav; exit 255", {}},
      {"killed", "echo /s/one.wav; kill -9 $$", {}},
  };
  for (const Case& c : cases) {
    // The script is rewritten for each case, so the next StartFileDialog runs the new body.
    Helper("zenity", c.body);
    const auto dialog = StartFileDialog(SoundsRequest());
    ASSERT_NE(dialog, nullptr) << c.what;
    EXPECT_EQ(Finish(*dialog), c.paths) << c.what;
    EXPECT_TRUE(Reaped(RecordedPid("zenity"))) << c.what;
  }
}

TEST_F(ShellHelpersTest, TitleAndPathsReachTheHelperIntactWithoutAShell) {
  Helper("zenity", "exit 1");
  FileDialogRequest request = KitRequest();
  // If any shell parsed this title, the command substitution would create a "pwned" file, which
  // the checks below look for.
  request.title = "Load \"kick\" & 'snare' $(touch pwned) `id` ; \xC3\xA9t\xC3\xA9";
  request.start_folder = (root_ / "my kits; rm -rf x").string();
  const auto dialog = StartFileDialog(request);
  ASSERT_NE(dialog, nullptr);
  Finish(*dialog);
  // The recorded argv equals the built argv minus the program name, so every argument arrived byte
  // for byte.
  EXPECT_EQ(Recorded("zenity"), Tail(ZenityArguments(request)));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(ShellHelpersTest, KdialogStandsInForAMissingZenityAndNeitherGivesNoDialog) {
  // Only our folder and the shell's own on PATH: no real zenity or kdialog can be found.
  UsePath((root_ / "bin").string() + ":/bin:/usr/bin");
  if (fs::exists("/usr/bin/zenity") || fs::exists("/usr/bin/kdialog")) GTEST_SKIP() << "a real dialog helper is installed";
  Helper("kdialog", "echo /k/one.wav; echo /k/two.wav");
  auto dialog = StartFileDialog(SoundsRequest());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Finish(*dialog), (std::vector<std::string>{"/k/one.wav", "/k/two.wav"}));
  EXPECT_EQ(Recorded("kdialog"), Tail(KdialogArguments(SoundsRequest())));

  fs::remove(root_ / "bin" / "kdialog");
  // With neither helper on PATH, StartFileDialog gives null rather than a dialog.
  EXPECT_EQ(StartFileDialog(SoundsRequest()), nullptr);
}

// The host may block signals in its threads, ignore some and leak descriptors without close-on-exec: the
// helper starts clean of all of it.
TEST_F(ShellHelpersTest, HelperStartsWithDefaultSignalsAndOnlyItsStandardDescriptors) {
  // Open without O_CLOEXEC gives a descriptor that survives exec unless the start code closes it.
  // It is at least 3, since 0 to 2 are the standard streams.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string report = (root_ / "report").string();
  // grep's own status shows what the script inherited.
  Helper("zenity", "grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + report + "'; [ -e /proc/$$/fd/" +
                       std::to_string(leaked) + " ] && echo leaked >> '" + report + "'; exit 1");
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // The blocked mask and the ignored SIGUSR1 are in force only around StartFileDialog and restored
  // right after, so the test thread ends as it began.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &saved);
  auto dialog = StartFileDialog(SoundsRequest());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGUSR1, &saved, nullptr);
  close(leaked);
  ASSERT_NE(dialog, nullptr);
  Finish(*dialog);

  std::ifstream in(report);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // Two lines are expected: SigBlk and SigIgn.
  ASSERT_EQ(lines.size(), 2u);  // no "leaked" line
  for (const std::string& l : lines) {
    // The C library keeps its two internal real-time signals (32 and 33) to itself.
    const uint64_t bits = std::stoull(l.substr(l.find('\t') + 1), nullptr, 16);
    EXPECT_EQ(bits & 0x7FFFFFFFu, 0u) << l;
  }
}

TEST_F(ShellHelpersTest, HangingDialogNeverBlocksAndEndsWithItsObject) {
  // Exec replaces the shell with sleep, so the recorded pid is the sleeping process itself.
  Helper("zenity", "exec sleep 600");
  auto dialog = StartFileDialog(SoundsRequest());
  ASSERT_NE(dialog, nullptr);
  // The pid file appears only once the script runs, so the kill check below cannot race the start.
  ASSERT_TRUE(WaitFor([&] { return RecordedPid("zenity") > 0; }));
  // A poll that waited for the helper would not return for ten minutes.
  std::vector<std::string> paths;
  // Each of the twenty polls must return false at once while the helper still runs.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(dialog->Poll(paths));
  const pid_t pid = RecordedPid("zenity");
  // Kill with signal 0 only tests that the process exists.
  EXPECT_EQ(kill(pid, 0), 0) << "the helper still runs";
  // Destroying the dialog must end its helper and leave it reaped.
  dialog.reset();
  EXPECT_TRUE(WaitFor([&] { return Reaped(pid); }));
}

TEST_F(ShellHelpersTest, DialogOfAHostThatIgnoresChildSignalsStillAnswers) {
  Helper("zenity", "echo /s/one.wav");
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  // With SIGCHLD ignored, POSIX has children reaped without a status for waitpid, yet the dialog
  // must still report the chosen path.
  sigaction(SIGCHLD, &ignore, &saved);
  auto dialog = StartFileDialog(SoundsRequest());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Finish(*dialog), std::vector<std::string>{"/s/one.wav"});
  sigaction(SIGCHLD, &saved, nullptr);
}

TEST_F(ShellHelpersTest, WebAddressesAndFoldersGoToXdgOpenAsOneArgument) {
  Helper("xdg-open", "exit 0");
  // The query's '&' and quotes must arrive inside the one argument.
  const std::string url = "https://kelvara.example/terms?a=1&b='2'";
  ASSERT_TRUE(OpenUrl(url));
  ASSERT_TRUE(WaitFor([&] { return Recorded("xdg-open").size() == 1; }));
  EXPECT_EQ(Recorded("xdg-open"), std::vector<std::string>{url});
  const pid_t pid = RecordedPid("xdg-open");
  EXPECT_TRUE(WaitFor([&] { return Reaped(pid); }));

  // Every start of the helper is logged; an address let through after the refused ones marks the point by
  // which a helper started for any of them would have written its line too.
  const fs::path started = root_ / "xdg-open.log";
  // The new script appends its first argument to the log on every start, so a refused address that
  // still started a helper would show as an extra line.
  Helper("xdg-open", "printf '%s\\n' \"$1\" >> '" + started.string() + "'");
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "--help", "/usr/bin/xterm"}) {
    EXPECT_FALSE(OpenUrl(refused)) << refused;
  }
  ASSERT_TRUE(OpenUrl(url));
  const auto logged = [&] {
    std::ifstream in(started);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(WaitFor([&] { return !logged().empty() && Reaped(RecordedPid("xdg-open")); }));
  EXPECT_EQ(logged(), std::vector<std::string>{url});

  fs::create_directories(root_ / "-kits folder");
  std::ofstream(root_ / "file.txt") << "x";
  // ShowInExplorer refuses a plain file, a missing path and the empty string, and accepts only an
  // existing folder.
  EXPECT_FALSE(ShowInExplorer((root_ / "file.txt").string()));
  EXPECT_FALSE(ShowInExplorer((root_ / "missing").string()));
  EXPECT_FALSE(ShowInExplorer(""));
  // The old args file is removed so the wait below sees only this call's arguments.
  fs::remove(root_ / "xdg-open.args");
  const fs::path saved_cwd = fs::current_path();
  // The relative name starts with '-'. The test expects it turned into an absolute path, so
  // xdg-open gets no argument that starts with a dash.
  fs::current_path(root_);
  EXPECT_TRUE(ShowInExplorer("-kits folder"));
  fs::current_path(saved_cwd);
  ASSERT_TRUE(WaitFor([&] { return Recorded("xdg-open").size() == 1; }));
  EXPECT_EQ(Recorded("xdg-open"), std::vector<std::string>{(root_ / "-kits folder").string()});

  // PATH now holds only the test folder, so once the script is removed no xdg-open can be found
  // and OpenUrl must report false.
  UsePath((root_ / "bin").string());
  fs::remove(root_ / "bin" / "xdg-open");
  EXPECT_FALSE(OpenUrl(url));
}

}  // namespace
}  // namespace padloom::test
