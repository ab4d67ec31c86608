// kestrod in watch mode, as a real process, against real files and the
// real emulator.
#include <httplib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "etag/etag.h"
#include "etag_of.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a real kestrod against files in src and watches what appears in dest, in its log and at its
// status port. The daemon works on its own time, so tests poll with Eventually instead of checking
// once. Where a test needs the effect of one change before making the next, it waits in between;
// otherwise the two could be handled as one.
class KestrodTest : public Scenario {
 protected:
  // The base SetUp must run first, since src is used right after it. before.txt exists before a
  // daemon starts, so its arrival at the destination is the sign that the startup scan has reached
  // it and the test may go on.
  void SetUp() override {
    Scenario::SetUp();
    fs::create_directories(src + "/sub");
    WriteFile(src + "/before.txt", "before");
  }
  // Sets "deletable" so that a file removed from the source is removed from the destination too.
  // Tests that need other settings call WriteTask or write the JSON themselves.
  std::string Task(const std::string& destDesc) { return WriteTask(destDesc, {{"deletable", 1}}); }
};

TEST_F(KestrodTest, ChangesReachALocalDestinationWhileItRuns) {
  Kestrod k(home, Task(dest));
  EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/before.txt") == "before"; }))
      << "the startup scan";

  WriteFile(src + "/sub/new.txt", "created");
  EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/sub/new.txt") == "created"; }));
  WriteFile(src + "/sub/new.txt", "changed!");
  EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/sub/new.txt") == "changed!"; }));
  fs::rename(src + "/sub/new.txt", src + "/sub/renamed.txt");
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dest + "/sub/renamed.txt") == "changed!" && !fs::exists(dest + "/sub/new.txt");
  }));
  fs::remove(src + "/before.txt");
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dest + "/before.txt"); }));

  // The task is named by its file (task.json).
  json info = k.Get("/info?name=");
  EXPECT_EQ(info["name"], "task");
  EXPECT_EQ(k.Get("/info?name=task")["name"], "task");
  EXPECT_TRUE(info["waiting"].contains("len"));
  EXPECT_EQ(k.Get("/query?name=task&key=sub/renamed.txt")["status"], "ok");
  EXPECT_EQ(k.Get("/query?key=missing.txt")["status"], "404");
  EXPECT_EQ(k.Get("/query?key=../../etc/passwd")["status"], "404");
  // A name no task has: 404, with the names it has. A query without a key:
  // 400.
  EXPECT_EQ(k.Text("/info?name=nope"),
            "404 {\"error\":\"no task is named \\\"nope\\\": this kestrod runs \\\"task\\\"\"}");
  EXPECT_TRUE(k.Text("/query?name=nope&key=a").starts_with("404 ")) << k.Text("/query?name=nope&key=a");
  EXPECT_TRUE(k.Text("/query").starts_with("400 ")) << k.Text("/query");
  EXPECT_EQ(k.Get("/query?key=")["status"], "404") << "an empty key names no file";
  // A file waiting to settle is in "queue" as it is in "len" (written
  // again at each look, it keeps waiting however slow the look).
  EXPECT_TRUE(Eventually([&] {
    WriteFile(src + "/settling.txt", "s");
    json w = k.Get("/info")["waiting"];
    return w["len"].get<int64_t>() >= 1 && w["queue"].dump().find("settling.txt") != std::string::npos;
  }, 5)) << k.Get("/info").dump();
  EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/settling.txt") == "s"; }));

  EXPECT_EQ(k.Stop(), 0) << ReadFile(k.errPath);
  // The state store was closed: a one-shot run of the same task opens it.
  Result r = e2e::Run({Bin("kestro"), home + "/task.json"}, {{"HOME", home}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, "Putting "), 0) << "everything was recorded";
}

// Writes 10 directories of 1,000 files as fast as it can, into directories that did not exist when
// the daemon started, so files may land in a directory before the daemon has noticed it.
TEST_F(KestrodTest, ABurstOfTenThousandFilesAllArrive) {
  Kestrod k(home, Task(dest));
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/before.txt"); }));
  for (int d = 0; d < 10; d++)
    for (int i = 0; i < 1000; i++)
      WriteFile(src + "/burst/d" + std::to_string(d) + "/f" + std::to_string(i),
                std::to_string(i));
  // With the error_code overload, a dest/burst that does not exist yet gives an empty range, so
  // early polls count 0 instead of throwing.
  auto count = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dest + "/burst", ec))
      if (e.is_regular_file()) n++;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return count() == 10000; }, 120)) << count();
  EXPECT_EQ(k.Stop(), 0) << ReadFile(k.errPath);
}

TEST_F(KestrodTest, AQueueOverflowLeadsToARescanThatFindsLostFiles) {
  std::unique_ptr<Kestrod> k;
  std::string why = WithTinyEventQueue([&] {
    k = std::make_unique<Kestrod>(home, Task(dest));
    EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/before.txt"); }));
  });
  if (!why.empty()) GTEST_SKIP() << why;
  // The directory is watched first (a file in it has arrived); then kestrod
  // is held still while the events of 300 files pile up, so that its queue
  // of 16 overflows however quick or slow the machine.
  WriteFile(src + "/lost/ready", "r");
  ASSERT_TRUE(Eventually([&] { return fs::exists(dest + "/lost/ready"); }));
  k->Signal(SIGSTOP);
  for (int i = 0; i < 300; i++) WriteFile(src + "/lost/f" + std::to_string(i), "x");
  k->Signal(SIGCONT);
  auto count = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dest + "/lost", ec))
      if (e.is_regular_file()) n++;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return count() == 301; }, 30)) << count();
  EXPECT_EQ(k->Stop(), 0) << ReadFile(k->errPath);
  EXPECT_NE(ReadFile(k->errPath).find("Change events were lost or the ignore rules changed; scanning the source again"),
            std::string::npos)
      << ReadFile(k->errPath);
}

