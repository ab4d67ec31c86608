// How a run ends, as a script sees it: exit status, summary and last line of
// the real kestro binary, for runs that worked, half worked or could not
// work at all, against real directories and the real emulator.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "etag_of.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::EmuProcess;

// Starts the kestro binary as a child process and judges each run by what it leaves: exit status,
// last line, summary fields, log lines and the files or objects at the destination. The statuses
// expected are 0 for success, 3 for a source that cannot be walked, 4 for a partial run, 5 for an
// early stop, 6 for deletions held back, 7 for differences found by a check and 130 after Ctrl-C.
// Runs in one test share the records under home/.kestro, so their order matters and some cases
// remove that directory first. Tests about permissions run the binary as user 65534, since root is
// not held back by mode bits.
constexpr int kNobody = 65534;

class HonestRun : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    // The unprivileged user has to enter home and write there. This comes after the base set-up
    // because fs::permissions throws when the path does not exist.
    fs::permissions(home, fs::perms::all);
  }

  struct Task {
    // The constructor lets a test write {src, dest} or {src, dest, 1} and leave out the rest: no
    // deletions and no further members.
    Task(std::string s, std::string d, int del = 0, std::string more = "")
        : src(std::move(s)), dest(std::move(d)), deletable(del), extra(std::move(more)) {}
    std::string src, dest;
    int deletable;
    std::string extra;  // more task-file members, with a leading comma
  };
  // Runs kestro on the task; as the unprivileged user when asked (the
  // caller hands it the files first).
  Result Kestro(const Task& t, std::vector<std::string> opts = {}, bool asNobody = false) {
    std::string task = home + "/task.json";
    // The JSON is put together as text, so src and dest must not hold quotes or backslashes. extra
    // lands just before the closing brace, which is why it starts with a comma: ", \"max_delete\":
    // 1" follows the debug_level member.
    WriteFile(task, "{\"src\": \"" + t.src + "\", \"dest\": \"" + t.dest + "\", \"deletable\": " +
                        std::to_string(t.deletable) + ", \"debug_level\": 1" + t.extra + "}\n");
    std::vector<std::string> argv;
    // setpriv changes the user and group, drops the supplementary groups and then executes the
    // rest of the line, so it has to stand in front of the binary. Changing to another user takes
    // root.
    if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(Bin("kestro"));
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(task);
    return e2e::Run(
        argv, {{"HOME", home}, {"KESTRO_RETRY_DELAY_MS", "50"}, {"KESTRO_STALL_SECONDS", "3"}});
  }
  // Gives root and all below it to the unprivileged user. lchown changes a symbolic link itself
  // and not its target, so nothing outside the tree changes owner.
  static void Chown(const std::string& root) {
    // Fails when not root; the tests that need it skip then.
    (void)!lchown(root.c_str(), kNobody, kNobody);
    for (auto& e : fs::recursive_directory_iterator(root))
      (void)!lchown(e.path().c_str(), kNobody, kNobody);
  }
  // Whether the unprivileged user can run the built binary from here (the
  // checkout may sit below a directory only root can enter).
  bool NobodyCanRun() {
    // Home is handed over first, because the trial run gets it as HOME. When the tests do not run
    // as root, setpriv fails and the answer is false, which makes the callers skip.
    Chown(home);
    Result r = e2e::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         Bin("kestro"), "--version"},
                        {{"HOME", home}});
    return r.status == 0;
  }
  // Adds up the requests of all routes since the emulator started; a test that wants the cost of
  // one run takes the difference of two calls.
  static int Requests(const EmuProcess& emu) {
    httplib::Client c("127.0.0.1", emu.Port());
    json stats = json::parse(c.Get("/_emu/stats")->body);
    int n = 0;
    for (auto& [route, s] : stats["routes"].items()) n += s["requests"].get<int>();
    return n;
  }
  static size_t Objects(const EmuProcess& emu, const std::string& bucket) {
    return Bucket(emu, bucket).size();
  }
  // Each file holds its own number as text, so f0 to f9 are one byte each. The byte totals in the
  // summaries rest on this: Files(3) gives 3 B.
  void Files(int n) {
    for (int i = 0; i < n; i++) WriteFile(src + "/f" + std::to_string(i), std::to_string(i));
  }
};

