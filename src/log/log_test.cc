#include "log/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <memory>
#include <set>

namespace kestro::log {
namespace {

// A logger that records what it writes, with a fixed clock in the local zone.
struct Captured {
  // Declared before the logger, whose sink appends to it, so it is built first and destroyed last.
  std::vector<std::string> writes;
  // The sink holds `this`, so the object must stay where it was built; the logger's mutex already
  // rules out copies.
  Logger logger{[this](std::string_view s) {
                  writes.emplace_back(s);
                  return 0;
                },
                "", FlagStd};

  explicit Captured(int y = 2015, int mo = 5, int d = 29, int h = 10, int mi = 11, int s = 12,
                    int us = 123) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime work out daylight saving itself, so the same hour comes back when the logger
    // converts to local time.
    tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(mktime(&tm)) + std::chrono::microseconds(us);
    logger.SetClock([t] { return t; });
  }
};

TEST(Logger, HeaderFormatByteForByte) {
  Captured c;
  c.logger.Warnf("hello {}", 7);
  // Must stay on the line right after the logging call, whose line number it works out.
  int line = __LINE__ - 1;
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_EQ(c.writes[0],
            fmt::format("2015/05/29 10:11:12.000123 [WARN] log/log_test.cc:{}: hello 7\n", line));
}

TEST(Logger, RequestIdSitsBetweenTimeAndLevel) {
  Captured c(2015, 1, 2, 0, 0, 0, 5);
  c.logger.Output("abc", LevelError, std::source_location::current(), "m");
  ASSERT_EQ(c.writes.size(), 1u);
  // 36 characters: 11 for the date and its blank, 16 for the time and its blank, 5 for "[abc]" and
  // 4 for "[ERR".
  EXPECT_EQ(c.writes[0].substr(0, 36), "2015/01/02 00:00:00.000005 [abc][ERR");
}

TEST(Logger, LevelFilteringAndCounters) {
  Captured c;
  EXPECT_EQ(c.logger.Stat(), std::vector<int64_t>(6, 0));
  auto before = c.logger.Stat();
  // The default level is LevelInfo, so this is neither written nor counted.
  c.logger.Debug("dropped");
  c.logger.Info("kept");
  c.logger.Warn("warned");
  EXPECT_EQ(c.writes.size(), 2u);
  auto after = c.logger.Stat();
  EXPECT_EQ(after, (std::vector<int64_t>{0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(before, std::vector<int64_t>(6, 0)) << "a returned list must not change";

  c.logger.SetOutputLevel(LevelDebug);
  c.logger.Debugf("x {}", 1);
  EXPECT_EQ(c.writes.size(), 3u);
  c.logger.SetOutputLevel(LevelFatal);
  // Errorf and Warn have no level check of their own; Output drops these two before it touches the
  // counters.
  c.logger.Errorf("e");
  c.logger.Warn("w");
  EXPECT_EQ(c.writes.size(), 3u);
  EXPECT_EQ(c.logger.Stat()[LevelError], 0);
}

TEST(Logger, MessageJoinsAndNewlines) {
  Captured c;
  // Without flags there is no header, so a record is just its message.
  c.logger.SetFlags(0);
  c.logger.Info("Syncing", "a b", 42);
  c.logger.Infof("already\n");
  c.logger.Infof("none");
  // An empty message gets no line feed added, yet the sink is still called, with an empty record.
  c.logger.Printf("");
  ASSERT_EQ(c.writes.size(), 4u);
  EXPECT_EQ(c.writes[0], "Syncing a b 42\n");
  EXPECT_EQ(c.writes[1], "already\n");
  EXPECT_EQ(c.writes[2], "none\n");
  EXPECT_EQ(c.writes[3], "");
  // Only 1 and 2 are neighbours that are both non-text, so the single blank falls between them.
  EXPECT_EQ(detail::PlainJoin(std::string("a"), std::string("b"), 1, 2, std::string("c")),
            "ab1 2c");
}

TEST(Logger, PositionShortening) {
  struct Case {
    std::string_view path;
    bool module;
    std::string want;
  } cases[] = {
      {"/work/src/a/src/sync/loop.cc", true, "sync/loop.cc"},
      {"/work/other/loop.cc", true, "/work/other/loop.cc"},
      {"/work/src/sync/loop.cc", false, "loop.cc"},
      {"loop.cc", false, "loop.cc"},
  };
  for (auto& tc : cases) EXPECT_EQ(ShortFile(tc.path, tc.module), tc.want) << tc.path;

  Captured c;
  c.logger.SetFlags(FlagLevel);
  c.logger.Warn("w");
  EXPECT_EQ(c.writes.back(), "[WARN]w\n") << "no blank after the tag without position bits";
  c.logger.SetFlags(FlagLongFile);
  c.logger.SetPrefix("P:");
  c.logger.Warn("w");
  // The prefix, the blank before the position, then the first character of an absolute path.
  EXPECT_EQ(c.writes.back().substr(0, 4), "P: /");
}

// Four threads log at once, through a sink (called under the lock) and
// straight to a file descriptor (written after the lock is let go): every
// record arrives whole, once, on a line of its own.
TEST(Logger, ConcurrentRecordsNeverInterleave) {
  for (bool toFd : {false, true}) {
    SCOPED_TRACE(toFd ? "file descriptor" : "sink");
    std::vector<std::string> writes;
    std::mutex m;
    char path[] = "/tmp/kestro-log-test-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    auto sink = [&](std::string_view s) {
      std::lock_guard<std::mutex> g(m);
      writes.emplace_back(s);
      return 0;
    };
    // These records are far shorter than PIPE_BUF, so the descriptor logger takes the path that
    // writes after unlocking.
    std::unique_ptr<Logger> l = toFd ? std::make_unique<Logger>(fd, "", FlagStd)
                                     : std::make_unique<Logger>(sink, "", FlagStd);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; i++) l->Infof("thread {} record {}", t, i);
      });
    for (auto& t : ts) t.join();
    if (toFd) {
      // Seeking to the end gives the file's size; pread then reads from offset 0 whatever the
      // current position is.
      std::string all(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
      ASSERT_EQ(::pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
      // Each piece keeps its line feed, so it has the same form as a record from the sink and the
      // checks below serve both.
      for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        writes.push_back(all.substr(at, nl + 1 - at));
    }
    ::close(fd);
    // 4 threads times 200 records.
    ASSERT_EQ(writes.size(), 800u);
    std::set<std::string> records;
    for (auto& w : writes) {
      EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << w;
      auto at = w.find("[INFO] log/log_test.cc:");
      ASSERT_NE(at, std::string::npos) << w;
      EXPECT_EQ(at, 27u) << "date and time first: " << w;
      // Cuts off the header, which differs from record to record; the + 2 skips the colon and
      // blank. A repeated record would fall together in the set and lower its size.
      records.insert(w.substr(w.find(": thread ") + 2));
    }
    EXPECT_EQ(records.size(), 800u) << "each record once";
    EXPECT_TRUE(records.count("thread 3 record 199\n"));
    EXPECT_EQ(l->Stat()[LevelInfo], 800);
  }
}

// Text from outside (names, a service's error text) goes into text records
// through one gate: no control character, C1 control or lone C1 byte gets
// out raw, and no line it brings can pass for a record of its own.
TEST(TextRecords, TextFromOutsideIsEscapedInOnePlace) {
  struct {
    // One input below is split after \x9b because a hex escape takes in every hex digit that
    // follows, and "31" would become part of it.
    std::string in, want;
  } cases[] = {
      {"plain caf\xc3\xa9 \xe6\x97\xa5", "plain caf\xc3\xa9 \xe6\x97\xa5"},
      {"bell\x07 esc\x1b[2J cr\r del\x7f", "bell\\x07 esc\\x1b[2J cr\\x0d del\\x7f"},
      {"c1 \xc2\x9b" "31m nel\xc2\x85", "c1 \\u009b31m nel\\u0085"},
      {"lone \x9b byte, \xff kept", "lone \\x9b byte, \xff kept"},
      {"two lines\n2026/01/01 00:00:00 [INFO] Sync done!",
       "two lines\n 2026/01/01 00:00:00 [INFO] Sync done!"},
      {"detail:\n ==> kept as it is\n\tand this", "detail:\n ==> kept as it is\n\tand this"},
  };
  for (auto& c : cases) {
    std::string out;
    Logger l([&](std::string_view rec) { out += rec; return 0; }, "", 0);
    // Info puts "Syncing " in front and a line feed behind, so the sink's text differs from
    // SafeRecord's by just these.
    l.Info("Syncing", c.in);
    EXPECT_EQ(out, "Syncing " + c.want + "\n") << c.in;
    EXPECT_EQ(SafeRecord(c.in), c.want);
  }
  // Unlike SafeRecord, Printable escapes the line feed too, as a name must stay on one line.
  EXPECT_EQ(Printable("a\nb\xc2\x9b"), "a\\x0ab\\u009b");
}

TEST(Printable, BidirectionalControlsAreEscaped) {
  struct {
    std::string in, want;
  } cases[] = {
      {"invoice\xe2\x80\xaetxt.exe", "invoice\\u202etxt.exe"},  // RIGHT-TO-LEFT OVERRIDE
      {"a\xe2\x80\xaa" "b\xe2\x80\xac" "c", "a\\u202ab\\u202cc"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},  // isolates
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      // Neighbours that are no controls stay.
      {"\xe2\x80\x94 \xe2\x80\xaf \xe2\x81\xa5 \xd8\x9b", "\xe2\x80\x94 \xe2\x80\xaf \xe2\x81\xa5 \xd8\x9b"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Printable(c.in), c.want);
    std::string out;
    Logger l([&](std::string_view rec) { out += rec; return 0; }, "", 0);
    l.Info(c.in);
    EXPECT_EQ(out, c.want + "\n") << "every record is escaped alike";
    EXPECT_EQ(JSONEscape(c.in).find("\xe2\x80\xae"), std::string::npos);
  }
}

TEST(HideUserInfo, PasswordsOfEndpointsAreHidden) {
  struct {
    std::string in, want;
  } cases[] = {
      {"rs_host=http://user:PASSWORD@host:80/x", "rs_host=http://***@host:80/x"},
      {"Get \"https://u@h/p?q=a@b\" failed", "Get \"https://***@h/p?q=a@b\" failed"},
      {"two http://a:b@h1 and ftp://c:d@h2/", "two http://***@h1 and ftp://***@h2/"},
      {"no userinfo http://host/a@b", "no userinfo http://host/a@b"},
      {"mail me@example.com", "mail me@example.com"},
      {"a://", "a://"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(HideUserInfo(c.in), c.want);
    std::string out;
    Logger l([&](std::string_view rec) { out += rec; return 0; }, "", 0);
    l.Info(c.in);
    EXPECT_EQ(out, c.want + "\n");
  }
}

TEST(JSONRecords, EscapedAndStructured) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b\\c\nd\te", "a\\\"b\\\\c\\nd\\u0009e"},
      {"caf\xc3\xa9 \xe5\x86\x99", "caf\xc3\xa9 \xe5\x86\x99"},
      {"bad\xff end", "bad\\\\xff end"},
      {"cut \xe5\x86", "cut \\\\xe5\\\\x86"},
      {"overlong \xc0\xaf", "overlong \\\\xc0\\\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\\\xed\\\\xa0\\\\x80"},
  };
  // In the cut case the sequence needs a third byte that is not there, so each of its two bytes is
  // written as text on its own.
  for (auto& c : cases) EXPECT_EQ(JSONEscape(c.in), c.want) << c.in;

