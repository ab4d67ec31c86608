// Watch mode ends exact where the events tell a story the bytes do not
// bear out: files that look alike (one size, one time) swapped back to back,
// a file rewritten with its time put back and renamed, an ignore file that
// vanishes before the tree it governed. Each scenario runs at a bucket, a
// local directory and both at once; what counts is what each holds at the
// end, byte for byte, and what kestrod says of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "mirrors.h"

namespace kestro::e2e {
namespace {

// Sets a file's modification time to `sec` (seconds since the epoch).
void SetTime(const std::string& path, time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// `n` bytes that differ from those of every other `seed`.
std::string Bytes(int seed, size_t n) {
  std::mt19937_64 rng(static_cast<uint64_t>(seed) * 7919 + 1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

void Swap(const std::string& a, const std::string& b, const std::string& via) {
  fs::rename(a, via);
  fs::rename(b, a);
  fs::rename(via, b);
}

class Exact : public Mirrors {
 protected:
  void SetUp() override {
    Mirrors::SetUp();
    emu = std::make_unique<testsupport::EmuProcess>();
    ASSERT_FALSE(emu->url.empty());
    emuc = std::make_unique<httplib::Client>("127.0.0.1", emu->Port());
  }
  // Files of one size and one modification time, as an archive unpacks
  // them: only their bytes tell them apart.
  void Lookalikes(const std::string& dir, int count, int seed) {
    fs::create_directories(dir);
    for (int i = 0; i < count; i++) {
      const std::string path = dir + "/f" + std::to_string(i);
      WriteFile(path, Bytes(seed + i, 4096));
      SetTime(path, 1700000000);
    }
  }
  // Waits until the target holds the source exactly and kestrod is idle.
  void ExpectMirror(Kestrod& k, const Target& t, const std::string& when) {
    const auto want = SourceEtags();
    EXPECT_TRUE(Eventually([&] { return t.held() == want && Idle(k); }, 60))
        << when << "\nwant " << ::testing::PrintToString(want) << "\nheld "
        << ::testing::PrintToString(t.held()) << "\ninfo " << k.Get("/info").dump() << "\n"
        << Tail(ReadFile(k.errPath));
  }
  static std::string Tail(const std::string& s) {
    return s.size() > 6000 ? s.substr(s.size() - 6000) : s;
  }
  std::unique_ptr<testsupport::EmuProcess> emu;
  std::unique_ptr<httplib::Client> emuc;
};

// Three lookalike files swapped through a third name, twice back to back
// (which ends where it began) and then once more, round after round; and a
// directory of twenty of them swapped pairwise a moment apart. After every
// round each name holds its own bytes.
TEST_F(Exact, LookalikeFilesSwappedBackToBackEndWithTheirOwnBytes) {
  EachDestination("swap", *emu, *emuc, [&](const Target& t) {
    fs::remove_all(src);
    Lookalikes(src, 3, 100);
    Lookalikes(src + "/d", 20, 200);
    Kestrod k(home, WatchTask(t.desc, 0.2, 0.3));
    ExpectMirror(k, t, "at the start");
    const std::string x = src + "/f0", y = src + "/f1", z = src + "/f2", via = src + "/t";
    for (int round = 0; round < 6; round++) {
      Swap(x, y, via);
      Swap(x, y, via);
      Swap(round % 2 ? x : y, z, via);
      ExpectMirror(k, t, "after round " + std::to_string(round));
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 12; i++) {
      const int a = static_cast<int>(rng() % 20), b = (a + 1 + static_cast<int>(rng() % 19)) % 20;
      Swap(src + "/d/f" + std::to_string(a), src + "/d/f" + std::to_string(b), src + "/d/t");
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    }
    ExpectMirror(k, t, "after the directory's swaps");
    EXPECT_EQ(k.Get("/query?key=f0")["status"], "ok");
    EXPECT_EQ(k.Stop(), 0);
  });
}

// The same swaps while the kernel's event queue holds only 16 events: the
// renames are lost, and the scans that follow see names whose size and
// time are what they were. What changed since the last complete scan is
// compared by content, so each name still ends with its own bytes.
TEST_F(Exact, LookalikesSwappedWhileEventsAreLostEndWithTheirOwnBytes) {
  EachDestination("lost", *emu, *emuc, [&](const Target& t) {
    fs::remove_all(src);
    Lookalikes(src, 3, 300);
    for (int i = 0; i < 40; i++) WriteFile(src + "/noise/n" + std::to_string(i), "n");
    std::unique_ptr<Kestrod> kp;
    const std::string why = WithTinyEventQueue([&] {
      kp = std::make_unique<Kestrod>(home, WatchTask(t.desc, 0.2, 0.3));
      ExpectMirror(*kp, t, "at the start");
    });
    if (!why.empty()) GTEST_SKIP() << why;
    Kestrod& k = *kp;
    const std::string x = src + "/f0", y = src + "/f1", z = src + "/f2", via = src + "/t";
    for (int round = 0; round < 4; round++) {
      // Held still while more events come than the queue holds, the swaps
      // among them.
      k.Signal(SIGSTOP);
      for (int i = 0; i < 40; i++)
        WriteFile(src + "/noise/n" + std::to_string(i), std::to_string(round));
      Swap(x, y, via);
      Swap(round % 2 ? x : y, z, via);
      k.Signal(SIGCONT);
      ExpectMirror(k, t, "after round " + std::to_string(round));
    }
    EXPECT_NE(ReadFile(k.errPath).find("Change events were lost"), std::string::npos)
        << "no event was lost: the test proved nothing\n"
        << ReadFile(k.errPath);
    EXPECT_EQ(k.Stop(), 0);
  });
}

// What the scan sees of the source: every regular file, through links to
// files and directories, with its content etag.
std::map<std::string, std::string> ThroughLinks(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_regular_file(ec))
      out[it->path().lexically_relative(root).string()] = FileEtag(it->path().string());
  }
  return out;
}

// Links below a directory that is renamed, in "keep" and "follow" modes:
// an absolute and a relative link to a file and a link to a directory.
// After the rename, what they lead to changes (rewritten, gains a file,
// removed), and the copies under the new names follow.
TEST_F(Exact, LinksBelowARenamedDirectoryFollowItsTargets) {
  for (const char* mode : {"keep", "follow"}) {
    SCOPED_TRACE(mode);
    EachDestination(std::string("links-") + mode, *emu, *emuc, [&](const Target& t) {
      fs::remove_all(src);
      WriteFile(src + "/T", "target");
      WriteFile(src + "/TD/one", "one");
      fs::create_directories(src + "/D");
      fs::create_symlink(src + "/T", src + "/D/L");
      fs::create_symlink("../T", src + "/D/R");
      fs::create_symlink(src + "/TD", src + "/D/LD");
      Kestrod k(home, WriteTask(t.desc, {{"src", "local:base=" + src + "&symlink=" + mode},
                                         {"deletable", 1},
                                         {"settle_time", 0.2},
                                         {"delete_grace", 0.3},
                                         {"rescan_interval", 0}}));
      auto expect = [&](const std::string& when) {
        const auto want = ThroughLinks(src);
        EXPECT_TRUE(Eventually([&] { return t.held() == want && Idle(k); }, 60))
            << when << "\nwant " << ::testing::PrintToString(want) << "\nheld "
            << ::testing::PrintToString(t.held()) << "\n"
            << Tail(ReadFile(k.errPath));
      };
      expect("at the start");
      fs::rename(src + "/D", src + "/D2");
      expect("after the rename");
      WriteFile(src + "/T", "target, rewritten");
      WriteFile(src + "/TD/two", "two");
      expect("after the targets changed");
      fs::remove(src + "/T");
      expect("after the target was removed");
      EXPECT_EQ(k.Stop(), 0);
    });
  }
}

// Without deletions, two files and two directories swapped through a third
// name: the copies moved aside to make room are moved on, and no name the
// source never had stays at the destination. kestrod is held still while
// the names change, so it works the swaps out from all their events at once.
TEST_F(Exact, WithoutDeletionsASwapLeavesNoNameTheSourceNeverHad) {
  EachDestination("keep", *emu, *emuc, [&](const Target& t) {
    fs::remove_all(src);
    Lookalikes(src + "/D1", 3, 300);
    Lookalikes(src + "/D2", 3, 400);
    WriteFile(src + "/a", Bytes(1, 100));
    WriteFile(src + "/b", Bytes(2, 200));
    Kestrod k(home, WriteTask(t.desc, {{"deletable", 0},
                                       {"settle_time", 0.2},
                                       {"delete_grace", 0.3},
                                       {"rescan_interval", 0}}));
    ExpectMirror(k, t, "at the start");
    k.Signal(SIGSTOP);
    Swap(src + "/a", src + "/b", src + "/c");
    Swap(src + "/D1", src + "/D2", src + "/D3");
    k.Signal(SIGCONT);
    ExpectMirror(k, t, "after the swaps");
    EXPECT_EQ(k.Stop(), 0);
  });
}

// A file rewritten in place with its time put back (cp -p onto it, or a
// tool that restores the time), renamed a moment later: its old copy holds
// other bytes, so the new name gets the file's current ones.
TEST_F(Exact, AFileRewrittenWithItsTimePutBackAndRenamedIsSentNotMoved) {
  EachDestination("rewrite", *emu, *emuc, [&](const Target& t) {
    fs::remove_all(src);
    fs::create_directories(src);
    WriteFile(src + "/a.txt", Bytes(1, 4096));
    SetTime(src + "/a.txt", 1700000000);
    WriteFile(src + "/d/b.txt", Bytes(2, 4096));
    SetTime(src + "/d/b.txt", 1700000000);
    Kestrod k(home, WatchTask(t.desc, 1.0, 0.3));
    ExpectMirror(k, t, "at the start");
    WriteFile(src + "/a.txt", Bytes(3, 4096));
    SetTime(src + "/a.txt", 1700000000);
    WriteFile(src + "/d/b.txt", Bytes(4, 4096));
    SetTime(src + "/d/b.txt", 1700000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::rename(src + "/a.txt", src + "/c.txt");
    fs::rename(src + "/d", src + "/e");  // the same, by a directory
    ExpectMirror(k, t, "after the rewrite and rename");
    EXPECT_EQ(k.Stop(), 0);
  });
}

// The ignore file goes first (as rm -rf of the root may take it, or a
// checkout of a branch without it), then the rest of the tree. Nothing it
// excluded is sent meanwhile, kestrod says its last rules stay in force,
// and the root's going changes nothing at the destination.
TEST_F(Exact, AVanishedIgnoreFileKeepsItsRulesAndTheRootsGoingChangesNothing) {
  EachDestination("ignore", *emu, *emuc, [&](const Target& t) {
    fs::remove_all(src);
    WriteFile(src + "/.kesignore", "tmp/\n*.log\n");
    for (int i = 0; i < 50; i++) WriteFile(src + "/tmp/t" + std::to_string(i), "scratch");
    WriteFile(src + "/a.log", "log");
    WriteFile(src + "/keep.txt", "kept");
    Kestrod k(home, WatchTask(t.desc, 0.2, 0.3));
    std::map<std::string, std::string> want{{".kesignore", FileEtag(src + "/.kesignore")},
                                            {"keep.txt", FileEtag(src + "/keep.txt")}};
    ASSERT_TRUE(Eventually([&] { return t.held() == want && Idle(k); }, 60))
        << ::testing::PrintToString(t.held()) << Tail(ReadFile(k.errPath));
    fs::remove(src + "/.kesignore");
    // Past the time the watch takes to read the rules again, and the scan
    // that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    WriteFile(src + "/tmp/later", "scratch");
    WriteFile(src + "/b.log", "log");
    WriteFile(src + "/new.txt", "new");
    want.erase(".kesignore");
    want["new.txt"] = FileEtag(src + "/new.txt");
    EXPECT_TRUE(Eventually([&] { return t.held() == want && Idle(k); }, 60))
        << ::testing::PrintToString(t.held()) << Tail(ReadFile(k.errPath));
    const std::string health = k.Text("/healthz");
    EXPECT_EQ(health, "503 ignore file " + src +
                          "/.kesignore vanished: its last rules stay in force until it is back "
                          "or kestrod restarts\n");
    EXPECT_EQ(k.Get("/status.json")["state"], "blocked");
    const auto before = t.held();
    fs::remove_all(src);
    EXPECT_EQ(k.WaitExit(30), 3) << Tail(ReadFile(k.errPath));
    EXPECT_EQ(t.held(), before) << "the root's going changed the destination";
  });
}

// kestrod killed (-9) in the middle of a watched rename of a directory of
// many files, then started again: what the destination holds under the new
// names already (moved, not yet recorded) is found there and recorded, the
// rest is moved, and not a byte is sent. The moves go one request each and
// the service holds each reply back a while, so that the kill finds moves
// made at the destination and not yet recorded.
TEST_F(Exact, ARestartAfterAKillInARenameSendsNothing) {
  testsupport::EmuProcess slow({"--faults", "delay=40ms"});
  ASSERT_FALSE(slow.url.empty());
  httplib::Client slowc("127.0.0.1", slow.Port());
  const int files = ProgramsSanitized() ? 300 : 1500;
  for (const std::string kind : {"bucket", "local", "bucket;local"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(home + "/.kestro");
    fs::remove_all(dest);
    fs::remove_all(src);
    for (int i = 0; i < files; i++) WriteFile(src + "/photos/p" + std::to_string(i), Bytes(i, 1024));
    const bool bucket = kind != "local";
    const std::string bname = "killed" + std::to_string(kind.size());
    // Both members at once: the bucket's listing, marked when the local
    // directory holds otherwise.
    auto held = [&] {
      auto m = Held(slowc, bucket, bname);
      if (kind == "bucket;local" && Held(slowc, false, "") != m) m["(the local directory differs)"] = "";
      return m;
    };
    const std::string desc = kind == "bucket" ? slow.Dest(bname)
                             : kind == "local" ? dest
                                               : slow.Dest(bname) + ";" + dest;
    const std::string task = WatchTask(desc, 0.2, 0.3);
    auto k = std::make_unique<Kestrod>(home, task,
                                       std::map<std::string, std::string>{{"KESTRO_BENCH_PER_KEY", "1"}});
    ASSERT_TRUE(Eventually([&] { return held().size() == size_t(files) && Idle(*k); }, 120))
        << Tail(ReadFile(k->errPath));
    const int64_t inBefore = BytesIn(slowc);
    fs::rename(src + "/photos", src + "/pictures");
    auto movedSoFar = [&] {
      size_t n = 0;
      for (auto& [key, etag] : held()) n += key.starts_with("pictures/");
      return n;
    };
    ASSERT_TRUE(Eventually([&] { return movedSoFar() >= 40; }, 60)) << Tail(ReadFile(k->errPath));
    k->Stop(SIGKILL);
    const size_t movedAtKill = movedSoFar();
    k.reset();
    Kestrod again(home, task);
    const auto want = SourceEtags();
    EXPECT_TRUE(Eventually([&] { return held() == want && Idle(again); }, 120))
        << Tail(ReadFile(again.errPath));
    EXPECT_EQ(Metric(again, "kestro_sent_bytes_total"), 0)
        << movedAtKill << " moved when killed\n" << Tail(ReadFile(again.errPath));
    EXPECT_EQ(BytesIn(slowc) - inBefore, 0);
    EXPECT_EQ(again.Stop(), 0);
  }
}

// kestrod in a user namespace of its own whose limit of inotify watches is
// `limit`: the machine's watches, and the other tests', are not touched.
Proc StartWithWatchLimit(const std::string& home, const std::string& task, int limit) {
  return Start({"/usr/bin/unshare", "-U", "-r", "/bin/sh", "-c",
                "echo " + std::to_string(limit) +
                    " > /proc/sys/user/max_inotify_watches && exec \"$@\"",
                "sh", Bin("kestrod"), task},
               WithSanitizerOptions({{"HOME", home}}));
}

// The exit status of `p` once it has exited within `secs`, else -2 (and
// it is killed).
int ExitWithin(Proc& p, int secs) {
  for (int i = 0; i < secs * 20; i++) {
    int st = 0;
    if (waitpid(p.pid, &st, WNOHANG) == p.pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    usleep(50 * 1000);
  }
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  return -2;
}

// More directories than the kernel lets kestrod watch: changes in those it
// cannot watch would never be seen, so it stops (exit 3) and says how many
// there are, the first of them, and the setting to raise; at the start, or
// as soon as the tree outgrows the limit.
TEST_F(Exact, MoreDirectoriesThanWatchesStopsAndSaysWhy) {
  if (e2e::Run({"/usr/bin/unshare", "-U", "-r", "/bin/true"}, {}).status != 0)
    GTEST_SKIP() << "no user namespaces here";
  for (int i = 0; i < 150; i++) WriteFile(src + "/d" + std::to_string(i) + "/f", "f");
  const std::string task = WriteTask(dest, {{"deletable", 1}, {"rescan_interval", 0}});
  Proc p = StartWithWatchLimit(home, task, 100);
  EXPECT_EQ(ExitWithin(p, 60), 3);
  const std::string err = ReadFile(p.errPath);
  // The root and 99 of its directories are watched.
  EXPECT_NE(err.find("51 directories cannot be watched, the first " + src + "/d"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("fs.inotify.max_user_watches"), std::string::npos) << err;
  EXPECT_EQ(Count(err, "cannot be watched"), 2) << "once when found, once when stopping\n" << err;

  // Started within the limit, the tree then grows past it.
  fs::remove_all(src);
  fs::remove_all(dest);
  for (int i = 0; i < 50; i++) WriteFile(src + "/d" + std::to_string(i) + "/f", "f");
  Proc q = StartWithWatchLimit(home, task, 100);
  ASSERT_TRUE(Eventually([&] { return fs::exists(dest + "/d49/f"); }, 60)) << ReadFile(q.errPath);
  for (int i = 50; i < 120; i++) fs::create_directories(src + "/n" + std::to_string(i));
  EXPECT_EQ(ExitWithin(q, 60), 3) << ReadFile(q.errPath);
  // The stop may come as soon as the first new directory finds no watch:
  // "1 directory cannot be watched" then, more when the loop comes later.
  EXPECT_NE(ReadFile(q.errPath).find(" cannot be watched, the first " + src + "/n"),
            std::string::npos)
      << ReadFile(q.errPath);
}

}  // namespace
}  // namespace kestro::e2e
