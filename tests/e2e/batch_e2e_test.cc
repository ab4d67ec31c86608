// Many keys that need the same kind of request go to the service in batch
// requests (a thousand operations each) instead of one request per key,
// and each key keeps its own outcome: counted at the emulator, checked in
// the bucket and the summary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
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
using testsupport::EmuProcess;

class Batches : public Scenario {
 protected:
  // n small files f0..f(n-1) below the source, in a few directories.
  void Files(int n) {
    for (int i = 0; i < n; i++)
      WriteFile(src + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i));
  }
  // Requests the emulator counted for a route ("batch", "delete", ...).
  static int64_t Requests(const EmuProcess& emu, const std::string& route) {
    json stats = EmuGet(emu, "/_emu/stats");
    if (!stats.is_object() || !stats["routes"].contains(route)) return 0;
    return stats["routes"][route]["requests"].get<int64_t>();
  }
  // The log's lines that tell of a failure or of keys going one by one,
  // the first `most` of them: why a batch did not do the work.
  static std::string Setbacks(const std::string& log, size_t most = 20) {
    std::string out, line;
    std::istringstream in(log);
    for (size_t n = 0; n < most && std::getline(in, line);) {
      if (line.find("ailed") == std::string::npos && line.find("key by key") == std::string::npos &&
          line.find("[WARN]") == std::string::npos && line.find("[ERROR]") == std::string::npos)
        continue;
      out += line.substr(0, 300) + "\n";
      n++;
    }
    return out;
  }
  // What the bucket must hold: the source's keys.
  std::set<std::string> SourceKeys() {
    std::set<std::string> out;
    for (const std::string& rel : ListFiles(src)) out.insert(rel);
    return out;
  }
  static std::set<std::string> Keys(const std::map<std::string, std::string>& m) {
    std::set<std::string> out;
    for (auto& [k, v] : m) out.insert(k);
    return out;
  }
};

// 2,499 vanished files: three batch requests, no single deletion, each
// file deleted and counted, the one left kept.
TEST_F(Batches, VanishedFilesAreDeletedByBatches) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  Files(2500);
  const std::string task = WriteTask(emu.Dest("b"), {{"deletable", 1}});
  Result first = RunKestro(task);
  ASSERT_EQ(first.status, 0) << first.err.substr(0, 2000);
  ASSERT_EQ(Bucket(emu, "b").size(), 2500u);
  for (int i = 1; i < 2500; i++)
    fs::remove(src + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  const int64_t batchesBefore = Requests(emu, "batch");
  Result r = RunKestro(task);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(SummaryField(r.out, "Deleted"), "2499") << r.out;
  EXPECT_EQ(Keys(Bucket(emu, "b")), SourceKeys());
  EXPECT_EQ(Requests(emu, "batch") - batchesBefore, 3);
  EXPECT_EQ(Requests(emu, "delete"), 0);
  // Each deletion is told, as one by one.
  EXPECT_EQ(Count(r.err, "Delete b:d"), 2499) << r.err.substr(0, 2000);
  // And recorded: nothing is left to delete.
  Result again = RunKestro(task);
  EXPECT_EQ(SummaryField(again.out, "Deleted"), "0") << again.out;
  EXPECT_EQ(Requests(emu, "batch") - batchesBefore, 3);
}

