// What a person sees running kestro day to day: words at a terminal and in
// the SRC DEST form (the log's form only where a log is kept), one line
// for each mistake, and a local DEST kept as a mirror by --delete.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <map>
#include <set>
#include <sstream>

#include "process.h"
#include "scenario.h"
#include "terminal.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::EmuProcess;

// "16.0 MiB" -> its bytes (to the precision shown); -1 when it is none.
int64_t Bytes(const std::string& shown) {
  std::smatch m;
  static const std::regex re(R"(^([0-9.]+) (B|KiB|MiB|GiB))");
  if (!std::regex_search(shown, m, re)) return -1;
  const double unit = m[2] == "B" ? 1 : m[2] == "KiB" ? 1024 : m[2] == "MiB" ? 1 << 20 : 1 << 30;
  return static_cast<int64_t>(std::stod(m[1]) * unit);
}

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

// The figures of a run cut off and of the run that goes on from it: what
// this run sent, against what the service received; a file resumed starts
// at what the service holds; the rate is never above the cap.
TEST_F(Daily, ProgressAndSummaryCountWhatThisRunSent) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  constexpr int64_t kMiB = 1 << 20, kSize = 48 * kMiB;
  std::string big(kSize, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 11);
  WriteFile(src + "/big.bin", big);
  for (int i = 0; i < 20; i++) WriteFile(src + "/s/" + std::to_string(i), std::string(64 << 10, 'a' + i));
  const std::string task = WriteTask(emu.Dest("figures"), {{"transfers", 1}});
  auto bytesIn = [&] { return EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(); };

  const int64_t start = bytesIn();
  Proc p = Start({Bin("kestro"), "--bwlimit", "8M", task}, WithSanitizerOptions({{"HOME", home}}));
  ASSERT_TRUE(Eventually([&] { return bytesIn() - start >= 20 * kMiB; }, 60));
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  Result cut = p.Wait();
  ASSERT_EQ(cut.status, 130) << cut.err;
  const int64_t received = bytesIn() - start;
  const int64_t sent = Bytes(SummaryField(cut.out, "Sent"));
  EXPECT_NEAR(double(sent), double(received), double(kMiB)) << cut.out;
  const int uploaded = std::stoi(SummaryField(cut.out, "Uploaded"));
  const int64_t uploadedBytes = Bytes(SummaryField(cut.out, "Uploaded").substr(
      SummaryField(cut.out, "Uploaded").find('(') + 1));
  EXPECT_NEAR(double(uploadedBytes), uploaded * double(64 << 10), 1024.0) << cut.out;
  EXPECT_EQ(SummaryField(cut.out, "Cut off").substr(0, 2), "1 ") << cut.out;
  const int notAttempted = std::stoi(SummaryField(cut.out, "Not attempted"));
  // The counts add up: every file found was sent, cut off, or not tried.
  EXPECT_EQ(uploaded + 1 + notAttempted, 21) << cut.out;

  // Going on, at a terminal: the file starts at what the service holds.
  const int64_t before = bytesIn();
  PtyResult rest = RunInPty({Bin("kestro"), "--bwlimit", "8M", task},
                            WithSanitizerOptions({{"HOME", home}, {"TERM", "xterm"}}), 120, 24);
  const std::string out = rest.All();
  ASSERT_EQ(rest.status, 0) << out;
  const int64_t resent = bytesIn() - before;
  // What the service held counts as done: the file's percent goes on to
  // near 100 (its last tenth takes more than half a second under the cap,
  // so a frame shows it), though this run sent far less of it.
  ASSERT_LE(resent, kSize * 3 / 4) << "the first run left too little to go on from";
  int highest = -1;
  static const std::regex shownPct(R"(big\.bin  (\d+)% of )");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), shownPct);
       it != std::sregex_iterator(); ++it)
    highest = std::max(highest, std::stoi((*it)[1]));
  EXPECT_GE(highest, 90) << "the file's progress left out what the service held";
  Screen screen(120);
  screen.Feed(out);
  std::string summary;
  for (const std::string& row : screen.Rows()) summary += row + "\n";
  const std::string up = SummaryField(summary, "Uploaded");
  EXPECT_NEAR(double(Bytes(up.substr(up.find('(') + 1))), double(resent), double(kMiB)) << summary;
  EXPECT_NE(up.find(" more was there from an earlier run"), std::string::npos) << summary;
  const std::string elapsed = SummaryField(summary, "Elapsed");
  const int64_t rate = Bytes(elapsed.substr(elapsed.find('(') + 1));
  EXPECT_LE(rate, 9 * kMiB) << "under an 8M cap: " << elapsed;
  EXPECT_EQ(Bucket(emu, "figures").size(), 21u);
}

