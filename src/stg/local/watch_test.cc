#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "stg/local/local.h"

namespace kestro::local {
namespace {

namespace fs = std::filesystem;

struct Notes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> keys;
  int rescans = 0;
  // The callback keeps a bare pointer to this Notes, so Notes must outlive the watcher. Each test
  // declares it before the watcher, which is therefore destroyed first even when an ASSERT returns
  // early.
  proto::NotifyFunc Fn() {
    return [this](proto::ChangedEntry c) {
      std::lock_guard<std::mutex> g(mu);
      if (c.Rescan) {
        rescans++;
      } else {
        keys.push_back(c.Key);
      }
      cv.notify_all();
    };
  }
  // Searches everything recorded so far, so a key that came before the call counts at once. Gives
  // up with false after five seconds.
  bool WaitFor(const std::string& key) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] {
      return std::find(keys.begin(), keys.end(), key) != keys.end();
    });
  }
  bool Has(const std::string& key) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestro-watch-XXXXXX";
    base = mkdtemp(tmpl);
    // The watched root sits one level below base, which leaves room beside it to prepare trees the
    // watcher does not see.
    root = base + "/src";
    fs::create_directories(root + "/a");
    std::ofstream(root + "/a/x.txt") << "x";
  }
  void TearDown() override { fs::remove_all(base); }
  std::string base, root;
};

TEST_F(WatchTest, WhatReachesTheEngine) {
  for (bool deletable : {false, true}) {
    SCOPED_TRACE(deletable);
    // The second pass needs a fresh tree, since the first has renamed x.txt and removed gone.txt.
    fs::remove_all(root);
    fs::create_directories(root + "/a");
    std::ofstream(root + "/a/x.txt") << "x";
    std::ofstream(root + "/gone.txt") << "g";
    Notes n;
    std::unique_ptr<proto::Watcher> w;
    ASSERT_FALSE(Watch(root, 0, {}, deletable, n.Fn(), &w));
    std::ofstream(root + "/new.txt") << "n";
    EXPECT_TRUE(n.WaitFor("new.txt"));
    fs::rename(root + "/a/x.txt", root + "/a/y.txt");
    EXPECT_TRUE(n.WaitFor("a/x.txt")) << "a rename notifies the old key";
    EXPECT_TRUE(n.WaitFor("a/y.txt"));
    fs::remove(root + "/gone.txt");
    fs::create_directories(root + "/empty");
    std::ofstream(root + "/empty/later.txt") << "l";
    EXPECT_TRUE(n.WaitFor("empty/later.txt")) << "the new directory's watch came first";
    // later.txt was written after the removal and has already been seen, so a notification for
    // gone.txt would be in the list by now.
    EXPECT_EQ(n.Has("gone.txt"), deletable);
    EXPECT_FALSE(n.Has("a")) << "directory events are not keys";
    if (deletable) {
      // Files replaced by directories at once: by the time their events
      // are read a directory stands there, and the file's key must still
      // reach the engine, or its copy stays for ever.
      for (int i = 0; i < 20; i++) std::ofstream(root + "/r" + std::to_string(i)) << "r";
      for (int i = 0; i < 20; i++) EXPECT_TRUE(n.WaitFor("r" + std::to_string(i)));
      {
        // r0 to r19 are already recorded from their creation. Without clearing them the waits
        // below would succeed at once and prove nothing about the replacement.
        std::lock_guard<std::mutex> g(n.mu);
        n.keys.clear();
      }
      for (int i = 0; i < 20; i++) {
        fs::remove(root + "/r" + std::to_string(i));
        fs::create_directory(root + "/r" + std::to_string(i));
      }
      for (int i = 0; i < 20; i++) EXPECT_TRUE(n.WaitFor("r" + std::to_string(i))) << i;
    }
    w->Close();
  }
}

TEST_F(WatchTest, MovedInDirectoryIsScannedWithItsOwnIgnoreFile) {
  fs::create_directories(base + "/d/e");
  std::ofstream(base + "/d/1.txt") << "1";
  std::ofstream(base + "/d/e/2.txt") << "2";
  std::ofstream(base + "/d/a.tmp") << "t";
  std::ofstream(base + "/d/.kesignore") << "*.tmp\n";
  Notes n;
  std::unique_ptr<proto::Watcher> w;
  ASSERT_FALSE(Watch(root, 0, {}, false, n.Fn(), &w));
  // A rename moves the whole tree in one step and touches no file inside it, so d/e/2.txt can be
  // reported only if the new directory is scanned.
  fs::rename(base + "/d", root + "/d");
  EXPECT_TRUE(n.WaitFor("d/e/2.txt"));
  {
    // Held across the whole block because a push_back from the callback could invalidate the
    // iterators.
    std::lock_guard<std::mutex> g(n.mu);
    auto one = std::find(n.keys.begin(), n.keys.end(), "d/1.txt");
    auto two = std::find(n.keys.begin(), n.keys.end(), "d/e/2.txt");
    // Also fails if d/1.txt never came: its iterator is then end(), which is not below any other.
    EXPECT_LT(one, two) << "walk order";
    EXPECT_EQ(std::count(n.keys.begin(), n.keys.end(), "d/a.tmp"), 0);
  }
  std::ofstream(root + "/d/a.tmp", std::ios::app) << "more";
  EXPECT_TRUE(n.WaitFor("d/a.tmp")) << "single-file events pass no ignore rules";
  w->Close();
}

