// The roots a run was given are the only trees it touches: another user
// who can write beside a root (a shared directory) swaps it for a link to a
// tree of root's, or plants a link where a root or the log file will be,
// while kestro and kestrod run as root. The other user is played by nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;

// Every regular file below `dir` (not through links) and its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A directory that is missing gives an empty map instead of an exception: a victim wiped by a
  // run then differs from `before`, and a destination that was never made holds nothing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink())
      out[fs::relative(it->path(), dir).string()] = ReadFile(it->path());
  return out;
}

// Looks for a marker in the files' bytes, not their names. The trees share their names on purpose,
// so only the words VICTIM, PRIVATE and SOURCE tell whose content a file has.
bool AnyHolds(const std::string& dir, const std::string& what) {
  for (auto& [name, bytes] : Snapshot(dir))
    if (bytes.find(what) != std::string::npos) return true;
  return false;
}

// One GET over the Unix socket at `sock`: the whole answer, "" when no
// connection could be made.
std::string UnixGet(const std::string& sock, const std::string& target) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path has to fit sun_path together with its null byte; snprintf would cut a longer one.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // "Connection: close" has the server end the connection after its answer, and that end is what
  // stops the read loop below.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: kestrod\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Sets up a tree that must stay untouched (victim) beside two directories where the other user can
// act. A test lets that user swap or plant a link, runs a program as root, and then compares
// Snapshot(victim) with `before`.
class Roots : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    // Changing to another uid and giving files away both need root. A skip in SetUp also keeps the
    // test's body from running.
    if (geteuid() != 0) GTEST_SKIP() << "plays another user: needs root";
    ::chmod(home.c_str(), 0755);
    // Mode 0777 without the sticky bit lets nobody rename even root's entries, which the swaps
    // depend on. The modes are set by chmod because the umask would take bits from a directory as
    // it is created.
    shared = home + "/shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0777);  // anyone may add and rename entries here
    // With the sticky bit nobody can add links here but can't rename or remove what root owns, so
    // this directory serves for links planted beforehand.
    sticky = home + "/sticky";
    fs::create_directories(sticky);
    ::chmod(sticky.c_str(), 01777);  // as /tmp
    victim = home + "/victim";
    for (int i = 1; i <= 3; i++)
      WriteFile(victim + "/z/f" + std::to_string(i), "VICTIM " + std::to_string(i));
    // The names are n10 to n21, all of two digits, and with z/f1 to z/f3 they are the very names
    // SlowTree makes. A run that followed a link here would overwrite or delete these files, and
    // the comparison would show it.
    for (int i = 0; i < 12; i++)
      WriteFile(victim + "/n" + std::to_string(10 + i), "VICTIM n");
    before = Snapshot(victim);
  }

  // Runs `cmd` with sh as the unprivileged user nobody, in home.
  Result AsOther(const std::string& cmd) {
    // Run passes on no variables, so PATH is given for the shell to find mv, ln and curl.
    // --clear-groups drops root's supplementary groups, which would otherwise leave the other user
    // some of root's access. The cd relies on the 0755 that SetUp gives home.
    return e2e::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                "-c", "cd " + home + " && " + cmd},
               {{"PATH", "/usr/bin:/bin"}});
  }

  // A source whose sending takes a few seconds: twelve files one after
  // another, then three with the victim's names.
  void SlowTree(const std::string& dir) {
    // Twelve files of 128 KiB make 1.5 MiB, which the bwlimit in Task stretches over seconds. The
    // swap comes after two files, while most of the tree is still to be sent.
    for (int i = 0; i < 12; i++)
      WriteFile(dir + "/n" + std::to_string(10 + i), std::string(128 << 10, 's'));
    for (int i = 1; i <= 3; i++)
      WriteFile(dir + "/z/f" + std::to_string(i), "SOURCE " + std::to_string(i));
  }

  // One transfer at a time keeps the files in sequence, so a swap made after the second lands in
  // the middle of the run.
  std::string Task(const std::string& from, const std::string& to, int deletable = 0) {
    return WriteTask(to, {{"src", from}, {"transfers", 1}, {"bwlimit", "512K"},
                          {"deletable", deletable}});
  }

  // Runs kestro on `task` and, once two files have reached `watched`, has
  // the other user swap a root: `name` (below shared/) moved to name.old
  // and replaced by a link to `target` (relative to shared/).
  Result RunSwappingMidRun(const std::string& task, const std::string& watched,
                           const std::string& name, const std::string& target) {
    Proc p = Start({Bin("kestro"), task}, {{"HOME", home}});
    EXPECT_TRUE(Eventually([&] { return ListFiles(watched).size() >= 2; }, 20));
    // The link's target is resolved from shared/, where the link lies: "../victim" is home/victim.
    // The old root stays reachable as name.old, so a test can look at what was written there.
    Result swap = AsOther("mv shared/" + name + " shared/" + name + ".old && ln -s " + target +
                          " shared/" + name);
    // The checks here don't end the function, so the started process is waited for even when the
    // swap failed.
    EXPECT_EQ(swap.status, 0) << swap.err;
    return p.Wait();
  }

  std::string shared, sticky, victim;
  // The victim's files and bytes as SetUp left them; a file added, changed or deleted there makes
  // a later Snapshot differ.
  std::map<std::string, std::string> before;
};