// The shell completes every option each program's --help names, and the
// values of those that take a word or a file.
TEST_F(Daily, EveryOptionOfHelpCompletes) {
  const char* binDir = std::getenv("KESTRO_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  const std::string script = std::string(binDir) + "/share/bash-completion/kestro";
  ASSERT_TRUE(fs::exists(script)) << script;
  // What the completion offers after `prog ... prev cur`, one a line.
  auto complete = [&](const std::string& prog, const std::string& prev, const std::string& cur) {
    WriteFile(home + "/complete.sh",
              "source '" + script + "'\nCOMP_WORDS=(" + prog + " " + prev + " '" + cur +
                  "')\nCOMP_CWORD=2\n_kestro\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
    return e2e::Run({"/bin/bash", home + "/complete.sh"}, {{"HOME", home}, {"PATH", "/usr/bin:/bin"}})
        .out;
  };
  for (const std::string prog : {"kestro", "kestrod"}) {
    Result help = e2e::Run({Bin(prog), "--help"}, {{"HOME", home}});
    ASSERT_EQ(help.status, 0) << prog;
    std::set<std::string> named;
    static const std::regex option(
        R"((^|[\s\[(,|])(--[a-z][a-z-]*[a-z]|-[a-zA-Z])(?=[\s\],=|]|$))");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option);
         it != std::sregex_iterator(); ++it)
      named.insert((*it)[2]);
    ASSERT_GE(named.size(), 10u) << prog << ": " << help.out;
    const std::string offered = complete(prog, "x", "-");
    for (const std::string& o : named)
      EXPECT_NE(offered.find(o + "\n"), std::string::npos) << prog << " does not complete " << o;
    // And what it offers, the program takes and its --help tells.
    std::istringstream lines(offered);
    for (std::string o; std::getline(lines, o);)
      EXPECT_EQ(named.count(o), 1u) << prog << "'s --help does not name " << o;
    EXPECT_EQ(complete(prog, "--log-format", ""), "text\njson\n") << prog;
  }
  WriteFile(home + "/rules.txt", "*.tmp\n");
  EXPECT_EQ(complete("kestro", "--exclude-from", home + "/rul"), home + "/rules.txt\n");
}

// Every file of the state directory: its name, size and times.
std::map<std::string, std::string> StateFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    files[e.path().string()] = std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + " " +
                               std::to_string(st.st_ctim.tv_sec) + "." +
                               std::to_string(st.st_ctim.tv_nsec);
  }
  return files;
}

// A run with nothing to do writes nothing: the state store's files keep
// their names, sizes and times, run after run.
TEST_F(Daily, ARunWithNothingToDoLeavesTheStoreAsItWas) {
  for (int i = 0; i < 50; i++)
    WriteFile(src + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x");
  for (int run = 0; run < 2; run++) ASSERT_EQ(Kestro({src, dest}).status, 0);
  const auto before = StateFiles(home + "/.kestro");
  ASSERT_FALSE(before.empty());
  for (int run = 0; run < 3; run++) {
    Result r = Kestro({src, dest});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SummaryField(r.out, "Unchanged"), "50") << r.out;
  }
  EXPECT_EQ(StateFiles(home + "/.kestro"), before);
  // A run that has something to do records it (and so changes the store).
  WriteFile(src + "/d0/f0", "changed");
  ASSERT_EQ(Kestro({src, dest}).status, 0);
  EXPECT_NE(StateFiles(home + "/.kestro"), before);
  Result again = Kestro({"--check", src, dest});
  EXPECT_EQ(again.status, 0) << again.out;
}

}  // namespace
}  // namespace kestro::e2e
