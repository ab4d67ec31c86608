// What kestro records must be what the destination holds: a state store on
// a full or read-only disk, a damaged store, an upload stored by the service
// whose reply never came, and who may read the state directory. The real
// kestro binary, real LevelDB stores, real directories and the real emulator.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::EmuProcess;

// A small tmpfs, unmounted on destruction; empty when mounting is not
// allowed here.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0)
      mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  bool ReadOnly() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  int64_t Free() const { return static_cast<int64_t>(fs::space(at_).available); }

 private:
  std::string at_;
  bool mounted_ = false;
};

class Integrity : public Scenario {
 protected:
  Result Kestro(const std::string& destDesc, int deletable = 1,
                std::vector<std::string> opts = {}) {
    return RunKestro(WriteTask(destDesc, {{"deletable", deletable}}), opts);
  }
  // The one state store under ~/.kestro.
  std::string Store() {
    for (auto& e : fs::directory_iterator(home + "/.kestro"))
      if (e.path().extension() == ".db") return e.path();
    return "";
  }
  void Files(int n, const std::string& content = "") {
    for (int i = 0; i < n; i++)
      WriteFile(src + "/f" + std::to_string(i) + ".txt", content + std::to_string(i));
  }
  // The names in a directory tree, relative to it, sorted.
  static std::vector<std::string> Names(const std::string& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Integrity, AFullStateDiskFailsWhatItCannotRecordAndLosesNothing) {
  SmallDisk disk(home + "/.kestro", "1m");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Files(2000, std::string(40, 'x'));
  // Room for the store to open and record a few hundred files, not 2,000.
  std::string filler = home + "/.kestro/filler";
  WriteFile(filler, std::string(static_cast<size_t>(disk.Free() - 48 * 1024), 'f'));

  Result full = Kestro(dest);
  EXPECT_EQ(full.status, 4) << full.err.substr(0, 2000);
  EXPECT_FALSE(SyncDone(full.out)) << full.out;
  EXPECT_NE(full.err.find("[ERROR]"), std::string::npos);
  EXPECT_NE(full.err.find("Recording "), std::string::npos) << full.err.substr(0, 2000);
  EXPECT_NE(full.err.find("the state store " + Store() + " cannot be written"), std::string::npos)
      << full.err.substr(0, 2000);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos);
  int failed = std::stoi(SummaryField(full.out, "Failed"));
  EXPECT_GT(failed, 1000) << "a store that cannot write records no file after the first refusal";

  // Room again: the store opens (no record damaged) and the rest is done.
  fs::remove(filler);
  Result next = Kestro(dest);
  EXPECT_EQ(next.status, 0) << next.err.substr(0, 2000);
  EXPECT_TRUE(SyncDone(next.out));
  // Half the source vanishes: every copy of it goes, whichever run sent it.
  for (int i = 0; i < 2000; i += 2) fs::remove(src + "/f" + std::to_string(i) + ".txt");
  Result del = Kestro(dest, 1, {"--max-delete", "5000"});
  EXPECT_EQ(del.status, 0) << del.err.substr(0, 2000);
  EXPECT_EQ(SummaryField(del.out, "Deleted"), "1000");
  EXPECT_EQ(Names(dest), Names(src));
}

TEST_F(Integrity, AReadOnlyStateDiskStopsTheRunNamingTheStore) {
  SmallDisk disk(home + "/.kestro", "4m");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Files(3);
  ASSERT_EQ(Kestro(dest).status, 0);
  WriteFile(src + "/new.txt", "new");
  ASSERT_TRUE(disk.ReadOnly());
  Result r = Kestro(dest);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the state store " + Store() + " cannot be opened"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dest + "/new.txt")) << "nothing is sent that could not be recorded";
}