TEST_F(Roots, ADestinationSwappedForALinkMidRunStopsTheRunAndTheLinkIsRefusedLater) {
  SlowTree(src);
  const std::string dst = shared + "/dst";
  Result r = RunSwappingMidRun(Task(src, dst), dst, "dst", "../victim");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(LastLine(r.out).find("the destination " + dst +
                                 " is no longer the directory this run started with"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Snapshot(victim), before);
  // The directory moved aside is the real root; nothing of the victim's may have been copied into
  // it either.
  EXPECT_FALSE(AnyHolds(shared + "/dst.old", "VICTIM"));

  // The next run, deletions on: the link is the other user's, in a
  // directory anyone may write to.
  fs::remove_all(src + "/z");
  // z is gone from the source and deletions are on, so a run that followed the link would delete
  // the victim's z/f1 to z/f3.
  Result later = RunKestro(Task(src, dst, 1));
  EXPECT_NE(later.status, 0) << later.out;
  EXPECT_NE((later.out + later.err).find("refusing to follow the link " + dst), std::string::npos)
      << later.out << later.err;
  EXPECT_EQ(Snapshot(victim), before);
}

TEST_F(Roots, ADestinationInAListSwappedMidRunStopsTheRunToo) {
  testsupport::EmuProcess emu;
  SlowTree(src);
  const std::string dst = shared + "/dst";
  // Only one of the two destinations is swapped. The bucket is still fine, yet the whole run has
  // to end with status 3.
  Result r = RunSwappingMidRun(Task(src, emu.Dest("b") + ";" + dst), dst, "dst", "../victim");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(LastLine(r.out).find("is no longer the directory this run started with"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Snapshot(victim), before);
}

TEST_F(Roots, AnIdleKestrodStopsWhenItsDestinationIsSwapped) {
  WriteFile(src + "/a.txt", "a");
  const std::string dst = shared + "/dst";
  Kestrod d(home, WriteTask(dst));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dst + "/a.txt"); }, 20));
  // The source doesn't change after the first copy, so no new file leads kestrod to its
  // destination: it has to notice the swap by itself within the ten seconds below.
  ASSERT_EQ(AsOther("mv shared/dst shared/dst.old && ln -s ../victim shared/dst").status, 0);
  EXPECT_EQ(d.WaitExit(10), 3) << ReadFile(d.errPath);
  EXPECT_NE(ReadFile(d.errPath).find("the destination " + dst + " is no longer the directory"),
            std::string::npos)
      << ReadFile(d.errPath);
  EXPECT_EQ(Snapshot(victim), before);
}

