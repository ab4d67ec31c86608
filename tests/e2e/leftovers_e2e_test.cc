// A local destination whose file system has no unnamed files (a FUSE
// mount: bindfs over a directory here; NFS, CIFS and USB sticks behave
// alike), where every copy goes through a named temporary file: kestro
// killed mid-copy, then the tree changes under what it left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "process.h"
#include "scenario.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;

class NoUnnamedFiles : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    if (geteuid() != 0 || !fs::exists("/usr/bin/bindfs") || !fs::exists("/dev/fuse"))
      GTEST_SKIP() << "needs root, /dev/fuse and bindfs (make deps installs it)";
    under = home + "/under";
    mnt = home + "/mnt";
    fs::create_directories(under);
    fs::create_directories(mnt);
    Result r = e2e::Run({"/usr/bin/bindfs", under, mnt}, {{"PATH", "/usr/bin:/bin"}});
    if (r.status != 0) GTEST_SKIP() << "cannot mount FUSE here: " << r.err;
    mounted = true;
  }
  void TearDown() override {
    if (mounted) e2e::Run({"/usr/bin/umount", "-l", mnt}, {{"PATH", "/usr/bin:/bin"}});
    Scenario::TearDown();
  }

  std::string Task() {
    return WriteTask(mnt, {{"transfers", 1}, {"bwlimit", "1M"}, {"deletable", 1}});
  }

  // Runs kestro and kills it (SIGKILL) while a copy of a few hundred KiB
  // into the mount is written.
  void KillMidCopy() {
    Proc p = Start({Bin("kestro"), Task()}, {{"HOME", home}});
    bool copying = Eventually(
        [&] {
          // A small file's temporary may be renamed into place between the
          // listing and the look at its size.
          for (const std::string& f : Ours()) {
            std::error_code ec;
            const auto size = fs::file_size(under + "/" + f, ec);
            if (!ec && size > (256 << 10)) return CopyingInto(p.pid, mnt);
          }
          return false;
        },
        20);
    kill(p.pid, SIGKILL);
    p.Wait();
    ASSERT_TRUE(copying) << "no copy was caught in flight";
  }

  // kestro's temporary files below the mount's directory, however named.
  std::vector<std::string> Ours() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(under, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->path().filename().string().starts_with(".kestro-tmp-"))
        out.push_back(fs::relative(it->path(), under).string());
    return out;
  }

  std::string under, mnt;
  bool mounted = false;
};

TEST_F(NoUnnamedFiles, NothingOfACopyCutOffOutlivesTheNextCompleteRun) {
  WriteFile(src + "/keep.txt", "k");
  WriteFile(src + "/d/big.bin", std::string(4 << 20, 'a'));
  KillMidCopy();
  ASSERT_FALSE(Ours().empty()) << "the copy went through a named temporary file";
  // The second run sweeps what the first left, writes into d/ and is cut
  // off again; then d/ vanishes from the source, so no run writes there.
  WriteFile(src + "/d/big.bin", std::string(4 << 20, 'b'));
  KillMidCopy();
  fs::remove_all(src + "/d");
  Result r = RunKestro(Task());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(SyncDone(r.out)) << r.out;
  EXPECT_EQ(Ours(), std::vector<std::string>{}) << r.err;
  EXPECT_EQ(ReadFile(under + "/keep.txt"), "k");
}

TEST_F(NoUnnamedFiles, ADirectoryHoldingOnlyALeftoverBecomesAFile) {
  WriteFile(src + "/d/big.bin", std::string(4 << 20, 'a'));
  KillMidCopy();
  ASSERT_FALSE(Ours().empty());
  fs::remove_all(src + "/d");
  WriteFile(src + "/d", "now a file");
  for (int run = 0; run < 2; run++) {
    Result r = RunKestro(Task());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(under + "/d"), "now a file");
  }
  EXPECT_EQ(Ours(), std::vector<std::string>{});
}

TEST_F(NoUnnamedFiles, CopiesKeepTheirModificationTime) {
  WriteFile(src + "/old.txt", "from 2001");
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/old.txt").c_str(), times, 0), 0);
  Result r = RunKestro(WriteTask(mnt));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((mnt + "/old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

}  // namespace
}  // namespace kestro::e2e