TEST_F(Integrity, ADamagedStoreEndsTheRunAndDeletesNothing) {
  Files(5);
  ASSERT_EQ(Kestro(dest).status, 0);
  std::string store = Store();
  std::string log;
  for (auto& e : fs::directory_iterator(store))
    if (e.path().extension() == ".log") log = e.path();
  ASSERT_FALSE(log.empty());
  std::string noise(fs::file_size(log), '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  WriteFile(log, noise);
  fs::remove(src + "/f1.txt");
  WriteFile(src + "/f2.txt", "changed");

  Result r = Kestro(dest);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the state store " + store + " is damaged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--resync"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dest + "/f1.txt"), "1") << "nothing deleted";
  EXPECT_EQ(ReadFile(dest + "/f2.txt"), "2") << "nothing sent";

  // What the message says to do works.
  fs::rename(store, store + ".damaged");
  Result again = Kestro(dest, 1, {"--resync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(SyncDone(again.out));
  EXPECT_EQ(ReadFile(dest + "/f2.txt"), "changed");
}

TEST_F(Integrity, AnUploadStoredWhoseReplyWasLostIsStillKnown) {
  // The service stores every upload but its reply never arrives: what a
  // kill between the service's commit and the record leaves behind.
  std::string root = home + "/emuroot";
  WriteFile(src + "/small.txt", "small");
  WriteFile(src + "/big.bin", std::string(3 << 20, 'b'));
  std::string port;
  {
    EmuProcess lossy({"--faults", "lost=1"}, root);
    port = std::to_string(lossy.Port());
    Result r = Kestro(lossy.Dest("b", "threshold=1048576"));
    EXPECT_EQ(r.status, 4) << r.err.substr(0, 2000);
    EXPECT_EQ(SummaryField(r.out, "Failed").substr(0, 2), "2 ") << r.out;
  }
  // The same service (same address, same objects), now answering.
  EmuProcess emu({"--listen", "127.0.0.1:" + port}, root);
  auto list = [&] {
    httplib::Client c("127.0.0.1", emu.Port());
    return json::parse(c.Get("/_emu/list?bucket=b")->body);
  };
  ASSERT_EQ(list().size(), 2u) << "the service holds both";
  fs::remove(src + "/small.txt");
  fs::remove(src + "/big.bin");
  WriteFile(src + "/keep.txt", "so that the source is not empty");
  Result r = Kestro(emu.Dest("b", "threshold=1048576"));
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(SummaryField(r.out, "Deleted"), "2") << r.err.substr(0, 3000);
  json left = list();
  EXPECT_EQ(left.size(), 1u) << left.dump();
}

TEST_F(Integrity, TheStateDirectoryIsTheOwnersAlone) {
  // An older run left it open to everyone.
  fs::create_directories(home + "/.kestro");
  fs::permissions(home + "/.kestro", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  Files(2);
  ASSERT_EQ(Kestro(dest).status, 0);
  ASSERT_EQ(Kestro(dest).status, 0);  // the store made by the first run, opened again
  struct stat st;
  ASSERT_EQ(stat((home + "/.kestro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& e : fs::recursive_directory_iterator(home + "/.kestro")) {
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    } else if (e.path().parent_path() == Store()) {
      EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    }
  }
}

TEST_F(Integrity, ALocalCopyKeepsPermissionBitsAndModificationTime) {
  struct Case {
    std::string name;
    mode_t mode, want;
  } cases[] = {
      {"private.txt", 0600, 0600},
      {"tool.sh", 0755, 0755},
      {"shared.txt", 0664, 0664},
      {"setuid-tool", 04755, 0755},  // set-id and sticky bits are dropped
      {"sticky", 01777, 0777},
  };
  for (auto& tc : cases) {
    WriteFile(src + "/" + tc.name, tc.name);
    ASSERT_EQ(chmod((src + "/" + tc.name).c_str(), tc.mode), 0);
    struct timespec t[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/" + tc.name).c_str(), t, 0), 0);
  }
  // Alone, and as members of a fan-out.
  std::string second = home + "/second";
  Result r = Kestro(dest + ";local:base=" + second);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& d : {dest, second}) {
    for (auto& tc : cases) {
      SCOPED_TRACE(d + "/" + tc.name);
      struct stat st;
      ASSERT_EQ(stat((d + "/" + tc.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, tc.want);
      EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
      EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    }
  }
}

TEST_F(Integrity, ABucketBesideALocalDirectoryStillUploadsInBlocks) {
  std::string big(12 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(src + "/big.bin", big);
  WriteFile(src + "/small.txt", "small");
  EmuProcess emu;
  Result r = Kestro(emu.Dest("b") + ";" + dest);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  httplib::Client c("127.0.0.1", emu.Port());
  json stats = json::parse(c.Get("/_emu/stats")->body);
  auto requests = [&](const char* route) {
    return stats["routes"].value(route, json::object()).value("requests", 0);
  };
  EXPECT_EQ(requests("mkblk"), 3) << "three blocks of 4 MiB, as alone";
  EXPECT_EQ(requests("mkfile"), 1);
  EXPECT_EQ(requests("form"), 1) << "only the small file goes in one form";
  json list = json::parse(c.Get("/_emu/list?bucket=b")->body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["key"], "big.bin");
  EXPECT_EQ(list[0]["fsize"], big.size());
  EXPECT_EQ(ReadFile(dest + "/big.bin"), big);
  EXPECT_EQ(ReadFile(dest + "/small.txt"), "small");
}

}  // namespace
}  // namespace kestro::e2e
