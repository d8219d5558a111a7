// The library shared by several processes and modules at once: the lock, and the state they all record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/client.h"
#include "client/json_access.h"
#include "client/library.h"
#include "client/tests/download_fixture.h"
#include "tests/support/hang_deadline.h"

extern char** environ;

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using fake::SoundId;
using nlohmann::json;

constexpr auto kChildLimit = padloom::test::kHangDeadline;

// A child process of the library helper, killed if the test leaves it running.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& arguments, bool captureOutput = false) {
    std::vector<std::string> all = {LIBRARY_HELPER_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (captureOutput && pipe(pipeFds) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
      posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    output_ = pipeFds[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }

  // The first line the child prints (blocks until it does or ends).
  std::string ReadLine() {
    std::string line;
    char c = 0;
    while (output_ >= 0 && read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The exit status, or -1 when the child is still running at the deadline.
  int WaitUntil(std::chrono::steady_clock::time_point deadline) {
    while (pid_ > 0) {
      int status = 0;
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

fs::path TestRoot(const std::string& name) {
  const fs::path root = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "library-processes" / name;
  fs::create_directories(root);
  return root;
}

// A client of the service at `base`, signed in with the token "tok".
ClientConfig SignedInConfig(const std::string& base) {
  ClientConfig config;
  config.apiBaseUrl = base;
  config.tokenStore = MakeMemoryTokenStore();
  config.tokenStore->Save(NormalizeBaseUrl(base), {"tok", "", 0, "", ""});
  return config;
}

TEST(LibraryProcessTest, AHolderKilledWhileHoldingTheLockHoldsNothing) {
  const fs::path root = TestRoot("killed");
  Helper holder({"hold", root.string()}, true);
  ASSERT_GT(holder.pid(), 0);
  ASSERT_EQ(holder.ReadLine(), "locked " + std::to_string(holder.pid()));

  const Result<LibraryLock> refused = AcquireLibraryLock(root);
  EXPECT_EQ(refused.error().code, "library_locked");
  EXPECT_EQ(refused.error().message,
            "the library folder is in use by another process (pid " + std::to_string(holder.pid()) + ")");

  // A library download fails at once and asks the service nothing.
  fake::FakeService service;
  service.AcceptToken("tok");
  Client client(SignedInConfig(service.base()));
  Library library(root, client.apiBase());
  const Result<LibraryDownload> download = client.DownloadToLibrary({TargetType::Asset, SoundId("kick01")}, library, {});
  EXPECT_EQ(download.error().message, refused.error().message);
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_FALSE(fs::exists(root / ".kelvara/state.json"));

  holder.Kill();
  // Its lock file is still there, naming a dead process; the lock is free at once.
  EXPECT_TRUE(fs::exists(root / ".kelvara/lock"));
  Result<LibraryLock> taken = AcquireLibraryLock(root);
  ASSERT_TRUE(taken.ok()) << taken.error().ToString();
  EXPECT_EQ(ReadFile(root / ".kelvara/lock"), std::to_string(getpid()));
}

// Two modules of one process bypass each other's mutex: the lock file alone must keep them apart.
TEST(LibraryProcessTest, TwoModulesOfOneProcessNeverHoldTheLockTogether) {
  const fs::path root = TestRoot("modules");
  constexpr int kRounds = 40;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  const auto module = [&](const std::string& name) {
    for (int round = 0; round < kRounds; ++round) {
      Result<LibraryLock> lock = AcquireLibraryLock(root);
      while (!lock.ok()) {
        std::this_thread::yield();
        lock = AcquireLibraryLock(root);
      }
      if (inside.fetch_add(1) != 0) overlaps += 1;
      Library library(root, "https://api.kelvara.test");
      EXPECT_TRUE(library.LoadState().ok());
      TargetState state;
      state.id = name + "-" + std::to_string(round);
      state.folder = state.id;
      library.Put(state);
      EXPECT_TRUE(library.SaveState().ok());
      inside -= 1;
    }
  };
  std::thread first(module, "a");
  std::thread second(module, "b");
  first.join();
  second.join();

  EXPECT_EQ(overlaps.load(), 0);
  Library library(root, "https://api.kelvara.test");
  ASSERT_TRUE(library.LoadState().ok());
  EXPECT_EQ(library.targets.size(), 2u * kRounds);
  EXPECT_FALSE(fs::exists(root / ".kelvara/lock"));
}

// Every file under `root` whose name marks a temporary or unfinished file.
std::vector<std::string> Leftovers(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.ends_with(".part") || name.ends_with(".tmp") || name == "lock") found.push_back(it->path());
  }
  return found;
}

TEST(LibraryProcessTest, EightProcessesDownloadingOverlappingTargetsRecordEachOnceAndWhole) {
  const fs::path root = TestRoot("race");
  fake::FakeService service;
  service.AcceptToken("tok");
  const std::vector<std::string> sounds = {SoundId("kick01"), SoundId("snare01"), SoundId("hat01"),  SoundId("loop01"),
                                           SoundId("kick02"), SoundId("snare02"), SoundId("hat02"), SoundId("clap01")};
  std::vector<std::unique_ptr<Helper>> children;
  std::set<std::string> everyTarget;
  for (size_t i = 0; i < 8; ++i) {
    // Each process asks for its own sound, the pack that holds every sound, and two sounds of others.
    const std::vector<std::string> targets = {"asset:" + sounds[i], "pack:pk_starter", "asset:" + sounds[(i + 1) % 8],
                                              "asset:" + sounds[(i + 3) % 8]};
    everyTarget.insert(targets.begin(), targets.end());
    std::vector<std::string> arguments = {"download", service.base(), root.string(), "150"};
    arguments.insert(arguments.end(), targets.begin(), targets.end());
    children.push_back(std::make_unique<Helper>(arguments));
    ASSERT_GT(children.back()->pid(), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  for (const auto& child : children) EXPECT_EQ(child->WaitUntil(deadline), 0);

  // The state file is whole and names every target once, each in a folder of its own.
  const json document = json::parse(ReadFile(root / ".kelvara/state.json"), nullptr, false);
  ASSERT_TRUE(document.is_object());
  Client client(SignedInConfig(service.base()));
  Library library(root, client.apiBase());
  ASSERT_TRUE(library.LoadState().ok());
  std::set<std::string> recorded;
  std::set<std::string> folders;
  for (const auto& [key, state] : library.targets) {
    SCOPED_TRACE(key);
    recorded.insert(key);
    folders.insert(AsciiLower(state.folder));
    EXPECT_TRUE(state.complete);
    // Every file the service lists is recorded with its hash, and on disk whole.
    const Result<DownloadManifest> manifest = client.RequestDownload({state.type, state.id});
    ASSERT_TRUE(manifest.ok()) << manifest.error().ToString();
    std::map<std::string, std::string> expected;
    for (const ManifestFile& file : manifest.value().files) expected[file.path] = file.sha256;
    EXPECT_EQ(state.files, expected);
    for (const auto& [path, hash] : state.files) {
      const Result<fs::path> file = library.ResolveFile(state, path);
      ASSERT_TRUE(file.ok());
      EXPECT_EQ(HashOf(ReadFile(file.value())), hash) << path;
    }
  }
  EXPECT_EQ(recorded, everyTarget);
  EXPECT_EQ(folders.size(), recorded.size());
  EXPECT_EQ(Leftovers(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvara
