// Renames while kestrod watches: a renamed file or directory is moved (or,
// without deletions, copied) at the destination instead of being sent again.
// Bytes sent are counted at the emulator and by kestrod itself; every copy's
// content is checked afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "etag_of.h"
#include "mirrors.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 200 MiB in 20 files of their own content, and two small files.
class Renames : public Mirrors {
 protected:
  int fileMiB = 10;
  void SetUp() override {
    Mirrors::SetUp();
    if (ProgramsSanitized()) fileMiB = 1;
    std::mt19937_64 rng(7);
    // 200 MiB in 20 files, each of its own content (a tenth of that in a
    // sanitizer's build, where hashing it all would take minutes).
    for (int i = 0; i < 20; i++) {
      std::string data(size_t(fileMiB) << 20, '\0');
      for (size_t j = 0; j < data.size(); j += 8) {
        uint64_t v = rng();
        std::memcpy(&data[j], &v, 8);
      }
      WriteFile(src + "/photos/img" + std::to_string(i) + ".raw", data);
    }
    WriteFile(src + "/a.txt", "the content of a");
    WriteFile(src + "/b.txt", "the content of b, longer");
  }
};

TEST_F(Renames, WhileWatchedARenameIsAMoveAndCostsNoUpload) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  httplib::Client emuc("127.0.0.1", emu.Port());
  int run = 0;
  for (const bool bucket : {true, false}) {
    for (const int deletable : {1, 0}) {
      SCOPED_TRACE(std::string(bucket ? "bucket" : "local") + (deletable ? ", deletable" : ""));
      const std::string bname = "b" + std::to_string(run++), dest = home + "/dest";
      fs::remove_all(home + "/.kestro");
      fs::remove_all(dest);
      auto held = [&] { return Held(emuc, bucket, bname); };
      auto bytesIn = [&] { return BytesIn(emuc); };
      WriteFile(home + "/task.json",
                json{{"src", src},
                     {"dest", bucket ? emu.Dest(bname) : dest},
                     {"deletable", deletable},
                     {"debug_level", 1},
                     {"settle_time", 0.2},
                     {"delete_grace", 0.5},
                     {"rescan_interval", 0}}
                    .dump());
      Kestrod k(home, home + "/task.json");
      ASSERT_TRUE(Eventually([&] { return held().size() == 22 && Idle(k); }, 60))
          << ReadFile(k.errPath);
      const int64_t sentBefore = Metric(k, "kestro_sent_bytes_total"), inBefore = bytesIn();

      fs::rename(src + "/photos", src + "/pictures");  // a directory
      fs::rename(src + "/a.txt", src + "/b.txt");      // a file, over another
      std::map<std::string, std::string> want;
      for (int i = 0; i < 20; i++) {
        std::string name = "/img" + std::to_string(i) + ".raw";
        want["pictures" + name] = FileEtag(src + "/pictures" + name);
        if (!deletable) want["photos" + name] = want["pictures" + name];
      }
      want["b.txt"] = FileEtag(src + "/b.txt");
      if (!deletable) want["a.txt"] = want["b.txt"];
      EXPECT_TRUE(Eventually([&] { return held() == want && Idle(k); }, 60))
          << ::testing::PrintToString(held()) << ReadFile(k.errPath);
      const int64_t sent = Metric(k, "kestro_sent_bytes_total") - sentBefore;
      if (bucket || deletable) {
        EXPECT_EQ(sent, 0) << "nothing read for uploads";
        EXPECT_EQ(bytesIn() - inBefore, 0) << "nothing sent to the service";
        EXPECT_EQ(Metric(k, "kestro_moved_files_total"), 21);
      } else {
        // A local directory offers no copy: without deletions the new
        // names are sent, the old copies stay.
        EXPECT_GE(sent, int64_t(20 * fileMiB) << 20);
      }
      EXPECT_EQ(k.Stop(), 0);
      // The next start finds everything recorded as it is.
      Kestrod again(home, home + "/task.json");
      ASSERT_TRUE(Eventually([&] { return Idle(again); }, 30));
      EXPECT_EQ(Metric(again, "kestro_uploaded_files_total"), 0) << ReadFile(again.errPath);
      EXPECT_EQ(held(), want);
      EXPECT_EQ(again.Stop(), 0);
      fs::rename(src + "/pictures", src + "/photos");
      WriteFile(src + "/a.txt", "the content of a");
      WriteFile(src + "/b.txt", "the content of b, longer");
    }
  }
}