TEST_F(KestrodTest, CreateChangeDeleteIntoTheEmulator) {
  // Declared before the daemon, so it is destroyed after it and the destination outlives its
  // client.
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  Kestrod k(home, Task(emu.Dest("b")));
  int port = emu.Port();
  // Maps each object's key to its size. A failed request gives an empty map, which a wait for an
  // object takes as "not there yet".
  auto objects = [&] {
    httplib::Client c("127.0.0.1", port);
    std::map<std::string, int64_t> m;
    auto r = c.Get("/_emu/list?bucket=b");
    if (!r) return m;
    for (auto& o : json::parse(r->body)) m[o["key"]] = o["fsize"];
    return m;
  };
  EXPECT_TRUE(Eventually([&] { return objects().count("before.txt") == 1; }));
  WriteFile(src + "/c.txt", "12345");
  // Sizes tell the versions apart here: 5 bytes for "12345", then 7 for "1234567". An absent key
  // reads as 0, so the wait goes on.
  EXPECT_TRUE(Eventually([&] { return objects()["c.txt"] == 5; }));
  WriteFile(src + "/c.txt", "1234567");
  EXPECT_TRUE(Eventually([&] { return objects()["c.txt"] == 7; }));
  fs::remove(src + "/c.txt");
  EXPECT_TRUE(Eventually([&] { return objects().count("c.txt") == 0; }));
  EXPECT_EQ(k.Stop(), 0) << ReadFile(k.errPath);
}

TEST_F(KestrodTest, SpecialFilesAndDirectoryLinksWhileWatching) {
  WriteFile(home + "/outside/o.txt", "outside");
  Kestrod k(home, Task(dest));
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/before.txt"); }));
  // Made after startup, so they are met while watching. Opening a FIFO without a writer blocks and
  // /dev/zero has no end; a daemon that tried to copy either could hang or fill the disk.
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", src + "/zero");
  fs::create_symlink(home + "/outside", src + "/linked");  // kept links are read through
  WriteFile(src + "/after.txt", "after");
  // Written after the special files, so its arrival shows that they did not stop the daemon's
  // work.
  EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/after.txt") == "after"; }));
  EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/linked/o.txt") == "outside"; }))
      << "a link to a directory is scanned like a new directory";
  // Settles: nothing is retried for ever.
  EXPECT_TRUE(Eventually([&] {
    // Both must be empty, as a file may be waiting or already being worked on. The absence checks
    // below mean something only after this: before it, a missing copy might just be late.
    json info = k.Get("/info");
    return info["doing"].empty() && info["waiting"]["len"] == 0;
  }));
  EXPECT_FALSE(fs::exists(dest + "/fifo"));
  EXPECT_FALSE(fs::exists(dest + "/zero"));
  std::string err = ReadFile(k.errPath);
  // The log names the path inside the source, so for the link it is src/zero and not the device it
  // leads to.
  EXPECT_NE(err.find("Skipping " + src + "/fifo (not a regular file)"), std::string::npos) << err;
  EXPECT_NE(err.find("Skipping " + src + "/zero (not a regular file)"), std::string::npos) << err;
  // No temporary file of a copy of /dev/zero was left behind.
  for (auto& e : fs::recursive_directory_iterator(dest))
    EXPECT_EQ(e.path().filename().string().find(".kestro-tmp-"), std::string::npos) << e.path();
  EXPECT_EQ(k.Stop(), 0) << ReadFile(k.errPath);
}

TEST_F(KestrodTest, AStatusQueryCannotLookOutsideTheSourceThroughALink) {
  // Through this link, root/etc/passwd would name a real file if the status query followed it.
  fs::create_symlink("/", src + "/root");
  WriteFile(src + "/inside.txt", "in");
  std::string t = home + "/task.json";
  // "skip": the link is not followed by the sync either.
  WriteFile(t, json{{"src", "local:base=" + src + "&symlink=skip"}, {"dest", dest}}.dump());
  Kestrod k(home, t);
  // Seeing "ok" for an ordinary file first shows that the 404s below come from the link and not
  // from a daemon that is still starting.
  EXPECT_TRUE(Eventually([&] { return k.Get("/query?key=inside.txt")["status"] == "ok"; }));
  // Existing and nonexistent targets, and the link itself, must get the same answer, so that a
  // reply does not tell what lies behind the link.
  for (const char* key : {"root/etc/passwd", "root/etc", "root/nonexistent", "root"})
    EXPECT_EQ(k.Get(std::string("/query?key=") + key)["status"], "404") << key;
  EXPECT_EQ(k.Stop(), 0) << ReadFile(k.errPath);
}

