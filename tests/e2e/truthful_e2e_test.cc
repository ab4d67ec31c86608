// What kestrod says it is doing, against what is proven to be left: a
// snapshot of the status is taken, then the destination is shown to still
// lack what the work will bring; such a snapshot must never say idle.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Truthful : public Scenario {
 protected:
  // Once kestrod has seen the work (a snapshot that is not idle: the
  // change's events take a moment to come), takes snapshots until
  // `pending()` (asked right after each) says the work is done; every
  // snapshot taken while it was pending must say the task is not idle. How
  // many such snapshots there were.
  int WatchWhilePending(Kestrod& k, const std::function<bool()>& pending, int secs = 60) {
    int taken = 0;
    EXPECT_TRUE(Eventually([&] { return k.Get("/status.json").value("state", "") != "idle"; }, 5))
        << "the work was never seen";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < end) {
      json s = k.Get("/status.json");
      if (!pending()) return taken;
      taken++;
      EXPECT_NE(s.value("state", ""), "idle") << "while work is left: " << s.dump();
      if (s.value("state", "") == "idle") return taken;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the work never ended";
    return taken;
  }

  static int64_t Metric(const std::string& metrics, const std::string& name) {
    auto at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(metrics.substr(at + name.size() + 2));
  }
};

TEST_F(Truthful, AFileThatSettlesAndADeletionThatIsHeldAreNotIdle) {
  WriteFile(src + "/kept.txt", "k");
  WriteFile(src + "/gone.txt", "g");
  Kestrod k(home, WriteTask(dest, {{"deletable", 1}, {"settle_time", 2}, {"delete_grace", 2}}));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dest + "/gone.txt"); }, 20));
  ASSERT_TRUE(Eventually([&] { return k.Get("/status.json").value("state", "") == "idle"; }));

  WriteFile(src + "/new.txt", "n");
  EXPECT_GT(WatchWhilePending(k, [&] { return !fs::exists(dest + "/new.txt"); }), 5);
  ASSERT_TRUE(Eventually([&] { return k.Get("/status.json").value("state", "") == "idle"; }));

  fs::remove(src + "/gone.txt");
  ASSERT_TRUE(Eventually([&] { return k.Get("/status.json").value("held", 0) == 1; }));
  json s = k.Get("/status.json");
  EXPECT_EQ(s["waiting"], json::array({"gone.txt"})) << s.dump();
  EXPECT_NE(s.value("reason", "").find("1 deletion held for \"delete_grace\""), std::string::npos)
      << s.dump();
  EXPECT_EQ(k.Get("/info")["waiting"]["len"], 1);
  EXPECT_GT(WatchWhilePending(k, [&] { return fs::exists(dest + "/gone.txt"); }), 5);
}

TEST_F(Truthful, BatchesOfMovesAndDeletionsAreNotIdle) {
  // Each request of the service answered 150 ms late: the batches take a
  // while.
  testsupport::EmuProcess emu({"--faults", "delay=150ms"});
  const int n = 200;
  for (int i = 0; i < n; i++) WriteFile(src + "/d/f" + std::to_string(i), "x");
  Kestrod k(home, WriteTask(emu.Dest("b"), {{"deletable", 1}, {"settle_time", 0}}));
  auto countWith = [&](const std::string& prefix) {
    int n = 0;
    for (auto& [key, hash] : Bucket(emu, "b")) n += key.starts_with(prefix) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return countWith("d/") == n; }, 120));
  ASSERT_TRUE(Eventually([&] { return k.Get("/status.json").value("state", "") == "idle"; }));

  fs::rename(src + "/d", src + "/e");
  // Looked at while the batch runs (an overloaded machine may look only
  // a few times): never idle meanwhile.
  EXPECT_GT(WatchWhilePending(k, [&] { return countWith("e/") < n; }, 120), 0);
  EXPECT_EQ(countWith("d/"), 0);
  EXPECT_TRUE(Eventually([&] { return k.Get("/status.json")["counts"]["moved"] == n; }))
      << "moved, not sent again: " << k.Get("/status.json").dump();

  fs::remove_all(src + "/e");
  EXPECT_GT(WatchWhilePending(k, [&] { return countWith("e/") > 0; }, 120), 3);
}

TEST_F(Truthful, TheFirstScanAfterARestartIsNotIdle) {
  for (int i = 0; i < 20000; i++)
    WriteFile(src + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i), "x");
  {
    Kestrod first(home, WriteTask(dest));
    ASSERT_TRUE(Eventually([&] { return first.Get("/status.json").value("last_scan", 0) > 0; },
                           120));
  }
  Kestrod k(home, WriteTask(dest));
  // The scan has not ended as long as it has no time of its own.
  EXPECT_GT(WatchWhilePending(k, [&] { return k.Get("/status.json").value("last_scan", 0) == 0; }),
            0)
      << "no snapshot was taken before the scan ended";
}

