/*
 * Tests the verdicts of MayDelete from a table, and walks DeletionGuard through two outcomes: a
 * release after the grace period, and a pause when too many keys wait. Each guard test is one
 * sequence on one object, where a call depends on the state left by those before it. They run on
 * the real steady clock, so one sleeps through a 100 ms grace and the other sets none.
 */
#include "sync/deletions.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestro::sync {
namespace {

using namespace std::chrono_literals;

TEST(Deletions, MayDeleteAnswersWithAVerdictAndAReason) {
  struct Case {
    const char* name;
    int64_t n;
    bool sourceEmpty;
    int64_t maxDelete;
    bool watch;
    bool go;
    // A piece looked for inside the reason, so a case can give just the words that matter; with go
    // true the reason must be empty instead.
    const char* reasonPart;
  } cases[] = {
      {.name = "nothing vanished", .n = 0, .sourceEmpty = true, .maxDelete = -1, .watch = false,
       .go = true, .reasonPart = ""},
      {.name = "a few, no limit", .n = 3, .sourceEmpty = false, .maxDelete = -1, .watch = false,
       .go = true, .reasonPart = ""},
      {.name = "an empty source empties nothing without a limit", .n = 3, .sourceEmpty = true,
       .maxDelete = -1, .watch = false, .go = false,
       .reasonPart = "The source /src is empty but 3 files synced from it before are recorded; "
                     "nothing was deleted. If the source is meant to be empty, run again with "
                     "--max-delete 3"},
      {.name = "an empty source under a limit too low", .n = 3, .sourceEmpty = true,
       .maxDelete = 2, .watch = false, .go = false, .reasonPart = "--max-delete 3"},
      {.name = "an empty source with a limit that covers every file", .n = 3,
       .sourceEmpty = true, .maxDelete = 3, .watch = false, .go = true, .reasonPart = ""},
      {.name = "more than max_delete", .n = 11, .sourceEmpty = false, .maxDelete = 10,
       .watch = false, .go = false,
       .reasonPart = "11 files would be deleted, more than --max-delete 10: nothing was deleted"},
      {.name = "exactly max_delete", .n = 10, .sourceEmpty = false, .maxDelete = 10,
       .watch = false, .go = true, .reasonPart = ""},
      {.name = "max_delete 0", .n = 1, .sourceEmpty = false, .maxDelete = 0, .watch = false,
       .go = false, .reasonPart = "more than --max-delete 0"},
      {.name = "a watch names the task file's setting", .n = 11, .sourceEmpty = false,
       .maxDelete = 10, .watch = true, .go = false,
       .reasonPart = "11 files vanished from the source at once, more than \"max_delete\" (10)"},
      {.name = "a watch's root is checked apart", .n = 5, .sourceEmpty = true, .maxDelete = -1,
       .watch = true, .go = true, .reasonPart = ""},
  };
  for (auto& tc : cases) {
    DeletionVerdict v = MayDelete(tc.n, tc.sourceEmpty, tc.maxDelete, "/src", tc.watch);
    EXPECT_EQ(v.go, tc.go) << tc.name;
    if (tc.go) {
      EXPECT_EQ(v.reason, "") << tc.name;
    } else {
      EXPECT_NE(v.reason.find(tc.reasonPart), std::string::npos) << tc.name << ": " << v.reason;
    }
  }
}

TEST(Deletions, HeldUntilFilesStopVanishingThenReleasedTogether) {
  DeletionGuard g(100ms, -1);
  const auto start = DeletionGuard::Clock::now();
  auto at = g.Hold("a");
  ASSERT_TRUE(at.has_value());
  // Hold reads the clock after `start` was taken, so the time may be later than start + 100ms but
  // not earlier.
  EXPECT_GE(*at, start + 100ms);
  // b gets no time back but still sets lastGone_ anew, so the Later below counts the grace from b.
  EXPECT_FALSE(g.Hold("b").has_value()) << "one release is scheduled at a time";
  EXPECT_FALSE(g.Released("a")) << "held, not released";
  EXPECT_EQ(g.Held(), 2);
  DeletionGuard::Clock::time_point again;
  EXPECT_EQ(g.BeginRelease(&again), DeletionGuard::Step::Later) << "files vanished just now";
  EXPECT_FALSE(g.Hold("c").has_value()) << "the release was scheduled again";
  g.Drop("c");  // came back
  std::this_thread::sleep_until(again);
  EXPECT_EQ(g.BeginRelease(&again), DeletionGuard::Step::Ready);
  auto due = g.Release("/src");
  // Release walks an unordered map, so the order of its result is not fixed.
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.Held(), 2) << "released ones count until they are carried out";
  EXPECT_EQ(g.HeldKeys(1), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(g.Released("a"));
  // The call before erased a, which leaves only b for Forget.
  EXPECT_FALSE(g.Released("a")) << "carried out once";
  bool first = false;
  g.Forget({"b"}, [&] { first = true; });
  EXPECT_TRUE(first);
  EXPECT_EQ(g.Held(), 0);
  EXPECT_EQ(g.BeginRelease(&again), DeletionGuard::Step::Idle);
  // BeginRelease cleared the schedule flag, so d is given a time again.
  EXPECT_TRUE(g.Hold("d").has_value()) << "a new release for new deletions";
}

TEST(Deletions, TooManyAtOncePauseEveryDeletionUntilARestart) {
  // With a grace of zero the elapsed time is never below it, so the release is Ready at once; the
  // limit of 2 is one short of the three keys.
  DeletionGuard g(0ms, 2);
  for (const char* k : {"a", "b", "c"}) g.Hold(k);
  DeletionGuard::Clock::time_point at;
  ASSERT_EQ(g.BeginRelease(&at), DeletionGuard::Step::Ready);
  EXPECT_TRUE(g.Release("/src").empty());
  EXPECT_NE(g.Paused().find("3 files vanished from the source at once"), std::string::npos)
      << g.Paused();
  // The refused release left every flag false, so a is still only held.
  EXPECT_FALSE(g.Released("a"));
  EXPECT_FALSE(g.Hold("d").has_value()) << "paused: no release is scheduled";
  EXPECT_EQ(g.BeginRelease(&at), DeletionGuard::Step::Idle);
  // Hold stores the key before it looks at the pause: a, b and c, then d, make 4.
  EXPECT_EQ(g.Held(), 4) << "still held, and told as such";
}

}  // namespace
}  // namespace kestro::sync
