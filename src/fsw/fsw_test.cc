#include "fsw/fsw.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testsupport/fakes.h"

namespace kestro::fsw {
namespace {

namespace fs = std::filesystem;

// Collects events and lets the test wait for one.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, uint32_t>> got;  // path, mask
  void Add(const Event& e) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back({e.Path(), e.Mask});
    cv.notify_all();
  }
  bool WaitFor(const std::string& path, uint32_t mask) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (auto& [p, m] : got)
        if (p == path && (m & mask) == mask) return true;
      return false;
    });
  }
};

class FswTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestro-fsw-XXXXXX";
    base = mkdtemp(tmpl);
    root = base + "/tree";
    fs::create_directories(root + "/a/b/c");
  }
  void TearDown() override { fs::remove_all(base); }
  std::string base, root;
};

TEST_F(FswTest, WatchesTheTreeAndFollowsDirectories) {
  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Watcher::Open(root, &w));
  EXPECT_EQ(w->paths.size(), 4u) << "root, a, a/b, a/b/c";
  EXPECT_EQ(w->Root, base);
  std::string rp;
  ASSERT_TRUE(w->resolve(w->RootWd, &rp));
  EXPECT_EQ(rp, root);
  Events ev;
  w->Start(nullptr, [&](const Event& e) { ev.Add(e); });

  // A directory with a subdirectory inside, created in one go.
  fs::create_directories(root + "/n/m");
  EXPECT_TRUE(ev.WaitFor(root + "/n", 0x40000100));
  // m is watched either from n's listing or from its own creation event,
  // which may still be on its way: write until an event for f.txt comes.
  bool seen = false;
  for (int i = 0; i < 50 && !seen; i++) {
    std::ofstream(root + "/n/m/f.txt", std::ios::app) << "x";
    std::unique_lock<std::mutex> lk(ev.mu);
    seen = ev.cv.wait_for(lk, std::chrono::milliseconds(100), [&] {
      for (auto& [p, m] : ev.got)
        if (p == root + "/n/m/f.txt") return true;
      return false;
    });
  }
  EXPECT_TRUE(seen) << "events inside carry full paths";

  // Rename inside the tree: later paths follow.
  fs::rename(root + "/a", root + "/renamed");
  EXPECT_TRUE(ev.WaitFor(root + "/renamed", 0x40000080));
  std::ofstream(root + "/renamed/b/g.txt") << "y";
  EXPECT_TRUE(ev.WaitFor(root + "/renamed/b/g.txt", IN_CREATE));

  // Move out of the tree: the watch goes.
  fs::rename(root + "/n", base + "/outside");
  EXPECT_TRUE(ev.WaitFor(root + "/n", 0x40000040));
  std::ofstream(base + "/outside/late.txt") << "z";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> g(ev.mu);
    for (auto& [p, m] : ev.got) EXPECT_EQ(p.find("late.txt"), std::string::npos) << p;
  }

  // Deletion.
  fs::remove(root + "/renamed/b/g.txt");
  EXPECT_TRUE(ev.WaitFor(root + "/renamed/b/g.txt", IN_DELETE));
  EXPECT_FALSE(w->Close());
  // The table belongs to the reading thread; after Close it can be read.
  for (auto& [wd, e] : w->paths) EXPECT_NE(e.name, "n") << "moved-out directory still watched";
  EXPECT_FALSE(w->Close()) << "a second Close does nothing";
}

TEST_F(FswTest, OpenOfAMissingDirectoryFails) {
  testsupport::LogCapture logs;
  std::unique_ptr<Watcher> w;
  Error err = Watcher::Open(base + "/missing", &w);
  EXPECT_EQ(err, errors::Errno(ENOENT));
  EXPECT_EQ(logs.Count("Watcher failed: no such file or directory"), 1);
}

TEST_F(FswTest, StringAndConfigDefaults) {
  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Watcher::Open(root, &w));
  EventInst e;
  e.w = w.get();
  e.Wd = w->RootWd;
  e.Name = "new";
  e.Mask = 0x40000100;
  EXPECT_EQ(e.String(), "\"" + root + "/new\": 0x40000100 == IN_CREATE|IN_ISDIR 0");
  e.Mask = 0x2 | 0x1000000;
  e.Cookie = 7;
  e.Name = "q\"x";
  EXPECT_EQ(e.String(), "\"" + root + "/q\\\"x\": 0x1000002 == IN_MODIFY|0x1000000 7");
  Config c;
  c.EventsLimit = 5;
  w->Start(&c, [](const Event&) {});
  EXPECT_EQ(c.EventsLimit, 1024);
  EXPECT_TRUE(c.OnError);
  Config eight;
  eight.EventsLimit = 8;
  std::unique_ptr<Watcher> w2;
  ASSERT_FALSE(Watcher::Open(root, &w2));
  w2->Start(&eight, [](const Event&) {});
  EXPECT_EQ(eight.EventsLimit, 8);
}

// Event records built by hand.
std::string Record(int32_t wd, uint32_t mask, uint32_t cookie, const std::string& name) {
  uint32_t len = name.empty() ? 0 : static_cast<uint32_t>((name.size() / 16 + 1) * 16);
  std::string r(16 + len, '\0');
  std::memcpy(&r[0], &wd, 4);
  std::memcpy(&r[4], &mask, 4);
  std::memcpy(&r[8], &cookie, 4);
  std::memcpy(&r[12], &len, 4);
  std::memcpy(&r[16], name.data(), name.size());
  return r;
}

