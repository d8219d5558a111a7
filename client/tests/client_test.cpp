/*
 * Tests for how the client sets itself up: it normalizes base URLs, fills defaults, builds the
 * user agent and headers, validates ids, makes UUID v4 keys, and uses the clock and sleep from its
 * configuration or built-in ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "client/client.h"
#include "client/platform.h"

namespace kelvara {
namespace {

TEST(ClientConfigTest, NormalizesBasesAsGiven) {
  struct Case {
    const char* apiBaseUrl;
    const char* webBaseUrl;
    const char* apiBase;
    const char* webBase;
  };
  const Case cases[] = {
      {" \thttps://api.kelvara.example/v1/ \t", "", "https://api.kelvara.example", "https://kelvara.example"},
      {"https://svc.example:8443//", "", "https://svc.example:8443", "https://svc.example:8443"},
      {"https://api.example/x/v1", "", "https://api.example/x", "https://example"},
      {"https://api.example/v1/v1", "", "https://api.example/v1", "https://example"},
      {"https://API.example/V1", "", "https://API.example/V1", "https://API.example"},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"no-scheme.example/v1", "", "no-scheme.example", "no-scheme.example"},
      {"ab", "", "ab", "ab"},
      {"https://api.example", " https://web.example/v1//", "https://api.example", " https://web.example/v1"},
  };
  for (const Case& c : cases) {
    ClientConfig config;
    config.apiBaseUrl = c.apiBaseUrl;
    config.webBaseUrl = c.webBaseUrl;
    const Client client(std::move(config));
    EXPECT_EQ(client.apiBase(), c.apiBase) << c.apiBaseUrl;
    EXPECT_EQ(client.webBase(), c.webBase) << c.apiBaseUrl;
  }
}

TEST(ClientConfigTest, FillsDefaultsAndBuildsTheUserAgent) {
  // A default-constructed configuration still gets a transport, a token store and the platform's
  // device name.
  const Client plain(ClientConfig{});
  EXPECT_TRUE(plain.config().transport);
  EXPECT_TRUE(plain.config().tokenStore);
  EXPECT_FALSE(plain.config().deviceName.empty());
  EXPECT_EQ(plain.config().deviceName, DefaultDeviceName());
  EXPECT_EQ(plain.userAgent(), std::string("kelvara-client/0.1.0 (") + PlatformName() + ")");

  ClientConfig config;
  config.userAgentPrefix = "KelvaraPadloom/0.2.0";
  config.deviceName = "studio";
  const Client prefixed(std::move(config));
  // A prefix goes before the library's own token, separated by a space, and the device name does
  // not appear in it.
  EXPECT_EQ(prefixed.userAgent(), "KelvaraPadloom/0.2.0 kelvara-client/0.1.0 (Linux)");
  EXPECT_EQ(prefixed.config().deviceName, "studio");
  const HeaderList expected = {{"Accept", "application/json"},
                               {"User-Agent", "KelvaraPadloom/0.2.0 kelvara-client/0.1.0 (Linux)"},
                               {"Kelvara-Version", "2026-12-04"}};
  EXPECT_EQ(prefixed.DefaultHeaders(), expected);
}

// Ids of 1 to 64 characters pass. Empty, 65-character, hyphenated, spaced, non-ASCII and path-like
// ids fail.
TEST(ClientConfigTest, IdsAndKeys) {
  EXPECT_TRUE(IsValidId(std::string(64, 'a')));
  EXPECT_TRUE(IsValidId("Kit_09"));
  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a-b"), std::string("a b"),
                               std::string("\xC3\xA9"), std::string("../x")}) {
    EXPECT_FALSE(IsValidId(id)) << id;
  }
  const Error error = InvalidIdError("a kit", "a/b");
  EXPECT_EQ(error.ToString(), "invalid argument invalid_argument: not a kit id: a/b");

  std::set<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = NewUuidV4();
    ASSERT_EQ(key.size(), 36u);
    EXPECT_EQ(key[14], '4');
    // The version digit is '4' and the variant nibble is one of 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(key[19]), std::string::npos) << key;
    for (const size_t dash : {8, 13, 18, 23}) EXPECT_EQ(key[dash], '-');
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef-"), std::string::npos) << key;
    keys.insert(key);
  }
  // All 1000 keys are distinct.
  EXPECT_EQ(keys.size(), 1000u);
  std::string other;
  // A key made on another thread does not repeat any key made on this one.
  std::thread([&other] { other = NewUuidV4(); }).join();
  EXPECT_EQ(keys.count(other), 0u);
}

TEST(ClientConfigTest, ClockAndSleepComeFromTheConfiguration) {
  ClientConfig config;
  config.clock = [] { return int64_t{1234}; };
  std::vector<int32_t> waits;
  // Returning false stands for a cancelled wait. Here only a 7 ms wait reports it.
  config.sleep = [&waits](int32_t ms, const std::atomic<bool>*) {
    waits.push_back(ms);
    return ms != 7;
  };
  const Client client(std::move(config));
  EXPECT_EQ(client.NowMs(), 1234);
  EXPECT_TRUE(client.Sleep(5, nullptr));
  EXPECT_FALSE(client.Sleep(7, nullptr));
  EXPECT_EQ(waits, (std::vector<int32_t>{5, 7}));
}

TEST(ClientConfigTest, BuiltInSleepWaitsAndHearsTheCancelFlag) {
  const Client client(ClientConfig{});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.Sleep(30, nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::atomic<bool> cancel{true};
  // A set flag ends even a zero wait with false.
  EXPECT_FALSE(client.Sleep(0, &cancel));
  cancel = false;
  // A negative wait with a clear flag returns true at once.
  EXPECT_TRUE(client.Sleep(-5, &cancel));

  // A ten-minute wait that the flag ends.
  std::thread setter([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  // The wait returns false soon after the setter raises the flag, well before the ten minutes
  // pass.
  EXPECT_FALSE(client.Sleep(600000, &cancel));
  setter.join();
  const auto now = client.NowMs();
  // The default clock gives a large absolute value, not one counted from zero.
  EXPECT_GT(now, 1700000000000);
}

}  // namespace
}  // namespace kelvara
