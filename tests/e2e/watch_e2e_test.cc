// kestrod at the edges of its watch: a root that is moved, replaced or
// removed, trees removed file by file, files that keep growing, lost
// events and directories that leave. Real processes, real files, the real
// emulator.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "etag_of.h"
#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A destination and a way to list what it holds: key -> content (local) or
// content etag (bucket).
struct Dest {
  std::string name;
  std::string desc;
  std::function<std::map<std::string, std::string>()> held;
};

class WatchEdges : public Scenario {
 protected:
  // A new start for the next case: no state, no destination, an empty source
  // (and none of `also`, below home).
  void Fresh(std::initializer_list<const char*> also = {}) {
    for (const char* dir : {".kestro", "dest", "src"}) fs::remove_all(home + "/" + dir);
    for (const char* dir : also) fs::remove_all(home + "/" + dir);
    fs::create_directories(src);
  }

  // A task with short waits, so that the tests are quick.
  std::string Task(const std::string& destDesc, json extra = json::object()) {
    json t = {{"deletable", 1}, {"delete_grace", 1}, {"settle_time", 0.3}, {"rescan_interval", 0}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    return WriteTask(destDesc, t);
  }
  Dest Local() {
    std::string dir = home + "/dest";
    return {"local", dir, [dir] {
              std::map<std::string, std::string> m;
              for (const std::string& rel : ListFiles(dir)) m[rel] = ReadFile(dir + "/" + rel);
              return m;
            }};
  }
  Dest Bucket(testsupport::EmuProcess& emu) {
    return {"bucket", emu.Dest("b"), [&emu] { return Scenario::Bucket(emu, "b"); }};
  }
};

bool Settled(Kestrod& k) {
  json info = k.Get("/info");
  return info.is_object() && info["waiting"]["len"] == 0 && info["doing"].empty();
}

TEST_F(WatchEdges, ARootMovedAwayOrReplacedStopsTheWatchAndDeletesNothing) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  for (const Dest& d : {Local(), Bucket(emu)}) {
    for (const char* how : {"moved, another made in its place", "bind-mounted over"}) {
      SCOPED_TRACE(d.name + ": " + how);
      const bool mount = std::string(how) == "bind-mounted over";
      if (mount && geteuid() != 0) continue;  // mounting needs root; the move case still runs
      Fresh({"src.old"});
      WriteFile(src + "/f1.txt", "one");
      WriteFile(src + "/f2.txt", "two");
      Kestrod k(home, Task(d.desc));
      ASSERT_TRUE(Eventually([&] { return d.held().size() == 2 && Settled(k); }));
      const auto before = d.held();
      if (mount) {
        fs::create_directories(home + "/other");
        ASSERT_EQ(::mount((home + "/other").c_str(), src.c_str(), nullptr, MS_BIND, nullptr), 0);
      } else {
        fs::rename(src, home + "/src.old");
        fs::create_directories(src);
        WriteFile(src + "/new.txt", "in the new directory");
        // What once deleted the backup: an edit and a removal in the old tree.
        WriteFile(home + "/src.old/f1.txt", "edited after the move");
        fs::remove(home + "/src.old/f2.txt");
      }
      EXPECT_EQ(k.WaitExit(10), 3) << ReadFile(k.errPath);
      if (mount) ::umount(src.c_str());
      EXPECT_EQ(d.held(), before) << "every copy stays as it was";
      EXPECT_NE(ReadFile(k.errPath).find("was deleted, moved or unmounted: syncing stopped, "
                                         "nothing was deleted"),
                std::string::npos)
          << ReadFile(k.errPath);
    }
  }
}

