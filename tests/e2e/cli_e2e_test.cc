// The kestro command's front end, run as a real process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <set>

#include "cli/cli.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;

// Fixture for these tests. Kestro starts the built binary as a child process and Task writes the
// task file it reads, so the checks rest on exit status, the two output streams and what is left
// on disk under home.
class CliTest : public Scenario {
 protected:
  // An empty env is replaced by one holding just HOME, so a run with no variables cannot be asked
  // for by passing {}. A test that passes its own map has to put HOME in it if the run needs a
  // state directory there. args is taken by value because the binary's path is inserted in front.
  Result Kestro(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    if (env.empty()) env = {{"HOME", home}};
    args.insert(args.begin(), Bin("kestro"));
    return e2e::Run(args, env);
  }
  // The path is the same on each call, so a second Task in one test overwrites the first. Build
  // the task right before the run that reads it, or reuse the returned path only while its body is
  // still the wanted one.
  std::string Task(const std::string& body) {
    std::string p = home + "/task.json";
    WriteFile(p, body);
    return p;
  }
};

TEST_F(CliTest, NoArgumentsPrintsUsageAfterCreatingTheStateDirectory) {
  Result r = Kestro({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("\nUsage: kestro [--check-exist] <SyncTaskFile> \n"));
  EXPECT_TRUE(r.out.ends_with("BuildVersion:\n  kestro v3.0.20150529\n")) << r.out;
  EXPECT_TRUE(fs::is_directory(home + "/.kestro"));
}

// Two exit codes are kept apart here: 255 when no state directory can be had at all, and 1 for the
// usage text, which is reached only once the directory exists.
TEST_F(CliTest, HomeLookup) {
  // PATH is there to make the map non-empty; otherwise Kestro would fill in HOME and the lookup
  // would succeed.
  Result none = Kestro({}, {{"PATH", "/usr/bin"}});
  EXPECT_EQ(none.status, 255);
  EXPECT_NE(none.err.find("[WARN]"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("GetConfigDir failed failed:\n ==> $HOME not found ~ GetConfigDir failed"),
            std::string::npos)
      << none.err;

  // With HOME unset, HOMEPATH is used instead. The test does not make hp beforehand, so the run
  // has to create the missing parent along with .kestro.
  Result hp = Kestro({}, {{"HOMEPATH", home + "/hp"}});
  EXPECT_EQ(hp.status, 1);
  EXPECT_TRUE(fs::is_directory(home + "/hp/.kestro"));

  // A regular file as HOME: no directory can be made beneath it, so the lookup succeeds and the
  // creation fails.
  WriteFile(home + "/file", "x");
  Result blocked = Kestro({}, {{"HOME", home + "/file"}});
  EXPECT_EQ(blocked.status, 255) << "state directory cannot be created";
}

TEST_F(CliTest, OptionErrorsExit2) {
  // One case for each way an option goes wrong: an unknown name, a value that is not a boolean,
  // and an option at the end of the line with its value missing. The single-dash spellings show
  // that "-name" is read as a long option.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-nope", "t.json"}, {"-check-exist=maybe", "t.json"},
        {"t.json", "--max-delete"}}) {
    Result r = Kestro(args);
    EXPECT_EQ(r.status, 2) << args[0];
    // The reason and where to look, not a screenful of options.
    EXPECT_NE(r.err.find("Try 'kestro --help' for the options."), std::string::npos) << r.err;
    // Two newlines are the whole message: one line for the reason and one for the pointer to
    // --help.
    EXPECT_EQ(Count(r.err, "\n"), 2) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // The first argument is a regular file, so it is read as a task file and the second is one too
  // many. Two arguments are accepted when the first is a source directory, as in
  // OneOffRunsWithoutATaskFile.
  Result two = Kestro({Task("{}"), "second.json"});
  EXPECT_EQ(two.status, 2);
  EXPECT_NE(two.err.find("unexpected argument \"second.json\""), std::string::npos) << two.err;
}

TEST_F(CliTest, HelpAndVersionExit0OnStandardOutput) {
  for (const char* opt : {"-h", "--help", "-help"}) {
    Result r = Kestro({opt});
    EXPECT_EQ(r.status, 0) << opt;
    EXPECT_TRUE(r.err.empty()) << r.err;
    for (const char* part : {"--dry-run", "--max-delete N", "--progress", "\"max_delete\"",
                             "vanto:access_key=", "Exit status:", "  6  deletions held back"})
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
    EXPECT_TRUE(r.out.ends_with("  kestro v3.0.20150529\n"));
  }
  Result v = Kestro({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "kestro v3.0.20150529\n");
  // Options after the task file count too.
  Result late = Kestro({Task("{}"), "--version"});
  // The body "{}" would end with status 1 if it were loaded, as src and dest are missing. Status 0
  // therefore shows that --version is acted on before the task file is.
  EXPECT_EQ(late.status, 0);
}

TEST_F(CliTest, TaskFileChecksAtOpening) {
  std::string src = home + "/src";
  fs::create_directories(src);
  // extra is spliced in after the dest value, so it starts with a comma when not empty. The first
  // row is the one that succeeds: an unknown key earns a message but does not stop the run. The
  // last row hides the overlap behind "..", so the paths must be normalised before they are
  // compared: src/../src/x is src/x.
  struct Case {
    std::string extra, dest;
    int status;
    std::string want;
  } cases[] = {
      {", \"deleteable\": 1, \"Dst\": 2", home + "/d", 0,
       "Unknown key \"deleteable\" in the task file"},
      {"", "vanto:access_key=ak&secret_key=sk", 1,
       "a bucket destination names its bucket: add bucket=NAME to the description"},
      {"", "vanto:bucket=b", 1, "bucket destination lacks access_key, secret_key"},
      {"", src + "/inside", 1, "overlap (one lies inside the other)"},
      {"", home, 1, "overlap (one lies inside the other)"},
      {"", home + "/d;" + src + "/../src/x", 1, "overlap"},
  };
  for (auto& tc : cases) {
    Result r = Kestro({Task("{\"src\": \"" + src + "\", \"dest\": \"" + tc.dest + "\"" +
                            tc.extra + "}")});
    EXPECT_EQ(r.status, tc.status) << tc.dest << "\n" << r.err;
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err;
    // A failing run must leave the source untouched. The check runs for each failing row, though
    // it is the "/inside" destination that would create the directory.
    if (tc.status != 0) {
      EXPECT_FALSE(fs::exists(src + "/inside")) << "nothing nested";
      // The last line says it in words, not "invalid argument".
      EXPECT_TRUE(LastLine(r.err).starts_with("kestro: ")) << r.err;
      EXPECT_NE(LastLine(r.err).find(tc.want), std::string::npos) << r.err;
    }
  }
}

TEST_F(CliTest, TaskFileFailures) {
  // exists chooses between a written task file and a path that is not there; body is ignored when
  // it is false. The row with "#" comments gets as far as the check for src, which shows that
  // comments are dropped before parsing. In the last row the JSON escape turns into a real NUL, at
  // which a C path call would cut the name down to "/dir".
  struct Case {
    std::string body;
    bool exists;
    std::string want;
  } cases[] = {
      {"", false, "config.Load failed: failed:\n ==> open "},
      {"", true, "config.Load failed: failed:\n"},
      {"{\"src\": \"/x\", \"deletable\": \"1\"}", true, "config.Load failed: failed:\n"},
      {"{\"src\": \"/x\"}", true, "Invalid conf: src or dest is not specified"},
      {"# only\n{\"dest\": \"/y\" # note\n}", true, "Invalid conf: src or dest is not specified"},
      // Values that would silently mean something else.
      {"{\"src\": \"/x\", \"dest\": \"/y\", \"max_delete\": -1}", true,
       "\"max_delete\" must be 0 or more, not -1"},
      {"{\"src\": \"/x\", \"dest\": \"/y\", \"dest\": \"/z\"}", true,
       "\"dest\" is given twice; give each key once"},
      {"{\"src\": \"/dir\\u0000/etc\", \"dest\": \"/y\"}", true,
       "\"src\" holds a NUL character"},
  };
  for (auto& tc : cases) {
    std::string path = tc.exists ? Task(tc.body) : home + "/missing.json";
    Result r = Kestro({path});
    EXPECT_EQ(r.status, 1) << tc.body;
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[WARN]"), std::string::npos);
  }
}

// The kind and size of the file have to be checked before it is read: opening a FIFO for reading
// blocks until a writer comes, and /dev/zero never ends. A regression here shows as a hang or a
// huge read rather than as a wrong message.
TEST_F(CliTest, TaskFilesThatAreNoFilesOrTooLargeFailAtOnce) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, "is not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "is not a regular file"},
      {"directory", [](const std::string& p) { fs::create_directories(p); },
       "is not a regular file"},
      {"300 MB",
       [](const std::string& p) {
         WriteFile(p, "{");
         // Growing the file by resize avoids writing the data. 300 << 20 is 314572800 bytes, far
         // above the limit of 1048576, which is 1 MiB.
         fs::resize_file(p, 300 << 20);
       },
       "is larger than 1048576 bytes"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The index of the case goes into the name, giving task-0.json to task-3.json. Each make needs
    // a path that does not exist yet, since mkfifo and create_symlink fail on one that does.
    std::string path = home + "/task-" + std::to_string(&tc - cases) + ".json";
    tc.make(path);
    Result r = Kestro({path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("config.Load failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path + " " + tc.want), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, UnregisteredSchemeFailsToOpenAndCreatesNoStore) {
  Result r = Kestro({Task("{\"src\": \"" + home + "\", \"dest\": \"nosuch:bucket=b\"}")});
  EXPECT_EQ(r.status, 1);
  // The record is matched up to "kestro.cc:" and no further, so the line number that follows may
  // change without breaking the test.
  EXPECT_NE(r.err.find("kestro.Open failed failed:\n ==> invalid argument ~ kestro.Open failed\n"
                       " ==> service/kestro.cc:"),
            std::string::npos)
      << r.err;
  // The last line names the kinds a destination may be.
  EXPECT_TRUE(r.err.ends_with("kestro: \"nosuch:\" is no kind of destination kestro knows: a "
                              "destination is vanto:... (a bucket), local:... or a directory path "
                              "(a directory whose name holds \":\" is written ./NAME)\n"))
      << r.err;
  // The state directory itself is made early, as for a run with no arguments, but the destination
  // has to be accepted before a store is put in it.
  EXPECT_TRUE(fs::is_empty(home + "/.kestro"));
}

TEST_F(CliTest, AnotherRunHoldingTheStoreIsToldInPlainWords) {
  std::string src = home + "/src", dest = home + "/dest";
  fs::create_directories(src);
  std::string task = Task("{\"src\": \"" + src + "\", \"dest\": \"" + dest + "\"}");
  // This first run has to succeed, because it creates the store whose lock is taken below.
  ASSERT_EQ(Kestro({task}).status, 0);
  // Hold the store's lock the way a running kestro does.
  std::string store;
  // The store's name is not known to the test, so it is found by its .db extension. If none were
  // found, store would stay empty, the open of "/LOCK" would fail and the ASSERT on fd would end
  // the test.
  for (auto& e : fs::directory_iterator(home + "/.kestro"))
    if (e.path().extension() == ".db") store = e.path();
  int fd = open((store + "/LOCK").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Zeroed l_start and l_len with SEEK_SET cover the whole file, however long it grows. F_SETLK
  // returns at once instead of waiting, so a lock already held by someone else fails the ASSERT
  // rather than hanging the test.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  // The lock belongs to this process, so the child sees it held.
  Result r = Kestro({task});
  // Closing the descriptor drops the lock, so this must stay after the child's run. POSIX drops a
  // process's record locks when it closes any descriptor of the file, so nothing in this process
  // may open and close LOCK in between either.
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("another kestro run is using this task's state store"), std::string::npos)
      << r.err;
}

TEST_F(CliTest, SecretKeyNeverReachesTheLog) {
  std::string canary = "CANARY-s3cr3t-9f2";
  // Each row drives the secret through a different error path, and want names the error expected
  // there, so a row cannot pass by failing earlier for another reason. threshold=x is used where
  // the description itself has to be printed, which shows the secret replaced by *** and the other
  // parameters kept as written.
  struct Case {
    std::string dest;
    int status;
    std::string want;
  } cases[] = {
      // A destination list whose cloud member cannot be opened.
      {home + "/d;vanto:access_key=ak&secret_key=" + canary + "&bucket=b&threshold=x", 1,
       "OpenDest failed: vanto:access_key=ak&secret_key=***&bucket=b&threshold=x"},
      {"nosuch:secret_key=" + canary + ";" + home + "/d", 1,
       "destination 1 of 2 in the list is neither"},
      // The tail of a secret that looks like a scheme is no destination either.
      {"vanto:access_key=ak&bucket=b&secret_key=SK1;abc:" + canary, 1,
       "destination 2 of 2 in the list is neither"},
      // The parameter name percent-encoded: still the secret, still hidden.
      {home + "/d;vanto:access_key=ak&secret%5Fkey=" + canary + "&bucket=b&threshold=x", 1,
       "&secret%5Fkey=***&bucket=b"},
      // Parameters separated by ";" are refused, never opened as directories.
      {"vanto:access_key=ak&bucket=b&rs_host=http://127.0.0.1:1;secret_key=" + canary +
           ";bucket=photos",
       1, "destination 2 of 3 in the list is neither vanto:..., local:... nor an absolute path"},
      // A ";" inside the secret: its tail is no destination either.
      {"vanto:access_key=ak&bucket=b&secret_key=SKpart1;" + canary, 1,
       "destination 2 of 2 in the list is neither"},
      // A misspelt parameter changes where data goes: refused, the known ones listed.
      {"vanto:access_key=ak&secret_key=" + canary + "&bucket=b&key_prefx=backup/", 1,
       "unknown parameter \"key_prefx\" in a vanto description (known: access_key, "
       "secret_key, bucket, threshold, key_prefix, persistent_ops, persistent_notify_url, "
       "persistent_pipeline, rs_host, up_host)"},
      // Half the endpoints: the other half would be the public service, with
      // the signed tokens. Refused, naming the missing one.
      {"vanto:access_key=ak&secret_key=" + canary + "&bucket=b&rs_host=http://127.0.0.1:1", 1,
       "bucket b: rs_host is given without up_host: give both"},
      {"vanto:access_key=ak&secret_key=" + canary + "&bucket=b&up_host=http://127.0.0.1:1", 1,
       "bucket b: up_host is given without rs_host: give both"},
      {"local:base=" + home + "/d&symlnk=skip", 1,
       "unknown parameter \"symlnk\" in a local description (known: base, symlink)"},
      // Opened, but nothing listens there: the run stops before any upload.
      {"vanto:access_key=ak&secret_key=" + canary +
           "&bucket=b&rs_host=http://127.0.0.1:1&up_host=http://127.0.0.1:1",
       5, "Stopping: cannot reach http://127.0.0.1:1 for bucket b"},
  };
  for (auto& tc : cases) {
    // Level 0 is the most talkative one, so the log has the most chances to show the secret.
    Result r = Kestro({Task("{\"src\": \"" + home + "\", \"dest\": \"" + tc.dest +
                            "\", \"debug_level\": 0}")});
    EXPECT_EQ(r.status, tc.status) << r.err;
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(canary), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(canary), std::string::npos);
    // These two paths are relative, so they look in the test's working directory, which is where a
    // child would create a directory if it took a piece of the destination for a relative path.
    EXPECT_FALSE(fs::exists("secret_key=" + canary)) << "no directory named after the secret";
    EXPECT_FALSE(fs::exists(canary)) << "no directory named after the secret";
    // The next row starts without the state left by this one.
    fs::remove_all(home + "/.kestro");
  }
}

TEST_F(CliTest, LogLevelsFilesAndJSON) {
  std::string src = home + "/src";
  fs::create_directories(src + "/d");
  // Both files hold 5 bytes, and this name has a space and quotes so that the JSON check at the
  // end of the test has something to escape.
  WriteFile(src + "/a.txt", "alpha");
  WriteFile(src + "/d/b \"q\".txt", "beta!");
  // Removing the state and the destination makes each run copy both files again. Without that,
  // later runs would find nothing to send and log less, and the expectations on info and debug
  // lines would no longer hold.
  auto task = [&](int level) {
    fs::remove_all(home + "/.kestro");
    fs::remove_all(home + "/dest");
    return Task("{\"src\": \"" + src + "\", \"dest\": \"" + home +
                "/dest\", \"debug_level\": " + std::to_string(level) + "}");
  };
  // -v moves one level from the task's; -q means warnings and errors only,
  // -qq errors only (and no summary), whatever the task's level. A task at
  // the default level (debug) writes lines for every file; -q none of them.
  struct {
    // Level 0 shows debug lines, 1 stops at info, and 2 shows neither. Each -v takes one off: 2
    // with -v gives 1, so info without debug, and 2 with -vv gives 0, so both. In -vq the two
    // letters cancel out and level 0 keeps its debug lines.
    int level;
    std::vector<std::string> opts;
    bool info, debug, summary;
  } levels[] = {{1, {}, true, false, true},         {1, {"-v"}, true, true, true},
                {1, {"-q"}, false, false, true},    {2, {"-vv"}, true, true, true},
                {2, {"-v"}, true, false, true},     {0, {"--quiet"}, false, false, true},
                {0, {"-qq"}, false, false, false},  {3, {"-q"}, false, false, true},
                {0, {"-vq"}, true, true, true}};
  for (auto& c : levels) {
    std::vector<std::string> args = c.opts;
    args.push_back(task(c.level));
    Result r = Kestro(args);
    std::string where = std::to_string(c.level) + (c.opts.empty() ? "" : " " + c.opts[0]);
    EXPECT_EQ(r.status, 0) << where << r.err;
    EXPECT_EQ(r.err.find("[INFO]") != std::string::npos, c.info) << where;
    EXPECT_EQ(r.err.find("[DEBUG]") != std::string::npos, c.debug) << where;
    if (!c.info) {
      // Stronger than the two searches above: with info off, standard error must be empty, so a
      // stray warning in an ordinary run fails here.
      EXPECT_EQ(r.err, "") << where << ": a clean run has nothing to warn of";
    }
    EXPECT_EQ(r.out.find("Uploaded:") != std::string::npos, c.summary) << where << r.out;
    EXPECT_TRUE(r.out.ends_with("Sync done!\n")) << where << ": the last line stays";
  }
  // At the task's default level every file costs lines; with -q none.
  Result chatty = Kestro({task(0)});
  EXPECT_GE(Count(chatty.err, "\n"), 4) << chatty.err;

  // A log file gets every record, appended; the console keeps warnings.
  std::string logFile = home + "/kestro.log";
  WriteFile(logFile, "earlier line\n");
  WriteFile(src + "/.kesignore", "[unclosed\n");  // an unusable ignore file: an error
  // The log file and the console are held to different rules. The file gets info and error records
  // after its earlier line, while the console gets the error but no info, although the task is at
  // level 1.
  Result logged = Kestro({"--log-file", logFile, task(1)});
  std::string log = ReadFile(logFile);
  EXPECT_TRUE(log.starts_with("earlier line\n")) << log;
  EXPECT_NE(log.find("[INFO]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_EQ(logged.err.find("[INFO]"), std::string::npos) << logged.err;
  EXPECT_NE(logged.err.find("[ERROR]"), std::string::npos) << logged.err;
  struct stat st;
  ASSERT_EQ(stat(logFile.c_str(), &st), 0);
  // The ignore file has to go before the JSON run, whose loop expects each record to be at level
  // info; its error record would fail that.
  fs::remove(src + "/.kesignore");
  Result noDir = Kestro({"--log-file", home + "/no/such/dir/x.log", task(1)});
  EXPECT_EQ(noDir.status, 1);
  EXPECT_NE(noDir.err.find("cannot open the log file " + home + "/no/such/dir/x.log"),
            std::string::npos)
      << noDir.err;

  // JSON: every line one object; the sent file's record names key and bytes.
  Result j = Kestro({"--log-format=json", task(1)});
  EXPECT_EQ(j.status, 0) << j.err;
  int lines = 0, puts = 0;
  size_t start = 0;
  while (start < j.err.size()) {
    size_t nl = j.err.find('\n', start);
    std::string line = j.err.substr(start, nl - start);
    start = nl + 1;
    lines++;
    EXPECT_TRUE(line.starts_with("{\"time\":\"") && line.ends_with("}")) << line;
    EXPECT_NE(line.find("\"level\":\"info\""), std::string::npos) << line;
    // The record shows the key as JSON text, so the quotes in the file name appear with a
    // backslash before them. Key and size are looked for together because a.txt also has 5 bytes.
    if (line.find("\"message\":\"Put ") != std::string::npos &&
        line.find("\"key\":\"d/b \\\"q\\\".txt\",\"bytes\":5") != std::string::npos)
      puts++;
  }
  EXPECT_GT(lines, 2);
  EXPECT_EQ(puts, 1) << j.err;
}

TEST_F(CliTest, TaskFileMistakesAreToldInPlainWords) {
  struct {
    std::string body, want;
  } cases[] = {
      {R"({"src": "/x", "dest": "/y", "deletable": true})",
       "\"deletable\" takes 0 or 1, not a boolean (true)"},
      {R"({"src": 5, "dest": "/y"})", "\"src\" takes a text in double quotes, not a number (5)"},
      {R"({"src": "/x", "dest": "/y", "transfers": "4"})",
       "\"transfers\" takes \"auto\" or a number of files from 1 to 128, not a text (\"4\")"},
      {R"({"src": "/x", "dest": "/y", "transfers": 0})",
       "\"transfers\" must be \"auto\" or from 1 to 128, not 0"},
      {R"({"src": "/x", "dest": "/y", "transfers": "auto", "max_transfers": 500})",
       "\"max_transfers\" must be from 1 to 128, not 500"},
      {"{\"src\": \"/x\",\n \"dest\": \"/y\",\n}",
       "not valid JSON at line 3, column 1: unexpected '}'; expected string literal (a comma "
       "after the last entry?)"},
      {"{\"src\": \"/x\"\n \"dest\": \"/y\"}",
       "at line 2, column 7: unexpected string literal; expected '}' (a comma missing between two "
       "entries?)"},
      {"  \n# nothing but a comment\n", "the task file is empty"},
      {"[1, 2]", "must hold one JSON object, {...}, not a list"},
      {R"({"src": "/x", "dest": "/y", "exclude": [1]})",
       "\"exclude\" takes a pattern or a list of patterns (texts of one line), not a number (1)"},
      {R"({"src": "/x", "dest": "/y", "bwlimit": "fast"})",
       "\"bwlimit\" takes a rate such as \"500K\" or \"4M\""},
      {R"({"src": "/x", "dest": "/y", "deletable": "yes"})",
       "\"deletable\" takes 0 or 1, not a text (\"yes\")"},
  };
  // The record, and then one line a person reads first: the last one,
  // naming the task file and what is wrong with it.
  auto lastLine = [](std::string err) {
    while (!err.empty() && err.back() == '\n') err.pop_back();
    // For a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
    return err.substr(err.rfind('\n') + 1);
  };
  // Must stay the path that Task writes, because the last line is compared with it.
  const std::string path = home + "/task.json";
  for (auto& c : cases) {
    Result r = Kestro({Task(c.body)});
    EXPECT_EQ(r.status, 1) << c.body;
    EXPECT_NE(r.err.find("config.Load failed: failed:\n ==> "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.body << "\n" << r.err;
    const std::string last = lastLine(r.err);
    EXPECT_TRUE(last.starts_with("kestro: " + path + ": ")) << last;
    EXPECT_NE(last.find(c.want), std::string::npos) << last;
    // Wording from the parser's own exceptions must not reach the user; nlohmann's messages, for
    // one, carry "json.exception".
    for (const char* internal : {"Go struct", "json.exception", "unmarshal"})
      EXPECT_EQ(r.err.find(internal), std::string::npos) << r.err;
  }
  // What is missing is named; the record stays as it was.
  const std::pair<std::string, std::string> missing[] = {
      {R"({"src": "/x"})", "\"dest\" is missing"},
      {R"({"dest": "/y"})", "\"src\" is missing"},
      {"{}", "\"src\" and \"dest\" are missing"}};
  // want is matched directly after the path, so a message naming both keys cannot pass for one
  // that names a single key.
  for (auto& [body, want] : missing) {
    Result r = Kestro({Task(body)});
    EXPECT_EQ(r.status, 1) << body;
    EXPECT_NE(r.err.find("Invalid conf: src or dest is not specified"), std::string::npos);
    EXPECT_TRUE(lastLine(r.err).starts_with("kestro: " + path + ": " + want)) << r.err;
  }
  // A host without its scheme is no URL, and is told so before any request.
  fs::create_directories(home + "/src");
  Result url = Kestro({Task("{\"src\": \"" + home + "/src\", \"dest\": \"vanto:access_key=a&"
                            "secret_key=b&bucket=c&rs_host=127.0.0.1:9&up_host=127.0.0.1:9\"}")});
  EXPECT_EQ(url.status, 1);
  EXPECT_NE(url.err.find("rs_host \"127.0.0.1:9\" is not a URL: give it as http://HOST[:PORT]"),
            std::string::npos)
      << url.err;
}

TEST_F(CliTest, FiltersFromTheCommandLineAndTheTask) {
  std::string src = home + "/src", dest = home + "/dest";
  fs::create_directories(src + "/cache");
  for (const char* f : {"a.txt", "a.tmp", "keep.tmp", "x.log", "c.bak", "cache/big.bin",
                        "!bang", "notes.md"})
    WriteFile(src + "/" + f, f);
  WriteFile(src + "/.kesignore", "*.log\n");
  // The comment and the blank line must not count as patterns. *.md would drop notes.md, but the
  // task's include brings it back, so an include from one source overrides an exclude from
  // another.
  WriteFile(home + "/rules", "# from a file\n\n/cache\n*.md\n");
  std::string task = Task("{\"src\": \"" + src + "\", \"dest\": \"" + dest +
                          "\", \"exclude\": \"*.bak\", \"include\": [\"notes.md\"]}");
  // keep.tmp matches *.tmp and is let back in by the include. "!bang" is excluded as a file of
  // that literal name, not read as a negated pattern.
  Result r = Kestro({"--exclude", "*.tmp", "--include=keep.tmp", "--exclude-from", home + "/rules",
                     "--exclude", "!bang", task});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> got;
  for (auto& e : fs::recursive_directory_iterator(dest))
    if (e.is_regular_file()) got.insert(fs::relative(e.path(), dest).string());
  EXPECT_EQ(got, (std::set<std::string>{".kesignore", "a.txt", "keep.tmp", "notes.md"}));
  // a.tmp, x.log, c.bak, !bang and the directory cache
  EXPECT_EQ(SummaryField(r.out, "Skipped"), "5 (5 ignored)") << r.out;

  // A pattern that cannot be used sends nothing.
  fs::remove_all(dest);
  // With the earlier copy and its state gone, a destination found afterwards could only have been
  // made by the failing run.
  fs::remove_all(home + "/.kestro");
  Result bad = Kestro({"--exclude", "[unclosed", task});
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_NE(bad.err.find("the filters (--exclude, --include, \"exclude\", \"include\") cannot be "
                         "used"),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(CliTest, HomeInPathsAndRelativePaths) {
  fs::create_directories(home + "/photos");
  WriteFile(home + "/photos/p.jpg", "jpeg");
  std::string elsewhere = TempDir("cwd");
  // "~/" is the home directory, wherever the run starts.
  Result r = Kestro({Task(R"({"src": "~/photos", "dest": "local:base=~/copy;~/copy2"})")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home + "/copy/p.jpg"), "jpeg");
  EXPECT_EQ(ReadFile(home + "/copy2/p.jpg"), "jpeg");
  // Only a leading "~/": "~user" and "a/~/b" are names like any other.
  EXPECT_EQ(cli::ExpandHome("~other/x"), "~other/x");
  EXPECT_EQ(cli::ExpandHome("a/~/b"), "a/~/b");
  fs::remove_all(elsewhere);
}

TEST_F(CliTest, BandwidthCapSlowsTheRunDown) {
  std::string src = home + "/src";
  fs::create_directories(src);
  WriteFile(src + "/four.bin", std::string(4 << 20, 'b'));
  std::string task = Task("{\"src\": \"" + src + "\", \"dest\": \"" + home + "/dest\"}");
  // steady_clock does not jump when the system time is set. The interval includes starting the
  // process, which can only lengthen it, so the test sets a lower bound and no upper one: a slow
  // machine cannot make it fail.
  auto t0 = std::chrono::steady_clock::now();
  Result r = Kestro({"--bwlimit", "2M", task});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home + "/dest/four.bin").size(), size_t(4 << 20));
  // 4 MiB at 2 MiB a second: the last bytes may go no sooner than 1.5 s in.
  EXPECT_GE(secs, 1.5) << "the cap was not applied";
}

// A mistyped destination never becomes a directory: a URL of another
// service or a scheme in another case is no path, and a path whose parent
// is missing (a disk not mounted) is not made. Nothing is created, and the
// last line of standard error says why.
TEST_F(CliTest, AMistypedDestinationIsRefusedAndNothingIsMade) {
  fs::create_directories(home + "/src");
  WriteFile(home + "/src/a.txt", "a");
  const std::string known = "is no kind of destination kestro knows: a destination is vanto:";
  // lastLine is a prefix of the expected message. absent is the topmost path that a wrong run
  // would create, such as home/no for home/no/such/dir; left empty, it skips that check.
  struct Case {
    std::string dest, lastLine, absent;
  } cases[] = {
      {"s3://bucket/path", "kestro: \"s3:\" " + known, home + "/s3:"},
      {"Vanto:access_key=a&secret_key=s&bucket=b", "kestro: \"Vanto:\" " + known, ""},
      {"https://example.com/x", "kestro: \"https:\" " + known, home + "/https:"},
      {home + "/unmounted/photos",
       "kestro: the destination " + home + "/unmounted/photos cannot be made: its parent "
           "directory " + home + "/unmounted does not exist",
       home + "/unmounted"},
      {"local:base=" + home + "/no/such/dir",
       "kestro: the destination " + home + "/no/such/dir cannot be made", home + "/no"},
  };
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process and is inherited by the child. It is put
  // back after the last run, so keep to EXPECT in between: a failing ASSERT would return early and
  // leave the following tests in this directory.
  fs::current_path(home);  // where a relative directory would be made
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    // Building the body with the JSON library leaves the quoting of paths and destinations to
    // dump().
    Result r = Kestro({Task(nlohmann::json{{"src", home + "/src"}, {"dest", c.dest}}.dump())});
    EXPECT_EQ(r.status, 1);
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    std::string last = err.substr(err.rfind('\n') + 1);
    EXPECT_TRUE(last.starts_with(c.lastLine)) << last;
    EXPECT_EQ(r.err.find("secret_key=s"), std::string::npos) << "no secret echoed";
    if (!c.absent.empty()) {
      EXPECT_FALSE(fs::exists(c.absent));
    }
    // This holds for each row because no earlier run in this home has succeeded. The successful
    // run, which leaves a store behind, therefore comes after the loop.
    EXPECT_TRUE(fs::is_empty(home + "/.kestro")) << "no state store";
  }
  // The last directory of a destination is made, as before.
  Result ok = Kestro({Task(nlohmann::json{{"src", home + "/src"}, {"dest", home + "/new"}}.dump())});
  fs::current_path(cwd);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ReadFile(home + "/new/a.txt"), "a");
}

// A run without a task file: kestro SRC DEST, with --delete for
// "deletable"; the keys of a bucket from the environment.
TEST_F(CliTest, OneOffRunsWithoutATaskFile) {
  const std::string src = home + "/src", dest = home + "/dest";
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/d/b.txt", "b");
  Result first = Kestro({src, dest});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(SyncDone(first.out)) << first.out;
  EXPECT_EQ(ReadFile(dest + "/d/b.txt"), "b");
  // The removed file is followed through two runs. The first keeps the copy and uploads nothing,
  // so the SRC DEST pair leads back to the same state without a task file. The second, with
  // --delete, still knows of the file and removes exactly that one.
  fs::remove(src + "/a.txt");
  Result kept = Kestro({src, dest});
  EXPECT_EQ(kept.status, 0);
  EXPECT_TRUE(fs::exists(dest + "/a.txt")) << "nothing is deleted without --delete";
  EXPECT_EQ(SummaryField(kept.out, "Uploaded"), "0 (0 B)") << "the same state as before";
  Result deleted = Kestro({"--delete", src, dest});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_FALSE(fs::exists(dest + "/a.txt"));
  EXPECT_EQ(SummaryField(deleted.out, "Deleted"), "1");

  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  // The emulator answers for both endpoints; both are named because one without the other is
  // refused. The description has no keys, so they can come only from the environment of the run
  // below.
  const std::string bucket = "vanto:bucket=one&rs_host=" + emu.url + "&up_host=" + emu.url;
  // A map given here replaces the default one, so HOME has to be listed again beside the keys.
  Result up = Kestro({src, bucket}, {{"HOME", home},
                                     {"KESTRO_ACCESS_KEY", "test-ak"},
                                     {"KESTRO_SECRET_KEY", "test-sk"}});
  EXPECT_EQ(up.status, 0) << up.err;
  // The object's key is the path relative to the source. a.txt was removed above, so d/b.txt is
  // the file left to send.
  EXPECT_EQ(Bucket(emu, "one").count("d/b.txt"), 1u);

  Result three = Kestro({src, dest, "extra"});
  EXPECT_EQ(three.status, 2);
  EXPECT_NE(three.err.find("unexpected argument \"extra\""), std::string::npos) << three.err;
  // With a task file the deletion setting belongs in the file, so the option is refused as a usage
  // error with status 2, before anything is synced.
  Result withTask = Kestro({"--delete", Task("{\"src\": \"" + src + "\", \"dest\": \"" + dest +
                                             "\"}")});
  EXPECT_EQ(withTask.status, 2);
  EXPECT_NE(withTask.err.find("--delete goes with SRC DEST"), std::string::npos) << withTask.err;
}

}  // namespace
}  // namespace kestro::e2e