TEST_F(KestrodTest, IgnoredNamesCreatedAfterStartAreNeverUploaded) {
  WriteFile(src + "/.kesignore", "*.log\n/build/\ntmp/\n");
  Kestrod k(home, Task(dest));
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/before.txt"); }));
  // The names try the patterns at several depths: *.log at the top and in newdir, tmp/ under sub
  // and under newdir, /build/ at the top. newdir is itself created after startup, so the rules
  // must hold for new directories too.
  WriteFile(src + "/app.log", "x");
  WriteFile(src + "/build/out.o", "x");
  WriteFile(src + "/sub/tmp/cache", "x");
  fs::create_directories(src + "/newdir/tmp");
  WriteFile(src + "/newdir/deep.log", "x");
  WriteFile(src + "/newdir/tmp/t", "x");
  WriteFile(src + "/newdir/kept.txt", "kept");
  WriteFile(src + "/sub/kept.txt", "kept");
  // Ignored files give nothing to wait for, so the kept files show that the new directories were
  // handled. The ignored ones are checked at the end, once the queue is empty.
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dest + "/newdir/kept.txt") == "kept" && ReadFile(dest + "/sub/kept.txt") == "kept";
  }));
  // A new ignore rule takes effect like a rescan: what it now leaves out is
  // not uploaded when it changes.
  WriteFile(src + "/.kesignore", "*.log\n/build/\ntmp/\n*.txt\n");
  EXPECT_TRUE(Eventually([&] {
    // The newlines on both sides match a whole line, so a value of 10 would not pass for 1. This
    // wait must come before later.txt is written, or that file could still be judged by the old
    // rules and uploaded.
    return k.Text("/metrics").find("\nkestro_rescans_total 1\n") != std::string::npos;
  })) << "the new rules are read once the file is quiet, and a scan follows";
  WriteFile(src + "/sub/later.txt", "later");
  // Matches none of the patterns and is written after later.txt, so its arrival shows that changes
  // made under the new rules are being handled.
  WriteFile(src + "/marker.md", "m");
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/marker.md"); }));
  EXPECT_TRUE(Eventually([&] {
    json info = k.Get("/info");
    return info["doing"].empty() && info["waiting"]["len"] == 0;
  }));
  for (const char* p : {"/app.log", "/build/out.o", "/sub/tmp/cache", "/newdir/deep.log",
                        "/newdir/tmp/t", "/sub/later.txt"})
    EXPECT_FALSE(fs::exists(dest + p)) << p;
  EXPECT_EQ(k.Stop(), 0);
}

TEST_F(KestrodTest, AnUnusableIgnoreFileHoldsEverythingUntilItIsMended) {
  WriteFile(src + "/.kesignore", "secrets/\n");
  Kestrod k(home, Task(dest));
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/before.txt"); }));
  fs::remove(src + "/.kesignore");
  // A FIFO in place of the rules file: the name exists, but no rules can be read from it.
  ASSERT_EQ(mkfifo((src + "/.kesignore").c_str(), 0644), 0);
  // The new files must wait for this 503. Written earlier, new.txt could go out under the old
  // rules and the check below would fail.
  EXPECT_TRUE(Eventually([&] { return k.Text("/healthz").starts_with("503 "); }))
      << k.Text("/healthz");
  EXPECT_NE(k.Text("/healthz").find("cannot be used"), std::string::npos);
  EXPECT_NE(k.Get("/info").value("blocked", "").find("is not a regular file"), std::string::npos);
  WriteFile(src + "/secrets/id_rsa", "private key");
  WriteFile(src + "/new.txt", "new");
  // That nothing happens cannot be polled for, so the test gives the daemon a fixed time in which
  // it could have sent something.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(dest + "/new.txt")) << "nothing goes while the rules are unknown";
  EXPECT_FALSE(fs::exists(dest + "/secrets/id_rsa"));
  // Mended: the held changes go, what the rules leave out still does not.
  fs::remove(src + "/.kesignore");
  WriteFile(src + "/.kesignore", "secrets/\n");
  EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/new.txt") == "new"; }));
  EXPECT_EQ(k.Text("/healthz"), "200 ok\n");
  // This file was written while no rules were known. Checked after new.txt has arrived, it shows
  // that held changes are judged by the mended rules and not simply let go.
  EXPECT_FALSE(fs::exists(dest + "/secrets/id_rsa"));
  EXPECT_EQ(k.Stop(), 0);
}

TEST_F(KestrodTest, DirectoriesThatLeaveTheTreeTakeTheirCopiesAlong) {
  // Each file holds the name of its first directory, so "ren" read under renamed/ below proves
  // where that copy came from. deep/b.txt makes sure that nested directories go along.
  for (const char* d : {"del", "ren", "out"})
    for (const char* f : {"/a.txt", "/deep/b.txt"}) WriteFile(src + "/" + d + f, d);
  Kestrod k(home, Task(dest));
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/out/deep/b.txt"); }));
  // Lets the first copies finish, so that a directory missing later was deleted and not merely
  // never copied.
  EXPECT_TRUE(Eventually([&] { return k.Get("/info")["waiting"]["len"] == 0; }));
  fs::remove_all(src + "/del");
  fs::rename(src + "/ren", src + "/renamed");
  // Unlike the rename above, this one leaves no new name inside the source, so to the destination
  // it amounts to a deletion.
  fs::rename(src + "/out", home + "/moved-out");
  EXPECT_TRUE(Eventually([&] {
    return !fs::exists(dest + "/del") && !fs::exists(dest + "/ren") && !fs::exists(dest + "/out");
  })) << "old copies stay until a full scan otherwise";
  EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/renamed/deep/b.txt") == "ren"; }));
  EXPECT_EQ(k.Get("/query?key=del/a.txt")["status"], "404");
  EXPECT_EQ(k.Get("/query?key=renamed/a.txt")["status"], "ok");
  EXPECT_EQ(k.Stop(), 0);
}

TEST_F(KestrodTest, ARootThatVanishesStopsWithStatus3AndDeletesNothing) {
  for (const char* how : {"rename", "delete"}) {
    SCOPED_TRACE(how);
    // The second pass needs a fresh start. The first has moved src away, and records kept in
    // .kestro would describe a copy that was just removed from dest.
    fs::remove_all(dest);
    fs::remove_all(home + "/.kestro");
    fs::create_directories(src);
    WriteFile(src + "/keep.txt", "k");
    Kestrod k(home, Task(dest));
    EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/keep.txt"); }));
    if (std::string(how) == "rename") {
      fs::rename(src, home + "/elsewhere");
      // Changes the file through its new path after the move. The destination must still hold "k",
      // so a change in a tree that has left the source must not be sent.
      WriteFile(home + "/elsewhere/keep.txt", "changed after the rename");
    } else {
      fs::remove_all(src);
    }
    // WaitExit and not Stop: the daemon has to end by itself, without a signal from the test.
    EXPECT_EQ(k.WaitExit(10), 3) << ReadFile(k.errPath);
    EXPECT_EQ(ReadFile(dest + "/keep.txt"), "k") << "the copy stays";
    EXPECT_NE(ReadFile(k.errPath).find("was deleted, moved or unmounted"), std::string::npos);
    fs::remove_all(home + "/elsewhere");
  }
}

