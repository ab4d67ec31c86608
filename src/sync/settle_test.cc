/*
 * Checks when a key is due, how an attempt's flag is raised, and which entries are dropped. Times
 * are offsets from one t0 passed in by hand, so nothing sleeps and the results don't hang on the
 * machine's speed.
 */
#include "sync/settle.h"

#include <gtest/gtest.h>

namespace kestro::sync {
namespace {

using ms = std::chrono::milliseconds;

TEST(Settler, AFileIsDueOnceQuietOrOnceTheLongestWaitHasPassed) {
  // Changes at the given times (ms), then the loop looks at `at`: whether
  // it must wait, and until when.
  struct Case {
    const char* name;
    std::vector<int> changes;
    int at;
    bool wait;
    int due;
  };
  // With 1000 ms quiet and 4000 ms longest, due is the earlier of last + 1000 and first + 4000.
  // Changes from 0 to 4500 give min(5500, 4000) = 4000, so at 4600 there is no wait.
  const Case cases[] = {
      {"one change, quiet not yet over", {0}, 500, true, 1000},
      {"one change, quiet over", {0}, 1000, false, 1000},
      {"each change starts the quiet again", {0, 400, 800}, 1500, true, 1800},
      {"a file that never rests waits at most the longest", {0, 900, 1800, 2700, 3600, 4500}, 4600,
       false, 4000},
      {"nothing changed: no wait", {}, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settler s(ms(1000), ms(4000));
    const auto t0 = Settler::Clock::now();
    for (int t : c.changes) s.Changed("k", t0 + ms(t));
    Settler::Clock::time_point due{};
    EXPECT_EQ(s.Wait("k", &due, t0 + ms(c.at)), c.wait);
    // Without a pending change Wait returns before it writes *due, so there is nothing to compare.
    if (!c.changes.empty()) {
      EXPECT_EQ(due, t0 + ms(c.due));
    }
  }
}

TEST(Settler, AChangeDuringAnAttemptRaisesItsFlagAndStartsANewWait) {
  Settler s(ms(1000), ms(4000));
  const auto t0 = Settler::Clock::now();
  s.Changed("k", t0);
  auto flag = s.Begin("k");
  EXPECT_FALSE(flag->load());
  Settler::Clock::time_point due;
  EXPECT_FALSE(s.Wait("k", &due, t0)) << "the change was taken by the attempt";
  s.Changed("other", t0);
  EXPECT_FALSE(flag->load()) << "another key's change is not this one's";
  s.Changed("k", t0 + ms(100));
  EXPECT_TRUE(flag->load());
  s.End("k");
  EXPECT_TRUE(s.Wait("k", &due, t0 + ms(200)));
  // The change at 100 opened a new pending period, which End kept: min(100 + 1000, 100 + 4000) =
  // 1100.
  EXPECT_EQ(due, t0 + ms(1100));
  // The longest wait counts from the first change after the attempt began.
  for (int t = 1000; t <= 4000; t += 500) s.Changed("k", t0 + ms(t));
  // The last change is at 4000, the first still at 100: min(5000, 4100) = 4100, between the two
  // looks.
  EXPECT_TRUE(s.Wait("k", &due, t0 + ms(4050)));
  EXPECT_FALSE(s.Wait("k", &due, t0 + ms(4150)));
  EXPECT_EQ(due, t0 + ms(4100));

  // A finished attempt with no change since leaves nothing behind.
  s.Begin("k");
  s.End("k");
  s.Begin("other");
  s.End("other");
  EXPECT_EQ(s.Size(), 0u);
}

TEST(Settler, ForgetDropsOnlyAnOlderWaitingChange) {
  Settler s(ms(1000), ms(4000));
  const auto t0 = Settler::Clock::now();
  s.Changed("old", t0);
  s.Changed("new", t0 + ms(20));
  s.Changed("busy", t0);
  s.Begin("busy");
  s.Changed("busy", t0 + ms(5));  // a change during the attempt
  s.Forget("old", t0 + ms(10));
  s.Forget("new", t0 + ms(10));
  // Its last change, at 5, is older than 10, but the attempt has not ended, so the entry stays.
  s.Forget("busy", t0 + ms(10));
  s.Forget("never", t0 + ms(10));
  Settler::Clock::time_point due;
  EXPECT_FALSE(s.Wait("old", &due, t0 + ms(20))) << "forgotten: nothing waits";
  EXPECT_TRUE(s.Wait("new", &due, t0 + ms(20)));
  EXPECT_TRUE(s.Wait("busy", &due, t0 + ms(20)));
  EXPECT_EQ(s.Size(), 2u);
}

}  // namespace
}  // namespace kestro::sync
