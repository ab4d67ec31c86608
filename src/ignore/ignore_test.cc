/*
 * Checks the ignore rules from pattern text to verdict, and the readers that bring that text in.
 * Most rule tests hand patterns to NewIgnore and ask the built matcher about paths below a fixed
 * root. Two tests write a real file and load it through New, so decoding, line numbering and
 * matching are exercised together. ShellMatch, ReadLines and ReadFileLines are also called
 * directly, mostly from tables whose rows pair an input with its result or its exact message.
 */
#include "ignore/ignore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace kestro::ignore {
namespace {

// A failed build is recorded but does not stop the test, because the fatal ASSERT macros cannot be
// used in a function that returns a value. Callers dereference the result at once, so pass
// patterns that are expected to build.
std::unique_ptr<Ignore> Rules(std::vector<std::string> lines) {
  std::unique_ptr<Ignore> ign;
  Error err = NewIgnore("/data/src", lines, &ign);
  EXPECT_FALSE(err) << err.Message();
  return ign;
}

// `rel` is appended to the root as it stands, so it must begin with "/": "/a/foo" asks about
// "/data/src/a/foo".
bool Ignored(const Ignore& ign, const std::string& rel) {
  bool m = false;
  EXPECT_FALSE(ign.Match("/data/src" + rel, &m));
  return m;
}

TEST(Ignore, ConversionTable) {
  struct Case {
    std::string line, expr;
    std::vector<std::string> ignores, keeps;
  } cases[] = {
      {"foo", "(.*/)?foo(/.*)?", {"/foo", "/a/foo/b.txt", "/food/x", "/a/seafood.txt"}, {"/fo/o"}},
      {"/foo", "\\A/foo(/.*)?", {"/foo", "/foo.txt", "/food/x"}, {"/a/foo"}},
      {"foo/", "(.*/)?foo/.*", {"/a/foo/b.txt"}, {"/foo", "/food/x"}},
      {"*.log", "(.*/)?[^/]*\\.log(/.*)?", {"/x.log", "/a/b.log", "/logs/x.log.1"}, {"/xlog"}},
      {"/*.log", "\\A/[^/]*\\.log(/.*)?", {"/x.log"}, {"/a/b.log"}},
      {"a/*", "(.*/)?a/[^/]*(/.*)?", {"/a/b/c", "/x/a/y"}, {"/ab/x"}},
      {"a/**/b", "(.*/)?a/.*/b(/.*)?", {"/a/x/y/b", "/a/foo/b.txt"}, {"/a/b"}},
      {"build/", "(.*/)?build/.*", {"/build/x.o", "/a/rebuild/x"}, {"/build"}},
      {"a.b$c+d", "(.*/)?a\\.b\\$c\\+d(/.*)?", {"/a.b$c+d"}, {"/aXb$c+d"}},
      {"\\*.tmp", "(.*/)?\\*\\.tmp(/.*)?", {"/*.tmp"}, {"/x.tmp"}},
      {"*", "(.*/)?[^/]*(/.*)?", {"/a", "/a/b"}, {}},
      {"/", "\\A/.*", {"/a", "/a/b"}, {}},
      {"x?y", "(.*/)?x?y(/.*)?", {"/ay", "/xy"}, {"/ax"}},
      {"***", "(.*/)?.*[^/]*(/.*)?", {"/a"}, {}},
  };
  for (auto& tc : cases) {
    // Failures inside Rules and Ignored do not name the pattern under test; the trace adds it to
    // them.
    SCOPED_TRACE(tc.line);
    // The text is compared exactly, so a change of the conversion shows here even when it would
    // match the same paths.
    EXPECT_EQ(patternConvert(tc.line), tc.expr);
    auto ign = Rules({tc.line});
    for (auto& p : tc.ignores) EXPECT_TRUE(Ignored(*ign, p)) << p;
    for (auto& p : tc.keeps) EXPECT_FALSE(Ignored(*ign, p)) << p;
  }
}

TEST(Ignore, NegationWinsWhereverItStands) {
  // The negation comes first, so a matcher that let the last matching line decide would ignore
  // "/a/keep.log".
  auto ign = Rules({"!keep.log", "*.log"});
  EXPECT_TRUE(Ignored(*ign, "/x.log"));
  EXPECT_FALSE(Ignored(*ign, "/a/keep.log"));
  auto all = Rules({"*", "!"});
  EXPECT_FALSE(Ignored(*all, "/anything")) << "a lone ! turns all ignoring off";
  // The backslash stops the line from being a negation and leaves a literal "!", which the path
  // must then contain.
  auto esc = Rules({"\\!important"});
  EXPECT_TRUE(Ignored(*esc, "/a/!important.txt"));
  EXPECT_FALSE(Ignored(*esc, "/important"));
}

// A pattern can be refused at two stages, by the shell check or by the compilation of its
// expression, and the message shows which one refused it.
TEST(Ignore, InvalidPatterns) {
  std::unique_ptr<Ignore> ign;
  Error err = NewIgnore("/r", {"[abc"}, &ign);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "[abc invalid: syntax error in pattern");
  // ShellMatch ends at the first decisive difference, so the leading x can end the check before
  // the open bracket is reached.
  err = NewIgnore("/r", {"x[abc"}, &ign);
  ASSERT_TRUE(err) << "passes the shell check, fails compilation";
  EXPECT_TRUE(err.Message().starts_with("x[abc invalid: ")) << err.Message();
  EXPECT_EQ(err.Message().find("syntax error in pattern"), std::string::npos);
  EXPECT_TRUE(NewIgnore("/r", {"ab\\"}, &ign));
}