// The first batch request fails as a whole (503): its keys, and only they,
// are tried again one by one; the run ends with every file deleted.
TEST_F(Batches, AFailedBatchIsTriedAgainKeyByKey) {
  EmuProcess emu({"--faults", "first5xx=1"});
  ASSERT_FALSE(emu.url.empty());
  Files(1501);
  const std::string task = WriteTask(emu.Dest("b"), {{"deletable", 1}});
  ASSERT_EQ(RunKestro(task).status, 0);
  for (int i = 1; i < 1501; i++)
    fs::remove(src + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  Result r = RunKestro(task);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(SummaryField(r.out, "Deleted"), "1500") << r.out;
  EXPECT_EQ(Keys(Bucket(emu, "b")), SourceKeys());
  // Two chunks (1,000 and 500); one of them failed and went key by key
  // (whose first request fails as well, and is tried once more).
  EXPECT_EQ(Requests(emu, "batch"), 2);
  const int64_t single = Requests(emu, "delete");
  EXPECT_TRUE(single == 1001 || single == 501) << single;
  EXPECT_NE(r.err.find("service unavailable (injected)"), std::string::npos)
      << "the failed attempt is told";
}

// --check and --check-exist with no state ask the bucket for its copies'
// etags a thousand at a time; what differs or is missing is still told
// file by file.
TEST_F(Batches, ChecksAskForTheCopiesByBatches) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  Files(2500);
  const std::string task = WriteTask(emu.Dest("b"));
  ASSERT_EQ(RunKestro(task).status, 0);
  WriteFile(src + "/d1/f1", "changed");
  WriteFile(src + "/late.txt", "not sent yet");
  int64_t stats = Requests(emu, "stat"), batches = Requests(emu, "batch");
  Result check = RunKestro(task, {"--check", "--progress"});
  EXPECT_EQ(SummaryField(check.out, "Equal"), "2499") << check.out;
  // Its progress counts files compared, and what it found.
  EXPECT_NE(check.err.find("Checked:     2501 / 2501 files, 100%; found: 1 missing, 1 differ\n"),
            std::string::npos)
      << check.err.substr(0, 2000);
  EXPECT_NE(check.out.find("differs d1/f1\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("missing late.txt\n"), std::string::npos) << check.out;
  EXPECT_LE(Requests(emu, "stat") - stats, 1) << "only the check that the bucket can be used";
  EXPECT_EQ(Requests(emu, "batch") - batches, 3);

  // No state: every file is compared with its copy before anything is sent.
  fs::remove_all(home + "/.kestro");
  stats = Requests(emu, "stat");
  batches = Requests(emu, "batch");
  const int64_t forms = Requests(emu, "form");
  Result exist = RunKestro(task, {"--check-exist"});
  EXPECT_EQ(exist.status, 0) << exist.err.substr(0, 2000);
  EXPECT_EQ(SummaryField(exist.out, "Uploaded"), "2 (19 B)") << exist.out;
  EXPECT_EQ(Requests(emu, "form") - forms, 2);
  EXPECT_LE(Requests(emu, "stat") - stats, 1);
  EXPECT_EQ(Requests(emu, "batch") - batches, 3);
  EXPECT_EQ(RunKestro(task, {"--check"}).status, 0) << "the bucket holds the source now";
}

// kestrod: a tree of 2,500 files removed at once is deleted by batches once
// the deletion grace has passed, not file by file.
TEST_F(Batches, WatchedDeletionsOfATreeGoByBatches) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  Files(2500);
  WriteFile(src + "/keep.txt", "kept");
  Kestrod k(home, WriteTask(emu.Dest("b"), {{"deletable", 1},
                                            {"delete_grace", 0.5},
                                            {"rescan_interval", 0}}));
  ASSERT_TRUE(Eventually([&] { return Bucket(emu, "b").size() == 2501; }, 180))
      << ReadFile(k.errPath).substr(0, 3000);
  const int64_t batches = Requests(emu, "batch");
  for (int d = 0; d < 7; d++) fs::remove_all(src + "/d" + std::to_string(d));
  EXPECT_TRUE(Eventually([&] { return Bucket(emu, "b").size() == 1; }, 120))
      << Bucket(emu, "b").size() << "\n" << ReadFile(k.errPath).substr(0, 3000);
  EXPECT_EQ(Keys(Bucket(emu, "b")), SourceKeys());
  EXPECT_EQ(Requests(emu, "delete"), 0) << "none one by one";
  // At least three chunks; a few more when the files were let go in more
  // than one wave, never one for each.
  EXPECT_GE(Requests(emu, "batch") - batches, 3);
  EXPECT_LT(Requests(emu, "batch") - batches, 50);
  EXPECT_EQ(k.Stop(), 0);
}

// A directory of files written in the same instant, each of the same size,
// renamed between runs: every file is moved (proven by its copy's content,
// asked for all of them in one batch), none is sent again.
TEST_F(Batches, ARenamedDirectoryOfLookalikeFilesIsMovedInFull) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 300; i++) {
    std::string path = src + "/shots/img" + std::to_string(i) + ".raw";
    std::string body(1000, 'a');
    body.replace(0, std::to_string(i).size(), std::to_string(i));
    WriteFile(path, body);
    fs::last_write_time(path, when);
  }
  const std::string task = WriteTask(emu.Dest("b"), {{"deletable", 1}});
  ASSERT_EQ(RunKestro(task).status, 0);
  const auto before = Bucket(emu, "b");
  fs::rename(src + "/shots", src + "/renamed");
  const int64_t statsBefore = Requests(emu, "stat"), batchesBefore = Requests(emu, "batch");
  const int64_t bytesBefore = EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>();
  Result r = RunKestro(task);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(SummaryField(r.out, "Moved").substr(0, 4), "300 ") << r.out;
  EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out;
  EXPECT_EQ(EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(), bytesBefore) << "nothing sent";
  // Each copy where its file is now, with its own content.
  std::map<std::string, std::string> want;
  for (auto& [key, hash] : before) want["renamed/" + key.substr(std::string("shots/").size())] = hash;
  EXPECT_EQ(Bucket(emu, "b"), want);
  // The copies' content was asked for in one batch, and they were moved in
  // another, not file by file (the check that the bucket can be used is
  // one stat).
  EXPECT_LE(Requests(emu, "stat") - statsBefore, 1);
  EXPECT_EQ(Requests(emu, "move"), 0);
  EXPECT_EQ(Requests(emu, "batch") - batchesBefore, 2);
  EXPECT_EQ(Count(r.err, "Move b:shots/img"), 300) << "each move is told";
}

