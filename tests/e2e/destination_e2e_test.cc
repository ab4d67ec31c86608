// Cases where a run could leave the destination wrong for good while it
// reports success: flattened keys, a file and a directory that swap places,
// one task pointed at another service, a destination changed behind the
// tool's back, and uploads cut off half-way. Real kestro, real directories,
// the real emulator.
#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/hmac.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "etag/etag.h"
#include "etag_of.h"

#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::EmuProcess;

// Blocks recorded as finished in the upload progress kept under home.
int FinishedBlocks(const std::string& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home + "/.kestro", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    json j = json::parse(ReadFile(it->path()), nullptr, false);
    if (j.is_object() && j["blocks"].is_object()) return static_cast<int>(j["blocks"].size());
  }
  return 0;
}

class Destination : public Scenario {
 protected:
  Result Sync(const std::string& destDesc, json extra = json::object(),
              std::vector<std::string> opts = {}) {
    return RunKestro(WriteTask(destDesc, extra), opts,
                     {{"KESTRO_RETRY_DELAY_MS", "50"}, {"KESTRO_STALL_SECONDS", "3"}});
  }
  static json Emu(const EmuProcess& emu, const std::string& path) { return EmuGet(emu, path); }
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

// Starts a sync of src/big.bin (64 MiB) and kills it once a few blocks are
// recorded as finished; returns how many the killed run left recorded.
int KillMidUpload(const std::string& home, const std::string& dest) {
  WriteFile(home + "/task.json",
            json{{"src", home + "/src"}, {"dest", dest}, {"debug_level", 1}}.dump());
  Proc p = Start({Bin("kestro"), home + "/task.json"}, {{"HOME", home}});
  int n = 0;
  for (int i = 0; i < 600 && n < 4; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = FinishedBlocks(home);
  }
  kill(p.pid, SIGKILL);
  p.Wait();
  return FinishedBlocks(home);
}

TEST_F(Destination, AnUploadCutOffGoesOnFromItsLastFinishedBlock) {
  std::string big(64 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string root = home + "/emuroot";
  struct Case {
    const char* name;
    bool touch;       // the file changes between the runs
    bool restartEmu;  // the service forgets the blocks between the runs
    bool inPlace;     // the change keeps the size and puts the time back
  } cases[] = {{"resumed", false, false, false},
               {"file changed", true, false, false},
               {"blocks expired", false, true, false},
               // What cp -p, rsync --inplace -t and touch -r leave behind.
               {"changed in place, time put back", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home + "/.kestro");
    fs::remove_all(root);
    fs::create_directories(root);
    WriteFile(src + "/big.bin", big);
    // Slow enough that the run can be killed half-way.
    auto emu = std::make_unique<EmuProcess>(std::vector<std::string>{"--faults", "delay=4ms"}, root);
    ASSERT_FALSE(emu->url.empty());
    std::string dest = emu->Dest("b");
    int before = KillMidUpload(home, dest);
    ASSERT_GE(before, 4);
    ASSERT_LT(before, 16) << "the whole file was sent before the kill";
    if (c.touch && c.inPlace) {
      // A byte in a block already sent, and one in a block not yet sent.
      struct stat before;
      ASSERT_EQ(stat((src + "/big.bin").c_str(), &before), 0);
      int fd = open((src + "/big.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      for (size_t off : {size_t{12345}, big.size() - 3}) {
        big[off] ^= 1;
        ASSERT_EQ(pwrite(fd, &big[off], 1, static_cast<off_t>(off)), 1);
      }
      close(fd);
      struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, (src + "/big.bin").c_str(), times, 0), 0);
    } else if (c.touch) {
      big[12345] ^= 1;
      WriteFile(src + "/big.bin", big);
    }
    if (c.restartEmu) {
      std::string port = std::to_string(emu->Port());
      emu.reset();
      emu = std::make_unique<EmuProcess>(
          std::vector<std::string>{"--listen", "127.0.0.1:" + port}, root);
      ASSERT_EQ(emu->url.substr(emu->url.rfind(':') + 1), port);
    }
    auto blockRequests = [&] {
      json s = Emu(*emu, "/_emu/stats");
      return s["routes"].value("mkblk", json::object()).value("requests", 0);
    };
    int mkblkBefore = blockRequests();
    Result r = Sync(dest);
    ASSERT_EQ(r.status, 0) << r.err;
    int sent = blockRequests() - mkblkBefore;
    if (c.touch) {
      EXPECT_EQ(sent, 16) << "every block again";
    } else if (c.restartEmu) {
      // The missing blocks first; make-file then finds the earlier ones
      // unknown, and the whole file goes again.
      EXPECT_EQ(sent, 16 - before + 16);
      EXPECT_NE(r.err.find("expired; sending it from the beginning"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(sent, 16 - before) << "only the blocks not yet finished";
      EXPECT_NE(r.err.find("blocks were sent before"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Bucket(*emu, "b")["big.bin"], FileEtag(src + "/big.bin"));
    EXPECT_EQ(FinishedBlocks(home), 0) << "the progress is gone once the object is stored";
  }
}

// Deletes an object the way any other client of the service would.
void DeleteByHand(const EmuProcess& emu, const std::string& bucket, const std::string& key) {
  std::string path = "/delete/" + etag::Base64Url(bucket + ":" + key);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string data = path + "\n";
  HMAC(EVP_sha1(), EmuProcess::kSK, static_cast<int>(std::strlen(EmuProcess::kSK)),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  std::string sign =
      etag::Base64Url(std::string_view(reinterpret_cast<const char*>(md), len));
  httplib::Client c("127.0.0.1", emu.Port());
  auto r = c.Post(path.c_str(), {{"Authorization", std::string("Zelk ") + EmuProcess::kAK + ":" + sign}},
                  "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
}

TEST_F(Destination, ResyncMendsADestinationChangedBehindItsBack) {
  WriteFile(src + "/a.txt", "alpha");
  WriteFile(src + "/d/b.txt", "bravo");
  WriteFile(src + "/d/c.txt", "charlie");
  {
    EmuProcess emu;
    ASSERT_EQ(Sync(emu.Dest("b")).status, 0);
    for (auto& [k, h] : Bucket(emu, "b")) DeleteByHand(emu, "b", k);
    ASSERT_TRUE(Bucket(emu, "b").empty());
    // The records say all is there.
    Result r = Sync(emu.Dest("b"));
    EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out;
    r = Sync(emu.Dest("b"), json::object(), {"--resync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SummaryField(r.out, "Uploaded").substr(0, 2), "3 ") << r.out;
    EXPECT_EQ(Bucket(emu, "b").size(), 3u);
    // Rebuilt: the next run trusts the records again and finds all in place.
    r = Sync(emu.Dest("b"), json::object(), {"--resync"});
    EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out;
  }
  // A local copy altered in place, same size, and one removed.
  ASSERT_EQ(Sync(dest).status, 0);
  WriteFile(dest + "/d/b.txt", "BRAVO");
  fs::remove(dest + "/a.txt");
  Result r = Sync(dest);
  EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out;
  r = Sync(dest, json::object(), {"--resync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryField(r.out, "Uploaded").substr(0, 2), "2 ") << r.out;
  EXPECT_EQ(ReadFile(dest + "/d/b.txt"), "bravo");
  EXPECT_EQ(ReadFile(dest + "/a.txt"), "alpha");
}

}  // namespace
}  // namespace kestro::e2e
