/*
 * Checks the command's front end piece by piece: comment trimming and task loading, option
 * parsing, rates, the progress display and the usage text. Cases are mostly tables of literal
 * input and expected result, so a change in wording or rounding shows up as a changed literal.
 * Loading goes through real files in /tmp, while options and rendering are called directly with
 * values built in memory. The two option tables divide the work: the first compares parsed fields
 * with an expected Options, the second asks a predicate about each result. No case starts a sync
 * or needs a terminal, because the width is passed in as a number.
 */
#include "cli/cli.h"
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace kestro::cli {
namespace {

// A "#" starts a comment only outside a JSON string, so the scan has to follow quotes and escapes.
// In "a\"#b" the escaped quote leaves the string open and the "#" stays; in "a\\"#b the backslash
// is itself escaped, the string closes and the "#" cuts. Outside a string a backslash protects
// nothing. A carriage return goes when it is part of a comment and stays otherwise, and a
// backslash at the very end must not make the scan run past the line.
TEST(TrimComments, Lines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"src": "/a#b", # comment)", R"({"src": "/a#b", )"},
      {R"(  # whole line)", "  "},
      {R"("a\"#b" #c)", R"("a\"#b" )"},
      {R"("a\\"#b)", R"("a\\")"},
      {R"(x\#y)", R"(x\)"},
      {"\"v\" #c\r", "\"v\" "},
      {"\"v\"\r", "\"v\"\r"},
      {R"(ends with \)", R"(ends with \)"},
  };
  for (auto& tc : cases) EXPECT_EQ(trimCommentsLine(tc.in), tc.want) << tc.in;
  // Newlines survive the trimming: three lines in, three lines out, the middle one empty. A line
  // number in the trimmed text therefore still fits the user's file.
  EXPECT_EQ(trimComments("a#1\n#2\nb"), "a\n\nb");
}

// Puts the content in a fresh file and returns its path. mkstemp writes the unique name into tmpl,
// hence the writable array; its descriptor is closed and the file opened again by name. The
// unnamed ofstream is destroyed at the end of its statement, so the content is flushed before a
// caller loads the path.
std::string Write(const std::string& content) {
  char tmpl[] = "/tmp/kestro-task-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::ofstream(tmpl) << content;
  return tmpl;
}

// Key names match in any case ("SRC", "Max_Delete"), and the "#" inside the src value outlives the
// trimming that removes the comments around it.
TEST(LoadFile, FieldsCaseAndTypes) {
  Task t;
  std::string p = Write(
      "{\n # the task\n \"SRC\": \"/s#x\", # src\n \"dest\": \"d\",\n \"deletable\": 2,\n"
      " \"debug_level\": 1, \"unknown\": [1], \"Max_Delete\": 7, \"dst\": \"x\"\n}\n");
  ASSERT_FALSE(LoadFile(&t, p));
  EXPECT_EQ(t.MaxDelete, 7);
  // An unknown key is collected, not refused, even when its value is an array. The list comes
  // sorted by name, not in file order: "unknown" stands before "dst" in the file. "dst" is no
  // other spelling of "dest".
  EXPECT_EQ(t.UnknownKeys, (std::vector<std::string>{"dst", "unknown"}));
  EXPECT_EQ(t.SyncSrc, "/s#x");
  EXPECT_EQ(t.SyncDest, "d");
  EXPECT_EQ(t.Deletable, 2);
  EXPECT_EQ(t.DebugLevel, 1);
  // A key that the file leaves out keeps its default.
  EXPECT_EQ(t.IgnoreDirStructure, 0);

  // Refused outright: an empty file, a value of the wrong type, a fraction for an integer, a top
  // level that is no object, a trailing comma, one key given twice in different case, and a debug
  // level of 4 or -1. Deeply nested arrays fail even under a key that would otherwise just be
  // noted as unknown.
  for (const char* bad : {"", "{\"deletable\": \"1\"}", "{\"src\": 3}", "{\"deletable\": 1.5}",
                          "[1]", "{\"src\": \"a\",}", "{\"Src\": \"a\", \"SRC\": \"b\"}",
                          "{\"debug_level\": 4}", "{\"debug_level\": -1}",
                          "{\"x\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}"}) {
    // A new Task for each input, so nothing from one failed load reaches the next.
    Task u;
    EXPECT_TRUE(LoadFile(&u, Write(bad))) << bad;
  }
  Task u;
  EXPECT_EQ(LoadFile(&u, "/no/such/task.json").Message(),
            "open /no/such/task.json: no such file or directory");
}

// Builds the expected options from the defaults and lets the case change only what its arguments
// should change. A parser that also touched another compared field would then fail the case.
Options Want(const std::function<void(Options&)>& set = nullptr) {
  Options o;
  if (set) set(o);
  return o;
}

// Long names take one dash or two, and options may follow the arguments. "--" ends the options, so
// "-check-exist" after it is an argument, and a lone "-" is one too. A value comes after "=" or as
// the next word. In the cases with status 2 the want field is not looked at.
TEST(Options, Semantics) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    Options want;
  } cases[] = {
      {{"t.json"}, 0, Want([](Options& o) { o.args = {"t.json"}; })},
      {{"-check-exist", "t.json"}, 0, Want([](Options& o) {
         o.checkExist = true;
         o.args = {"t.json"};
       })},
      {{"--check-exist", "t.json"}, 0, Want([](Options& o) {
         o.checkExist = true;
         o.args = {"t.json"};
       })},
      {{"--check-exist=true", "t.json"}, 0, Want([](Options& o) {
         o.checkExist = true;
         o.args = {"t.json"};
       })},
      {{"-check-exist=F", "t.json"}, 0, Want([](Options& o) { o.args = {"t.json"}; })},
      {{"t.json", "--check-exist"}, 0, Want([](Options& o) {
         o.checkExist = true;
         o.args = {"t.json"};
       })},
      {{"t.json", "--resync"}, 0, Want([](Options& o) {
         o.resync = true;
         o.args = {"t.json"};
       })},
      {{"--", "-check-exist"}, 0, Want([](Options& o) { o.args = {"-check-exist"}; })},
      {{"-", "x"}, 0, Want([](Options& o) {
         o.args = {"-", "x"};
       })},
      {{}, 0, Want()},
      {{"-n", "t.json", "-P"}, 0, Want([](Options& o) {
         o.dryRun = true;
         o.progress = true;
         o.args = {"t.json"};
       })},
      {{"--dry-run", "--progress", "t.json"}, 0, Want([](Options& o) {
         o.dryRun = true;
         o.progress = true;
         o.args = {"t.json"};
       })},
      {{"--max-delete", "5", "t.json"}, 0, Want([](Options& o) {
         o.maxDelete = 5;
         o.args = {"t.json"};
       })},
      {{"t.json", "-max-delete=0"}, 0, Want([](Options& o) {
         o.maxDelete = 0;
         o.args = {"t.json"};
       })},
      {{"-h"}, 0, Want([](Options& o) { o.help = true; })},
      {{"--help"}, 0, Want([](Options& o) { o.help = true; })},
      {{"--version"}, 0, Want([](Options& o) { o.version = true; })},
      {{"-check-exist=maybe", "t.json"}, 2, Want()},
      {{"-x", "t.json"}, 2, Want()},
      {{"---check-exist"}, 2, Want()},
      {{"--max-delete"}, 2, Want()},
      {{"--max-delete=-1", "t.json"}, 2, Want()},
      {{"--max-delete", "many", "t.json"}, 2, Want()},
  };
  for (auto& tc : cases) {
    Options o;
    std::string err;
    int st = ParseOptions("kestro", tc.argv, &o, &err);
    std::string where = tc.argv.empty() ? "(none)" : tc.argv[0];
    EXPECT_EQ(st, tc.status) << where;
    if (st == 0) {
      EXPECT_EQ(o.checkExist, tc.want.checkExist) << where;
      EXPECT_EQ(o.dryRun, tc.want.dryRun) << where;
      // An unset progress and an explicit false count as equal here; the next table tells them
      // apart.
      EXPECT_EQ(o.progress.value_or(false), tc.want.progress.value_or(false)) << where;
      EXPECT_EQ(o.help, tc.want.help) << where;
      EXPECT_EQ(o.version, tc.want.version) << where;
      EXPECT_EQ(o.maxDelete, tc.want.maxDelete) << where;
      EXPECT_EQ(o.args, tc.want.args) << where;
    } else {
      // The reason, then one line that points at the full list.
      EXPECT_TRUE(err.starts_with("kestro: ")) << err;
      EXPECT_TRUE(err.ends_with("\nTry 'kestro --help' for the options.\n")) << err;
      // Together with the fixed start and end, two newlines mean that the reason itself stays on
      // one line.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    }
  }
}

// Short flags can be joined, and one bad letter refuses the whole group. Each -v adds one to the
// verbosity and each -q takes one off, so -vvq gives 1. With -q the log level becomes at least 2
// but a stricter 3 from the task stays; -vv brings a 3 down to 1. The later of -P and
// --no-progress wins. Comparing progress with false also proves that it was set, since an empty
// optional equals no value.
TEST(Options, NewerOptions) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::function<bool(const Options&)> ok;
  } cases[] = {
      {{"-nP", "t.json"}, 0, [](const Options& o) { return o.dryRun && *o.progress; }},
      {{"-vvq", "t.json"}, 0, [](const Options& o) { return o.verbosity == 1; }},
      {{"--quiet", "-q"}, 0, [](const Options& o) { return o.verbosity == -2; }},
      {{"-q", "t.json"}, 0,
       [](const Options& o) { return o.LogLevel(0) == 2 && o.LogLevel(3) == 3; }},
      {{"-qq", "t.json"}, 0, [](const Options& o) { return o.LogLevel(0) == 3 && o.Silent(); }},
      {{"-vv", "t.json"}, 0, [](const Options& o) { return o.LogLevel(3) == 1 && !o.Silent(); }},
      {{"--no-progress"}, 0, [](const Options& o) { return o.progress == false; }},
      {{"--progress=false"}, 0, [](const Options& o) { return o.progress == false; }},
      {{"-P", "--no-progress"}, 0, [](const Options& o) { return o.progress == false; }},
      {{}, 0, [](const Options& o) { return !o.progress.has_value(); }},
      {{"--exclude", "*.tmp", "--include=keep.tmp", "--exclude", "!odd"}, 0,
       [](const Options& o) {
         // Both options feed one list in command-line order. An include is stored with a leading
         // "!", so an exclude that itself starts with "!" gets a backslash to keep it from being
         // read as an include.
         return o.filters == std::vector<std::string>{"*.tmp", "!keep.tmp", "\\!odd"};
       }},
      {{"--bwlimit", "4M"}, 0, [](const Options& o) { return o.bwlimit == "4M"; }},
      {{"--check", "t.json"}, 0, [](const Options& o) { return o.check; }},
      {{"--log-file", "/tmp/x.log", "--log-format=json"}, 0,
       [](const Options& o) { return o.logFile == "/tmp/x.log" && o.logFormat == "json"; }},
      {{"-nX", "t.json"}, 2, nullptr},
      {{"-nq=1"}, 2, nullptr},
      {{"--bwlimit", "fast"}, 2, nullptr},
      {{"--bwlimit"}, 2, nullptr},
      {{"--log-format", "xml"}, 2, nullptr},
      {{"--exclude-from", "/nonexistent/rules"}, 2, nullptr},
      {{"--exclude", ""}, 2, nullptr},
  };
  for (auto& tc : cases) {
    Options o;
    std::string err;
    int st = ParseOptions("kestro", tc.argv, &o, &err);
    std::string where = tc.argv.empty() ? "(none)" : tc.argv[0] + " ...";
    EXPECT_EQ(st, tc.status) << where << ": " << err;
    // Refused cases carry no predicate, so it is called only after a successful parse.
    if (st == 0 && tc.ok) {
      EXPECT_TRUE(tc.ok(o)) << where;
    }
  }
}

