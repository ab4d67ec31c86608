// Local directory to local directory with the real kestro binary, the real
// state store and real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "process.h"
#include "scenario.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;

class LocalSync : public Scenario {
 protected:
  // The task file is written by hand here: with a comment, as people write
  // them.
  Result Sync(const std::string& destDesc, int deletable = 0,
              std::vector<std::string> opts = {}, int wantStatus = 0) {
    std::string task = home + "/task.json";
    WriteFile(task, "{\n  # test task\n  \"src\": \"" + src + "\",\n  \"dest\": \"" + destDesc +
                        "\",\n  \"deletable\": " + std::to_string(deletable) +
                        ",\n  \"debug_level\": 1\n}\n");
    std::vector<std::string> argv = {Bin("kestro")};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(task);
    Result r = e2e::Run(argv, {{"HOME", home}});
    EXPECT_EQ(r.status, wantStatus) << r.err;
    if (wantStatus == 0) {
      EXPECT_TRUE(SyncDone(r.out)) << r.out;
    }
    return r;
  }
  // diff -r of the two trees, ignoring nothing.
  std::string Diff(const std::string& a, const std::string& b) {
    Result r = e2e::Run({"/usr/bin/diff", "-r", "--no-dereference", a, b}, {{"LC_ALL", "C"}});
    return r.status == 0 ? "" : r.out + r.err;
  }
  void OddTree() {
    WriteFile(src + "/plain.txt", "hello");
    WriteFile(src + "/empty", "");
    WriteFile(src + "/nested/deeper/leaf.bin", std::string(1000, 'n'));
    WriteFile(src + "/with space/and \"quotes\" #hash.txt", "odd");
    WriteFile(src + "/-leading-dash", "dash");
    WriteFile(src + "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "utf8");
    WriteFile(src + "/raw\xff\xfe" + "bytes", "latin");
    WriteFile(src + "/big/exactly4M", std::string(4 * 1024 * 1024, 'q'));
    fs::create_directories(src + "/empty-dir-is-not-a-file");
  }
};

TEST_F(LocalSync, MirrorsOddNamesAndSecondRunUploadsNothing) {
  OddTree();
  Result first = Sync(dest);
  fs::remove(src + "/empty-dir-is-not-a-file");
  EXPECT_EQ(Diff(src, dest), "");
  EXPECT_EQ(Count(first.err, "Putting "), 8) << first.err;
  Result second = Sync(dest);
  EXPECT_EQ(Count(second.err, "Putting "), 0) << second.err;
}

TEST_F(LocalSync, DeletionBringsBackAnExactMirror) {
  OddTree();
  fs::remove(src + "/empty-dir-is-not-a-file");
  Sync(dest);
  fs::remove_all(src + "/nested");
  fs::remove(src + "/plain.txt");
  WriteFile(src + "/with space/and \"quotes\" #hash.txt", "changed content");
  WriteFile(src + "/new/file", "new");

  Result keep = Sync(dest, 0);
  EXPECT_TRUE(fs::exists(dest + "/plain.txt")) << "without deletion nothing is deleted";
  EXPECT_TRUE(fs::exists(dest + "/nested/deeper/leaf.bin"));
  EXPECT_EQ(ReadFile(dest + "/with space/and \"quotes\" #hash.txt"), "changed content");

  Result del = Sync(dest, 2);  // any non-zero value enables deletion
  EXPECT_EQ(Count(del.err, "Delete " + dest + "/"), 2) << del.err;
  EXPECT_EQ(Diff(src, dest), "");
  EXPECT_FALSE(fs::exists(dest + "/nested")) << "emptied directories are removed";
}

// A directory turned into a file: what a killed or failed copy left at the
// destination (directories with no file in them) gives way; a directory
// that holds a file does not, and says so.
TEST_F(LocalSync, OnlyDirectoriesWithoutFilesGiveWayToAFile) {
  WriteFile(src + "/photo", "now a file");
  WriteFile(src + "/kept", "a file too");
  fs::create_directories(dest + "/photo/2024/01");
  WriteFile(dest + "/kept/notes.txt", "someone's notes");
  Result r = Sync(dest, 0, {}, 4);
  EXPECT_EQ(ReadFile(dest + "/photo"), "now a file") << r.err;
  EXPECT_EQ(ReadFile(dest + "/kept/notes.txt"), "someone's notes");
  EXPECT_NE(r.err.find("a directory stands where the file kept goes"), std::string::npos)
      << r.err;
}

TEST_F(LocalSync, FailedWalkDeletesNothing) {
  WriteFile(src + "/a", "a");
  Sync(dest);
  fs::rename(src, home + "/moved-away");
  Result r = Sync(dest, 1, {}, 3);
  EXPECT_EQ(Count(r.err, "Deleting"), 0) << r.err;
  EXPECT_TRUE(fs::exists(dest + "/a"));
}

// Many new directories filled by four copies at once, of files with old
// times: every copy goes through on its first attempt (a directory another
// copy has just made is opened, not reported missing; a temporary file
// another copy has just closed is not taken for a leftover), and a tree of
// empty files costs no pause per file.
TEST_F(LocalSync, ManyNewDirectoriesFilledAtOnceNeedNoSecondAttempt) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (int d = 0; d < 60; d++)
    for (int f = 0; f < 60; f++) {
      std::string path = src + "/d" + std::to_string(d) + "/e" + std::to_string(f);
      WriteFile(path, f % 2 ? "" : "x");
      fs::last_write_time(path, old);
    }
  Result r = Sync(dest);
  EXPECT_EQ(Count(r.err, "failed"), 0) << r.err.substr(0, 3000);
  EXPECT_EQ(SummaryField(r.out, "Uploaded"), "3600 (1.8 KiB)") << r.out;
  EXPECT_EQ(Diff(src, dest), "");
}