TEST_F(Truthful, DeletionsPausedByMaxDeleteAreListedAndCountedAlike) {
  for (int i = 0; i < 20; i++) WriteFile(src + "/f" + std::to_string(i), "x");
  Kestrod k(home, WriteTask(dest, {{"deletable", 1}, {"max_delete", 10}, {"delete_grace", 1}}));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dest + "/f19"); }, 20));
  for (int i = 0; i < 20; i++) fs::remove(src + "/f" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] {
    const std::string h = k.Text("/healthz");
    return h.starts_with("503 ") && h.find("\"max_delete\"") != std::string::npos;
  }, 30)) << k.Text("/healthz");
  // Every view tells the same count of what waits, and names the keys: a
  // slow machine may pause after the first few vanished, and hold the rest
  // as they come, so the count is asked until it stands still.
  json info, s;
  std::string metrics;
  ASSERT_TRUE(Eventually([&] {
    info = k.Get("/info");
    s = k.Get("/status.json");
    metrics = k.Text("/metrics");
    const int64_t n = s.value("held", int64_t{-1});
    return n > 10 && info["waiting"]["len"] == n && s["waiting_count"] == n &&
           metrics.find("\nkestro_waiting_keys " + std::to_string(n) + "\n") != std::string::npos &&
           metrics.find("\nkestro_deletions_held " + std::to_string(n) + "\n") != std::string::npos;
  }, 30)) << info.dump() << "\n" << s.dump() << "\n" << metrics;
  const int64_t n = s["held"];
  EXPECT_EQ(info["waiting"]["queue"].size(), static_cast<size_t>(n)) << info.dump();
  EXPECT_EQ(s["waiting"].size(), static_cast<size_t>(n));
  EXPECT_EQ(s["state"], "blocked");
  EXPECT_EQ(Metric(metrics, "kestro_queue_length"), 0);
  EXPECT_NE(metrics.find("\nkestro_blocked{kind=\"max_delete\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nkestro_blocked{kind=\"ignore_file\"} 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nkestro_build_info{version=\""), std::string::npos);
  EXPECT_TRUE(fs::exists(dest + "/f0")) << "nothing was deleted";
}

// A batch of stats the service refuses once says nothing of the files it
// asked for: each is asked again on its own, and none is "missing".
TEST_F(Truthful, AFailedBatchOfStatsIsNeitherMissingNorEqual) {
  const int n = 1200;  // two batches
  for (int i = 0; i < n; i++) WriteFile(src + "/f" + std::to_string(i), std::to_string(i));
  testsupport::EmuProcess emu;  // owns the objects' directory until the end
  const std::string root = emu.root, port = std::to_string(emu.Port()), dest = emu.Dest("b");
  Result first = RunKestro(WriteTask(dest));
  ASSERT_EQ(first.status, 0) << first.err;
  emu.Stop();
  for (const char* opt : {"--check", "--check-exist"}) {
    // Back, answering the first request of each route with 503: the first
    // batch of stats among them.
    testsupport::EmuProcess faulty({"--listen", "127.0.0.1:" + port, "--faults", "first5xx=1"},
                                   root);
    ASSERT_FALSE(faulty.url.empty());
    if (std::string(opt) == "--check-exist") fs::remove_all(home + "/.kestro");
    Result r = RunKestro(WriteTask(dest), {opt});
    EXPECT_EQ(r.status, 0) << opt << r.out << r.err;
    EXPECT_EQ(Count(r.out, "missing "), 0) << r.out;
    if (std::string(opt) == "--check") {
      EXPECT_NE(r.out.find("the destination holds every file, the same"), std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << "nothing sent again on a guess";
    }
  }
}

// A bucket whose secret is wrong beside a directory that works: each file
// goes to the directory, its refusal at the bucket is final (not tried
// again), and what is told reads as a sentence.
TEST_F(Truthful, ARefusalAtOneMemberIsFinalAndToldPlainly) {
  testsupport::EmuProcess emu;
  for (int i = 0; i < 3; i++) WriteFile(src + "/f" + std::to_string(i), "x");
  const std::string okdir = home + "/okdir";
  const std::string bad = "vanto:access_key=" + std::string(testsupport::EmuProcess::kAK) +
                          "&secret_key=wrong&bucket=m&rs_host=" + emu.url + "&up_host=" + emu.url;
  Result r = RunKestro(WriteTask(bad + ";" + okdir));
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  for (int i = 0; i < 3; i++) EXPECT_EQ(ReadFile(okdir + "/f" + std::to_string(i)), "x");
  EXPECT_EQ(SummaryField(r.out, "Failed").substr(0, 1), "3") << r.out;
  EXPECT_NE(r.err.find("copied to " + okdir), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rejected the credentials"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("writers:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("<nil>"), std::string::npos) << r.err;
  // The summary says it member by member.
  EXPECT_NE(r.out.find("Destinations:  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("copied to " + okdir + "/: 3 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed at m: 3 files (credentials rejected)"), std::string::npos) << r.out;
  // One attempt for each file: the refusal is final (each attempt that
  // fails is told by a line naming the file).
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Count(r.err, src + "/f" + std::to_string(i) + " => "), 1) << r.err;
}

}  // namespace
}  // namespace kestro::e2e