TEST_F(KestrodTest, DaemonConventions) {
  Result help = e2e::Run({Bin("kestrod"), "--help"}, {{"HOME", home}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("/healthz"), std::string::npos);
  EXPECT_EQ(e2e::Run({Bin("kestrod"), "--version"}, {{"HOME", home}}).out, "kestrod v3.0.20150529\n");

  // A watch that cannot start ends the process.
  std::string t = home + "/missing.json";
  WriteFile(t, json{{"src", home + "/nope"}, {"dest", dest}}.dump());
  Kestrod failing(home, t);
  EXPECT_EQ(failing.WaitExit(10), 3) << ReadFile(failing.errPath);

  Kestrod k(home, Task(dest));
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/before.txt"); }));
  // The same port again: refused, not shared.
  Result twice = e2e::Run({Bin("kestrod"), "--status", "127.0.0.1:" + std::to_string(k.port),
                           home + "/task.json"},
                          {{"HOME", home}});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("address in use"), std::string::npos) << twice.err;

  EXPECT_EQ(k.Text("/healthz"), "200 ok\n");
  WriteFile(src + "/m.txt", "12345");
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest + "/m.txt"); }));
  EXPECT_TRUE(Eventually([&] { return k.Get("/query?key=m.txt")["status"] == "ok"; }));
  std::string metrics = k.Text("/metrics");
  {
    // Prometheus's text format, as its parsers take it: the type with its
    // charset, every family's HELP then TYPE once, before its samples.
    httplib::Client cl("127.0.0.1", k.port);
    auto r = cl.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    static const std::regex help(R"(# HELP ([a-z_]+) [^\n\\]+)"), type(R"(# TYPE ([a-z_]+) (counter|gauge))"),
        sample(R"(([a-z_]+)(\{[a-z_]+="[^"\\\n]*"\})? -?[0-9]+(\.[0-9]+)?)");
    std::set<std::string> helped, typed;
    std::istringstream lines(r->body);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, help)) {
        EXPECT_TRUE(helped.insert(m[1]).second) << "two HELP lines: " << line;
      } else if (std::regex_match(line, m, type)) {
        EXPECT_TRUE(helped.count(m[1])) << "TYPE before HELP: " << line;
        EXPECT_TRUE(typed.insert(m[1]).second) << "two TYPE lines: " << line;
      } else if (std::regex_match(line, m, sample)) {
        EXPECT_TRUE(typed.count(m[1])) << "a sample before its TYPE: " << line;
      } else {
        ADD_FAILURE() << "not Prometheus's text format: " << line;
      }
    }
    EXPECT_TRUE(r->body.ends_with("\n"));
    EXPECT_GE(typed.size(), 15u);
  }
  auto value = [&](const std::string& name) -> int64_t {
    auto p = metrics.find("\n" + name + " ");
    return p == std::string::npos ? -1 : std::stoll(metrics.substr(p + name.size() + 2));
  };
  EXPECT_NE(metrics.find("# TYPE kestro_uploaded_files_total counter\n"), std::string::npos)
      << metrics;
  // A file may go up twice when its events come while it is written.
  EXPECT_GE(value("kestro_uploaded_files_total"), 2) << metrics;
  EXPECT_GE(value("kestro_uploaded_bytes_total"), 11);
  EXPECT_EQ(value("kestro_deleted_files_total"), 0);
  EXPECT_EQ(value("kestro_queue_length"), 0);
  EXPECT_EQ(value("kestro_backoff_keys"), 0);
  EXPECT_GT(value("kestro_last_success_timestamp_seconds"), 1700000000);
  EXPECT_EQ(value("kestro_rescans_total"), 0);
  EXPECT_GE(value("kestro_failures_total"), 0);
  json info = k.Get("/info");
  EXPECT_EQ(info["failing"], 0);
  // The last failure seen, if any: a file read while it was written counts.
  EXPECT_TRUE(info["last_error"].is_string());
  EXPECT_EQ(k.Stop(SIGTERM), 0);
}

TEST_F(KestrodTest, AMissingSourceIsToldOnceByItsPath) {
  const std::string missing = home + "/not-mounted/photos";
  Result r = e2e::Run({"/usr/bin/timeout", "20", Bin("kestrod"),
                       WriteTask(dest, {{"src", missing}})},
                      {{"HOME", home}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(Count(r.err, "the source " + missing + " does not exist: nothing to watch"), 1)
      << r.err;
  EXPECT_EQ(Count(r.err, "[ERROR]"), 1) << r.err;
}

// The CPU time a process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; i++)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(KestrodTest, StatusRequestsCostLittleWhateverTheIgnoreRules) {
  std::string rules;
  for (int i = 0; i < 10000; i++) rules += "pattern-" + std::to_string(i) + "-*.tmp\n";
  WriteFile(src + "/.kesignore", rules);
  WriteFile(src + "/a.txt", "a");
  Kestrod k(home, WriteTask(dest));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dest + "/a.txt"); }, 30));
  ASSERT_TRUE(Eventually([&] { return k.Get("/status.json").value("state", "") == "idle"; }));
  const double before = CpuSeconds(k.Pid());
  for (int i = 0; i < 100; i++) {
    const char* path = i % 3 == 0 ? "/healthz" : i % 3 == 1 ? "/status.json" : "/info";
    ASSERT_FALSE(k.Text(path).empty());
  }
  const double spent = CpuSeconds(k.Pid()) - before;
  // Building the rules takes about a tenth of a second: a hundred requests
  // that each built them would take ten.
  EXPECT_LT(spent, 1.5) << "CPU seconds for 100 status requests";
  // A change of the rules is still seen at once.
  WriteFile(src + "/.kesignore", "[broken\n");
  EXPECT_TRUE(Eventually([&] { return k.Text("/healthz").starts_with("503 "); }))
      << k.Text("/healthz");
}