TEST_F(Roots, ASourceSwappedForALinkMidRunStopsTheRunAndSendsNothingOfTheOtherTree) {
  const std::string from = shared + "/src", other = home + "/private";
  SlowTree(from);
  // The private tree has the same names as the source, so a run that went through the link would
  // find each file it still had to send, with PRIVATE in it.
  for (int i = 0; i < 12; i++) WriteFile(other + "/n" + std::to_string(10 + i), "PRIVATE");
  for (int i = 1; i <= 3; i++) WriteFile(other + "/z/f" + std::to_string(i), "PRIVATE");
  ::chmod(other.c_str(), 0700);
  Result r = RunSwappingMidRun(Task(from, dest), dest, "src", "../private");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("the source " + from + "/ was deleted, moved or unmounted: syncing "
                       "stopped, nothing was deleted"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(AnyHolds(dest, "PRIVATE"));
  // The source has 12 + 3 = 15 files; fewer at the destination shows that the run ended before
  // sending them all.
  EXPECT_LT(ListFiles(dest).size(), 15u) << "the run stopped";
}

TEST_F(Roots, LinksPlantedByAnotherUserInASharedDirectoryAreRefused) {
  SlowTree(src);
  WriteFile(home + "/root-only.log", "root's own log\n");
  ::chmod((home + "/root-only.log").c_str(), 0600);
  const std::string other = home + "/private";
  WriteFile(other + "/secret", "PRIVATE");
  // The links are made as nobody because their owner matters: the end of this test makes one as
  // root in the same sticky directory, and that one is followed.
  ASSERT_EQ(AsOther("ln -s ../victim sticky/dst && ln -s ../private sticky/src && "
                    "ln -s ../root-only.log sticky/k.log && ln -s ../victim shared/dst2")
                .status,
            0);
  // `link` is the path the refusal has to name, and `what` labels a failed check.
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::string link;
  } cases[] = {
      {"a destination root", {Bin("kestro"), src, sticky + "/dst"}, sticky + "/dst"},
      {"a destination in a world-writable directory", {Bin("kestro"), src, shared + "/dst2"},
       shared + "/dst2"},
      {"a source root", {Bin("kestro"), sticky + "/src", dest}, sticky + "/src"},
      {"kestro's log file", {Bin("kestro"), "--log-file", sticky + "/k.log", src, dest},
       sticky + "/k.log"},
      {"kestrod's log file",
       {"/usr/bin/timeout", "20", Bin("kestrod"), "--status", "127.0.0.1:0", "--log-file",
        sticky + "/k.log",
        WriteTask(dest)},
       sticky + "/k.log"},
  };
  for (const Case& c : cases) {
    Result r = e2e::Run(c.argv, {{"HOME", home}});
    // The status alone proves little for kestrod: had it accepted the link and kept running,
    // timeout would end it with 124, also not 0. The message checked next is what shows the
    // refusal.
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE((r.out + r.err).find("refusing to follow the link " + c.link), std::string::npos)
        << c.what << ": " << r.out << r.err;
  }
  EXPECT_EQ(Snapshot(victim), before);
  EXPECT_EQ(ReadFile(home + "/root-only.log"), "root's own log\n");
  EXPECT_FALSE(AnyHolds(dest, "PRIVATE"));
  // A link of the user's own in the same place is followed, as named.
  fs::create_directories(home + "/mine");
  fs::create_directory_symlink(home + "/mine", sticky + "/mine");
  Result own = e2e::Run({Bin("kestro"), src, sticky + "/mine"}, {{"HOME", home}});
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  EXPECT_EQ(ReadFile(home + "/mine/z/f1"), "SOURCE 1");
}