TEST_F(HonestRun, AllGoodEndsWithSummaryAndSyncDone) {
  Files(3);
  // The ignore file is an ordinary source file as well: it is synced and counted.
  WriteFile(src + "/.kesignore", "*.log\n");
  WriteFile(src + "/x.log", "ignored");
  // Opening a pipe without a writer for reading would block, so the run has to recognise it by its
  // type and pass over it.
  mkfifo((src + "/pipe").c_str(), 0644);
  Result r = Kestro({src, home + "/dest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SyncDone(r.out)) << r.out;
  EXPECT_EQ(SummaryField(r.out, "Files checked"), "4");  // three files and the ignore file
  // Three files of one byte and the six bytes of "*.log\n" make 9 B.
  EXPECT_EQ(SummaryField(r.out, "Uploaded"), "4 (9 B)");
  // x.log is left out by the pattern and the pipe by its type; neither counts as a failure, so the
  // status stays 0.
  EXPECT_EQ(SummaryField(r.out, "Skipped"), "2 (1 ignored, 1 special file)");
  EXPECT_EQ(SummaryField(r.out, "Failed"), "0");
  EXPECT_NE(r.err.find("(not a regular file)"), std::string::npos) << r.err;
  // Nothing changed since the first run, so the transfer totals are zero and all four files are
  // found unchanged.
  Result again = Kestro({src, home + "/dest"}, {"-P"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("Transferred: 0 B / 0 B, 100%, 0 B/s; files: 0 / 0\n"),
            std::string::npos)
      << "-P gives the totals although standard error is no terminal";
  EXPECT_EQ(again.err.find("\033["), std::string::npos) << "as plain lines";
  EXPECT_EQ(r.err.find("\033[K"), std::string::npos) << "and without -P it does not";
  EXPECT_EQ(SummaryField(again.out, "Unchanged"), "4");
  EXPECT_EQ(SummaryField(again.out, "Uploaded"), "0 (0 B)");
}

TEST_F(HonestRun, SourceThatCannotBeWalkedExits3AndDeletesNothing) {
  std::string dest = home + "/dest";
  Files(2);
  // The first run fills the destination and the records, so that the runs below, with deletions
  // on, would have something to delete.
  ASSERT_EQ(Kestro({src, dest, 1}).status, 0);
  WriteFile(home + "/a-file", "x");
  struct Case {
    std::string src, want;
  } cases[] = {
      {home + "/missing", "cannot read the source: stat " + home + "/missing: no such file"},
      {home + "/a-file", "cannot read the source: " + home + "/a-file/: src must be a directory"},
  };
  for (auto& tc : cases) {
    Result r = Kestro({tc.src, dest, 1});
    EXPECT_EQ(r.status, 3) << tc.src;
    EXPECT_NE(LastLine(r.out).find(tc.want), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[ERROR]"), std::string::npos);
    // A source that cannot be read must not pass for an empty one: with deletable 1 that could
    // cost f0 and f1.
    EXPECT_TRUE(fs::exists(dest + "/f0") && fs::exists(dest + "/f1")) << "nothing deleted";
  }
}

TEST_F(HonestRun, UnreadablePartsAreToldAndTheRestIsSynced) {
  if (!NobodyCanRun()) GTEST_SKIP() << "the unprivileged user cannot reach the built binary";
  std::string dest = home + "/dest";
  Files(3);
  WriteFile(src + "/locked/inside", "secret");
  WriteFile(src + "/stale", "vanishes before the second run");
  Chown(home);
  // This run sees everything and records all five files, among them stale and locked/inside, which
  // the second run will not find.
  ASSERT_EQ(Kestro({src, dest, 1}, {}, true).status, 0);
  // After a complete walk this file would be deleted at the destination.
  fs::remove(src + "/stale");
  WriteFile(src + "/new", "new");
  WriteFile(src + "/noread", "x");
  WriteFile(src + "/f0", "changed");
  // The files just written belong to the user running the tests. They are handed over again so
  // that the modes set next are the only obstacle.
  Chown(home);
  // Mode 0 keeps even the owner from listing the directory, but not root, hence the run as the
  // unprivileged user.
  chmod((src + "/locked").c_str(), 0);
  chmod((src + "/noread").c_str(), 0);
  Result r = Kestro({src, dest, 1}, {}, true);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("[ERROR]"), std::string::npos);
  EXPECT_NE(r.err.find(src + "/locked: permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("open " + src + "/noread: permission denied"), std::string::npos);
  EXPECT_NE(r.err.find("no file is deleted in this run"), std::string::npos);
  EXPECT_EQ(ReadFile(dest + "/new"), "new");
  EXPECT_EQ(ReadFile(dest + "/f0"), "changed");
  EXPECT_TRUE(fs::exists(dest + "/stale")) << "no deletion after an incomplete walk";
  EXPECT_EQ(SummaryField(r.out, "Failed"), "1 (noread)");
  EXPECT_EQ(SummaryField(r.out, "Unreadable"), "1 directory");
  // The five are f0, f1, f2, new and noread. The file inside locked was never seen, so it is
  // covered by the directory count and not by the file count.
  EXPECT_EQ(LastLine(r.out),
            "Sync finished with errors: 1 of 5 files failed; 1 directory could not be read, so "
            "nothing was deleted");
  EXPECT_EQ(r.out.find("Sync done!"), std::string::npos);
}

TEST_F(HonestRun, ReadOnlyLocalDestinationStopsWithOneMessage) {
  if (!NobodyCanRun()) GTEST_SKIP() << "the unprivileged user cannot reach the built binary";
  Files(20);
  std::string dest = home + "/ro";
  fs::create_directories(dest);
  Chown(home);
  // Has to follow Chown(home), which gave this directory away too. With mode 0755 the unprivileged
  // user can then look into it but not create files.
  ASSERT_EQ(chown(dest.c_str(), 0, 0), 0);  // root's, and not writable by others
  chmod(dest.c_str(), 0755);
  Result r = Kestro({src, dest}, {}, true);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(LastLine(r.out), "Sync stopped early: destination " + dest +
                                 "/ cannot be written: " + dest + ": permission denied");
  // There are 20 files to copy, and the failure belongs to the destination, so it is told once and
  // not for each file.
  EXPECT_EQ(Count(r.err, "[ERROR]"), 1) << r.err;
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(HonestRun, BucketThatCannotBeUsedStopsBeforeAnyUpload) {
  Files(30);
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  EmuProcess gone;
  std::string goneUrl = gone.url;
  gone.Stop();
  // A host that accepts connections and never answers.
  int mute = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(mute, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string muteUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string name, dest, want;
    std::string cause = "";  // the system's cause, told as it is
  } cases[] = {
      {"wrong secret",
       "vanto:access_key=test-ak&secret_key=WRONG&bucket=b&rs_host=" + emu.url +
           "&up_host=" + emu.url,
       "Sync stopped early: authentication failed for access key test\u2026 (401 bad token)"},
      {"nothing listening",
       "vanto:access_key=a&secret_key=s&bucket=b&rs_host=" + goneUrl + "&up_host=" + goneUrl,
       "Sync stopped early: cannot reach " + goneUrl + " for bucket b",
       "connection refused"},
      {"unknown host",
       "vanto:access_key=a&secret_key=s&bucket=b&rs_host=http://no-such-host.invalid"
       "&up_host=http://no-such-host.invalid",
       "Sync stopped early: cannot reach http://no-such-host.invalid for bucket b"},
      {"https to a plain-http port",
       "vanto:access_key=a&secret_key=s&bucket=b&rs_host=https://127.0.0.1:" +
           std::to_string(emu.Port()) + "&up_host=https://127.0.0.1:" + std::to_string(emu.Port()),
       "Sync stopped early: cannot reach https://127.0.0.1:"},
      {"a host that never answers",
       "vanto:access_key=a&secret_key=s&bucket=b&rs_host=" + muteUrl + "&up_host=" + muteUrl,
       "Sync stopped early: cannot reach " + muteUrl + " for bucket b"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int before = Requests(emu);
    Result r = Kestro({src, tc.dest});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(LastLine(r.out).starts_with(tc.want)) << LastLine(r.out);
    EXPECT_NE(LastLine(r.out).find(tc.cause), std::string::npos) << LastLine(r.out);
    if (!tc.cause.empty()) {
      EXPECT_EQ((r.out + r.err).find("no route to host"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Count(r.err, "[ERROR]"), 1) << "one clear message, not one per file\n" << r.err;
    EXPECT_EQ(r.err.find("WRONG"), std::string::npos) << "never the secret";
    EXPECT_LE(Requests(emu) - before, 3) << "a handful of requests, not one per file";
    fs::remove_all(home + "/.kestro");
  }
  EXPECT_EQ(Objects(emu, "b"), 0u);
  close(mute);
}

TEST_F(HonestRun, UploadsRefusedAfterTheCheckStopAfterAFewFiles) {
  // The management host accepts the account; the upload host knows it
  // with another secret, so every upload token is refused.
  Files(30);
  // Started with the default account, which matches the test-ak and test-sk in the destination, so
  // the check before the uploads succeeds.
  EmuProcess rs;
  EmuProcess up({"--account", "test-ak:another-secret"});
  std::string dest = "vanto:access_key=test-ak&secret_key=test-sk&bucket=b&rs_host=" + rs.url +
                     "&up_host=" + up.url;
  Result r = Kestro({src, dest});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(LastLine(r.out),
            "Sync stopped early: the destination rejected the credentials (bad token)");
  // Three refusals in a row stop it; each other transfer may have one in flight.
  EXPECT_LE(Requests(up), 6) << "a handful of uploads, not one per file";
  EXPECT_EQ(Objects(up, "b"), 0u);
}

TEST_F(HonestRun, OneOfTwoDestinationsFailingIsPartial) {
  Files(3);
  EmuProcess emu;
  std::string local = home + "/mirror";
  std::string bad = "vanto:access_key=test-ak&secret_key=WRONG&bucket=b&rs_host=" + emu.url +
                    "&up_host=" + emu.url;
  Result r = Kestro({src, local + ";" + bad});
  EXPECT_EQ(r.status, 4) << r.err;
  // All three files count as failed although the local copies were made: a file is done only when
  // each destination has it.
  EXPECT_EQ(LastLine(r.out), "Sync finished with errors: 3 of 3 files failed");
  EXPECT_NE(r.err.find("cannot be used: authentication failed"), std::string::npos) << r.err;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(ReadFile(local + "/f" + std::to_string(i)), std::to_string(i));
  // Nothing was recorded: a later run with the bucket fixed uploads all.
  Result fixed = Kestro({src, local + ";" + emu.Dest("b")});
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  // The local copies already exist, yet each file is sent again and counted once, not once per
  // destination.
  EXPECT_EQ(SummaryField(fixed.out, "Uploaded"), "3 (3 B)");
}

TEST_F(HonestRun, AFailureThatHealsConvergesInTheSameRun) {
  Files(1);
  EmuProcess emu({"--faults", "first5xx=1"});
  Result r = Kestro({src, emu.Dest("b")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SyncDone(r.out)) << r.out;
  EXPECT_NE(r.err.find("[WARN]"), std::string::npos) << "the first attempt failed";
  // The second attempt belongs to the same run, so the file counts once as uploaded and the failed
  // attempt shows only as a warning.
  EXPECT_EQ(SummaryField(r.out, "Uploaded"), "1 (1 B)");
  EXPECT_EQ(Objects(emu, "b"), 1u);
}

TEST_F(HonestRun, EmulatorGoingDownMidRunStopsTheRun) {
  // 200 files at 50 ms a request, four at a time: about 2.5 s of work,
  // stopped once some of it is done, whatever the machine's pace.
  Files(200);
  EmuProcess emu({"--faults", "delay=50ms"});
  std::string dest = emu.Dest("b");
  // The comma expression writes the task file while the arguments are being built, so it exists
  // before the process starts.
  Proc p = Start(
      {Bin("kestro"), (WriteFile(home + "/task.json", "{\"src\": \"" + src + "\", \"dest\": \"" +
                                                          dest + "\", \"debug_level\": 1}"),
                       home + "/task.json")},
      {{"HOME", home}, {"KESTRO_RETRY_DELAY_MS", "50"}});
  // Five stored objects prove that the run is past its first check of the bucket, so the stop hits
  // the uploads and not the start.
  ASSERT_TRUE(Eventually([&] { return Objects(emu, "b") >= 5; }, 60));
  emu.Stop();
  Result r = p.Wait();
  EXPECT_EQ(r.status, 5) << r.err.substr(0, 3000);
  EXPECT_TRUE(
      LastLine(r.out).starts_with("Sync stopped early: the destination could not be "
                                  "reached"))
      << r.out;
}

TEST_F(HonestRun, DryRunChangesNothing) {
  Files(2);
  EmuProcess emu;
  Result dry = Kestro({src, emu.Dest("b")}, {"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would upload f0 (1 bytes)\nwould upload f1 (1 bytes)\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("Dry run: nothing was changed"), std::string::npos);
  EXPECT_EQ(Objects(emu, "b"), 0u);
  // An empty directory is accepted; what counts is that nothing was stored in it.
  EXPECT_FALSE(fs::exists(home + "/.kestro") && !fs::is_empty(home + "/.kestro"))
      << "no state store was created";
  Result real = Kestro({src, emu.Dest("b")});
  // Both files are still sent, so the dry run recorded neither of them as done.
  EXPECT_EQ(SummaryField(real.out, "Uploaded"), "2 (2 B)");
  fs::remove(src + "/f0");
  // The short form of --dry-run. It has to name the deletion and still leave both objects in the
  // bucket.
  Result dryDel = Kestro({src, emu.Dest("b"), 1}, {"-n"});
  EXPECT_NE(dryDel.out.find("would delete f0\n"), std::string::npos) << dryDel.out;
  EXPECT_EQ(Objects(emu, "b"), 2u);
  Result del = Kestro({src, emu.Dest("b"), 1});
  EXPECT_EQ(SummaryField(del.out, "Deleted"), "1") << "the dry run left the record in the store";
  EXPECT_EQ(Objects(emu, "b"), 1u);
}

TEST_F(HonestRun, DeletionGuardsHoldBackAndExit6) {
  std::string dest = home + "/dest";
  Files(5);
  ASSERT_EQ(Kestro({src, dest, 1}).status, 0);
  for (int i = 0; i < 3; i++) fs::remove(src + "/f" + std::to_string(i));
  // f0, f1 and f2 are gone from the source, and 3 is more than 2. The limit is all or nothing: not
  // even two of them are deleted.
  Result over = Kestro({src, dest, 1}, {"--max-delete", "2"});
  EXPECT_EQ(over.status, 6) << over.err;
  EXPECT_EQ(LastLine(over.out),
            "Sync finished, deletions held back: 3 files would be deleted, "
            "more than --max-delete 2: nothing was deleted");
  EXPECT_TRUE(fs::exists(dest + "/f0"));
  // The run held back before kept its records, so the same three deletions are due again and
  // exceed the limit of 1 as well.
  Result taskKey = Kestro({src, dest, 1, ", \"max_delete\": 1"});
  EXPECT_EQ(taskKey.status, 6) << "the task-file key works too";
  // 3 is not more than 3, so a count equal to the limit passes. This also covers the spelling with
  // "=".
  Result within = Kestro({src, dest, 1, ", \"max_delete\": 1"}, {"--max-delete=3"});
  EXPECT_EQ(within.status, 0) << "the option wins over the task file";
  EXPECT_FALSE(fs::exists(dest + "/f0"));

  // An empty source (an unmounted disk) never empties the destination.
  for (auto& e : fs::directory_iterator(src)) fs::remove_all(e.path());
  // f3 and f4 are the two still recorded. No limit is given here: an empty source is held back by
  // a rule of its own.
  Result empty = Kestro({src, dest, 1});
  EXPECT_EQ(empty.status, 6);
  EXPECT_NE(LastLine(empty.out).find("is empty but 2 files synced from it before are recorded"),
            std::string::npos)
      << empty.out;
  EXPECT_NE(LastLine(empty.out).find("run again with --max-delete 2"), std::string::npos);
  EXPECT_TRUE(fs::exists(dest + "/f3") && fs::exists(dest + "/f4"));
  // Naming the exact count tells the run that the empty source is meant, and both files go.
  Result meant = Kestro({src, dest, 1}, {"--max-delete", "2"});
  EXPECT_EQ(meant.status, 0) << meant.err;
  EXPECT_FALSE(fs::exists(dest + "/f3"));
}

TEST_F(HonestRun, CheckListsWhatDiffersAndExits7) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  Files(4);
  for (bool bucket : {false, true}) {
    SCOPED_TRACE(bucket ? "bucket" : "local directory");
    // The records of the local round must not reach the bucket round.
    fs::remove_all(home + "/.kestro");
    std::string dest = bucket ? emu.Dest("chk") : home + "/dest";
    Result first = Kestro({src, dest});
    ASSERT_EQ(first.status, 0) << first.err;
    Result same = Kestro({src, dest}, {"--check"});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(LastLine(same.out), "Check done: the destination holds every file, the same");
    EXPECT_EQ(SummaryField(same.out, "Equal"), "4");

    // Behind kestro's back: one copy gone, one changed; and one new file.
    if (bucket) {
      // Another task on the same bucket writes f2 and deletes f1.
      std::string other = home + "/other", otask = other + "/task.json";
      // The second task has a home of its own, so its records are separate and the first task
      // learns nothing of what it does to the bucket.
      fs::create_directories(other + "/src");
      WriteFile(other + "/src/f1", "1");
      WriteFile(other + "/src/f2", "changed");
      WriteFile(otask, "{\"src\": \"" + other + "/src\", \"dest\": \"" + dest +
                           "\", \"deletable\": 1}");
      // f1 is uploaded first so that this task has a record of it: a deletion is made only for a
      // file the task synced before. The same run replaces the "2" in f2.
      ASSERT_EQ(e2e::Run({Bin("kestro"), otask}, {{"HOME", other}}).status, 0);
      fs::remove(other + "/src/f1");
      // With f1 gone from its source and deletable set, this run removes f1 from the bucket and
      // leaves f2 as changed.
      ASSERT_EQ(e2e::Run({Bin("kestro"), otask}, {{"HOME", other}}).status, 0);
    } else {
      fs::remove(home + "/dest/f1");
      WriteFile(home + "/dest/f2", "changed");
    }
    WriteFile(src + "/new", "new");
    auto before = fs::last_write_time(src + "/f3");
    Result diff = Kestro({src, dest}, {"--check"});
    EXPECT_EQ(diff.status, 7) << diff.out << diff.err;
    EXPECT_NE(diff.out.find("missing f1\n"), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find("differs f2\n"), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find("missing new\n"), std::string::npos) << diff.out;
    EXPECT_EQ(diff.out.find("f3\n"), std::string::npos) << diff.out;
    // f1 and new are missing and f2 differs; f0 and f3 are equal and are not listed.
    EXPECT_EQ(LastLine(diff.out), "Check found differences: 2 missing, 1 differ at the destination");
    EXPECT_EQ(fs::last_write_time(src + "/f3"), before);
    // A check changed nothing: the same differences again, then a resync
    // mends them and the check agrees.
    EXPECT_EQ(Kestro({src, dest}, {"--check"}).status, 7);
    EXPECT_EQ(Kestro({src, dest}, {"--resync"}).status, 0);
    EXPECT_EQ(Kestro({src, dest}, {"--check"}).status, 0);
    // The second round expects exactly f0 to f3 again, as in its count of 4 equal files.
    fs::remove(src + "/new");
  }
}

TEST_F(HonestRun, CtrlCFinishesTheFilesInFlightThenExits130) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  for (int i = 0; i < 40; i++) WriteFile(src + "/f" + std::to_string(i), std::string(256 << 10, 'a' + i % 26));
  std::string task = home + "/task.json";
  WriteFile(task, "{\"src\": \"" + src + "\", \"dest\": \"" + emu.Dest("int") +
                      "\", \"debug_level\": 1}");
  // At 1 MiB a second the 10 MiB take 10 s: stopped well before.
  Proc p = Start({Bin("kestro"), "--bwlimit", "1M", task}, {{"HOME", home}});
  ASSERT_TRUE(Eventually([&] { return Objects(emu, "int") >= 1; }, 60));
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  auto t0 = std::chrono::steady_clock::now();
  Result r = p.Wait();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_LT(secs, 6) << "only the files in flight were finished";
  EXPECT_TRUE(LastLine(r.out).starts_with("Sync stopped by the user: ")) << r.out;
  EXPECT_NE(LastLine(r.out).find(" not attempted"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Ctrl-C again to stop at once"), std::string::npos) << r.err;
  int uploaded = std::stoi(SummaryField(r.out, "Uploaded"));
  EXPECT_GT(uploaded, 0);
  EXPECT_LT(uploaded, 40);
  // What was told as sent is whole at the destination, and the next run
  // sends exactly the rest.
  EXPECT_EQ(Objects(emu, "int"), size_t(uploaded));
  Result again = Kestro({src, emu.Dest("int")}, {"--check"});
  EXPECT_EQ(SummaryField(again.out, "Equal"), std::to_string(uploaded)) << again.out;
  EXPECT_EQ(SummaryField(again.out, "Missing"), std::to_string(40 - uploaded)) << again.out;
  Result rest = Kestro({src, emu.Dest("int")});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(std::stoi(SummaryField(rest.out, "Uploaded")), 40 - uploaded);
  EXPECT_EQ(Kestro({src, emu.Dest("int")}, {"--check"}).status, 0);

  // A second Ctrl-C does not wait for the file in flight.
  fs::remove_all(home + "/.kestro");
  WriteFile(src + "/big", std::string(16 << 20, 'b'));
  auto bytesIn = [&] {
    httplib::Client c("127.0.0.1", emu.Port());
    auto st = c.Get("/_emu/stats");
    return st && st->status == 200 ? nlohmann::json::parse(st->body).value("bytesIn", int64_t(0))
                                   : int64_t(-1);
  };
  const int64_t before = bytesIn();
  Proc q = Start({Bin("kestro"), "--bwlimit", "1M", task}, {{"HOME", home}});
  // Under way: some of the big file is at the service.
  ASSERT_TRUE(Eventually([&] { return bytesIn() > before + (256 << 10); }, 60));
  kill(q.pid, SIGINT);
  // The second Ctrl-C once the first is taken (it says so).
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(q.errPath).find("Ctrl-C again") != std::string::npos;
  }, 30));
  kill(q.pid, SIGINT);
  t0 = std::chrono::steady_clock::now();
  Result now = q.Wait();
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(now.status, 130);
  EXPECT_LT(secs, 3) << "the 16 MiB file at 1 MiB a second was not waited for";
  // Either the second Ctrl-C ended it at once, or the first had already cut
  // every transfer off and the run had ended by itself.
  EXPECT_TRUE(now.out.find("Sync stopped by the user at once") != std::string::npos ||
              LastLine(now.out).starts_with("Sync stopped by the user: "))
      << now.out;
}

// Bytes that differ from block to block: no two blocks alike.
std::string Varied(size_t n, int shift) {
  std::string big(n, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> shift);
  return big;
}

// The first Ctrl-C during a large upload cuts the blocks in flight off: at
// most four blocks more reach the service after it (far less: the chunks on
// the wire). The next run goes on from what the service confirmed, whole
// blocks and the chunks of the blocks cut off, and sends only what is
// missing.
TEST_F(HonestRun, CtrlCDuringALargeUploadStopsAfterTheBlocksInFlight) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  constexpr int64_t kMiB = 1 << 20, kSize = 48 * kMiB;
  const std::string big = Varied(kSize, 11);
  WriteFile(src + "/big.bin", big);
  std::string task = home + "/task.json";
  WriteFile(task, "{\"src\": \"" + src + "\", \"dest\": \"" + emu.Dest("cut") +
                      "\", \"debug_level\": 1}");
  auto bytesIn = [&] { return EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(); };
  const int64_t start = bytesIn();
  // 48 MiB at 8 MiB a second: six seconds, stopped after two blocks.
  Proc p = Start({Bin("kestro"), "--bwlimit", "8M", task}, {{"HOME", home}});
  ASSERT_TRUE(Eventually([&] { return bytesIn() - start >= 8 * kMiB; }, 60));
  const int64_t atStop = bytesIn();
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  Result r = p.Wait();
  EXPECT_EQ(r.status, 130) << r.err;
  const int64_t after = bytesIn() - atStop;
  EXPECT_LE(after, 4 * 4 * kMiB + kMiB) << "more than the blocks in flight were sent";
  EXPECT_TRUE(LastLine(r.out).starts_with(
      "Sync stopped by the user: 1 file cut off half-way (their blocks are kept for the next "
      "run)"))
      << r.out;
  EXPECT_NE(r.err.find("Stopped " + src + "/big.bin half-way"), std::string::npos) << r.err;
  EXPECT_EQ(Objects(emu, "cut"), 0u) << "nothing half-made is stored";
  // The next run sends what is missing: the two runs together send the
  // file once, give or take a block.
  // The blocks kept are read again to check them, at disk speed: they are
  // told as checked, not as sent.
  Result rest = e2e::Run({Bin("kestro"), "--progress", "--bwlimit", "64M", task}, {{"HOME", home}});
  EXPECT_EQ(rest.status, 0) << rest.err;
  const std::string resuming = "Resuming the upload of big.bin: ";
  const size_t at = rest.err.find(resuming);
  ASSERT_NE(at, std::string::npos) << rest.err;
  const int kept = std::atoi(rest.err.c_str() + at + resuming.size());
  EXPECT_GT(kept, 0);
  EXPECT_NE(rest.err.find(" MiB checked (sent before)"), std::string::npos) << rest.err;
  // Once, give or take what each of the four transfers had on the wire
  // when it was cut off: a chunk, or a block begun again when the cut came
  // between a chunk the service took and its reply.
  EXPECT_LE(bytesIn() - start, kSize + 4 * kMiB) << "blocks were sent twice";
  EXPECT_EQ(Bucket(emu, "cut").at("big.bin"), EtagOfBytes(big));
}

// At any link speed, the first Ctrl-C ends the run in moments: the
// requests on the wire are cut off, and the next run sends the file once,
// give or take a chunk a transfer.
TEST_F(HonestRun, CtrlCAtASlowRateEndsTheRunInMoments) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  constexpr int64_t kMiB = 1 << 20, kSize = 40 * kMiB;
  const std::string big = Varied(kSize, 13);
  WriteFile(src + "/big.bin", big);
  WriteFile(src + "/small.txt", std::string(2 * kMiB, 's'));
  std::string task = home + "/task.json";
  WriteFile(task, "{\"src\": \"" + src + "\", \"dest\": \"" + emu.Dest("slow") +
                      "\", \"debug_level\": 1}");
  auto bytesIn = [&] { return EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(); };
  const int64_t start = bytesIn();
  Proc p = Start({Bin("kestro"), "--bwlimit", "128K", task}, {{"HOME", home}});
  ASSERT_TRUE(Eventually([&] { return bytesIn() - start >= 128 << 10; }, 60));
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  const auto t0 = std::chrono::steady_clock::now();
  Result r = p.Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_LT(secs, 2.0) << "the transfers in flight were waited for";
  EXPECT_EQ(Objects(emu, "slow"), 0u) << "nothing half-made is stored";
  const int64_t before = bytesIn();
  Result rest = e2e::Run({Bin("kestro"), task}, {{"HOME", home}});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_LE(bytesIn() - before, kSize + 2 * kMiB + 4 * (256 << 10))
      << "the next run sends each byte at most once more than it must";
  EXPECT_EQ(Bucket(emu, "slow").at("big.bin"), EtagOfBytes(big));
}

}  // namespace
}  // namespace kestro::e2e