// kestrod: a directory of 2,500 files renamed while watched is moved by
// batches: nothing sent, no single move, each copy under its new name.
// Without deletions the old copies stay and the new ones are copied, by
// batches too. Then, with deletions, renames in quick succession (d1 -> e1
// -> f1, and d2 -> g2 -> d2) end where the files are, with nothing sent;
// whether those go by batches or key by key depends on when the second
// rename comes, so only the outcome is asserted there.
// Two directories whose files share their names, swapped through a third
// name while kestrod watches: the copies in the way are moved aside and on
// by batches, each file ends under its own name, and nothing is sent.
TEST_F(Batches, AWatchedSwapOfDirectoriesGoesByBatches) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  const int n = ProgramsSanitized() ? 300 : 1500;
  for (int i = 0; i < n; i++) {
    WriteFile(src + "/left/f" + std::to_string(i), "left " + std::to_string(i));
    WriteFile(src + "/right/f" + std::to_string(i), "right " + std::to_string(i));
  }
  Kestrod k(home, WriteTask(emu.Dest("b"), {{"deletable", 1}, {"rescan_interval", 0}}));
  ASSERT_TRUE(Eventually([&] { return Bucket(emu, "b").size() == size_t(2 * n); }, 180))
      << ReadFile(k.errPath).substr(0, 3000);
  ASSERT_TRUE(Eventually([&] { return k.Get("/info")["waiting"]["len"] == 0; }, 60));
  const auto before = Bucket(emu, "b");
  const int64_t single = Requests(emu, "move") + Requests(emu, "copy");
  const int64_t bytesIn = EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>();
  fs::rename(src + "/left", src + "/t");
  fs::rename(src + "/right", src + "/left");
  fs::rename(src + "/t", src + "/right");
  std::map<std::string, std::string> want;
  for (auto& [key, hash] : before)
    want[(key.starts_with("left/") ? "right/" : "left/") + key.substr(key.find('/') + 1)] = hash;
  EXPECT_TRUE(Eventually([&] { return Bucket(emu, "b") == want && k.Get("/info")["waiting"]["len"] == 0; },
                         180))
      << ReadFile(k.errPath).substr(0, 3000);
  EXPECT_EQ(EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(), bytesIn) << "nothing sent";
  // A few may go one by one (a file whose events the loop met first); a
  // swap of this size one by one is thousands.
  EXPECT_LT(Requests(emu, "move") + Requests(emu, "copy") - single, n / 10)
      << "batches " << Requests(emu, "batch") << "\n"
      << Setbacks(ReadFile(k.errPath));
  EXPECT_EQ(k.Stop(), 0);
}