TEST(Ignore, PathOutsideRoot) {
  auto ign = Rules({"*"});
  // Starts true so that the check below proves Match writes false even when it returns an error.
  bool m = true;
  EXPECT_EQ(ign->Match("/elsewhere/x", &m), EPath());
  EXPECT_FALSE(m);
  std::string rel;
  // The root itself has no remainder after the prefix, yet it still yields "/", which keeps the
  // leading slash that patterns are searched with.
  ASSERT_FALSE(ign->abs("/data/src", &rel));
  EXPECT_EQ(rel, "/");
}

// Whether a malformed pattern is reported depends on how far the match gets. "t[" fails on "test"
// because the t agrees and the bracket is reached, while "x[" is a plain mismatch at its first
// byte. "[]a]" fails because a class cannot close before it holds a member.
TEST(ShellMatch, Basics) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  } cases[] = {
      {"t*", "test", true, false},     {"t?st", "test", true, false},
      {"[a-t]est", "test", true, false}, {"[^t]est", "test", false, false},
      {"*", "a/b", false, false},      {"\\t*", "test", true, false},
      {"[", "test", false, true},      {"t[", "test", false, true},
      {"[]a]", "test", false, true},   {"x[", "test", false, false},
      {"te\\", "test", false, true},
  };
  for (auto& tc : cases) {
    bool m;
    Error err = ShellMatch(tc.pattern, tc.name, &m);
    EXPECT_EQ(static_cast<bool>(err), tc.bad) << tc.pattern;
    // For a malformed pattern the error is the whole result, so the row's match value is not
    // compared.
    if (!tc.bad) {
      EXPECT_EQ(m, tc.match) << tc.pattern;
    }
  }
}

// With the default buffer of 4096 bytes, a line and its ending must fit together: 4095 characters
// and "\n" fill it, and so do 4094 and "\r\n". Without an ending, 4095 characters pass and 4096
// fail. A comment that is too long is cut to 4095 characters, which is "# " and 4093 more, or "
// #" and 4092 more.
TEST(ReadLines, LengthsAndEnds) {
  struct Case {
    std::string data;
    bool fails;
    std::vector<std::string> want;
  } cases[] = {
      {"", false, {}},
      {"a\nb", false, {"a", "b"}},
      {"a\r\nb\r\n", false, {"a", "b"}},
      {"a\rb\n", false, {"a", "b"}},  // a lone carriage return ends a line
      {std::string(4095, 'x') + "\n", false, {std::string(4095, 'x')}},
      {std::string(4096, 'x') + "\n", true, {}},
      {std::string(4094, 'x') + "\r\n", false, {std::string(4094, 'x')}},
      {std::string(4095, 'x') + "\r\n", true, {}},
      {std::string(4095, 'x'), false, {std::string(4095, 'x')}},
      {std::string(4096, 'x'), true, {}},
      // A comment of any length is no error; what is kept of it is its start.
      {"# " + std::string(10000, 'c') + "\nsecrets/\n", false,
       {"# " + std::string(4093, 'c'), "secrets/"}},
      {"  #" + std::string(5000, 'c'), false, {"  #" + std::string(4092, 'c')}},
  };
  for (auto& tc : cases) {
    io::StringReader r(tc.data);
    std::vector<std::string> lines;
    Error err = ReadLines(r, 0, &lines);
    EXPECT_EQ(static_cast<bool>(err), tc.fails) << tc.data.size();
    if (err) {
      EXPECT_EQ(err.Message(), "Line length Exceeded");
    } else {
      EXPECT_EQ(lines, tc.want);
    }
  }
  // Sixteen characters and the line end make 17 bytes, one more than the raised buffer holds.
  io::StringReader small("0123456789abcdef\n");
  std::vector<std::string> lines;
  EXPECT_TRUE(ReadLines(small, 3, &lines)) << "buffer raised to 16 only";
}

