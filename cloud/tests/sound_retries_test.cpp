#include "cloud/sound_retries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace padloom {
namespace {

using namespace std::chrono_literals;
using Clock = SoundRetries::Clock;
using Ms = std::chrono::milliseconds;

constexpr SoundRetryPauses kPauses{Ms(100), Ms(1000)};
constexpr uint32_t kSeed = 0x2545F491u;
const Clock::time_point kStart = Clock::time_point{} + 1h;

class SoundRetriesTest : public testing::Test {
 protected:
  // Fails the sound at `now` and returns its pause.
  Clock::duration Fail(const std::string& id, Clock::time_point now, uint64_t answers = 0, bool library_wait = false) {
    return retries.FailedForNow(id, library_wait, answers, now) - now;
  }

  SoundRetries retries{kPauses, kSeed};
};

// Each failure in a row doubles the pause up to the longest, a quarter shorter or longer at random; a sound
// loaded or asked for anew starts from the first pause again.
TEST_F(SoundRetriesTest, PausesDoubleToTheLongestWithJitterAndStartOverWhenForgotten) {
  const Ms expected[] = {Ms(100), Ms(200), Ms(400), Ms(800), Ms(1000), Ms(1000), Ms(1000)};
  Clock::time_point now = kStart;
  std::set<Clock::duration::rep> off_the_base;
  for (const Ms base : expected) {
    SCOPED_TRACE(base.count());
    const Clock::duration pause = Fail("kick", now);
    EXPECT_GE(pause, base * 3 / 4);
    EXPECT_LE(pause, base * 5 / 4);
    if (pause != base) off_the_base.insert(pause.count());
    now += pause;
    ASSERT_TRUE(retries.Due("kick", now, 0, false, now));
  }
  EXPECT_FALSE(off_the_base.empty()) << "no pause drawn off its base";

  retries.Forget("kick");
  const Clock::duration pause = Fail("kick", now);
  EXPECT_GE(pause, Ms(75));
  EXPECT_LE(pause, Ms(125));
}

// The pump's timer sees the earliest due time once; the sounds not due yet set the next one when asked.
TEST_F(SoundRetriesTest, DueOncePerDueTimeEarliestFirst) {
  EXPECT_FALSE(retries.TakeDue(0, kStart + 1h)) << "nothing failed";
  const Clock::time_point soon = kStart + Fail("kick", kStart);
  const Clock::time_point later = kStart + 1s + Fail("snare", kStart + 1s);
  ASSERT_LT(soon, later);

  EXPECT_FALSE(retries.TakeDue(0, soon - 1ns));
  EXPECT_FALSE(retries.Due("kick", soon, 0, false, soon - 1ns));
  EXPECT_TRUE(retries.TakeDue(0, soon));
  EXPECT_FALSE(retries.TakeDue(0, soon)) << "once per due time";

  EXPECT_TRUE(retries.Due("kick", soon, 0, false, soon));
  EXPECT_FALSE(retries.Due("snare", later, 0, false, soon));
  EXPECT_FALSE(retries.TakeDue(0, later - 1ns));
  EXPECT_TRUE(retries.TakeDue(0, later));
  EXPECT_TRUE(retries.Due("snare", later, 0, false, later));
}

// Once the service answers again a sound comes back before its pause is over, once between two pauses;
// one that waits for a library another holds waits its pause out.
TEST_F(SoundRetriesTest, DueSoonerOnceTheServiceAnswersAgain) {
  const struct {
    const char* name;
    bool library_wait;
    bool sooner;
  } cases[] = {{"service failure", false, true}, {"busy library", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundRetries r(kPauses, kSeed);
    const Clock::time_point due = r.FailedForNow("kick", c.library_wait, 5, kStart);
    EXPECT_FALSE(r.TakeDue(5, kStart)) << "no answer since";
    EXPECT_EQ(r.TakeDue(6, kStart), c.sooner);
    EXPECT_EQ(r.Due("kick", due, 6, false, kStart), c.sooner);
    if (!c.sooner) {
      EXPECT_TRUE(r.TakeDue(6, due));
      continue;
    }

    // Failed again at once: the answers that follow no longer bring it back before its doubled pause.
    const Clock::time_point again = r.FailedForNow("kick", false, 6, kStart);
    EXPECT_GE(again - kStart, Ms(150));
    EXPECT_FALSE(r.TakeDue(9, kStart));
    EXPECT_FALSE(r.Due("kick", again, 9, false, kStart));
    EXPECT_TRUE(r.TakeDue(9, again));
    EXPECT_TRUE(r.Due("kick", again, 9, false, again));

    // Its pause over, the next failure may come back early again.
    r.FailedForNow("kick", false, 9, again);
    EXPECT_TRUE(r.TakeDue(10, again));
  }
}

// A sound that waits for a service that cannot be reached comes back only with the service's next answer
// or as the probe, however long it waits; the one that has waited longest is picked to probe.
TEST_F(SoundRetriesTest, ServiceWaitsEndWithAnAnswerOrTheProbe) {
  retries.WaitForService("kick", 3);
  retries.WaitForService("snare", 3);
  EXPECT_TRUE(retries.AnyWaitsForService());
  EXPECT_FALSE(retries.TakeDue(3, kStart + 24h));
  EXPECT_FALSE(retries.Due("kick", kStart, 3, false, kStart + 24h));
  EXPECT_TRUE(retries.Due("kick", kStart, 3, true, kStart)) << "holding the turn to probe";

  EXPECT_EQ(retries.LongestServiceWait([](const std::string&) { return true; }), "kick");
  EXPECT_EQ(retries.LongestServiceWait([](const std::string& id) { return id != "kick"; }), "snare");
  EXPECT_EQ(retries.LongestServiceWait([](const std::string&) { return false; }), "");

  EXPECT_TRUE(retries.TakeDue(4, kStart));
  EXPECT_TRUE(retries.Due("snare", kStart, 4, false, kStart));

  // A sound that waits its pause is no service wait to forget; one waiting for the service is.
  Fail("kick", kStart, 4);
  retries.ForgetServiceWait("kick");
  retries.ForgetServiceWait("snare");
  EXPECT_FALSE(retries.AnyWaitsForService());
  EXPECT_EQ(retries.LongestServiceWait([](const std::string&) { return true; }), "");
  EXPECT_GE(Fail("kick", kStart, 4), Ms(150)) << "its failures still counted";
}

}  // namespace
}  // namespace padloom
