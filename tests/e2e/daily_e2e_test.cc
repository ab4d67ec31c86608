// What a person sees running kestro day to day: words at a terminal and in
// the SRC DEST form (the log's form only where a log is kept), one line
// for each mistake, and a local DEST kept as a mirror by --delete.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "process.h"
#include "scenario.h"
#include "terminal.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;

class Daily : public Scenario {
 protected:
  Result Kestro(std::vector<std::string> args) {
    args.insert(args.begin(), Bin("kestro"));
    return e2e::Run(args, WithSanitizerOptions({{"HOME", home}}));
  }
  PtyResult KestroAtTerminal(std::vector<std::string> args, int cols = 100) {
    args.insert(args.begin(), Bin("kestro"));
    return RunInPty(args, WithSanitizerOptions({{"HOME", home}, {"TERM", "xterm"}}), cols, 24);
  }
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) v.push_back(line);
      start = nl + 1;
    }
    return v;
  }
};

// A log record's header: a date and time, or a source position.
const std::regex kLogHeader(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d|\[(INFO|WARN|ERROR|DEBUG)\]|\.cc:\d+)");

TEST_F(Daily, APersonSeesWordsAndAtMostALineAFile) {
  for (int i = 0; i < 30; i++) WriteFile(src + "/d/f" + std::to_string(i) + ".txt", "x");
  // SRC DEST at a terminal, and through a pipe: no record of the log.
  PtyResult quiet = KestroAtTerminal({"--no-progress", src, dest});
  ASSERT_EQ(quiet.status, 0) << quiet.All();
  EXPECT_FALSE(std::regex_search(quiet.All(), kLogHeader)) << quiet.All();
  EXPECT_EQ(Count(quiet.All(), "d/f"), 0) << "no line a file without -v:\n" << quiet.All();
  EXPECT_NE(quiet.All().find("Sync done!"), std::string::npos);

  for (int i = 0; i < 30; i++) WriteFile(src + "/d/f" + std::to_string(i) + ".txt", "yy");
  WriteFile(src + "/new.txt", "n");
  Result verbose = Kestro({"-v", src, dest});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_FALSE(std::regex_search(verbose.err, kLogHeader)) << verbose.err;
  std::vector<std::string> lines = Lines(verbose.err);
  EXPECT_EQ(lines.size(), 31u) << verbose.err;
  for (int i = 0; i < 30; i++)
    EXPECT_EQ(Count(verbose.err, "d/f" + std::to_string(i) + ".txt\n"), 1) << i;
  EXPECT_EQ(Count(verbose.err, "new.txt\n"), 1);

  // A fatal error is one line; its record goes to the log file when one
  // is kept, whole, in the log's form.
  const std::string logFile = home + "/run.log";
  Result wrong = Kestro({"--log-file", logFile, src, "s3://bucket/x"});
  EXPECT_EQ(wrong.status, 1);
  ASSERT_EQ(Lines(wrong.err).size(), 1u) << wrong.err;
  EXPECT_TRUE(wrong.err.starts_with("kestro: \"s3:\" is no kind of destination")) << wrong.err;
  std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(log.find("kestro.Open failed"), std::string::npos) << log;

  // A task file where no one watches keeps the log as it always was.
  WriteFile(src + "/later.txt", "l");
  Result logged = RunKestro(WriteTask(dest));
  ASSERT_EQ(logged.status, 0) << logged.err;
  EXPECT_NE(logged.err.find("[INFO] "), std::string::npos) << logged.err;
  EXPECT_EQ(Count(logged.err, "Putting later.txt"), 1) << logged.err;
  EXPECT_EQ(Count(logged.err, "Put " + src + "/later.txt => "), 1) << logged.err;
}