// Resident memory of a process in KiB.
int64_t RssKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
}

TEST_F(KestrodTest, TheStatusServiceTakesNoRequestBody) {
  WriteFile(src + "/a.txt", "a");
  Kestrod k(home, WriteTask(dest));
  ASSERT_TRUE(Eventually([&] { return k.Get("/status.json").value("state", "") == "idle"; }));
  for (int i = 0; i < 20; i++) k.Text("/healthz");  // the status threads are made
  const int64_t before = RssKiB(k.Pid());
  // A head that announces half a gigabyte, then the first 32 MiB of it
  // (a page of another origin posting to the port does the same).
  for (const char* head : {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 536870912\r\n\r\n",
                           "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(k.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    std::string h = head;
    ASSERT_EQ(::write(fd, h.data(), h.size()), static_cast<ssize_t>(h.size()));
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 32; i++)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    char buf[256] = {0};
    ssize_t got = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    EXPECT_GT(got, 0);
    EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 413")) << buf;
  }
  EXPECT_LT(RssKiB(k.Pid()) - before, 16 << 10) << "a body was taken in: " << before;
  EXPECT_EQ(k.Text("/healthz").substr(0, 6), "200 ok");
}

// A connection to the status port of this kestrod.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(KestrodTest, RequestHeadsAreBoundedInSizeAndTime) {
  WriteFile(src + "/a.txt", "a");
  Kestrod k(home, WriteTask(dest));
  ASSERT_TRUE(Eventually([&] { return k.Get("/status.json").value("state", "") == "idle"; }));
  for (int i = 0; i < 20; i++) k.Text("/healthz");
  const int64_t before = RssKiB(k.Pid());
  // Two million header lines: refused within the first few kilobytes.
  {
    int fd = Connect(k.port);
    ASSERT_GE(fd, 0);
    std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string lines;
    for (int i = 0; i < 10000; i++) lines += "X-Filler: " + std::to_string(i) + "\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 200 && ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) > 0; i++) {
    }
    char buf[256] = {0};
    ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 431")) << buf;
  }
  EXPECT_LT(RssKiB(k.Pid()) - before, 16 << 10) << "the head was taken in: " << before;
  // 130 clients that send a byte of their head every half second: answered
  // health checks meanwhile, and each client dropped once its few seconds
  // are up.
  std::vector<int> slow;
  for (int i = 0; i < 130; i++) {
    int fd = Connect(k.port);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  int dropped = 0;
  for (int round = 0; round < 30 && dropped < 130; round++) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(k.Text("/healthz").substr(0, 6), "200 ok");
    // Answered at once, not after the slow clients' deadline (3 s): the
    // bound leaves room for a sanitizer's slow programs.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
    dropped = 0;
    for (int fd : slow) {
      char c = 'G';
      if (::send(fd, &c, 1, MSG_NOSIGNAL) <= 0) dropped++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(dropped, 130) << "a head that never ends holds its connection for ever";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  for (int fd : slow) ::close(fd);
  // More connections than the bound: those beyond it are closed at once,
  // and the descriptors stay few.
  std::vector<int> idle;
  for (int i = 0; i < 400; i++)
    if (int fd = Connect(k.port); fd >= 0) idle.push_back(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int open = 0;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(k.Pid()) + "/fd")) open += e.exists() ? 1 : 0;
  EXPECT_LT(open, 320) << "descriptors taken by idle clients";
  EXPECT_TRUE(Eventually([&] { return k.Text("/healthz").substr(0, 6) == "200 ok"; }, 10));
  for (int fd : idle) ::close(fd);
}

