#include "sync/renames.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestro::sync {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

auto AllGone = [](const std::string&) { return true; };

TEST(RenameTracker, RenamesInQuickSuccessionCarryTheirOrigin) {
  RenameTracker t;
  size_t claimed = 0;
  EXPECT_EQ(t.Note({{"b", "a"}}, "", "", false, &claimed), (std::vector<std::string>{"b"}));
  t.Note({{"c", "b"}}, "", "", false, &claimed);
  EXPECT_EQ(t.From("c", true), "a") << "the destination holds the file under a, not b";
  EXPECT_FALSE(t.Pending("b"));
  EXPECT_TRUE(t.OriginPending("a"));

  // A directory renamed while a rename below it is still pending: the
  // note moves with it.
  t.Note({{"d2/x", "d1/x"}}, "", "", false, &claimed);
  t.Note({}, "d2", "d3", false, &claimed);
  EXPECT_EQ(t.From("d3/x", true), "d1/x");

  // Back where it started: no move, but its copy is compared.
  t.Note({{"e2", "e"}}, "", "", false, &claimed);
  t.Note({{"e", "e2"}}, "", "", false, &claimed);
  EXPECT_EQ(t.From("e", false), "");
  bool wait = false, recheck = false, taken = false;
  RenameNote n = t.Take("e", AllGone, &wait, &recheck, &taken);
  EXPECT_TRUE(n.from.empty());
  EXPECT_TRUE(recheck);
  EXPECT_FALSE(wait);
}

TEST(RenameTracker, AMoveUnderWayHoldsOffWhatTouchesItsNames) {
  RenameTracker t;
  size_t claimed = 0;
  t.Note({{"b", "a"}}, "", "", false, &claimed);
  bool wait = false, recheck = false, taken = false;
  RenameNote n = t.Take("b", AllGone, &wait, &recheck, &taken);
  EXPECT_EQ(n.from, "a");
  EXPECT_TRUE(taken);
  EXPECT_TRUE(t.OriginPending("a")) << "its copy is being moved: not to be deleted";
  // Something done at the old name meanwhile waits for the move.
  bool waitA = false, takenA = false;
  t.Take("a", AllGone, &waitA, &recheck, &takenA);
  EXPECT_TRUE(waitA);
  // A rename onto the name being moved from waits too (names swapped).
  t.Note({{"a", "z"}}, "", "", false, &claimed);
  waitA = false;
  t.Take("a", AllGone, &waitA, &recheck, &takenA);
  EXPECT_TRUE(waitA);
  t.MoveDone("b");
  EXPECT_FALSE(t.OriginPending("a") && !t.Pending("a")) << "only the note onto a is left";
  waitA = false;
  n = t.Take("a", AllGone, &waitA, &recheck, &takenA);
  EXPECT_FALSE(waitA);
  EXPECT_EQ(n.from, "z");
  t.MoveDone("a");
  EXPECT_FALSE(t.OriginPending("z"));

  // A note whose file vanished is spent: it holds off no deletion.
  t.Note({{"q", "p"}}, "", "", false, &claimed);
  t.Spend("q");
  EXPECT_FALSE(t.Pending("q"));
  EXPECT_FALSE(t.OriginPending("p"));
  EXPECT_EQ(t.From("q", false), "p") << "kept for a rename of q that carries the origin";
}

TEST(RenameTracker, ABatchPlansPlainMovesAndSwapsAndLeavesTheRestToTheLoop) {
  RenameTracker t;
  size_t claimed = 0;
  // A directory renamed, with two files.
  auto due = t.Note({{"new/1", "old/1"}, {"new/2", "old/2"}}, "old", "new", true, &claimed);
  EXPECT_TRUE(due.empty()) << "held for the batch, not the loop";
  EXPECT_EQ(claimed, 2u);
  // Two directories swapped by way of a third name, as `mv` does it.
  t.Note({{"t/f", "a/f"}}, "a", "t", true, &claimed);
  t.Note({{"a/f", "b/f"}}, "b", "a", true, &claimed);
  t.Note({{"b/f", "t/f"}}, "t", "b", true, &claimed);
  EXPECT_EQ(t.From("b/f", true), "a/f") << "carried through the passing name";
  EXPECT_EQ(t.From("a/f", true), "b/f");
  EXPECT_EQ(t.Claimed(), 5);
  bool wait = false, recheck = false, taken = false;
  t.Take("new/1", AllGone, &wait, &recheck, &taken);
  EXPECT_TRUE(wait) << "the loop leaves a claimed name to the batch";
  int64_t counted = -1;
  RenameTracker::BulkPlan plan = t.PlanBulk([&](int64_t n) { counted = n; });
  EXPECT_EQ(counted, 5);
  EXPECT_EQ(t.Claimed(), 0);
  EXPECT_EQ(Sorted(plan.first), (std::vector<std::string>{"new/1", "new/2"}));
  EXPECT_EQ(plan.swapSides, (std::vector<std::string>{"a/f"})) << "one side of the swap";
  EXPECT_EQ(plan.toLoop, (std::vector<std::string>{"t/f"})) << "the passing name: no note left";
  EXPECT_TRUE(t.OriginPending("old/1")) << "claimed moves are under way";
  EXPECT_TRUE(t.OriginPending("a/f") && t.OriginPending("b/f"));
  // The side moved aside: the other's note starts from the spare name.
  t.MovedAside("a/f", "a/f.kestro-swap");
  EXPECT_EQ(t.From("b/f", true), "a/f.kestro-swap");
  EXPECT_TRUE(t.IsAside("a/f.kestro-swap"));
  t.AsideDone("a/f.kestro-swap");
  EXPECT_FALSE(t.IsAside("a/f.kestro-swap"));
}

}  // namespace
}  // namespace kestro::sync