TEST_F(LocalSync, IgnoreFileIsHonoured) {
  WriteFile(src + "/.kesignore", "*.tmp\nbuild/\n!keep.tmp\n");
  WriteFile(src + "/a.tmp", "x");
  WriteFile(src + "/keep.tmp", "x");
  WriteFile(src + "/build/out.o", "x");
  WriteFile(src + "/src/main.c", "x");
  Sync(dest, 1);
  EXPECT_FALSE(fs::exists(dest + "/a.tmp"));
  EXPECT_FALSE(fs::exists(dest + "/build"));
  EXPECT_TRUE(fs::exists(dest + "/keep.tmp"));
  EXPECT_TRUE(fs::exists(dest + "/src/main.c"));
  EXPECT_TRUE(fs::exists(dest + "/.kesignore"));
}

TEST_F(LocalSync, SeveralDestinationsEachReceiveEveryFile) {
  OddTree();
  fs::remove(src + "/empty-dir-is-not-a-file");
  std::string second = home + "/second";
  Sync(dest + ";local:base=" + second);
  EXPECT_EQ(Diff(src, dest), "");
  EXPECT_EQ(Diff(src, second), "");
}

TEST_F(LocalSync, CheckExistSkipsIdenticalFiles) {
  WriteFile(src + "/same", "identical");
  WriteFile(src + "/differs", "new");
  WriteFile(dest + "/same", "identical");
  WriteFile(dest + "/differs", "old");
  Result r = Sync(dest, 0, {"--check-exist"});
  EXPECT_EQ(Count(r.err, "Skip uploading since " + dest + "/same exists and is same as " + src +
                             "/same"),
            1)
      << r.err;
  EXPECT_EQ(Count(r.err, "Putting "), 1);
  EXPECT_EQ(ReadFile(dest + "/differs"), "new");
  Result again = Sync(dest, 0, {"--check-exist"});
  EXPECT_EQ(Count(again.err, "Put "), 0);
}

TEST_F(LocalSync, SecondRunWhileTheFirstHoldsTheStoreFails) {
  // A copy held to 512 KiB a second keeps the first run busy for two
  // seconds; the second starts once the first is copying.
  WriteFile(src + "/big", std::string(1 << 20, 'b'));
  std::string task = home + "/task.json";
  WriteFile(task, "{\"src\": \"" + src + "\", \"dest\": \"" + dest + "\"}");
  Proc first = Start({Bin("kestro"), "--bwlimit", "512K", task}, {{"HOME", home}});
  ASSERT_TRUE(Eventually([&] { return CopyingInto(first.pid, dest); }, 60));
  Result second = e2e::Run({Bin("kestro"), task}, {{"HOME", home}});
  Result firstDone = first.Wait();
  EXPECT_EQ(firstDone.status, 0) << firstDone.err;
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("kestro.Open: openDB failed"), std::string::npos) << second.err;
  EXPECT_EQ(ReadFile(dest + "/big"), std::string(1 << 20, 'b'));
}