TEST_F(KestrodTest, SighupReopensTheLogFileAndTheWatchGoesOn) {
  testsupport::EmuProcess emu;
  WriteFile(src + "/a.txt", "a");
  const std::string log = home + "/k.log";
  Kestrod k(home, WriteTask(emu.Dest("b")), {}, {"--log-file", log});
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("a.txt") != std::string::npos; }));
  // As logrotate does: the file moved away, then SIGHUP.
  fs::rename(log, log + ".1");
  k.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return fs::exists(log); })) << ReadFile(k.errPath);
  WriteFile(src + "/b.txt", "b");
  EXPECT_TRUE(Eventually([&] { return Bucket(emu, "b").count("b.txt") == 1; }));
  EXPECT_TRUE(Eventually([&] { return ReadFile(log).find("b.txt") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("Reopened the log file " + log), std::string::npos);
  EXPECT_EQ(ReadFile(log + ".1").find("b.txt"), std::string::npos) << "the old file is left be";
  EXPECT_EQ(k.Text("/healthz").substr(0, 6), "200 ok");
  EXPECT_EQ(k.Stop(SIGTERM), 0);
}

TEST_F(KestrodTest, ADestinationDownForAWhileIsWaitedForNotHammered) {
  testsupport::EmuProcess emu;
  std::string root = emu.root;
  int port = emu.Port();
  // Repeated failures are summarised each second instead of each minute.
  Kestrod k(home, Task(emu.Dest("b")), {{"KESTRO_REPEAT_WINDOW_MS", "1000"}});
  EXPECT_TRUE(Eventually([&] { return k.Get("/query?key=before.txt")["status"] == "ok"; }));
  emu.Stop();
  for (int i = 0; i < 20; i++) WriteFile(src + "/down/f" + std::to_string(i), "x");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int attempts = Count(ReadFile(k.errPath), " failed:");
  EXPECT_LE(attempts, 20) << "paused and backed off, not one attempt after another\n"
                          << ReadFile(k.errPath);
  // Each cause is told in full once a window; the pause is told once.
  std::string log = ReadFile(k.errPath);
  EXPECT_LE(Count(log, " failed:"), 4) << log;
  EXPECT_EQ(Count(log, "asking it again every few seconds"), 1) << log;
  // Everyone who looks is told when the destination is asked again.
  json s = k.Get("/status.json");
  EXPECT_EQ(s["state"], "failing") << s.dump();
  EXPECT_TRUE(s["next_attempt"].is_number()) << s.dump();
  EXPECT_NE(s.value("reason", "").find("; next attempt in "), std::string::npos) << s.dump();
  EXPECT_NE(k.Text("/healthz"), "") << "still answering";
  testsupport::EmuProcess back({"--listen", "127.0.0.1:" + std::to_string(port)}, root);
  ASSERT_FALSE(back.url.empty());
  const auto returned = std::chrono::steady_clock::now();
  auto objects = [&] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/_emu/list?bucket=b");
    return r ? json::parse(r->body).size() : 0;
  };
  // The probes come at most a few seconds apart this early: every waiting
  // file goes as soon as one is answered, not when its own back-off ends.
  EXPECT_TRUE(Eventually([&] { return objects() == 21; }, 30)) << objects();
  EXPECT_LT(std::chrono::steady_clock::now() - returned, std::chrono::seconds(10));
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(k.errPath).find("The destination answers again: ") != std::string::npos ||
           ReadFile(k.errPath).find("The destination works again") != std::string::npos;
  })) << ReadFile(k.errPath);
  EXPECT_TRUE(k.Get("/status.json")["next_attempt"].is_null());
  EXPECT_EQ(k.Stop(), 0);
}

// Started with a destination it cannot reach, kestrod says so at once: in
// its log, and /healthz answers 503 from the start (nothing has ever gone
// through), not "ok" for minutes. Once the service is there, it is healthy
// again and the files arrive.
TEST_F(KestrodTest, AnUnreachableDestinationIsToldFromTheStart) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  const std::string root = emu.root;
  const int port = emu.Port();
  const std::string dest = emu.Dest("b");
  emu.Stop();
  Kestrod k(home, Task(dest));
  EXPECT_TRUE(Eventually([&] { return k.Text("/healthz").starts_with("503 "); }, 30))
      << k.Text("/healthz");
  EXPECT_NE(k.Text("/healthz").find("nothing has succeeded"), std::string::npos)
      << k.Text("/healthz");
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(k.errPath).find("The destination cannot be used: ") != std::string::npos;
  })) << ReadFile(k.errPath);
  testsupport::EmuProcess back({"--listen", "127.0.0.1:" + std::to_string(port)}, root);
  ASSERT_FALSE(back.url.empty());
  EXPECT_TRUE(Eventually([&] { return Bucket(back, "b").count("before.txt") == 1; }, 90))
      << ReadFile(k.errPath);
  EXPECT_TRUE(Eventually([&] { return k.Text("/healthz") == "200 ok\n"; }, 30))
      << k.Text("/healthz");
  EXPECT_EQ(k.Stop(), 0);
}

// kestrod takes kestro's logging options: -q keeps the console to warnings
// and errors, --log-file gets the log in JSON with --log-format json, and
// --bwlimit caps what it sends. Bad values are refused with status 2.
TEST_F(KestrodTest, LoggingOptionsAndTheBandwidthCap) {
  const std::string logFile = home + "/kestrod.json";
  WriteFile(src + "/two.bin", std::string(2 << 20, 't'));
  const auto t0 = std::chrono::steady_clock::now();
  {
    Kestrod k(home, Task(dest), {},
              {"-v", "--log-file", logFile, "--log-format", "json", "--bwlimit", "1M"});
    EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/two.bin").size() == 2u << 20; }, 60));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 2 MiB at 1 MiB a second: the last bytes go no sooner than 1.5 s in.
    EXPECT_GE(secs, 1.5) << "the cap was not applied";
    EXPECT_EQ(k.Stop(), 0);
  }
  std::istringstream lines(ReadFile(logFile));
  int records = 0;
  for (std::string line; std::getline(lines, line); records++)
    EXPECT_TRUE(json::accept(line)) << line;
  EXPECT_NE(ReadFile(logFile).find("two.bin"), std::string::npos);
  EXPECT_GT(records, 3);
  EXPECT_EQ(ReadFile(home + "/kestrod.err").find("[INFO]"), std::string::npos)
      << "the console keeps warnings and errors";
  {
    WriteFile(src + "/three.txt", "3");
    Kestrod quiet(home, Task(dest), {}, {"-q"});
    EXPECT_TRUE(Eventually([&] { return ReadFile(dest + "/three.txt") == "3"; }));
    EXPECT_EQ(quiet.Stop(), 0);
    EXPECT_EQ(ReadFile(home + "/kestrod.err").find("[INFO]"), std::string::npos);
    EXPECT_EQ(ReadFile(home + "/kestrod.err").find("[DEBUG]"), std::string::npos);
  }
  for (const char* bad : {"--log-format=xml", "--bwlimit=fast"}) {
    Result r = e2e::Run({Bin("kestrod"), bad, Task(dest)}, {{"HOME", home}});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find(std::string(bad).substr(0, std::string(bad).find('='))),
              std::string::npos)
        << r.err;
  }
}