TEST(Options, EveryUsageTextListsEveryOption) {
  std::string usage = UsageText(), help = HelpText();
  for (const OptionSpec& opt : OptionTable()) {
    std::string name = std::string("--") + opt.name;
    EXPECT_NE(usage.find(name), std::string::npos) << name;
    EXPECT_NE(help.find(name), std::string::npos) << name;
    if (opt.shortName == 0) continue;
    // The comma is part of the search because "-n" alone would also be found inside
    // "--no-progress".
    std::string shortName = std::string("-") + opt.shortName;
    EXPECT_NE(usage.find(shortName + ","), std::string::npos) << shortName;
    EXPECT_NE(help.find(shortName + ","), std::string::npos) << shortName;
  }
  size_t start = 0;
  while (start < help.size()) {
    size_t nl = help.find('\n', start);
    std::string line = help.substr(start, nl - start);
    EXPECT_LE(line.size(), 80u) << line;
    start = nl + 1;
  }
}

// Units are powers of 1024 and a bare number counts in KiB: "10" is 10240 bytes, and "1.5G" is 3
// << 29, or 1610612736. Zero is a valid rate, while "nan", a negative number and a unit without a
// number are refused.
TEST(Rates, Parse) {
  struct {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {{"500K", true, 500 << 10}, {"4M", true, 4 << 20}, {"1.5G", true, 3LL << 29},
               {"800B", true, 800},       {"10", true, 10 << 10}, {"0", true, 0},
               {"4MiB", true, 4 << 20},   {"", false, 0},         {"-1M", false, 0},
               {"4T", false, 0},          {"M", false, 0},        {"nan", false, 0}};
  for (auto& c : cases) {
    // No case expects -1, so a parse that reports success without storing a value is caught.
    int64_t got = -1;
    EXPECT_EQ(ParseRate(c.in, &got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(ProgressLines, FitTheTerminal) {
  ProgressState st;
  st.filesDone = 12;
  st.filesTotal = 40;
  st.bytesDone = 77 << 20;
  st.bytesTotal = 229 << 20;
  st.walkDone = true;
  st.rate = 33 << 20;
  // A name too long for 80 columns, with two three-byte characters in the middle, where a careless
  // cut could split one.
  std::string wide = "photos/" + std::string(60, 'a') + "\xe5\x86\x99\xe7\x9c\x9f" +
                     std::string(60, 'b') + "/IMG_0001.JPG";
  st.inFlight = {{wide, 200 << 20, 90 << 20, 90 << 20}, {"small.txt", 100, 0, 0}};
  // Five are in flight but two are listed, which gives the closing line "and 3 more".
  st.inFlightCount = 5;
  for (int width : {20, 40, 80, 200}) {
    auto lines = RenderProgress(st, width);
    // The number of lines is the same at every width: a narrow terminal shortens lines and drops
    // none. Each also stays at least one column short of the width.
    ASSERT_EQ(lines.size(), 5u) << width;
    for (auto& l : lines) EXPECT_LT(Columns(l), width) << width << ": " << l;
    if (width >= 80) {
      // The percentage is cut off, not rounded: 77 / 229 is 33.6%. The time left is rounded: 152
      // MiB at 33 MiB/s is 4.6 s, shown as 5s.
      EXPECT_EQ(lines[0], "Transferred: 77.0 MiB / 229.0 MiB, 33%, 33.0 MiB/s, ETA 5s");
      EXPECT_EQ(lines[1], "Files:       12 / 40");
      EXPECT_TRUE(lines[2].ends_with("/IMG_0001.JPG  45% of 200.0 MiB")) << lines[2];
      EXPECT_EQ(lines[4], "   and 3 more in flight");
    }
  }
  // At 50 columns the words go, every figure stays.
  EXPECT_EQ(RenderProgress(st, 50)[0], "77.0 MiB / 229.0 MiB, 33%, 33.0 MiB/s, ETA 5s");
  {
    // 333 GiB left at 1234.5 MiB/s take about 276 s, hence 4m36s. The 7 GiB checked is shown
    // beside these figures and enters neither the percentage nor the time left.
    ProgressState big = st;
    big.bytesDone = 123LL << 30;
    big.bytesTotal = 456LL << 30;
    big.rate = 1234.5 * (1 << 20);
    big.checkedBytes = 7LL << 30;
    // As the width shrinks, the least needed text goes first: "(sent before)", then the label,
    // then the checked amount, and last the commas and spaces between the figures.
    struct Case {
      int width;
      std::string want;
    } cases[] = {
        {120, "Transferred: 123.0 GiB / 456.0 GiB, 26%, 1.2 GiB/s, ETA 4m36s, 7.0 GiB checked "
              "(sent before)"},
        {80, "Transferred: 123.0 GiB / 456.0 GiB, 26%, 1.2 GiB/s, ETA 4m36s, 7.0 GiB checked"},
        {70, "123.0 GiB / 456.0 GiB, 26%, 1.2 GiB/s, ETA 4m36s, 7.0 GiB checked"},
        {60, "123.0 GiB / 456.0 GiB, 26%, 1.2 GiB/s, ETA 4m36s"},
        {45, "123.0 GiB/456.0 GiB 26% 1.2 GiB/s ETA 4m36s"},
    };
    for (auto& c : cases) EXPECT_EQ(RenderProgress(big, c.width)[0], c.want) << c.width;
  }
  // A large file long enough in flight has its own rate and time left; on
  // a narrow line they go before its name is cut short.
  {
    ProgressState one = st;
    // 100 MiB in 5 seconds is 20 MiB/s, which leaves 10 s for the other 200 MiB.
    one.inFlight = {{"videos/holiday.mov", 300 << 20, 100 << 20, 100 << 20, 5.0}};
    one.inFlightCount = 1;
    EXPECT_EQ(RenderProgress(one, 80)[2],
              " * videos/holiday.mov  33% of 300.0 MiB, 20.0 MiB/s, 10s left");
    EXPECT_EQ(RenderProgress(one, 50)[2], " * videos/holiday.mov  33% of 300.0 MiB");
    EXPECT_EQ(RenderProgress(one, 30)[2], " * videos/holiday.mov  33%");
    // Resumed: what an earlier run sent is done; the rate and the time left
    // are of what this run sends, from its first byte.
    one.inFlight = {{"videos/holiday.mov", 300 << 20, 260 << 20, 20 << 20, 4.0}};
    // 260 of 300 MiB is 86%, but only the 20 MiB of this run count for the rate: over 4 s that is
    // 5 MiB/s, so the last 40 MiB need 8 s.
    EXPECT_EQ(RenderProgress(one, 80)[2],
              " * videos/holiday.mov  86% of 300.0 MiB, 5.0 MiB/s, 8s left");
    // Listed, no byte sent yet (its turn under the cap is to come).
    one.inFlight = {{"videos/holiday.mov", 300 << 20, 0, 0, 0.0}};
    EXPECT_EQ(RenderProgress(one, 80)[2], " * videos/holiday.mov  0% of 300.0 MiB, waiting");
  }
  st.walkDone = false;
  auto lines = RenderProgress(st, 100);
  // Until the walk is done the total can still grow, so neither a percentage nor a time left is
  // given.
  EXPECT_EQ(lines[0], "Transferred: 77.0 MiB / 229.0 MiB found so far, 33.0 MiB/s");
  EXPECT_EQ(lines[1], "Files:       12 / 40 (still counting)");
  // A width found by trying is shown; it goes before the counting note
  // when the line is narrow.
  st.width = 16;
  EXPECT_EQ(RenderProgress(st, 100)[1], "Files:       12 / 40, 16 at once (still counting)");
  EXPECT_EQ(RenderProgress(st, 30)[1], "12 / 40 files, 16 at once");
  st.width = 0;
  // A cut never splits a character.
  std::string cut = FitColumns("ab\xc3\xbc\xc3\xbc\xc3\xbc", 6, true);
  // With true the end of the text is kept, with false the start. The dots take 3 of the 6; the
  // last 3 bytes would begin in the middle of a two-byte character, so only the final whole one
  // stays.
  EXPECT_EQ(cut, "...\xc3\xbc");
  EXPECT_EQ(FitColumns("abcdefgh", 6, false), "abc...");
  // Seconds are padded to two digits, and from an hour up they are left out.
  EXPECT_EQ(HumanDuration(125), "2m05s");
  EXPECT_EQ(HumanDuration(3720), "1h02m");

  // A check counts files compared, and what it found so far.
  ProgressState check;
  check.check = true;
  check.filesDone = 7;
  check.filesTotal = 40;
  check.missing = 2;
  check.differs = 1;
  EXPECT_EQ(RenderProgress(check, 100),
            (std::vector<std::string>{"Checked:     7 / 40 files (still counting)",
                                      "Found:       2 missing, 1 differ"}));
  check.walkDone = true;
  check.failed = 3;
  // The failed count appears only once there is one, and the percentage, 17.5 cut to 17, only
  // after the walk.
  EXPECT_EQ(RenderProgress(check, 100),
            (std::vector<std::string>{"Checked:     7 / 40 files, 17%",
                                      "Found:       2 missing, 1 differ, 3 failed"}));
  for (auto& l : RenderProgress(check, 20)) EXPECT_LT(Columns(l), 20) << l;
}

// A file that ends leaves the files in flight before its bytes count as
// uploaded; the total shown stays where it was.
TEST(ProgressLines, TheTotalNeverStepsBack) {
  sync::RunStats stats;
  stats.plannedBytes = 300 << 20;
  Progress progress(stats, false);
  auto t = stats.BeginTransfer("big.bin", 300 << 20);
  t->done = 300 << 20;
  EXPECT_EQ(progress.State().bytesDone, 300 << 20);
  stats.EndTransfer(t);
  EXPECT_EQ(progress.State().bytesDone, 300 << 20) << "between the end and the record";
  stats.uploadedBytes = 300 << 20;
  // The third reading guards the other side: once the bytes are recorded as uploaded they must not
  // be added to those already shown, which would give 600 MiB.
  EXPECT_EQ(progress.State().bytesDone, 300 << 20);
}

// Pins the opening, the start of the sample task and the ending; the option list between them is
// covered by the test that goes through OptionTable. The version is part of the ending, so a new
// version needs this literal changed too.
TEST(Usage, TextByteForByte) {
  std::string u = UsageText();
  EXPECT_TRUE(
      u.starts_with("\nUsage: kestro [--check-exist] <SyncTaskFile> \n\n--check-exist   "
                    "If check-exist, kestro won't upload same files on dest again. \n"));
  EXPECT_NE(u.find("\n{\n\t\"src\": \"/home/your/sync_dir\",\n\t\"dest\": \"vanto:access_key="),
            std::string::npos);
  EXPECT_TRUE(
      u.ends_with("\t\"deletable\": 0,\n\t\"debug_level\": 1\n}\n\nBuildVersion:\n"
                  "  kestro v3.0.20150529\n"));
}

}  // namespace
}  // namespace kestro::cli