  std::string out;
  Logger l([&](std::string_view rec) { out += rec; return 0; }, "", FlagStd);
  l.SetJSON(true);
  // 365 days after the epoch, which is the start of 1971 because 1970 was not a leap year.
  l.SetClock([] { return std::chrono::system_clock::from_time_t(86400 * 365); });
  {
    WithKey k("photos/a.jpg");
    // Set after WithKey, whose constructor resets the count to -1.
    ThreadFields().bytes = 42;
    // The ": \n" in the format is the mark at which jsonRecord splits message and error.
    l.Errorf("Put {} failed: \n{}", "photos/a.jpg", "connection refused");
  }
  l.Infof("after");
  // Stops before the line number, so the test does not depend on where the call stands.
  EXPECT_NE(out.find(R"({"time":"1971-01-01T00:00:00.000000Z","level":"error","message":"Put photos/a.jpg failed","where":"log/log_test.cc:)"),
            std::string::npos)
      << out;
  // The raw string runs on to the next line to take in the line feed that ends the record.
  EXPECT_NE(out.find(R"(,"key":"photos/a.jpg","bytes":42,"error":"connection refused"}
)"),
            std::string::npos)
      << out;
  // Starts at the second record's message; the first record does contain a key and would spoil the
  // check.
  std::string after = out.substr(out.find(R"("message":"after")"));
  EXPECT_EQ(after.find(R"("key")"), std::string::npos) << after;
  EXPECT_EQ(ThreadFields().key, "") << "the key goes with its scope";
}

}  // namespace
}  // namespace kestro::log
