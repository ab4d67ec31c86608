/*
 * Checks how errors are sorted into causes, then drives Attempts through sequences of failures and
 * successes. Each Attempts test builds its own account, with a one-minute repeat window meant to
 * outlast the test, so a repeated cause stays quiet. The expected counts build up from call to
 * call, so adding, dropping or reordering a Failed or Done changes the numbers that later lines
 * expect.
 */
#include "sync/attempts.h"

#include <gtest/gtest.h>

#include "proto/proto.h"

namespace kestro::sync {
namespace {

using errors::Error;

// Every kind of failure the engine meets, however it came wrapped.
TEST(Attempts, ClassifyReadsEachFailureOneWay) {
  // The editing error carries an unrelated EIO as its detail, and must still be recognised.
  const Error wrappedEditing = errors::Info(proto::ErrFileEditing(), "read").Detail(errors::Errno(EIO));
  // Used in two cases below that differ only in destinationFault: a missing source file has moved
  // on, while a missing destination entry is an ordinary failure.
  const Error pathGone = errors::MakePathError("open", "/src/a", ENOENT);
  struct Case {
    const char* name;
    Error err;
    bool destinationFault;
    Cause want;
  } cases[] = {
      {.name = "root changed", .err = proto::ErrRootChanged(), .destinationFault = true,
       .want = Cause::RootChanged},
      {.name = "root changed, wrapped", .err = errors::Info(errors::New("put"), "x").Detail(proto::ErrRootChanged()),
       .destinationFault = false, .want = Cause::RootChanged},
      {.name = "source file being written", .err = wrappedEditing, .destinationFault = false,
       .want = Cause::SourceMovedOn},
      {.name = "source file gone", .err = pathGone, .destinationFault = false,
       .want = Cause::SourceMovedOn},
      {.name = "a missing entry at the destination is its failure", .err = pathGone,
       .destinationFault = true, .want = Cause::Other},
      {.name = "editing told by the destination", .err = proto::ErrFileEditing(),
       .destinationFault = true, .want = Cause::Editing},
      {.name = "credentials refused", .err = errors::Info(proto::ErrAuthFailed(), "put").Detail(errors::New("401")),
       .destinationFault = true, .want = Cause::Unusable},
      {.name = "unreachable", .err = proto::ErrUnreachable(), .destinationFault = true,
       .want = Cause::Unusable},
      {.name = "refused at some members", .err = proto::ErrRefusedAtSome(), .destinationFault = true,
       .want = Cause::RefusedAtSome},
      {.name = "anything else", .err = errors::Errno(EIO), .destinationFault = true, .want = Cause::Other},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (auto& tc : cases) EXPECT_EQ(Classify(tc.err, tc.destinationFault), tc.want) << tc.name;
}

TEST(Attempts, AKeyIsTriedUntilItsLastAttemptAndRepeatsAreToldOnce) {
  Attempts a(std::chrono::minutes(1));
  EXPECT_FALSE(a.AnyFailed());
  const Error err = errors::Errno(EIO);
  auto v = a.Failed("k", err, Cause::Other, true, 3, true);
  EXPECT_EQ(v.attempt, 1);
  EXPECT_FALSE(v.last);
  EXPECT_TRUE(v.tell) << "the first time a cause is seen";
  EXPECT_EQ(v.failing, 1);
  EXPECT_TRUE(a.AnyFailed());
  // A different key with the same message: the filter goes by the error's innermost message, not
  // by key.
  v = a.Failed("other", err, Cause::Other, true, 3, true);
  EXPECT_FALSE(v.tell) << "the same cause within its window: counted only";
  EXPECT_EQ(v.failing, 2);
  v = a.Failed("k", err, Cause::Other, true, 3, true);
  EXPECT_EQ(v.attempt, 2);
  v = a.Failed("k", err, Cause::Other, true, 3, true);
  // The third failure of "k" reaches maxAttempts 3, so its count is erased and only "other"
  // remains.
  EXPECT_TRUE(v.last);
  EXPECT_TRUE(v.tell) << "a final failure is always told";
  EXPECT_EQ(v.failing, 1) << "given up: no longer failing";
  // Two failures were held back, one of "other" and the second of "k", but they share a cause and
  // so give one line.
  EXPECT_EQ(a.Repeats(true).size(), 1u);

  // The cause passed is SourceMovedOn, yet soon is set, because Failed reads it from the error
  // itself.
  v = a.Failed("edit", proto::ErrFileEditing(), Cause::SourceMovedOn, true, 3, true);
  EXPECT_TRUE(v.soon);
  EXPECT_TRUE(v.tell);
  // Both retry and maxAttempts 0 would allow another attempt; the cause overrides them.
  v = a.Failed("refused", proto::ErrRefusedAtSome(), Cause::RefusedAtSome, true, 0, true);
  EXPECT_TRUE(v.last) << "refused credentials stay refused for the run";
  v = a.Failed("forever", err, Cause::Other, true, 0, true);
  // Together with the call above, this makes eleven failures of one key.
  for (int i = 0; i < 10; i++) v = a.Failed("forever", err, Cause::Other, true, 0, true);
  EXPECT_FALSE(v.last) << "0 attempts: never given up (watch mode)";
  // "other" and "edit" are left: "k" and "refused" were dropped at their final failures.
  EXPECT_EQ(a.Done("forever", true), 2);
  EXPECT_EQ(a.Done("edit", false), 1);
}

TEST(Attempts, AStreakOfUnusableFailuresStopsARunOrPausesAWatch) {
  for (bool stopWhenUnusable : {true, false}) {
    // A fresh account for each mode, so that neither streak nor keys carry over.
    Attempts a(std::chrono::minutes(1));
    const Error err = proto::ErrUnreachable();
    Attempts::Verdict v;
    // Stops one short of the limit: k0 and k1 bring the streak to 2.
    for (int i = 0; i < Attempts::kUnusableAfter - 1; i++) {
      v = a.Failed("k" + std::to_string(i), err, Cause::Unusable, true, 4, stopWhenUnusable);
      EXPECT_FALSE(v.unusable);
    }
    // A success between ends the streak.
    a.Done("k0", true);
    // Without the success above, this would be the third failure in a row; instead the streak is
    // 1, and k10 and k11 bring it to 3.
    v = a.Failed("k9", err, Cause::Unusable, true, 4, stopWhenUnusable);
    EXPECT_FALSE(v.unusable);
    v = a.Failed("k10", err, Cause::Unusable, true, 4, stopWhenUnusable);
    v = a.Failed("k11", err, Cause::Unusable, true, 4, stopWhenUnusable);
    EXPECT_TRUE(v.unusable) << stopWhenUnusable;
    EXPECT_EQ(v.stop, stopWhenUnusable);
    // k1, k9 and k10 are counted in both modes, k0 having been done; k11 is added only when the
    // run goes on.
    EXPECT_EQ(v.failing, stopWhenUnusable ? 3 : 4) << "a stopping run does not count the key";
    // Another cause between also ends it.
    a.Failed("x", errors::Errno(EIO), Cause::Other, true, 4, stopWhenUnusable);
    EXPECT_FALSE(a.Failed("y", err, Cause::Unusable, true, 4, stopWhenUnusable).unusable);
    const auto back = a.Back();
    EXPECT_GE(back.size(), 4u);
    EXPECT_FALSE(a.Failed("z", err, Cause::Unusable, true, 4, stopWhenUnusable).unusable)
        << "the destination answered: a new streak";
  }
}

TEST(Attempts, ADeletionFreesTheKeysItStoodInTheWayOf) {
  Attempts a(std::chrono::minutes(1));
  EXPECT_TRUE(a.BlockedBy("d").empty());
  // "de" shares letters with the deleted path but is not below it, and "x/d" lies in another
  // directory; neither may be returned.
  for (const char* k : {"d", "d/e", "d/e/f", "de", "x/d"})
    a.Failed(k, errors::Errno(EIO), Cause::Other, true, 4, true);
  auto due = a.BlockedBy("d/e");
  // The keys below come from an unordered map, so the result is sorted before it is compared.
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"d", "d/e/f"}))
      << "a file where a directory of it stood, and the files below it";
}

}  // namespace
}  // namespace kestro::sync