TEST_F(WatchEdges, ATreeRemovedMoreSlowlyThanTheGraceLosesNoCopy) {
  // rm -rf of a big tree takes longer than the grace period: files go one
  // by one for seconds, the root last. Nothing may be deleted meanwhile.
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  for (const Dest& d : {Local(), Bucket(emu)}) {
    SCOPED_TRACE(d.name);
    Fresh();
    std::vector<std::string> files;
    for (int i = 0; i < 20; i++)
      for (int j = 0; j < 50; j++) {
        files.push_back(src + "/d" + std::to_string(i) + "/f" + std::to_string(j));
        WriteFile(files.back(), "x");
      }
    Kestrod k(home, Task(d.desc));
    ASSERT_TRUE(Eventually([&] { return d.held().size() == files.size() && Settled(k); }, 60));
    auto start = std::chrono::steady_clock::now();
    for (auto& f : files) {
      fs::remove(f);
      std::this_thread::sleep_for(std::chrono::microseconds(2500));
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GT(took, 2.0) << "the removal must outlast the grace (1 s) twice";
    fs::remove_all(src);
    EXPECT_EQ(k.WaitExit(15), 3) << ReadFile(k.errPath);
    EXPECT_EQ(d.held().size(), files.size());
    EXPECT_EQ(Count(ReadFile(k.errPath), "Delete "), 0) << ReadFile(k.errPath);
  }
}

TEST_F(WatchEdges, DeletionsWaitForQuietAndTooManyPauseUntilARestart) {
  Dest d = Local();
  for (int i = 0; i < 12; i++) WriteFile(src + "/f" + std::to_string(i), "x");
  {
    Kestrod k(home, Task(d.desc, {{"max_delete", 5}}));
    ASSERT_TRUE(Eventually([&] { return d.held().size() == 12 && Settled(k); }));
    // A few: carried out once the grace has passed.
    for (int i = 0; i < 3; i++) fs::remove(src + "/f" + std::to_string(i));
    EXPECT_TRUE(Eventually([&] { return d.held().size() == 9; }));
    EXPECT_EQ(k.Text("/healthz"), "200 ok\n");
    // More than max_delete at once: none, and the operator is told.
    for (int i = 3; i < 10; i++) fs::remove(src + "/f" + std::to_string(i));
    EXPECT_TRUE(Eventually([&] { return k.Text("/healthz").starts_with("503 "); }));
    std::string health = k.Text("/healthz");
    EXPECT_NE(health.find("7 files vanished from the source at once, more than \"max_delete\" (5)"),
              std::string::npos)
        << health;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(d.held().size(), 9u) << "nothing of them deleted";
    EXPECT_EQ(k.Get("/info")["waiting"]["len"], 7) << "the held deletions are told as waiting";
    // Paused means paused: a later single deletion waits as well.
    fs::remove(src + "/f10");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(d.held().size(), 9u);
    EXPECT_EQ(k.Stop(), 0);
  }
  // The operator agrees: a restart with a higher limit carries them out.
  Kestrod k(home, Task(d.desc, {{"max_delete", 100}}));
  EXPECT_TRUE(Eventually([&] { return d.held().size() == 1; })) << ReadFile(k.errPath);
  EXPECT_EQ(d.held().count("f11"), 1u);
  EXPECT_EQ(k.Stop(), 0);
}

// Appends `total` bytes to `path` in `chunks` pieces, `pause` apart.
void Grow(const std::string& path, int64_t total, int chunks, std::chrono::milliseconds pause) {
  std::string piece(static_cast<size_t>(total / chunks), 'g');
  for (int i = 0; i < chunks; i++) {
    for (size_t j = 0; j < piece.size(); j += 4096) piece[j] = static_cast<char>('a' + (i + j) % 26);
    std::ofstream(path, std::ios::app | std::ios::binary) << piece;
    std::this_thread::sleep_for(pause);
  }
}

int64_t Metric(Kestrod& k, const std::string& name) {
  std::string text = k.Text("/metrics");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\n" + name + " (\\d+)"))) return -1;
  return std::stoll(m[1]);
}

TEST_F(WatchEdges, AGrowingFileIsSentOnceItHasSettled) {
  // 16 MiB appended over about five seconds, the bucket in blocks: once it
  // stops growing the file is sent, and not much more than once.
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  constexpr int64_t kSize = 16 << 20;
  for (const Dest& d : {Local(), Bucket(emu)}) {
    SCOPED_TRACE(d.name);
    Fresh();
    WriteFile(src + "/start.txt", "s");
    Kestrod k(home, Task(d.desc, {{"settle_time", 1}}));
    ASSERT_TRUE(Eventually([&] { return d.held().size() == 1 && Settled(k); }));
    httplib::Client c("127.0.0.1", emu.Port());
    const int64_t inBefore = json::parse(c.Get("/_emu/stats")->body)["bytesIn"];
    Grow(src + "/growing.bin", kSize, 64, std::chrono::milliseconds(80));
    const std::string want = d.name == "local" ? ReadFile(src + "/growing.bin")
                                                : FileEtag(src + "/growing.bin");
    ASSERT_TRUE(Eventually([&] { return d.held()["growing.bin"] == want; }, 30))
        << ReadFile(k.errPath);
    ASSERT_TRUE(Eventually([&] { return Settled(k); }));
    const int64_t read = Metric(k, "kestro_sent_bytes_total");
    EXPECT_LE(read, 2 * kSize + 1) << "bytes read for uploads";
    if (d.name == "bucket") {
      const int64_t in = json::parse(c.Get("/_emu/stats")->body)["bytesIn"].get<int64_t>() - inBefore;
      EXPECT_GE(in, kSize);
      EXPECT_LE(in, 2 * kSize + (1 << 20)) << "bytes that reached the service";
    }
    EXPECT_EQ(Metric(k, "kestro_failures_total"), 0) << "a growing file is no failure";
    EXPECT_EQ(k.Stop(), 0);
  }
}

// The watches a process holds, from its inotify descriptors' fdinfo.
int Watches(pid_t pid) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    n += Count(ReadFile(e.path().string()), "inotify wd:");
  return n;
}