TEST(ReadFileLines, OnlyBoundedRegularFiles) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kestro-ign-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string fifo = dir + "/fifo", many = dir + "/many", zero = dir + "/zero";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A link to a device must be judged by what it leads to, while the message names the link.
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  {
    std::ofstream f(many);
    // 524289 lines of two bytes make 1048578 bytes, two over the limit. The enclosing block closes
    // the stream, so the file is complete on disk before it is read.
    for (size_t i = 0; i < (kMaxFileSize / 2) + 1; i++) f << "a\n";
  }
  struct Case {
    std::string path, want;
  } cases[] = {
      {fifo, fifo + " is not a regular file"},  // and it does not wait for a writer
      {dir, dir + " is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {zero, zero + " is not a regular file"},
      {many, "ignore file too large (more than 1 MiB)"},
  };
  for (auto& tc : cases) {
    std::vector<std::string> lines;
    Error err = ReadFileLines(tc.path, 0, &lines);
    EXPECT_EQ(err.Message(), tc.want);
  }
  // A stream without line ends fails within its first line.
  struct Endless : io::Reader {
    size_t served = 0;
    Error Read(char* p, size_t n, size_t* got) override {
      // The bytes are NULs, which the text check would refuse as well; the expected message shows
      // that the length limit is hit first.
      std::memset(p, 0, n);
      served += n;
      *got = n;
      return {};
    }
  } endless;
  std::vector<std::string> lines;
  EXPECT_EQ(ReadLines(endless, 0, &lines).Message(), "Line length Exceeded");
  // Two default buffers at most: reading has to stop near the limit instead of collecting the
  // stream first.
  EXPECT_LE(endless.served, 8192u);
  std::filesystem::remove_all(dir);
}

// The byte 0xff occurs in no UTF-8 text, so a matcher that decoded paths as UTF-8 would find no
// character there for the star to take. The z after "\xff" also ends the hex escape, which would
// otherwise swallow any hex digits that follow.
TEST(Rules, BytesThatAreNotUtf8StillMatch) {
  auto ign = Rules({"/*.log", "tmp/"});
  for (const char* path : {"/data/src/\xffz.log", "/data/src/a/tmp/\xfe", "/data/src/x.log"}) {
    bool m = false;
    ASSERT_FALSE(ign->Match(path, &m));
    EXPECT_TRUE(m) << path;
  }
  bool m = true;
  ASSERT_FALSE(ign->Match("/data/src/d/\xffz.log", &m));
  EXPECT_FALSE(m) << "anchored at the top only";
}

// Ten thousand patterns are searched in one pass, in bounded memory; more
// than that (a file of a hundred thousand short lines is under the size
// cap) are refused, so the file is unusable rather than the machine.
TEST(Rules, ManyPatternsInOnePassAndBoundedMemory) {
  std::vector<std::string> patterns;
  // 9999 patterns and the negation below make exactly kMaxPatterns, so the largest permitted set
  // is the one measured.
  for (int i = 0; i < 9999; i++) patterns.push_back("n" + std::to_string(i) + "*.t");
  patterns.push_back("!n7*.t.keep");
  struct rusage before, after;
  // ru_maxrss is the highest resident size so far and never falls, so the difference is how far
  // the build and the searches raised the peak.
  getrusage(RUSAGE_SELF, &before);
  std::unique_ptr<Ignore> ign;
  Error err = NewIgnore("/r", patterns, &ign);
  ASSERT_FALSE(err) << err.Message();
  for (auto [path, want] : std::vector<std::pair<std::string, bool>>{
           {"/r/a/n9998x.t", true}, {"/r/n0.t", true}, {"/r/m1.t", false},
           {"/r/n7.t.keep", false}, {"/r/x.t", false}}) {
    // Starts as the opposite of the expected answer, so a Match that wrote nothing would fail the
    // comparison.
    bool m = !want;
    ASSERT_FALSE(ign->Match(path, &m));
    EXPECT_EQ(m, want) << path;
  }
  getrusage(RUSAGE_SELF, &after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's allocator takes several times as much.)
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more at the peak";
#endif
  // Keeps the 10000 patterns and appends 100000 copies of "x".
  patterns.resize(110000, "x");
  EXPECT_EQ(NewIgnore("/r", patterns, &ign).Message(), "110000 patterns; at most 10000 are taken");
}

// What an ignore file says, it says in UTF-8: an editor's mark is dropped,
// other encodings are refused by line, and no line's text is quoted.
TEST(Rules, TextOfAnIgnoreFile) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\xef\xbb\xbf*.log\n", ""},
      {"ok/\ncaf\xe9/\n", "line 2 is not UTF-8 text (Latin-1?); save the file as UTF-8"},
      {std::string("\xff\xfe*\0.\0", 6), "the file is UTF-16 text; save it as UTF-8"},
      {std::string("a\n\nb\0c\n", 7), "line 3 holds a NUL byte (UTF-16 text?); save the file as UTF-8"},
      {"# c\n\nok/\n[secret words\n", "line 4: syntax error in pattern"},
  };
  const std::string dir = "/tmp/kestro-ignore-text-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  for (auto& tc : cases) {
    // The temporary stream is destroyed at the end of this statement, so the row's text is flushed
    // and the file closed before New opens it.
    std::ofstream(dir + "/.kesignore", std::ios::binary | std::ios::trunc) << tc.text;
    std::unique_ptr<Ignore> ign;
    Error err = New(dir, dir + "/.kesignore", &ign);
    EXPECT_EQ(err ? err.Message() : "", tc.want);
    if (!err) {
      bool m = false;
      // If the byte order mark had stayed in the pattern, the name would have to contain it and
      // "x.log" would not match.
      ASSERT_FALSE(ign->Match(dir + "/x.log", &m));
      EXPECT_TRUE(m) << "the first pattern is whole";
    }
  }
  std::filesystem::remove_all(dir);
}

