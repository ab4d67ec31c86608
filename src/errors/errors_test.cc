/*
 * Pins down what callers can rely on in error values: which ones compare equal, what text they
 * give, and which number a wrapped error reports. Info and PlainInfo build records around a cause,
 * and Detail links a record to the error below it. ThreeLineDetailChain also depends on source
 * positions, since Info puts the file and line of its call into the text.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestro::errors {
namespace {

TEST(Errors, BareErrorsCompareByNumber) {
  EXPECT_EQ(Errno(ENOENT), Errno(ENOENT));
  EXPECT_FALSE(Errno(ENOENT) == Errno(EEXIST));
  EXPECT_EQ(Errno(ENOENT).Message(), "no such file or directory");
  EXPECT_EQ(Errno(EINVAL).Message(), "invalid argument");
  EXPECT_EQ(Errno(EAGAIN).Message(), "resource temporarily unavailable");
  EXPECT_EQ(Errno(EEXIST).Message(), "file exists");
  Error p = MakePathError("open", "/x/y", ENOENT);
  EXPECT_EQ(p.Message(), "open /x/y: no such file or directory");
  EXPECT_FALSE(p == Errno(ENOENT)) << "a path error is not the bare value";
  EXPECT_EQ(Bare(p), Errno(ENOENT));
  EXPECT_FALSE(New("x") == New("x"));
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error(), Error());
}

// One question, whoever wrapped the error: what kind of failure is it?
TEST(Errors, NumberOfReadsTheCauseThenTheInnermostFailure) {
  const Error path = MakePathError("open", "/x", ENOENT);
  // The cases fix the order of the search: a number in the cause wins (EAGAIN over the EIO in
  // Detail), a cause without one hands over to Detail, and nested records are followed down to
  // ESTALE. No number at all gives 0, the same as no error.
  struct Case {
    const char* name;
    Error err;
    int want;
  } cases[] = {
      {"none", Error(), 0},
      {"bare", Errno(EEXIST), EEXIST},
      {"coded", Coded(113, "unreachable"), 113},
      {"path error", path, ENOENT},
      {"record of a bare cause", Info(Errno(EAGAIN), "put").Detail(Errno(EIO)), EAGAIN},
      {"record of a path error", Info(path, "stat").Detail(path), ENOENT},
      {"record of a plain cause, a bare reason", Info(New("put failed"), "x").Detail(Errno(EINTR)),
       EINTR},
      {"two records deep",
       Info(New("outer"), "a").Detail(Info(New("inner"), "b").Detail(Errno(ESTALE))), ESTALE},
      {"plain", New("no number"), 0},
  };
  for (auto& tc : cases) EXPECT_EQ(NumberOf(tc.err), tc.want) << tc.name;
}

// The stored number must be that of the Info call, so the call has to stay on the line right after
// the assignment; anything put between them breaks the expected text.
Error Inner(int* line) {
  *line = __LINE__ + 1;
  return Info(Errno(EINVAL), "CleanPath failed:", "y").Detail(Errno(EINVAL));
}

TEST(Errors, ThreeLineDetailChain) {
  int innerLine = 0;
  Error inner = Inner(&innerLine);
  // outerLine is computed as one less than its own line, so these two statements must stay
  // adjacent.
  Error outer = Info(inner, "local.Parse", "x").Detail(inner);
  int outerLine = __LINE__ - 1;
  std::string want = fmt::format(
      " ==> errors/errors_test.cc:{}: invalid argument ~ local.Parse x\n"
      " ==> errors/errors_test.cc:{}: invalid argument ~ CleanPath failed: y\n"
      " ==> invalid argument",
      outerLine, innerLine);
  EXPECT_EQ(Detail(outer), want);
  EXPECT_EQ(outer.Message(), "invalid argument");
  EXPECT_EQ(Err(outer), Errno(EINVAL)) << "one level reaches the root cause";
}

TEST(Errors, DetailOfPlainAndEmptyCmd) {
  EXPECT_EQ(Detail(New("boom")), " ==> boom");
  auto r = Info(New("boom"));
  EXPECT_TRUE(r.ErrorDetail().ends_with(": boom ~ "));
  EXPECT_EQ(PlainInfo(New("boom")).ErrorDetail(), " ==> boom ~ ");
}

TEST(Errors, MethodRules) {
  // A leading string is cut at a blank, but not when only one letter stands before it: "ab cd"
  // gives "ab" while "a b" stays whole. A leading number or an empty list gives no word.
  struct Case {
    std::vector<CmdValue> cmd;
    std::string want;
  } cases[] = {
      {{"CleanPath failed:", "p"}, "CleanPath"},
      {{"ab cd"}, "ab"},
      {{"a b"}, "a b"},
      {{"plain"}, "plain"},
      {{42, "x"}, ""},
      {{}, ""},
  };
  for (auto& tc : cases) {
    ErrorInfo r;
    r.err = New("e");
    r.cmd = tc.cmd;
    EXPECT_EQ(r.Method(), tc.want);
  }
  ErrorInfo r;
  r.err = New("e");
  r.cmd = {CmdValue(7)};
  EXPECT_EQ(r.LogMessage(), r.ErrorDetail()) << "no operation word: detail alone";
  r.cmd = {"CleanPath failed:"};
  EXPECT_EQ(r.LogMessage(), "CleanPath failed:\n" + r.ErrorDetail());
}

TEST(Errors, PlainVersusPositionedJoining) {
  // Here a blank separates only the two numbers; Info below puts one between the strings as well.
  auto plain = PlainInfo(New("bad"), "config.Load failed:", "/t.json", 1, 2);
  EXPECT_EQ(plain.ErrorDetail(), " ==> bad ~ config.Load failed:/t.json1 2");
  EXPECT_EQ(plain.LogMessage(), "config.Load failed: failed:\n ==> bad ~ config.Load failed:/t.json1 2");
  auto pos = Info(New("bad"), "config.Load failed:", "/t.json");
  EXPECT_TRUE(pos.ErrorDetail().ends_with("bad ~ config.Load failed: /t.json"));
}

}  // namespace
}  // namespace kestro::errors