TEST_F(Batches, AWatchedDirectoryRenameIsMovedByBatches) {
  for (const int deletable : {1, 0}) {
    SCOPED_TRACE(deletable ? "moved" : "copied");
    TearDown();
    SetUp();
    EmuProcess emu;
    ASSERT_FALSE(emu.url.empty());
    Files(2500);
    Kestrod k(home, WriteTask(emu.Dest("b"), {{"deletable", deletable}, {"rescan_interval", 0}}));
    ASSERT_TRUE(Eventually([&] { return Bucket(emu, "b").size() == 2500; }, 180))
        << ReadFile(k.errPath).substr(0, 3000);
    ASSERT_TRUE(Eventually([&] { return k.Get("/info")["waiting"]["len"] == 0; }, 60));
    const auto before = Bucket(emu, "b");
    const int64_t batches = Requests(emu, "batch");
    const int64_t bytesIn = EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>();
    fs::rename(src + "/d0", src + "/renamed");
    std::map<std::string, std::string> want = deletable ? std::map<std::string, std::string>{}
                                                        : before;
    for (auto& [key, hash] : before)
      want[key.starts_with("d0/") ? "renamed/" + key.substr(3) : key] = hash;
    EXPECT_TRUE(Eventually([&] { return Bucket(emu, "b") == want; }, 120))
        << ReadFile(k.errPath).substr(0, 3000);
    EXPECT_EQ(EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(), bytesIn) << "nothing sent";
    EXPECT_EQ(Requests(emu, "move") + Requests(emu, "copy"), 0) << "none one by one";
    EXPECT_GE(Requests(emu, "batch") - batches, 1);
    EXPECT_LT(Requests(emu, "batch") - batches, 50);
    EXPECT_EQ(Count(ReadFile(k.errPath), deletable ? "Move b:d0/" : "Copy b:d0/"), 358)
        << "each one is told";
    if (deletable) {
      fs::rename(src + "/d1", src + "/e1");
      fs::rename(src + "/e1", src + "/f1");
      fs::rename(src + "/d2", src + "/g2");
      fs::rename(src + "/g2", src + "/d2");
      std::map<std::string, std::string> then;
      for (auto& [key, hash] : want) then[key.starts_with("d1/") ? "f1/" + key.substr(3) : key] = hash;
      EXPECT_TRUE(Eventually([&] { return Bucket(emu, "b") == then; }, 120))
          << ReadFile(k.errPath).substr(0, 3000);
      EXPECT_EQ(EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(), bytesIn) << "nothing sent";
    }
    EXPECT_EQ(k.Stop(), 0);
  }
}

// Files of a watched directory rewritten while its rename goes by batches:
// before the quiet time ends, while the copies' content is proven, while
// the moves are under way, and after. Whichever step a change lands in,
// the bucket ends with every file as it is now, and nothing is left to do.
TEST_F(Batches, FilesChangedAroundAWatchedDirectoryRenameEndAsTheyAreNow) {
  EmuProcess emu({"--faults", "delay=20ms"});
  ASSERT_FALSE(emu.url.empty());
  Files(2100);  // 300 a directory
  Kestrod k(home, WriteTask(emu.Dest("b"),
                            {{"deletable", 1}, {"settle_time", 0.2}, {"rescan_interval", 0}}));
  ASSERT_TRUE(Eventually([&] { return Bucket(emu, "b").size() == 2100; }, 180))
      << ReadFile(k.errPath).substr(0, 3000);
  ASSERT_TRUE(Eventually([&] { return k.Get("/info")["waiting"]["len"] == 0; }, 60));
  fs::rename(src + "/d0", src + "/r0");
  // One file of the directory every 15 ms for 0.6 s (the quiet time is 0.1 s).
  for (int j = 0; j < 40; j++) {
    const std::string name = src + "/r0/f" + std::to_string(7 * j);
    WriteFile(name, "rewritten " + std::to_string(j) + " after the rename");
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  std::map<std::string, std::string> want;
  for (const std::string& rel : ListFiles(src)) want[rel] = FileEtag(src + "/" + rel);
  EXPECT_TRUE(Eventually(
      [&] { return Bucket(emu, "b") == want && k.Get("/info")["waiting"]["len"] == 0; }, 60))
      << Setbacks(ReadFile(k.errPath)) << k.Text("/info");
  EXPECT_GE(Count(ReadFile(k.errPath), "Move b:d0/"), 1) << "the unchanged files were moved";
  EXPECT_EQ(k.Stop(), 0);
}

}  // namespace
}  // namespace kestro::e2e