// Text that looks right in an editor but holds what nobody sees: read as
// its author meant, or refused naming the line; never a file that quietly
// excludes nothing.
TEST(Rules, InvisibleTextIsReadAsMeantOrRefused) {
  struct Case {
    std::string what, text, refused;
  } cases[] = {
      {"a mark at the start of line 2 (cat a b)", "secret-*\n\xef\xbb\xbftmp/\n", ""},
      {"two marks", "\xef\xbb\xbf\xef\xbb\xbfsecret-*\ntmp/\n", ""},
      {"line ends of old Macs", "secret-*\rtmp/\r", ""},
      {"line ends of Windows", "secret-*\r\ntmp/\r\n", ""},
      {"mixed line ends", "secret-*\rtmp/\n", ""},
      {"invisible text in a comment", "# zero\xe2\x80\x8bwidth\nsecret-*\ntmp/\n", ""},
      {"a trailing no-break space", "tmp/\nsecret-*\xc2\xa0\n",
       "line 2 ends with a no-break or other wide space (U+00A0), which trimming keeps; remove it"},
      {"a leading ideographic space", "\xe3\x80\x80secret-*\ntmp/\n",
       "line 1 starts with a no-break or other wide space (U+3000), which trimming keeps; remove "
       "it"},
      {"a trailing zero-width space", "tmp/\nsecret-*\xe2\x80\x8b\n",
       "line 2 holds an invisible character (U+200B ZERO WIDTH SPACE); write the pattern "
       "without it"},
      {"a mark within a line", "secret\xef\xbb\xbf-*\ntmp/\n",
       "line 1 holds an invisible character (U+FEFF BYTE ORDER MARK); write the pattern without "
       "it"},
      {"a right-to-left override", "tmp/\n\xe2\x80\xaesecret-*\n",
       "line 2 holds an invisible character (U+202E bidirectional control); write the pattern "
       "without it"},
      {"a word joiner after a carriage return", "tmp/\rsecret-*\xe2\x81\xa0\n",
       "line 2 holds an invisible character (U+2060 WORD JOINER); write the pattern without it"},
  };
  const std::string dir = "/tmp/kestro-ignore-invisible-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  for (auto& tc : cases) {
    std::ofstream(dir + "/.kesignore", std::ios::binary | std::ios::trunc) << tc.text;
    std::unique_ptr<Ignore> ign;
    Error err = New(dir, dir + "/.kesignore", &ign);
    EXPECT_EQ(err ? err.Message() : "", tc.refused) << tc.what;
    // A refused file gives no matcher to ask.
    if (err) continue;
    // Paths for both patterns are tried, because a stray mark or an unsplit line end could spoil
    // one and leave the other working.
    for (const char* path : {"/secret-1", "/secret-b.txt", "/tmp/x"}) {
      bool m = false;
      ASSERT_FALSE(ign->Match(dir + path, &m));
      EXPECT_TRUE(m) << tc.what << ": " << path;
    }
    // The counterpart to the paths above: rules that ignored everything would pass those and fail
    // here.
    bool m = true;
    ASSERT_FALSE(ign->Match(dir + "/kept.txt", &m));
    EXPECT_FALSE(m) << tc.what;
  }
  // A no-break space inside a name is a character of that name.
  std::ofstream(dir + "/.kesignore", std::ios::trunc) << "my\xc2\xa0notes\n";
  std::unique_ptr<Ignore> ign;
  ASSERT_FALSE(New(dir, dir + "/.kesignore", &ign));
  bool m = false;
  ASSERT_FALSE(ign->Match(dir + "/my\xc2\xa0notes", &m));
  EXPECT_TRUE(m);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::ignore