TEST_F(FswTest, ReadEventsFromHandBuiltBuffers) {
  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Watcher::Open(root, &w));
  std::vector<std::string> seen;
  w->Start(nullptr, [&](const Event& e) { seen.push_back(e.Path() + " " + std::to_string(e.Mask)); });
  w->Close();  // no kernel events from here on; the table stays
  std::vector<int64_t> removed;
  w->addKernelWatch = [](const std::string&) -> int64_t { return -ENOENT - 1; };
  w->removeKernelWatch = [&](int64_t wd) { removed.push_back(wd); };
  int64_t rootWd = w->RootWd;
  int64_t aWd = -1, bWd = -1, cWd = -1;
  for (auto& [wd, e] : w->paths) {
    if (e.name == "a") aWd = wd;
    if (e.name == "b") bWd = wd;
    if (e.name == "c") cWd = wd;
  }
  ASSERT_NE(aWd, -1);
  ASSERT_NE(cWd, -1);

  // Rename a -> c inside the tree, the header of the second record split
  // across two reads.
  std::string buf = Record(static_cast<int32_t>(rootWd), 0x40000040, 9, "a") +
                    Record(static_cast<int32_t>(rootWd), 0x40000080, 9, "c") +
                    Record(static_cast<int32_t>(aWd), 0x800, 0, "");
  w->readEvents(buf.data(), 40);
  w->readEvents(buf.data() + 40, buf.size() - 40);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], root + "/a " + std::to_string(0x40000040));
  EXPECT_EQ(seen[1], root + "/c " + std::to_string(0x40000080));
  EXPECT_EQ(w->paths[aWd].name, "c");
  std::string p;
  ASSERT_TRUE(w->resolve(aWd, &p));
  EXPECT_EQ(p, root + "/c");

  // Move out: c goes away with no move-in between, and with it the
  // watches of everything below it (the kernel tells only of the top).
  buf = Record(static_cast<int32_t>(rootWd), 0x40000040, 10, "c") +
        Record(static_cast<int32_t>(aWd), 0x800, 0, "");
  w->readEvents(buf.data(), buf.size());
  EXPECT_EQ(w->paths.count(aWd), 0u);
  std::sort(removed.begin(), removed.end());
  std::vector<int64_t> subtree{aWd, bWd, cWd};
  std::sort(subtree.begin(), subtree.end());
  EXPECT_EQ(removed, subtree);
  EXPECT_EQ(w->paths.size(), 1u) << "only the root is left";

  // Events of an unknown or removed watch are dropped, not resolved for ever.
  seen.clear();
  buf = Record(static_cast<int32_t>(aWd), 0x2, 0, "x") + Record(12345, 0x2, 0, "y") +
        Record(-1, 0x4000, 0, "");
  w->readEvents(buf.data(), buf.size());
  ASSERT_EQ(seen.size(), 1u) << "only the overflow notice, which has no watch";
  EXPECT_EQ(seen[0], base + "/ " + std::to_string(0x4000));
  // A move-self with another bit set is passed on and changes nothing.
  seen.clear();
  size_t rows = w->paths.size();
  buf = Record(static_cast<int32_t>(rootWd), 0x40000800, 0, "");
  w->readEvents(buf.data(), buf.size());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(w->paths.size(), rows);
}

TEST_F(FswTest, AfterLostEventsEveryDirectoryOfTheTreeIsWatched) {
  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Watcher::Open(root, &w));
  // Not started: the kernel's events are not read, the records below are.
  // Made while events were being lost: no creation event will tell of them.
  for (int i = 0; i < 30; i++) fs::create_directories(root + "/new" + std::to_string(i) + "/sub");
  const size_t before = w->paths.size();
  std::string buf = Record(-1, 0x4000, 0, "");
  w->readEvents(buf.data(), buf.size());
  EXPECT_EQ(w->paths.size(), before + 60);
  std::string p;
  bool found = false;
  for (auto& [wd, e] : w->paths)
    if (e.name == "sub" && w->resolve(wd, &p) && p == root + "/new29/sub") found = true;
  EXPECT_TRUE(found) << "new29/sub is watched under its full path";

  // A root moved away with another directory made in its place: the new
  // one is not this watch's tree.
  fs::rename(root, root + ".old");
  fs::create_directories(root + "/other");
  const size_t rows = w->paths.size();
  w->readEvents(buf.data(), buf.size());
  EXPECT_EQ(w->paths.size(), rows);
}

TEST_F(FswTest, QueueOverflowIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to lower max_queued_events";
  const char* knob = "/proc/sys/fs/inotify/max_queued_events";
  std::string old;
  std::ifstream(knob) >> old;
  {
    std::ofstream f(knob);
    f << 16;
    if (!f) GTEST_SKIP() << "cannot write " << knob;
  }
  std::unique_ptr<Watcher> w;
  Error err = Watcher::Open(root, &w);
  std::ofstream(knob) << old;
  ASSERT_FALSE(err);
  for (int i = 0; i < 100; i++) std::ofstream(root + "/f" + std::to_string(i)) << i;
  Events ev;
  w->Start(nullptr, [&](const Event& e) { ev.Add(e); });
  EXPECT_TRUE(ev.WaitFor(base + "/", 0x4000));
}

}  // namespace
}  // namespace kestro::fsw