// A file rewritten in place while it is copied, by a writer that puts its
// size and modification time back, is never left behind half old: the
// change time tells, and the file is sent again.
TEST_F(LocalSync, ARewriteThatPutsTheTimeBackIsNeverKeptHalfDone) {
  const size_t size = 16 << 20;
  WriteFile(src + "/f.bin", std::string(size, 'a'));
  struct stat st;
  ASSERT_EQ(::stat((src + "/f.bin").c_str(), &st), 0);
  std::string task = home + "/task.json";
  WriteFile(task, "{\"src\": \"" + src + "\", \"dest\": \"" + dest + "\", \"debug_level\": 1}");
  Proc run = Start({Bin("kestro"), "--bwlimit", "4M", task},
                   {{"HOME", home}, {"KESTRO_RETRY_DELAY_MS", "20"}});
  ASSERT_TRUE(Eventually([&] { return CopyingInto(run.pid, dest); }, 30))
      << "the copy takes seconds at 4 MiB/s";
  {
    int fd = ::open((src + "/f.bin").c_str(), O_WRONLY);
    std::string b(size, 'b');
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  run.Wait();
  Sync(dest);
  EXPECT_EQ(ReadFile(dest + "/f.bin"), std::string(size, 'b'));
}

// A change of permission bits alone changes no fingerprint: --check finds
// it at a local destination, and --resync gives the copy the file's bits.
TEST_F(LocalSync, PermissionBitsAreCheckedAndMendedByResync) {
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/b.txt", "b");
  ::chmod((src + "/a.txt").c_str(), 0644);
  Sync(dest);
  ::chmod((src + "/a.txt").c_str(), 0600);
  Result check = Sync(dest, 0, {"--check"}, 7);
  EXPECT_NE(check.out.find("differs a.txt"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("b.txt"), std::string::npos) << check.out;
  Sync(dest, 0, {"--resync"});
  struct stat st;
  ASSERT_EQ(::stat((dest + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result again = e2e::Run({Bin("kestro"), "--check", home + "/task.json"}, {{"HOME", home}});
  EXPECT_EQ(again.status, 0) << again.out;
}

// Killed mid-copy and started again at once, time after time: a copy cut
// off leaves no temporary file (an unnamed one vanishes with the process;
// a named one, where the file system has no unnamed files, is too young to
// be judged at first and is looked at again before the run ends), so the
// last run leaves none.
TEST_F(LocalSync, KilledAndStartedAgainAtOnceLeavesNoTemporaryFile) {
  WriteFile(src + "/d/big.bin", std::string(32 << 20, 'b'));
  WriteFile(src + "/d/small.txt", "s");
  std::string task = home + "/task.json";
  WriteFile(task, "{\"src\": \"" + src + "\", \"dest\": \"" + dest + "\", \"debug_level\": 1}");
  auto temps = [&] {
    int n = 0;
    if (fs::exists(dest))
      for (auto& e : fs::recursive_directory_iterator(dest))
        n += e.path().filename().string().starts_with(".kestro-tmp-");
    return n;
  };
  int cut = 0;
  for (int i = 0; i < 4; i++) {
    Proc run = Start({Bin("kestro"), "--bwlimit", "4M", task}, {{"HOME", home}});
    cut += Eventually([&] { return CopyingInto(run.pid, dest); }, 20);
    ::kill(run.pid, SIGKILL);
    run.Wait();
  }
  EXPECT_GT(cut, 0) << "the copies were cut off";
  Sync(dest);  // at once: the leftovers are moments old
  EXPECT_EQ(temps(), 0);
  EXPECT_EQ(fs::file_size(dest + "/d/big.bin"), 32u << 20);
}

}  // namespace
}  // namespace kestro::e2e