TEST_F(WatchEdges, ADirectoryMovedOutTakesAllItsWatchesAlong) {
  for (int i = 0; i < 100; i++) fs::create_directories(src + "/big/s" + std::to_string(i));
  WriteFile(src + "/big/s7/f.txt", "x");
  Dest d = Local();
  Kestrod k(home, Task(d.desc));
  ASSERT_TRUE(Eventually([&] { return d.held().size() == 1 && Settled(k); }));
  const int before = Watches(k.Pid());
  EXPECT_GE(before, 102) << "the root, big and its 100 subdirectories";
  fs::rename(src + "/big", home + "/big-outside");
  EXPECT_TRUE(Eventually([&] { return Watches(k.Pid()) == before - 101; }))
      << Watches(k.Pid()) << " of " << before;
  EXPECT_TRUE(Eventually([&] { return d.held().empty(); })) << "its copies go too";
  EXPECT_EQ(k.Stop(), 0);
}

TEST_F(WatchEdges, DirectoriesMadeWhileEventsWereLostAreWatchedAfterwards) {
  Dest d = Local();
  WriteFile(src + "/before.txt", "b");
  std::unique_ptr<Kestrod> k;
  std::string why = WithTinyEventQueue([&] {
    k = std::make_unique<Kestrod>(home, Task(d.desc));
    EXPECT_TRUE(Eventually([&] { return d.held().size() == 1 && Settled(*k); }));
  });
  if (!why.empty()) GTEST_SKIP() << why;
  k->Signal(SIGSTOP);
  for (int i = 0; i < 30; i++) WriteFile(src + "/new" + std::to_string(i) + "/a.txt", "a");
  k->Signal(SIGCONT);
  ASSERT_TRUE(Eventually([&] { return d.held().size() == 31; }, 30)) << "the rescan finds them";
  ASSERT_TRUE(Eventually([&] { return Settled(*k); }));
  const int64_t rescans = Metric(*k, "kestro_rescans_total");
  EXPECT_GE(rescans, 1);
  // Later changes inside them come by events alone (no rescan interval).
  // One at a time: this watcher's queue holds only 16 events.
  for (int i = 0; i < 30; i += 6) {
    std::string key = "new" + std::to_string(i) + "/b.txt";
    WriteFile(src + "/" + key, "b");
    EXPECT_TRUE(Eventually([&] { return d.held().count(key) == 1; }, 5)) << key;
  }
  EXPECT_EQ(Metric(*k, "kestro_rescans_total"), rescans) << "no scan found them";
  EXPECT_EQ(k->Stop(), 0);
}

