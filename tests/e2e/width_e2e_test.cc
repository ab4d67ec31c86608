// The width of a run against a service that sheds load: found by trying,
// it ends with every file stored and recorded and none failed; it grows
// past its start where the service keeps up, stays within its ceiling, and
// the blocks of a large file never take the run past its width.
#include <gtest/gtest.h>

#include <string>

#include "etag_of.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

using testsupport::EmuProcess;

class Width : public Scenario {
 protected:
  // Files of distinct contents; key -> etag.
  std::map<std::string, std::string> SmallFiles(int n) {
    std::map<std::string, std::string> want;
    for (int i = 0; i < n; i++) {
      const std::string key = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
      const std::string body = "file " + std::to_string(i) + std::string(i % 97, 'x');
      WriteFile(src + "/" + key, body);
      want[key] = EtagOfBytes(body);
    }
    return want;
  }
  int64_t Faults(const nlohmann::json& stats, const std::string& route) {
    return stats["routes"].contains(route) ? stats["routes"][route]["faults"].get<int64_t>() : 0;
  }
};

// A service that answers 503 to whatever goes beyond 12 requests in
// flight: the default width finds that out, and the run still ends exact.
TEST_F(Width, AgainstABusyServiceEveryFileIsStoredAndNoneFails) {
  EmuProcess emu({"--faults", "busy=12,delay=20ms"});
  ASSERT_FALSE(emu.url.empty());
  const auto want = SmallFiles(600);
  const std::string task = WriteTask(emu.Dest("busy"));
  Result r = RunKestro(task);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Sync done!"), std::string::npos) << r.out;
  EXPECT_EQ(std::stoi(SummaryField(r.out, "Uploaded")), 600) << r.out;
  EXPECT_EQ(SummaryField(r.out, "Failed"), "0") << r.out;
  EXPECT_EQ(Bucket(emu, "busy"), want);
  const nlohmann::json stats = EmuGet(emu, "/_emu/stats");
  // It did go past what the service takes (else this proves nothing), and
  // came back: far fewer refusals than files.
  EXPECT_GT(Faults(stats, "form"), 0) << stats.dump();
  EXPECT_LT(Faults(stats, "form"), 120) << stats.dump();

  // Recorded as stored: the next run sends nothing.
  Result again = RunKestro(task);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(std::stoi(SummaryField(again.out, "Uploaded")), 0) << again.out;
  EXPECT_EQ(EmuGet(emu, "/_emu/stats")["routes"]["form"]["requests"],
            stats["routes"]["form"]["requests"]);
}

// Where the service keeps up, the width grows past its start of 4, up to
// the ceiling the task sets and no further; a pinned width is the most in
// flight, the blocks of large files included.
TEST_F(Width, GrowsWhereTheServiceKeepsUpAndHoldsItsBounds) {
  struct Case {
    const char* name;
    nlohmann::json task;
    bool large;      // two 16 MiB files besides the small ones
    int atLeast;     // requests seen in flight at once, at least
    int atMost;      // and at most
  } cases[] = {
      {"auto", nlohmann::json::object(), false, 16, 64},
      {"auto, ceiling 6", {{"max_transfers", 6}}, false, 5, 6},
      {"pinned 3, large files", {{"transfers", 3}}, true, 3, 4},
      {"auto, ceiling 5, large files", {{"transfers", "auto"}, {"max_transfers", 5}}, true, 3, 5},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmuProcess emu({"--faults", "delay=20ms"});
    ASSERT_FALSE(emu.url.empty());
    std::filesystem::remove_all(src);
    std::filesystem::create_directories(src);
    auto want = SmallFiles(400);
    if (c.large) {
      for (int i = 0; i < 2; i++) {
        std::string big(16 << 20, static_cast<char>('a' + i));
        for (size_t j = 0; j < big.size(); j += 4096) big[j] = static_cast<char>(j >> 12);
        WriteFile(src + "/big" + std::to_string(i), big);
        want["big" + std::to_string(i)] = EtagOfBytes(big);
      }
    }
    const std::string bucket = "w" + std::to_string(round++);
    Result r = RunKestro(WriteTask(emu.Dest(bucket, "threshold=4194304"), c.task));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Bucket(emu, bucket), want);
    const int most = EmuGet(emu, "/_emu/stats")["mostInFlight"].get<int>();
    EXPECT_GE(most, c.atLeast);
    EXPECT_LE(most, c.atMost);
  }
}

}  // namespace
}  // namespace kestro::e2e