// A rename changes no content, so the move does not wait for the files to
// settle: with a settle time of a minute, the copies are under their new
// names long before it has passed.
TEST_F(Renames, WhileWatchedAMoveWaitsForNoSettling) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  httplib::Client emuc("127.0.0.1", emu.Port());
  Kestrod k(home, WatchTask(emu.Dest("b"), 60, 0.5));
  ASSERT_TRUE(Eventually([&] { return Held(emuc, true, "b").size() == 22 && Idle(k); }, 60))
      << ReadFile(k.errPath);
  fs::rename(src + "/photos", src + "/pictures");
  fs::rename(src + "/a.txt", src + "/c.txt");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 20; i++) {
    std::string name = "/img" + std::to_string(i) + ".raw";
    want["pictures" + name] = FileEtag(src + "/pictures" + name);
  }
  want["b.txt"] = FileEtag(src + "/b.txt");
  want["c.txt"] = FileEtag(src + "/c.txt");
  EXPECT_TRUE(Eventually([&] { return Held(emuc, true, "b") == want; }, 20))
      << ::testing::PrintToString(Held(emuc, true, "b")) << ReadFile(k.errPath);
  EXPECT_EQ(Metric(k, "kestro_moved_files_total"), 21);
  EXPECT_EQ(k.Stop(), 0);
}

// A directory renamed away and straight back, again and again: moves of the
// first rename still in flight when the second comes must not leave copies
// under the passing name.
TEST_F(Renames, WhileWatchedARenameThereAndBackLeavesNoCopyBehind) {
  // Slow requests keep moves in flight while the next rename comes.
  testsupport::EmuProcess emu({"--faults", "delay=20ms"});
  ASSERT_FALSE(emu.url.empty());
  httplib::Client emuc("127.0.0.1", emu.Port());
  for (int i = 0; i < 300; i++)
    WriteFile(src + "/docs/d" + std::to_string(i % 10) + "/f" + std::to_string(i), std::to_string(i));
  Kestrod k(home, WatchTask(emu.Dest("b"), 0.2, 0.3));
  ASSERT_TRUE(Eventually([&] { return Held(emuc, true, "b").size() == 322 && Idle(k); }, 60))
      << ReadFile(k.errPath);
  for (int round = 0; round < 10; round++) {
    fs::rename(src + "/docs", src + "/docs.moved");
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 10 * round));
    fs::rename(src + "/docs.moved", src + "/docs");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::map<std::string, std::string> want;
  for (auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) want[fs::relative(e.path(), src).string()] = FileEtag(e.path().string());
  EXPECT_TRUE(Eventually([&] { return Held(emuc, true, "b") == want && Idle(k); }, 60))
      << Differences(Held(emuc, true, "b"), want) << k.Text("/info") << "\n"
      << ReadFile(k.errPath);
  EXPECT_EQ(k.Stop(), 0);
}

TEST_F(Renames, ARenamedFileThatChangesMeanwhileIsSent) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  WriteFile(home + "/task.json", json{{"src", src},
                                      {"dest", emu.Dest("b")},
                                      {"deletable", 1},
                                      {"debug_level", 1},
                                      {"settle_time", 0.5},
                                      {"delete_grace", 0.5}}
                                     .dump());
  Kestrod k(home, home + "/task.json");
  httplib::Client c("127.0.0.1", emu.Port());
  auto hashOf = [&](const std::string& key) {
    for (auto& o : json::parse(c.Get("/_emu/list?bucket=b")->body))
      if (o["key"] == key) return o["hash"].get<std::string>();
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !hashOf("a.txt").empty() && Idle(k); }, 60));
  fs::rename(src + "/a.txt", src + "/c.txt");
  WriteFile(src + "/c.txt", "changed right after the rename");
  const std::string want = FileEtag(src + "/c.txt");
  EXPECT_TRUE(Eventually([&] { return hashOf("c.txt") == want && hashOf("a.txt").empty(); }));
  EXPECT_TRUE(Eventually([&] { return Idle(k); }));
  // Whether the rename was moved before the change was seen depends on the
  // scheduling; what the bucket holds at the end does not.
  EXPECT_EQ(hashOf("c.txt"), want);
  EXPECT_TRUE(hashOf("a.txt").empty());
  EXPECT_EQ(k.Stop(), 0);
}