TEST_F(Roots, KestrodNeverWritesThroughADestinationSwappedBackAndForth) {
  WriteFile(src + "/first.txt", "first");
  const std::string dst = shared + "/dst";
  Kestrod d(home, WriteTask(dst, {{"deletable", 1}, {"settle_time", 0}}));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dst + "/first.txt"); }, 20));
  // The other user swaps the root for a link to the victim and back, over
  // and over, while files come, change and go.
  Proc swaps = Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "/bin/sh", "-c",
                      "cd " + home + "; end=$(( $(date +%s) + 4 )); "
                      "while [ $(date +%s) -lt $end ]; do "
                      "mv shared/dst shared/dst.old && ln -s ../victim shared/dst; sleep 0.02; "
                      "rm shared/dst && mv shared/dst.old shared/dst; sleep 0.02; done"},
                     {{"PATH", "/usr/bin:/bin"}});
  // Forty rounds of 80 ms take at least 3.2 seconds, against about 4 for the swapping, so changes
  // keep coming while the root flips. The names stay within the victim's: z/f1 to z/f3 and n10 to
  // n21. Each fifth round removes the file it just wrote (i = 4 removes n14), which brings
  // deletions in as well.
  for (int i = 0; i < 40; i++) {
    WriteFile(src + "/z/f" + std::to_string(i % 3 + 1), "SOURCE " + std::to_string(i));
    WriteFile(src + "/n" + std::to_string(10 + i % 12), "SOURCE n");
    if (i % 5 == 4) fs::remove(src + "/n" + std::to_string(10 + i % 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  swaps.Wait();
  int status = d.WaitExit(15);
  // The swapping loop puts the real directory back at the end, but kestrod must have stopped at
  // the link and not carried on once the root returned.
  EXPECT_EQ(status, 3) << "kestrod stops once the root is not the one it holds: "
                       << ReadFile(d.errPath);
  EXPECT_NE(ReadFile(d.errPath).find("is no longer the directory this run started with"),
            std::string::npos);
  EXPECT_EQ(Snapshot(victim), before);
}

TEST_F(Roots, StateThatAnotherUserMadeIsRefused) {
  WriteFile(src + "/a.txt", "one");
  ASSERT_EQ(RunKestro(WriteTask(dest)).status, 0);
  std::string store;
  for (auto& e : fs::directory_iterator(home + "/.kestro"))
    if (e.path().extension() == ".db") store = e.path().string();
  ASSERT_FALSE(store.empty());
  // The entries are given away one at a time, so each refusal must name the one at fault. lchown
  // changes the entry itself, not the target of a link.
  for (const std::string& theirs :
       {store, store + ".generation", store + "/KESTRO-GENERATION", store + ".parts"}) {
    ASSERT_TRUE(fs::exists(theirs)) << theirs;
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    // The content differs in each turn, so a sync that went ahead in spite of the refusal would
    // show at the destination.
    WriteFile(src + "/a.txt", "changed for " + theirs);
    Result r = RunKestro(WriteTask(dest));
    EXPECT_NE(r.status, 0) << theirs;
    EXPECT_NE(r.err.find(theirs + " belongs to another user (uid 65534)"), std::string::npos)
        << r.err;
    EXPECT_NE(ReadFile(dest + "/a.txt"), "changed for " + theirs) << "nothing synced";
    ASSERT_EQ(::lchown(theirs.c_str(), 0, 0), 0);
    // This run also sends the content held back above, so the next turn starts from a synced
    // state.
    EXPECT_EQ(RunKestro(WriteTask(dest)).status, 0) << "the user's own again";
  }
}

TEST_F(Roots, TheStatusOnAUnixSocketIsForItsOwnerAlone) {
  WriteFile(src + "/a.txt", "a");
  const std::string sock = home + "/k.sock", task = WriteTask(dest);
  auto started = [&](Proc& p) {
    // Start sends output to a file, so it can be read while kestrod runs. The file is empty or
    // absent at first, and find gives 0 only once it begins with the status line.
    return Eventually([&] { return ReadFile(p.outPath).find("status on unix:" + sock) == 0; });
  };
  auto asOther = [&](const std::string& target) {
    // The relative k.sock works because AsOther changes to home first. -s hides curl's progress
    // and -S keeps its error text, which a check below looks for.
    return AsOther("curl -s -S --max-time 5 --unix-socket k.sock http://kestrod" + target);
  };
  {
    Proc p = Start({Bin("kestrod"), "--status", "unix:" + sock, task}, {{"HOME", home}});
    ASSERT_TRUE(started(p)) << ReadFile(p.errPath);
    struct stat st;
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(Eventually([&] { return fs::exists(dest + "/a.txt"); }));
    std::string health = UnixGet(sock, "/healthz");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
    std::string query = UnixGet(sock, "/query?key=a.txt");
    EXPECT_NE(query.find("\"status\":\"ok\""), std::string::npos) << query;
    Result other = asOther("/query?key=a.txt");
    EXPECT_NE(other.status, 0) << other.out;
    EXPECT_EQ(other.out, "") << "nobody else gets an answer";
    EXPECT_NE(other.err.find("Couldn't connect"), std::string::npos) << other.err;
    // A second kestrod does not take the socket of one that runs.
    Result second = e2e::Run({"/usr/bin/timeout", "20", Bin("kestrod"), "--status", "unix:" + sock,
                              task},
                             {{"HOME", home + "/second"}});
    // Exactly 1 tells kestrod's own refusal from the 124 of a timeout. Its separate HOME keeps
    // state shared with the first one from being the cause.
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("is in use"), std::string::npos) << second.err;
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.Wait().status, 0);
    EXPECT_FALSE(fs::exists(sock)) << "removed on the way out";
  }
  // The operator opens it to others on purpose.
  Proc p = Start({Bin("kestrod"), "--status", "unix:" + sock, "--status-mode", "0666", task},
                 {{"HOME", home}});
  ASSERT_TRUE(started(p)) << ReadFile(p.errPath);
  Result other = asOther("/healthz");
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out.substr(0, 2), "ok") << other.out;
  // SIGKILL leaves kestrod no chance to remove its socket, so the file is still there for the next
  // start.
  kill(p.pid, SIGKILL);
  p.Wait();
  // A socket left by a kestrod that was killed is taken over.
  Proc again = Start({Bin("kestrod"), "--status", "unix:" + sock, task}, {{"HOME", home}});
  // A failed check here doesn't end the test, so the last process is still stopped and reaped.
  EXPECT_TRUE(started(again)) << ReadFile(again.errPath);
  kill(again.pid, SIGTERM);
  again.Wait();
}

}  // namespace
}  // namespace kestro::e2e