TEST_F(WatchTest, LinksAndSpecialFilesFollowWhatTheScanWouldDo) {
  {
    // "skip": a link is not synced; a plain file after it still is.
    Notes n;
    std::unique_ptr<proto::Watcher> w;
    ASSERT_FALSE(Watch(root, 1, {}, false, n.Fn(), &w));
    fs::create_symlink(root + "/a/x.txt", root + "/link");
    std::ofstream(root + "/after") << "x";
    EXPECT_TRUE(n.WaitFor("after"));
    EXPECT_FALSE(n.Has("link"));
    w->Close();
  }
  for (int64_t mode : {0, 2}) {
    // "keep" and "follow": a link to a directory is scanned like a new
    // directory; a FIFO is never handed on.
    SCOPED_TRACE(mode);
    Notes n;
    std::unique_ptr<proto::Watcher> w;
    ASSERT_FALSE(Watch(root, mode, {}, false, n.Fn(), &w));
    // Both passes share one root, so names carry the mode (ldir0, then ldir2) to avoid clashing
    // with what the first pass left.
    std::string ldir = "ldir" + std::to_string(mode), fifo = "fifo" + std::to_string(mode);
    fs::create_symlink(root + "/a", root + "/" + ldir);
    ASSERT_EQ(mkfifo((root + "/" + fifo).c_str(), 0644), 0);
    std::ofstream(root + "/after" + std::to_string(mode)) << "x";
    // The file is reported under the link's name, ldir0/x.txt, not under its real place a/x.txt.
    EXPECT_TRUE(n.WaitFor(ldir + "/x.txt"));
    EXPECT_TRUE(n.WaitFor("after" + std::to_string(mode)));
    EXPECT_FALSE(n.Has(ldir)) << "the directory's own name is no file";
    EXPECT_FALSE(n.Has(fifo));
    w->Close();
  }
  Notes n;
  std::unique_ptr<proto::Watcher> none;
  EXPECT_TRUE(Watch(base + "/missing", 0, {}, false, n.Fn(), &none));
}

// A link to a file whose path runs through another link or a directory
// that changes later: each change on the way changes what the link holds,
// and the link's own key must reach the engine.
TEST_F(WatchTest, ALinkFollowsChangesOnThePathToItsTarget) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> before, change;
  };
  auto write = [](const std::string& p, const char* text) { std::ofstream(p) << text; };
  const Case cases[] = {
      {"a link on the way becomes a directory",
       [&](const std::string& r) {
         fs::create_directories(r + "/d1");
         write(r + "/d1/x.log", "1");
         fs::create_symlink(r + "/d1", r + "/d2");
       },
       [&](const std::string& r) {
         fs::remove(r + "/d2");
         fs::create_directories(r + "/d2");
         write(r + "/d2/x.log", "2");
       }},
      {"a directory on the way becomes a link",
       [&](const std::string& r) {
         fs::create_directories(r + "/d1");
         write(r + "/d1/x.log", "1");
         fs::create_directories(r + "/d2");
         write(r + "/d2/x.log", "2");
       },
       [&](const std::string& r) {
         fs::remove_all(r + "/d2");
         fs::create_symlink(r + "/d1", r + "/d2");
       }},
      {"a link on the way leads elsewhere",
       [&](const std::string& r) {
         fs::create_directories(r + "/d1");
         fs::create_directories(r + "/d3");
         write(r + "/d1/x.log", "1");
         write(r + "/d3/x.log", "3");
         fs::create_symlink(r + "/d1", r + "/d2");
       },
       [&](const std::string& r) {
         fs::remove(r + "/d2");
         fs::create_symlink(r + "/d3", r + "/d2");
       }},
  };
  for (int64_t mode : {0, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode ? " (follow)" : " (keep)"));
      fs::remove_all(root);
      fs::create_directories(root + "/c");
      c.before(root);
      fs::create_symlink(root + "/d2/x.log", root + "/c/l");
      Notes n;
      std::unique_ptr<proto::Watcher> w;
      ASSERT_FALSE(Watch(root, mode, {}, true, n.Fn(), &w));
      c.change(root);
      EXPECT_TRUE(n.WaitFor("c/l")) << "the change on the way";
      {
        std::lock_guard<std::mutex> g(n.mu);
        n.keys.clear();
      }
      // And what the link leads to now keeps telling of it.
      std::ofstream(root + "/d2/x.log", std::ios::app) << "more";
      EXPECT_TRUE(n.WaitFor("c/l")) << "a write at the new target";
      w->Close();
    }
  }
}

}  // namespace
}  // namespace kestro::local