TEST_F(Renames, BetweenRunsAFileFoundUnderANewNameIsMovedOnceItsContentIsProven) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  httplib::Client emuc("127.0.0.1", emu.Port());
  int run = 0;
  for (const bool bucket : {true, false}) {
    SCOPED_TRACE(bucket ? "bucket" : "local");
    const std::string bname = "one" + std::to_string(run++), dest = home + "/dest";
    fs::remove_all(home + "/.kestro");
    fs::remove_all(dest);
    auto held = [&] { return Held(emuc, bucket, bname); };
    auto bytesIn = [&] { return BytesIn(emuc); };
    const std::string task = home + "/task.json";
    WriteFile(task, json{{"src", src},
                         {"dest", bucket ? emu.Dest(bname) : dest},
                         {"deletable", 1},
                         {"debug_level", 1}}
                        .dump());
    Result first = e2e::Run({Bin("kestro"), task}, {{"HOME", home}});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(held().size(), 22u);

    fs::rename(src + "/photos", src + "/pictures");
    fs::rename(src + "/a.txt", src + "/b.txt");  // over a recorded file
    // Renamed and changed: its content is not at the destination.
    fs::rename(src + "/pictures/img0.raw", src + "/pictures/img0-edited.raw");
    WriteFile(src + "/pictures/img0-edited.raw", "edited after the rename");
    std::map<std::string, std::string> want;
    for (auto& e : fs::recursive_directory_iterator(src))
      if (e.is_regular_file()) want[fs::relative(e.path(), src).string()] = FileEtag(e.path().string());

    const int64_t inBefore = bytesIn();
    Result second = e2e::Run({Bin("kestro"), task}, {{"HOME", home}});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(held(), want);
    EXPECT_EQ(SummaryField(second.out, "Moved"), "20 (renamed files moved at the destination, not sent)")
        << second.out << second.err;
    EXPECT_EQ(SummaryField(second.out, "Uploaded"), "1 (23 B)") << "only the changed file is sent";
    if (bucket) {
      EXPECT_LT(bytesIn() - inBefore, 4096);
    }

    // The moved records are the files' own: nothing to do next time.
    Result third = e2e::Run({Bin("kestro"), task}, {{"HOME", home}});
    EXPECT_EQ(third.status, 0);
    EXPECT_EQ(SummaryField(third.out, "Uploaded"), "0 (0 B)") << third.out;
    EXPECT_EQ(held(), want);
    fs::remove_all(src + "/pictures");
    fs::remove(src + "/b.txt");
    SetUp();
  }
}

TEST_F(Renames, BetweenRunsACopyThatDiffersAtTheDestinationIsNotMoved) {
  // The destination's copy was changed behind kestro's back: the rename
  // cannot be proven, so the file is sent and the old copy deleted.
  const std::string dest = home + "/dest", task = home + "/task.json";
  WriteFile(task, json{{"src", src}, {"dest", dest}, {"deletable", 1}, {"debug_level", 1}}.dump());
  ASSERT_EQ(e2e::Run({Bin("kestro"), task}, {{"HOME", home}}).status, 0);
  WriteFile(dest + "/a.txt", "not what was sent");
  fs::rename(src + "/a.txt", src + "/c.txt");
  Result r = e2e::Run({Bin("kestro"), task}, {{"HOME", home}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dest + "/c.txt"), "the content of a");
  EXPECT_FALSE(fs::exists(dest + "/a.txt"));
  EXPECT_EQ(SummaryField(r.out, "Moved"), "") << r.out;
}

// Renames in quick succession stay moves: both renames happen before
// kestrod reads either (it is stopped meanwhile), so the pair is handled
// after the files moved on, for a directory renamed twice and for a file
// renamed round in a circle; nothing is sent, the copies are exact.
TEST_F(Renames, RenamesInQuickSuccessionStayMoves) {
  RenamedWhileStopped("q", [&] {
    // Each destination starts from the same names.
    if (fs::exists(src + "/p3")) fs::rename(src + "/p3", src + "/photos");
  }, [&] {
    fs::rename(src + "/photos", src + "/p2");
    fs::rename(src + "/p2", src + "/p3");
    fs::rename(src + "/a.txt", src + "/q.txt");
    fs::rename(src + "/q.txt", src + "/r.txt");
    fs::rename(src + "/r.txt", src + "/a.txt");
  });
}

