#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

std::string test_root;

// Before any thread starts: no test may touch the real home, keyring or sound library.
void RedirectUserFolders() {
  char pattern[] = "/tmp/padloom-test-XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::string base = root;
  test_root = base;
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "/home"},           {"XDG_DATA_HOME", "/data"},     {"XDG_CONFIG_HOME", "/config"},
      {"XDG_CACHE_HOME", "/cache"}, {"XDG_STATE_HOME", "/state"},  {"XDG_RUNTIME_DIR", "/runtime"}};
  for (const auto& [name, sub] : folders) {
    const std::string path = base + sub;
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    setenv(name, path.c_str(), 1);
  }
  setenv("PADLOOM_TEST_ROOT", base.c_str(), 1);
  // Nothing reaches the real service: a plug-in that opens its editor searches at once. A refused
  // loopback port fails fast, without a resolver thread.
  setenv("KELVARA_API", "http://127.0.0.1:9", 0);
  // The keyring is reached over the session bus: outside the private session of the keyring tests,
  // the bus is a socket that does not exist, so no test can reach the user's keyring.
  if (std::getenv("PADLOOM_PRIVATE_KEYRING") == nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + base + "/no-session-bus").c_str(), 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("PADLOOM_KEEP_HOME") == nullptr) RedirectUserFolders();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Thousands of test processes run on one machine: each takes its folders with it.
  std::error_code ignored;
  if (!test_root.empty()) std::filesystem::remove_all(test_root, ignored);
  return result;
}