TEST_F(Daily, OneLineForEachMistake) {
  WriteFile(src + "/a.txt", "a");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // the first line on standard error
    size_t lines;      // how many there are
  } cases[] = {
      {{src}, 1, "kestro: " + src + " is a directory: give SRC DEST, or a task file", 1},
      {{home + "/nosuch", dest}, 3, "kestro: the source " + home + "/nosuch does not exist", 1},
      {{"-n", home + "/nosuch", dest}, 3, "kestro: the source " + home + "/nosuch does not exist",
       1},
      {{"--exclude-from", home + "/nosuch.txt", src, dest}, 2,
       "kestro: cannot read --exclude-from " + home + "/nosuch.txt: open " + home +
           "/nosuch.txt: no such file or directory",
       2},
      {{"--frobnicate", src, dest}, 2, "kestro: unknown option --frobnicate", 2},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    // At a terminal: what a person reads there.
    PtyResult r = KestroAtTerminal(c.args);
    std::vector<std::string> lines = Lines(r.All());
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.All();
    ASSERT_EQ(lines.size(), c.lines) << what << "\n" << r.All();
    EXPECT_EQ(lines[0], c.line) << what;
    if (c.lines == 2) {
      EXPECT_EQ(lines[1], "Try 'kestro --help' for the options.") << what;
    }
    EXPECT_FALSE(fs::exists(dest)) << what << ": nothing is made";
  }
  // A fault of the task file is shown whatever the level it logs at.
  for (int level : {0, 1, 2, 3}) {
    Result r = RunKestro(WriteTask(dest, {{"deleteable", 1}, {"debug_level", level}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "Unknown key \"deleteable\""), 1) << level << ": " << r.err;
  }
}

TEST_F(Daily, DeleteMakesALocalDestinationAMirror) {
  WriteFile(src + "/.kesignore", "*.log\n");
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/d/b.txt", "b");
  WriteFile(dest + "/stray.txt", "s");
  WriteFile(dest + "/old/deep/x.txt", "x");
  WriteFile(dest + "/keep.log", "excluded at the source: not the run's");
  WriteFile(dest + "/a.txt", "other bytes");

  Result check = Kestro({"--check", src, dest});
  EXPECT_EQ(check.status, 7) << check.out;
  for (const char* line : {"extra stray.txt\n", "extra old/deep/x.txt\n", "differs a.txt\n",
                           "missing d/b.txt\n"})
    EXPECT_EQ(Count(check.out, line), 1) << line << check.out;
  EXPECT_EQ(Count(check.out, "keep.log"), 0) << check.out;
  EXPECT_EQ(SummaryField(check.out, "Extra"), "2") << check.out;

  // Without --delete, and from a task file, nothing that no run sent goes.
  Result plain = Kestro({src, dest});
  EXPECT_EQ(plain.status, 0) << plain.err;
  Result task = RunKestro(WriteTask(dest, {{"deletable", 1}}));
  EXPECT_EQ(task.status, 0) << task.err;
  EXPECT_TRUE(fs::exists(dest + "/stray.txt"));

  Result dry = Kestro({"--delete", "-n", src, dest});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Count(dry.out, "would delete stray.txt\n"), 1) << dry.out;
  EXPECT_EQ(Count(dry.out, "would delete old/deep/x.txt\n"), 1) << dry.out;
  Result held = Kestro({"--delete", "--max-delete", "1", src, dest});
  EXPECT_EQ(held.status, 6) << held.out;
  EXPECT_TRUE(fs::exists(dest + "/stray.txt")) << "more than --max-delete: none goes";

  Result mirror = Kestro({"--delete", "-v", src, dest});
  EXPECT_EQ(mirror.status, 0) << mirror.out << mirror.err;
  EXPECT_EQ(SummaryField(mirror.out, "Deleted"), "2") << mirror.out;
  EXPECT_EQ(Count(mirror.err, "deleted stray.txt\n"), 1) << mirror.err;
  EXPECT_FALSE(fs::exists(dest + "/stray.txt"));
  EXPECT_FALSE(fs::exists(dest + "/old")) << "directories left empty go too";
  EXPECT_EQ(ReadFile(dest + "/keep.log"), "excluded at the source: not the run's");
  EXPECT_EQ(ReadFile(dest + "/a.txt"), "a");
  Result again = Kestro({"--check", src, dest});
  EXPECT_EQ(again.status, 0) << again.out;

  // An empty source empties nothing, mirror or not.
  fs::remove_all(src);
  fs::create_directories(src);
  Result empty = Kestro({"--delete", src, dest});
  EXPECT_EQ(empty.status, 6) << empty.out;
  EXPECT_EQ(ReadFile(dest + "/a.txt"), "a");
}

}  // namespace
}  // namespace kestro::e2e