// Two directories whose files have the same names swapped through a third
// name, and two files swapped the same way: each copy at the destination
// is moved to where its file went (one is moved aside first, as the other
// still needs its name), and nothing is sent.
TEST_F(Renames, SwappedNamesAreMovedNotSent) {
  for (int i = 0; i < 10; i++) {
    fs::create_directories(src + "/left");
    fs::create_directories(src + "/right");
    fs::rename(src + "/photos/img" + std::to_string(i) + ".raw",
               src + "/left/img" + std::to_string(i) + ".raw");
    fs::rename(src + "/photos/img" + std::to_string(i + 10) + ".raw",
               src + "/right/img" + std::to_string(i) + ".raw");
  }
  fs::remove_all(src + "/photos");
  RenamedWhileStopped("s", [] {}, [&] {
    fs::rename(src + "/left", src + "/t");
    fs::rename(src + "/right", src + "/left");
    fs::rename(src + "/t", src + "/right");
    fs::rename(src + "/a.txt", src + "/c.txt");
    fs::rename(src + "/b.txt", src + "/a.txt");
    fs::rename(src + "/c.txt", src + "/b.txt");
  });
}

// A move that succeeds at one of two destinations and fails at the other
// (the service down), followed by another rename: once the service is back,
// both hold exactly the source, and nothing is sent again.
TEST_F(Renames, AMoveThatSucceededAtOneOfTwoDestinationsIsFinishedNotForgotten) {
  const std::string emuRoot = home + "/emuroot", dest = home + "/dest";
  fs::create_directories(emuRoot);
  auto emu = std::make_unique<testsupport::EmuProcess>(std::vector<std::string>{}, emuRoot);
  ASSERT_FALSE(emu->url.empty());
  const int port = emu->Port();
  const std::string desc = emu->Dest("b") + ";" + dest;
  Kestrod k(home, WatchTask(desc, 0.2, 0.3), {{"KESTRO_REPEAT_WINDOW_MS", "200"}});
  auto bucket = [&] {
    httplib::Client c("127.0.0.1", port);
    std::map<std::string, std::string> m;
    auto r = c.Get("/_emu/list?bucket=b");
    if (r && r->status == 200)
      for (auto& o : json::parse(r->body)) m[o["key"]] = o["hash"];
    return m;
  };
  httplib::Client unused("127.0.0.1", port);
  auto local = [&] { return Held(unused, false, ""); };
  ASSERT_TRUE(Eventually([&] { return bucket().size() == 22 && local().size() == 22 && Idle(k); },
                         60))
      << ReadFile(k.errPath);
  emu.reset();  // the service is down
  fs::rename(src + "/a.txt", src + "/g.txt");
  ASSERT_TRUE(Eventually([&] { return local().count("g.txt") == 1; }, 30))
      << "the local member did its part" << ReadFile(k.errPath);
  fs::rename(src + "/g.txt", src + "/h.txt");
  ASSERT_TRUE(Eventually([&] { return ReadFile(k.errPath).find("failed at b:") != std::string::npos; },
                         30))
      << "a failed attempt names the member: " << ReadFile(k.errPath);
  emu = std::make_unique<testsupport::EmuProcess>(
      std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)}, emuRoot);
  ASSERT_FALSE(emu->url.empty());
  httplib::Client emuc("127.0.0.1", port);
  const int64_t inAfterRecovery = BytesIn(emuc);
  std::map<std::string, std::string> want;
  for (auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) want[fs::relative(e.path(), src).string()] = FileEtag(e.path().string());
  EXPECT_TRUE(Eventually([&] { return bucket() == want && local() == want && Idle(k); }, 120))
      << ::testing::PrintToString(bucket()) << ::testing::PrintToString(local())
      << ReadFile(k.errPath);
  EXPECT_EQ(BytesIn(emuc) - inAfterRecovery, 0) << "moved, not sent again" << ReadFile(k.errPath);
  EXPECT_EQ(k.Stop(), 0);
}

}  // namespace
}  // namespace kestro::e2e