// A stop (SIGTERM) during a large upload finishes only the blocks in
// flight and keeps them: the next start sends the rest, and the two
// together send the file once, give or take a block.
TEST_F(KestrodTest, AStopCutsALargeUploadOffAndTheNextStartGoesOn) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  constexpr int64_t kMiB = 1 << 20, kSize = 48 * kMiB;
  std::string big(kSize, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 11);
  WriteFile(src + "/big.bin", big);
  auto bytesIn = [&] { return EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(); };
  const int64_t start = bytesIn();
  const std::string task = WriteTask(emu.Dest("b"));
  {
    // 48 MiB at 8 MiB a second: six seconds; stopped after two blocks.
    Kestrod k(home, task, {}, {"--bwlimit", "8M"});
    ASSERT_TRUE(Eventually([&] { return bytesIn() - start >= 8 * kMiB; }, 60));
    // Held still while the stop is sent, so that what follows it is what
    // was in flight, however slow the machine is to deliver the signal.
    k.Signal(SIGSTOP);
    int64_t atStop = -1;
    ASSERT_TRUE(Eventually([&] {
      int64_t now = bytesIn();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      atStop = bytesIn();
      return now == atStop;
    }, 30)) << "the service still receives from a stopped kestrod";
    k.Signal(SIGTERM);
    k.Signal(SIGCONT);
    EXPECT_EQ(k.WaitExit(60), 0) << ReadFile(k.errPath);
    EXPECT_LE(bytesIn() - atStop, 4 * 4 * kMiB + kMiB) << "more than the blocks in flight";
    EXPECT_NE(ReadFile(k.errPath).find("big.bin half-way"), std::string::npos)
        << ReadFile(k.errPath);
  }
  EXPECT_EQ(Bucket(emu, "b").count("big.bin"), 0u) << "nothing half-made is stored";
  Kestrod again(home, task);
  EXPECT_TRUE(Eventually([&] { return Bucket(emu, "b").count("big.bin") == 1; }, 60))
      << ReadFile(again.errPath);
  EXPECT_EQ(Bucket(emu, "b")["big.bin"], EtagOfBytes(big));
  // Once, give or take a block a transfer. (A transfer cut while its bytes
  // waited for the cap once sent bytes of no read, and its block again.)
  EXPECT_LE(bytesIn() - start, kSize + 4 * kMiB) << "blocks were sent twice";
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(KestrodTest, ASigtermAtASlowRateStopsInMoments) {
  testsupport::EmuProcess emu;
  constexpr int64_t kMiB = 1 << 20, kSize = 40 * kMiB;
  std::string big(kSize, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(src + "/big.bin", big);
  auto bytesIn = [&] { return EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(); };
  const int64_t start = bytesIn();
  const std::string task = WriteTask(emu.Dest("b"));
  {
    Kestrod k(home, task, {}, {"--bwlimit", "128K"});
    ASSERT_TRUE(Eventually([&] { return bytesIn() - start >= 128 << 10; }, 60));
    const auto t0 = std::chrono::steady_clock::now();
    k.Signal(SIGTERM);
    EXPECT_EQ(k.WaitExit(30), 0) << ReadFile(k.errPath);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2))
        << "a stop waited for the transfers in flight";
  }
  Kestrod again(home, task);
  EXPECT_TRUE(Eventually([&] { return Bucket(emu, "b").count("big.bin") == 1; }, 60))
      << ReadFile(again.errPath);
  EXPECT_EQ(Bucket(emu, "b")["big.bin"], EtagOfBytes(big));
  EXPECT_LE(bytesIn() - start, kSize + 4 * (256 << 10) + (64 << 10)) << "bytes were sent twice";
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(KestrodTest, ADestinationThatDiesDuringAnUploadIsToldOnceAndOnceBack) {
  testsupport::EmuProcess emu;
  const std::string root = emu.root;
  const int port = emu.Port();
  constexpr int64_t kMiB = 1 << 20;
  std::string big(24 * kMiB, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 7);
  WriteFile(src + "/big.bin", big);
  auto bytesIn = [&] { return EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(); };
  Kestrod k(home, WriteTask(emu.Dest("b")), {}, {"--bwlimit", "4M"});
  ASSERT_TRUE(Eventually([&] { return bytesIn() >= 2 * kMiB; }, 60));
  const size_t before = ReadFile(k.errPath).size();
  emu.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  testsupport::EmuProcess back({"--listen", "127.0.0.1:" + std::to_string(port)}, root);
  ASSERT_FALSE(back.url.empty());
  EXPECT_TRUE(Eventually([&] { return Bucket(back, "b").count("big.bin") == 1; }, 60))
      << ReadFile(k.errPath);
  const std::string outage = ReadFile(k.errPath).substr(before);
  EXPECT_LE(Count(outage, "[WARN]") + Count(outage, "[ERROR]"), 6) << outage;
  EXPECT_EQ(Count(outage, "The destination is unusable"), 1) << outage;
  EXPECT_EQ(Count(outage, "The destination answers again") +
                Count(outage, "The destination works again"),
            1)
      << outage;
  EXPECT_EQ(Bucket(back, "b")["big.bin"], EtagOfBytes(big));
}

