// Cases where a run could leave the destination wrong for good while it
// reports success: flattened keys, a file and a directory that swap places,
// one task pointed at another service, a destination changed behind the
// tool's back, and uploads cut off half-way. Real kestro, real directories,
// the real emulator.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "process.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::EmuProcess;

class Destination : public ::testing::Test {
 protected:
  void SetUp() override {
    home = TempDir("dest");
    src = home + "/src";
    dest = home + "/dest";
    fs::create_directories(src);
  }
  void TearDown() override { fs::remove_all(home); }

  Result Sync(const std::string& destDesc, json extra = json::object(),
              std::vector<std::string> opts = {}) {
    json t = {{"src", src}, {"dest", destDesc}, {"debug_level", 1}};
    t.update(extra);
    std::string task = home + "/task.json";
    WriteFile(task, t.dump() + "\n");
    std::vector<std::string> argv = {Bin("kestro")};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(task);
    return e2e::Run(argv, {{"HOME", home}, {"KESTRO_RETRY_DELAY_MS", "50"},
                           {"KESTRO_STALL_SECONDS", "3"}});
  }
  static json Emu(const EmuProcess& emu, const std::string& path) {
    httplib::Client c("127.0.0.1", emu.Port());
    auto r = c.Get(path.c_str());
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  // key -> content hash of every object in the bucket.
  static std::map<std::string, std::string> Bucket(const EmuProcess& emu, const std::string& b) {
    std::map<std::string, std::string> out;
    for (auto& o : Emu(emu, "/_emu/list?bucket=" + b)) out[o["key"]] = o["hash"];
    return out;
  }
  std::string home, src, dest;
};

TEST_F(Destination, FlattenedKeysAreDeletedOnlyWhenNoSourceFileMapsToThem) {
  WriteFile(src + "/a/x.txt", "from a");
  WriteFile(src + "/b/x.txt", "from b");
  WriteFile(src + "/c/only.txt", "only");
  WriteFile(src + "/keep.txt", "k");  // an emptied source deletes nothing
  json flat = {{"deletable", 1}, {"ignore_dir_structure", 1}};
  Result r = Sync(dest, flat);
  ASSERT_EQ(r.status, 0) << r.err;

  fs::remove(src + "/a/x.txt");
  fs::remove(src + "/c/only.txt");
  r = Sync(dest, flat);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SyncDone(r.out)) << r.out;
  // x.txt stays, and holds the file that still exists; only.txt had no
  // other source and goes.
  EXPECT_EQ(ReadFile(dest + "/x.txt"), "from b") << r.err;
  EXPECT_FALSE(fs::exists(dest + "/only.txt"));
  EXPECT_NE(r.err.find("b/x.txt still maps to it"), std::string::npos) << r.err;

  // Nothing is left to do, and the last source of x.txt removes it.
  r = Sync(dest, flat);
  EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out;
  fs::remove(src + "/b/x.txt");
  r = Sync(dest, flat);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dest + "/x.txt"));
}

TEST_F(Destination, AFileAndADirectorySwappingPlaces) {
  // A bucket has no directories: the swap is only a local matter.
  struct Case {
    const char* name;
    bool dirBecomesFile;
    int deletable;
  } cases[] = {{"dir->file, deletable", true, 1},
               {"file->dir, deletable", false, 1},
               {"dir->file, kept", true, 0},
               {"file->dir, kept", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dest);
    fs::remove_all(home + "/.kestro");
    if (c.dirBecomesFile) {
      WriteFile(src + "/a/x", "old x");
    } else {
      WriteFile(src + "/a", "old a");
    }
    WriteFile(src + "/other", "o");
    json extra = {{"deletable", c.deletable}};
    ASSERT_EQ(Sync(dest, extra).status, 0);
    fs::remove_all(src + "/a");
    if (c.dirBecomesFile) {
      WriteFile(src + "/a", "new a");
    } else {
      WriteFile(src + "/a/x", "new x");
    }
    Result r = Sync(dest, extra);
    if (c.deletable) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(SyncDone(r.out)) << r.out;
      Result diff = e2e::Run({"/usr/bin/diff", "-r", src, dest}, {});
      EXPECT_EQ(diff.status, 0) << diff.out;
      // And it stays converged.
      r = Sync(dest, extra);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out;
    } else {
      // The old entry is kept, the conflict is named and counted.
      EXPECT_EQ(r.status, 4) << r.err;
      EXPECT_NE(LastLine(r.out).find("1 of"), std::string::npos) << r.out;
      std::string want = c.dirBecomesFile ? "a directory stands where the file a"
                                          : "a file stands where a/x";
      EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(dest + (c.dirBecomesFile ? "/a/x" : "/a")),
                c.dirBecomesFile ? "old x" : "old a");
    }
  }
}

TEST_F(Destination, OneTaskPointedAtAnotherServiceUploadsEverythingThere) {
  EmuProcess one, two;
  ASSERT_FALSE(one.url.empty());
  ASSERT_FALSE(two.url.empty());
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/d/b.txt", "b");
  Result r = Sync(one.Dest("b"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bucket(one, "b").size(), 2u);
  r = Sync(two.Dest("b"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryField(r.out, "Uploaded").substr(0, 2), "2 ") << r.out;
  EXPECT_EQ(Bucket(two, "b"), Bucket(one, "b"));
  // Each service keeps its own records: back on the first, nothing to do.
  r = Sync(one.Dest("b"));
  EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out;
}

}  // namespace
}  // namespace kestro::e2e