namespace kestro::local {
namespace {

// An ignore file that vanishes while the root is watched (rm -rf of the
// root may take it first, a checkout may drop it): its rules stay in force
// for the watch and for every walk, and Blocked says so, until it is back.
TEST_F(WatchTest, AVanishedIgnoreFileKeepsItsRules) {
  for (const char* name : {".kesignore", ".kesignore.txt"}) {
    SCOPED_TRACE(name);
    fs::remove_all(root);
    fs::create_directories(root + "/tmp");
    std::ofstream(root + "/" + name) << "tmp/\n*.log\n";
    std::ofstream(root + "/tmp/t.txt") << "t";
    std::ofstream(root + "/kept.txt") << "k";
    std::unique_ptr<Storage> s;
    ASSERT_FALSE(New(root, nullptr, &s));
    Notes n;
    std::unique_ptr<proto::Watcher> w;
    ASSERT_FALSE(s->Watch(true, n.Fn(), &w));
    EXPECT_EQ(s->Blocked(), "");
    fs::remove(root + "/" + name);
    // The watch reads the rules again once the file has been quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::ofstream(root + "/tmp/later.txt") << "l";
    std::ofstream(root + "/x.log") << "l";
    std::ofstream(root + "/new.txt") << "n";
    EXPECT_TRUE(n.WaitFor("new.txt"));
    EXPECT_FALSE(n.Has("tmp/later.txt"));
    EXPECT_FALSE(n.Has("x.log"));
    std::set<std::string> walked;
    ASSERT_FALSE(s->Walk([&](const proto::Entry* e, const Error&) {
      if (e) walked.insert(e->Key);
    }));
    EXPECT_EQ(walked, (std::set<std::string>{"kept.txt", "new.txt"}));
    EXPECT_EQ(s->Blocked(), "ignore file " + root + "/" + name +
                                " vanished: its last rules stay in force until it is back or "
                                "kestrod restarts");
    // Back, with other rules: they are the ones now.
    std::ofstream(root + "/" + name) << "*.log\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(s->Blocked(), "");
    walked.clear();
    ASSERT_FALSE(s->Walk([&](const proto::Entry* e, const Error&) {
      if (e) walked.insert(e->Key);
    }));
    EXPECT_EQ(walked, (std::set<std::string>{"kept.txt", "new.txt", "tmp/later.txt", "tmp/t.txt",
                                             std::string(name)}));
    w->Close();
  }
  // Not watched: a run takes the tree as it is.
  fs::remove_all(root);
  fs::create_directories(root + "/tmp");
  std::ofstream(root + "/tmp/t.txt") << "t";
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  std::set<std::string> walked;
  ASSERT_FALSE(s->Walk([&](const proto::Entry* e, const Error&) {
    if (e) walked.insert(e->Key);
  }));
  EXPECT_EQ(walked, (std::set<std::string>{"tmp/t.txt"}));
  EXPECT_EQ(s->Blocked(), "");
}

}  // namespace
}  // namespace kestro::local

namespace kestro::local {
namespace {

// Links below a directory that is renamed go with it: a change at what
// they lead to (a file rewritten or removed, a directory that gains a
// file) is told under their new names, for absolute and relative links.
TEST_F(WatchTest, LinksBelowARenamedDirectoryFollowIt) {
  for (int64_t mode : {0, 2}) {
    SCOPED_TRACE(mode ? "follow" : "keep");
    fs::remove_all(root);
    fs::create_directories(root + "/D");
    fs::create_directories(root + "/TD");
    std::ofstream(root + "/T") << "t";
    fs::create_symlink(root + "/T", root + "/D/L");
    fs::create_symlink("../T", root + "/D/R");
    fs::create_symlink(root + "/TD", root + "/D/LD");
    Notes n;
    std::unique_ptr<proto::Watcher> w;
    ASSERT_FALSE(Watch(root, mode, {}, true, n.Fn(), &w));
    fs::rename(root + "/D", root + "/D2");
    EXPECT_TRUE(n.WaitFor("D2/L"));
    {
      std::lock_guard<std::mutex> g(n.mu);
      n.keys.clear();
    }
    std::ofstream(root + "/T", std::ios::app) << "more";
    EXPECT_TRUE(n.WaitFor("D2/L")) << "a write at the target of an absolute link";
    EXPECT_TRUE(n.WaitFor("D2/R")) << "a write at the target of a relative link";
    std::ofstream(root + "/TD/new") << "n";
    EXPECT_TRUE(n.WaitFor("D2/LD/new")) << "a file new in a linked directory";
    {
      std::lock_guard<std::mutex> g(n.mu);
      n.keys.clear();
    }
    fs::remove(root + "/T");
    EXPECT_TRUE(n.WaitFor("D2/L")) << "the target removed";
    EXPECT_FALSE(n.Has("D/L"));
    w->Close();
  }
}

}  // namespace
}  // namespace kestro::local
