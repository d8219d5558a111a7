// Kit and state files as the user's disk takes them: new files on file systems without hard links,
// replaced files with their permissions, and why a write failed.
#include "core/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace padloom {
namespace {

namespace fs = std::filesystem;

fs::path Folder(const std::string& name) {
  const char* root = std::getenv("PADLOOM_TEST_ROOT");
  const fs::path folder = fs::path(root != nullptr ? root : fs::temp_directory_path().string()) / "file-io" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string Content(const fs::path& file) {
  std::ostringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

// From here on this process's link() and linkat() fail with `error`, as a file system without hard
// links answers them. False when the filter could not be put in place.
bool RefuseLinks(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_link
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 1, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// From here on this process's write() takes no byte and returns 0 without an errno, as a file system at
// its quota may answer. False when the filter could not be put in place.
bool WritesTakeNothing() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// From here on this process's files end at `bytes`: a write across the limit is cut short and the next
// one fails with EFBIG, as on a full disk (SIGXFSZ ignored so that the write fails, not the process).
bool FilesEndAt(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A write that ends short is a failure that says why, whatever errno the system left: the old file stays
// whole, no new file appears and no temporary is left behind.
TEST(FileIoTest, ShortWritesFailWithTheirReason) {
  const struct {
    const char* what;
    bool (*limit)();
    int reason;
  } cases[] = {
      {"a write that takes nothing", [] { return WritesTakeNothing(); }, ENOSPC},
      {"a file-size limit met in the middle of the content", [] { return FilesEndAt(4); }, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = Folder("short-write");
    const fs::path kit = folder / "Kit.json";
    std::ofstream(kit) << "old";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!c.limit()) _exit(10);
      // Left over from an earlier call: it must not decide the outcome.
      errno = 0;
      std::error_code error;
      if (ReplaceFile(kit, "new content", &error)) _exit(11);
      if (error.value() != c.reason) _exit(12);
      errno = 0;
      error.clear();
      if (CreateNewFile(folder / "New.json", "new content", &error) != NewFileStatus::Failed) _exit(13);
      if (error.value() != c.reason) _exit(14);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Content(kit), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "no new file and no temporary";
  }
}

// Every answer of a file system that has no hard links (a FUSE one without a link handler answers
// ENOSYS) still gives new files, and a name already taken is still never replaced.
TEST(FileIoTest, NewFilesOnFileSystemsWithoutHardLinks) {
  for (const int error : {EPERM, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(error);
    const fs::path folder = Folder("no-links");
    const fs::path target = folder / "Kit.json";
    // In a child of its own: the filter cannot be taken off again.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!RefuseLinks(error)) _exit(10);
      if (link("/nonexistent", "/nonexistent-too") == 0 || errno != error) _exit(11);
      if (CreateNewFile(target, "first") != NewFileStatus::Created) _exit(12);
      if (CreateNewFile(target, "second") != NewFileStatus::Exists) _exit(13);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Content(target), "first");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file stays";
  }
}

TEST(FileIoTest, ReplacedFilesKeepTheirPermissionsAndFailuresSayWhy) {
  const fs::path folder = Folder("replace");
  const fs::path kit = folder / "Kit.json";
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read | fs::perms::group_write}) {
    std::ofstream(kit) << "old";
    fs::permissions(kit, mode);
    std::error_code error = std::make_error_code(std::errc::io_error);
    ASSERT_TRUE(ReplaceFile(kit, "new", &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(Content(kit), "new");
    EXPECT_EQ(fs::status(kit).permissions(), mode);
  }

  std::ofstream(folder / "not a folder") << "a file";
  std::error_code error;
  EXPECT_FALSE(ReplaceFile(folder / "not a folder" / "Kit.json", "new", &error));
  EXPECT_EQ(error, std::errc::not_a_directory);
  EXPECT_EQ(CreateNewFile(folder / "not a folder" / "Kit.json", "new", &error), NewFileStatus::Failed);
  EXPECT_EQ(error, std::errc::not_a_directory);
}

}  // namespace
}  // namespace padloom
