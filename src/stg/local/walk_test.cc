/*
 * Checks the directory walks against real trees built in a fresh temporary directory. The earlier
 * tests collect keys or etags from the local Walk and compare them with what the ignore files and
 * symbolic-link modes should leave. The last one calls filepath::Walk directly and compares its
 * paths with those of PlainWalk, a single-threaded recursion, so that threads reading ahead cannot
 * change the order unnoticed. A test writes its files first and walks afterwards, since a walk
 * sees just what is on disk by then.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "stg/local/local.h"
#include "stg/local/walk.h"

namespace kestro::local {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name over the X's in place.
    char tmpl[] = "/tmp/kestro-walk-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root); }
  void File(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    // The temporary stream closes at the end of the statement, so the content is on file before a
    // walk reads its size. An existing file is overwritten.
    std::ofstream(root + "/" + rel, std::ios::binary) << content;
  }
  std::vector<std::string> Keys(int64_t mode = 0, std::string dir = "") {
    std::vector<std::string> keys;
    // Problems reported along the way come with a null entry and are dropped here; lastErr holds
    // only what Walk itself returns.
    Error err = Walk(dir.empty() ? root : dir, mode, {}, [&](const proto::Entry* e, const Error&) {
      if (e) keys.push_back(e->Key);
    });
    lastErr = err;
    return keys;
  }
  std::string root;
  Error lastErr;
};

TEST_F(WalkTest, KeysAndOrder) {
  File("a/z");
  File("a-b");
  File("b/c/d.txt", "");
  File(".kesignore", "");
  fs::create_directories(root + "/empty/dir");
  // Names are compared within one directory, not as whole keys: "a" sorts before "a-b", so a/z
  // comes first, although '-' is below '/' in a plain string sort. Empty directories yield no key.
  EXPECT_EQ(Keys(), (std::vector<std::string>{".kesignore", "a/z", "a-b", "b/c/d.txt"}))
      << "a subtree sits at its directory's place";
  EXPECT_FALSE(lastErr);
  EXPECT_EQ(Keys(0, root + "/"), Keys()) << "a final slash changes nothing";
}

TEST_F(WalkTest, RootProblems) {
  Keys(0, root + "/missing");
  EXPECT_EQ(lastErr.Message(), "stat " + root + "/missing: no such file or directory");
  File("f");
  Keys(0, root + "/f");
  EXPECT_EQ(lastErr.Message(), "src must be a directory");
}

TEST_F(WalkTest, IgnoreFilesAndFallback) {
  File("keep.txt");
  File("x.log");
  File("logs/a.log");
  File("logs/keep.log");
  File(".kesignore", "# comment\n  *.log  \n!keep.log\n");
  EXPECT_EQ(Keys(), (std::vector<std::string>{".kesignore", "keep.txt", "logs/keep.log"}));

  // An unusable .kesignore (over-long line) falls back to .kesignore.txt.
  File(".kesignore", std::string(5000, 'a') + "\n");
  File(".kesignore.txt", "keep.txt\n");
  EXPECT_EQ(Keys(), (std::vector<std::string>{".kesignore", ".kesignore.txt", "logs/a.log",
                                              "logs/keep.log", "x.log"}));
  // Neither usable: the rules are unknown, so nothing is reported at all.
  File(".kesignore.txt", "[bad\n");
  // Walk logs the unusable rules and returns no error, so the empty list is the visible sign here.
  EXPECT_EQ(Keys().size(), 0u);
  // Only .kesignore.txt, and unusable: the same.
  fs::remove(root + "/.kesignore");
  EXPECT_EQ(Keys().size(), 0u);
}

TEST_F(WalkTest, SymlinkModes) {
  File("real/f.txt", "12345");
  File("target.txt", "abcdefgh");
  fs::create_symlink(root + "/target.txt", root + "/flink");
  fs::create_symlink(root + "/real", root + "/dlink");
  fs::create_symlink(root + "/nothing", root + "/broken");
  auto etags = [&](int64_t mode) {
    std::map<std::string, std::string> m;
    Walk(root, mode, {}, [&](const proto::Entry* e, const Error&) {
      if (e) m[e->Key] = e->Etag;
    });
    return m;
  };
  auto keep = etags(0);
  EXPECT_EQ(keep.size(), 5u);
  EXPECT_TRUE(keep.count("dlink/f.txt"));
  // The size of a link is the length of the path it holds. The time given here is 0, so just the
  // part before the slash can be compared.
  std::string linkLen = proto::EtagOf(static_cast<int64_t>((root + "/target.txt").size()), 0);
  EXPECT_EQ(keep["flink"].substr(0, keep["flink"].find('/')), linkLen.substr(0, linkLen.find('/')))
      << "keep reports a file link with the link's own size";
  auto skip = etags(1);
  EXPECT_EQ(skip.size(), 2u) << "only real/f.txt and target.txt";
  EXPECT_FALSE(skip.count("flink"));
  auto follow = etags(2);
  EXPECT_EQ(follow.size(), 5u);
  EXPECT_EQ(follow["flink"], follow["target.txt"]) << "follow reports the target";
  // A link whose target cannot be read keeps its own status and is still reported as an entry.
  EXPECT_TRUE(follow.count("broken"));

  // In skip mode a root that is itself a link passes the check and reports nothing.
  fs::create_symlink(root + "/real", root + "/../" + fs::path(root).filename().string() + "-rl");
  std::string rl = root + "-rl";
  EXPECT_TRUE(Keys(1, rl).empty());
  EXPECT_FALSE(lastErr);
  EXPECT_EQ(Keys(0, rl), std::vector<std::string>{"f.txt"});
  // The link lies beside the root, not in it, so TearDown would leave it behind.
  fs::remove(rl);
}

TEST_F(WalkTest, LinkCycleEnds) {
  File("a/f");
  fs::create_symlink(root + "/a", root + "/a/loop");
  // Mode 1 is left out because it enters no links. Here a/loop has the device and inode of a,
  // which is already on the path, so a/f appears once.
  for (int64_t mode : {0, 2}) {
    auto keys = Keys(mode);
    EXPECT_EQ(keys, (std::vector<std::string>{"a/f"})) << mode;
    EXPECT_FALSE(lastErr);
  }
}

// The same pre-order by name as the walk's, worked out with the standard
// library; `skip` names directories not entered.
void PlainWalk(const std::string& path, const std::function<bool(const std::string&)>& skip,
               std::vector<std::string>* out) {
  // Added before the skip check, as the walk also hands out a directory before its callback can
  // skip it.
  out->push_back(path);
  if (!fs::is_directory(fs::symlink_status(path)) || skip(path)) return;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  for (auto& n : names) PlainWalk(path + "/" + n, skip, out);
}

// Directories are read ahead of the walk on other threads; what the walk
// hands out, and in which order, must not show it: pre-order, by name,
// directories skipped or the walk stopped at any point.
TEST_F(WalkTest, ReadAheadKeepsThePlainOrderSkipsAndEarlyStops) {
  for (int d = 0; d < 6; d++) {
    std::string dir = "d" + std::to_string(d);
    for (int s = 0; s < 4; s++) {
      fs::create_directories(root + "/" + dir + "/s" + std::to_string(s));
      // s0 stays empty and s3 gets three files, so listings of different lengths are read ahead.
      for (int f = 0; f < s; f++) File(dir + "/s" + std::to_string(s) + "/f" + std::to_string(f));
    }
    File(dir + ".txt", "between the directories");
    File(dir + "/s1x", "a file between two directories");
  }
  using filepath::FileInfo;
  auto noSkip = [](const std::string&) { return false; };
  auto skipS1 = [](const std::string& p) { return p.ends_with("/s1") || p.ends_with("/d3"); };
  // The unary plus turns both lambdas into plain function pointers, giving the list one element
  // type.
  for (auto* skip : {+noSkip, +skipS1}) {
    std::vector<std::string> want, got;
    PlainWalk(root, skip, &want);
    Error err = filepath::Walk(root, [&](const std::string& p, const FileInfo* fi, const Error& e) {
      EXPECT_FALSE(e) << p;
      got.push_back(p);
      return fi && fi->IsDir() && skip(p) ? filepath::SkipDir() : Error();
    });
    EXPECT_FALSE(err);
    EXPECT_EQ(got, want);
  }
  std::vector<std::string> all;
  PlainWalk(root, noSkip, &all);
  // Each of the six directories gives 13 paths: itself, four subdirectories, 0+1+2+3 files, s1x
  // and its .txt neighbour. 6 * 13 plus the root is 79.
  ASSERT_EQ(all.size(), 79u);
  // Stops at the root before anything is listed, at its first child, inside d0/s2, midway and at
  // the last path.
  for (size_t stopAt : {size_t{1}, size_t{2}, size_t{8}, all.size() / 2, all.size()}) {
    size_t calls = 0;
    Error err = filepath::Walk(root, [&](const std::string&, const FileInfo*, const Error&) {
      return ++calls == stopAt ? errors::New("enough") : Error();
    });
    EXPECT_EQ(err.Message(), "enough") << stopAt;
    EXPECT_EQ(calls, stopAt) << "nothing is handed out after the stop";
  }
}

}  // namespace
}  // namespace kestro::local