TEST_F(KestrodTest, TheSecretFromTheEnvironmentIsNeverShown) {
  const std::string canary = "CANARY-d43m0n";
  testsupport::EmuProcess emu({"--account", "canary-ak:" + canary});
  ASSERT_FALSE(emu.url.empty());
  // Hides the fixture's dest. The description carries no keys; the daemon gets them from its
  // environment below.
  std::string dest = "vanto:bucket=b&rs_host=" + emu.url + "&up_host=" + emu.url;
  // A wrong secret that contains the right one: refusals fill the log,
  // /info's last error and the failure counters.
  Kestrod k(home, Task(dest),
            {{"KESTRO_ACCESS_KEY", "canary-ak"}, {"KESTRO_SECRET_KEY", canary + "-old"}});
  WriteFile(src + "/new.txt", "n");
  EXPECT_TRUE(Eventually([&] { return k.Get("/info")["last_error"] != ""; }))
      << k.Get("/info").dump();
  // The endpoints must be read while the daemon runs, whereas the log is added after Stop so that
  // lines written during shutdown are searched too.
  std::string seen = k.Get("/info").dump() + k.Text("/metrics") + k.Text("/healthz") +
                     k.Get("/query?key=new.txt").dump();
  k.Stop();
  seen += ReadFile(k.errPath);
  // Proves that the refusals really happened and were reported; otherwise the search for the
  // secret could pass on output that had no occasion to show it.
  EXPECT_NE(seen.find("bad token"), std::string::npos) << "refused: " << seen.substr(0, 3000);
  EXPECT_EQ(seen.find(canary), std::string::npos) << seen.substr(0, 4000);
  EXPECT_EQ(seen.find(etag::Base64Url(canary)), std::string::npos);
}

// A link into a directory that moves takes what it led to along: with
// X/Y/L -> ../../A/B/C, `mv A A2` removes X/Y/L's copies at once (no
// rescan runs), and moving A back brings them back; at a bucket and a
// local directory at once.
TEST_F(KestrodTest, ALinkWhoseTargetsAncestorMovesFollowsIt) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  WriteFile(src + "/A/B/C/f.txt", "through the link");
  fs::create_directories(src + "/X/Y");
  // The link is relative to its own directory, src/X/Y, so it leads to src/A/B/C. Renaming A
  // leaves it dangling although nothing under X has changed.
  fs::create_symlink("../../A/B/C", src + "/X/Y/L");
  Kestrod k(home, WriteTask(emu.Dest("b") + ";" + dest, {{"deletable", 1},
                                                          {"settle_time", 0.1},
                                                          {"delete_grace", 0.2},
                                                          {"rescan_interval", 0}}));
  // Whether each member holds `key`.
  auto both = [&](const std::string& key) {
    return fs::exists(dest + "/" + key) && Bucket(emu, "b").count(key) == 1;
  };
  // Not the opposite of both: a key held by one member alone satisfies neither of the two, so the
  // waits go on until both destinations agree.
  auto neither = [&](const std::string& key) {
    return !fs::exists(dest + "/" + key) && Bucket(emu, "b").count(key) == 0;
  };
  // An ASSERT, because the later check that the copy vanished would mean nothing had it never
  // arrived.
  ASSERT_TRUE(Eventually([&] { return both("X/Y/L/f.txt"); }, 60)) << ReadFile(k.errPath);
  fs::rename(src + "/A", src + "/A2");
  EXPECT_TRUE(Eventually([&] { return neither("X/Y/L/f.txt") && both("A2/B/C/f.txt"); }, 60))
      << ReadFile(k.errPath);
  fs::rename(src + "/A2", src + "/A");
  EXPECT_TRUE(Eventually([&] { return both("X/Y/L/f.txt") && neither("A2/B/C/f.txt"); }, 60))
      << ReadFile(k.errPath);
  EXPECT_EQ(ReadFile(dest + "/X/Y/L/f.txt"), "through the link");
}

// Deletions held back at start (more vanished than "max_delete") keep the
// service unhealthy, with the reason, until the limit is raised; at a
// bucket and a local directory at once.
TEST_F(KestrodTest, HeldDeletionsAfterARestartStayVisible) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  for (int i = 0; i < 5; i++) WriteFile(src + "/f" + std::to_string(i), "x");
  auto task = [&](int maxDelete) {
    return WriteTask(emu.Dest("b") + ";" + dest,
                     {{"deletable", 1}, {"max_delete", maxDelete}, {"delete_grace", 0.2}});
  };
  // Adds a bool and a count of 0 or 1: 2 means that both destinations hold the key, 0 that neither
  // does, 1 that they differ.
  auto held = [&](const std::string& key) {
    return fs::exists(dest + "/" + key) + Bucket(emu, "b").count(key);
  };
  {
    // Runs in its own block so that this daemon is gone before the files are removed. The
    // deletions are then found by the next start and not by watching.
    Kestrod k(home, task(2));
    ASSERT_TRUE(Eventually([&] { return held("f4") == 2; }, 60)) << ReadFile(k.errPath);
    ASSERT_TRUE(Eventually([&] {
      json info = k.Get("/info");
      return info["doing"].empty() && info["waiting"]["len"] == 0;
    }));
  }
  // Removes f0 to f3, and 4 is more than the limit of 2, so the next start must hold all of them
  // back. f4 stays as the file that must survive throughout.
  for (int i = 0; i < 4; i++) fs::remove(src + "/f" + std::to_string(i));
  {
    Kestrod k(home, task(2));
    EXPECT_TRUE(Eventually([&] { return k.Text("/healthz").starts_with("503 "); }, 60))
        << k.Text("/healthz");
    std::string health = k.Text("/healthz");
    EXPECT_NE(health.find("more than --max-delete 2"), std::string::npos) << health;
    EXPECT_NE(k.Get("/info")["blocked"].get<std::string>().find("more than --max-delete 2"),
              std::string::npos);
    EXPECT_EQ(held("f0"), 2u) << "nothing deleted at either";
  }
  // The same task with a limit of 10, which 4 deletions do not exceed. The held deletions must now
  // go through at both destinations, and health must return to "ok" after them.
  Kestrod k(home, task(10));
  EXPECT_TRUE(Eventually([&] { return held("f0") + held("f3") == 0; }, 60)) << ReadFile(k.errPath);
  EXPECT_EQ(held("f4"), 2u);
  EXPECT_TRUE(Eventually([&] { return k.Text("/healthz") == "200 ok\n"; }, 30))
      << k.Text("/healthz");
}

}  // namespace
}  // namespace kestro::e2e