TEST_F(WatchEdges, ShortLivedFilesCostNoDeleteAndQueriesMeanWhatTheySay) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  Dest d = Bucket(emu);
  WriteFile(src + "/keep.txt", "k");
  Kestrod k(home, Task(d.desc));
  ASSERT_TRUE(Eventually([&] { return d.held().size() == 1 && Settled(k); }));
  for (int i = 0; i < 100; i++) {
    WriteFile(src + "/tmp" + std::to_string(i), "t");
    fs::remove(src + "/tmp" + std::to_string(i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(Eventually([&] { return Settled(k); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the grace
  EXPECT_EQ(Metric(k, "kestro_deleted_files_total"), Metric(k, "kestro_uploaded_files_total") - 1)
      << "a delete only for what was stored";
  httplib::Client c("127.0.0.1", emu.Port());
  json stats = json::parse(c.Get("/_emu/stats")->body);
  EXPECT_FALSE(stats["routes"].contains("delete")) << stats.dump();
  EXPECT_EQ(Metric(k, "kestro_failures_total"), 0);
  EXPECT_EQ(d.held().size(), 1u);
  EXPECT_EQ(k.Get("/query?key=")["status"], "404");
  EXPECT_EQ(k.Get("/query?key=keep.txt")["status"], "ok");
  EXPECT_EQ(k.Stop(), 0);
}

TEST_F(WatchEdges, LinksKeepTheMirrorAsTheirTargetsChange) {
  for (const char* mode : {"keep", "follow"}) {
    SCOPED_TRACE(mode);
    Fresh({"outside"});
    WriteFile(src + "/real/a.txt", "a");
    WriteFile(home + "/outside/o1", "o");
    WriteFile(home + "/outside/deep/o2", "o");
    fs::create_symlink("real", src + "/ldir");  // relative, into the tree
    Dest d = Local();
    std::string t = Task("", {{"src", "local:base=" + src + "&symlink=" + mode}, {"dest", d.desc}});
    Kestrod k(home, t);
    ASSERT_TRUE(Eventually([&] { return d.held().count("ldir/a.txt") == 1 && Settled(k); }));

    // A link made before its target exists, then the target.
    fs::create_symlink("later.txt", src + "/early.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    WriteFile(src + "/later.txt", "made later");
    EXPECT_TRUE(Eventually([&] { return d.held()["early.txt"] == "made later"; }));
    // The target edited.
    WriteFile(src + "/later.txt", "edited");
    EXPECT_TRUE(Eventually([&] { return d.held()["early.txt"] == "edited"; }));
    // Files added to and removed from a linked directory.
    WriteFile(src + "/real/new.txt", "new");
    EXPECT_TRUE(Eventually([&] { return d.held()["ldir/new.txt"] == "new"; }));
    fs::remove(src + "/real/a.txt");
    // Two keys of one file, deleted by workers of their own: either may go
    // first.
    EXPECT_TRUE(Eventually([&] { return d.held().count("ldir/a.txt") == 0; }));
    EXPECT_TRUE(Eventually([&] { return d.held().count("real/a.txt") == 0; }));
    // A link to a directory outside, there for a moment.
    fs::create_symlink(home + "/outside", src + "/out");
    EXPECT_TRUE(Eventually([&] { return d.held().count("out/deep/o2") == 1; }));
    fs::remove(src + "/out");
    EXPECT_TRUE(Eventually([&] { return d.held().count("out/o1") + d.held().count("out/deep/o2") == 0; }))
        << "a removed link takes what was copied through it";
    // A directory link removed.
    fs::remove(src + "/ldir");
    EXPECT_TRUE(Eventually([&] { return d.held().count("ldir/new.txt") == 0; }));
    ASSERT_TRUE(Eventually([&] { return Settled(k); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::map<std::string, std::string> want = {
        {"early.txt", "edited"}, {"later.txt", "edited"}, {"real/new.txt", "new"}};
    EXPECT_EQ(d.held(), want);
    EXPECT_EQ(k.Stop(), 0) << ReadFile(k.errPath);
  }
}

TEST_F(WatchEdges, TheTaskFiltersHoldInWatchMode) {
  Dest d = Local();
  WriteFile(src + "/.kesignore", "*.log\n");
  WriteFile(src + "/early.tmp", "excluded from the start");
  WriteFile(src + "/early.txt", "e");
  Kestrod k(home, Task(d.desc, {{"exclude", {"*.tmp", "/cache"}}, {"include", "keep.tmp"}}));
  ASSERT_TRUE(Eventually([&] { return d.held().count("early.txt") && Settled(k); }));
  // Files and a directory made while it watches.
  fs::create_directories(src + "/cache/deep");
  WriteFile(src + "/cache/deep/c.bin", "cached");
  WriteFile(src + "/late.tmp", "excluded");
  WriteFile(src + "/keep.tmp", "kept");
  WriteFile(src + "/x.log", "the ignore file still holds");
  WriteFile(src + "/late.txt", "l");
  ASSERT_TRUE(Eventually([&] { return d.held().count("late.txt") && Settled(k); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past the settle time
  auto held = d.held();
  std::set<std::string> keys;
  for (auto& [key, v] : held) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{".kesignore", "early.txt", "keep.tmp", "late.txt"}));
  EXPECT_EQ(k.Stop(), 0);
}

}  // namespace
}  // namespace kestro::e2e
