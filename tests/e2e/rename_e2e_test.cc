// Renames while kestrod watches: a renamed file or directory is moved (or,
// without deletions, copied) at the destination instead of being sent again.
// Bytes sent are counted at the emulator and by kestrod itself; every copy's
// content is checked afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "etag_of.h"
#include "kestrod_process.h"
#include "process.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int64_t Metric(Kestrod& k, const std::string& name) {
  std::string text = k.Text("/metrics");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\n" + name + " (\\d+)"))) return -1;
  return std::stoll(m[1]);
}

bool Idle(Kestrod& k) {
  json info = k.Get("/info");
  return info.is_object() && info["waiting"]["len"] == 0 && info["doing"].empty();
}

class Renames : public ::testing::Test {
 protected:
  void SetUp() override {
    home = TempDir("krename");
    src = home + "/src";
    std::mt19937_64 rng(7);
    // 200 MiB in 20 files, each of its own content.
    for (int i = 0; i < 20; i++) {
      std::string data(10 << 20, '\0');
      for (size_t j = 0; j < data.size(); j += 8) {
        uint64_t v = rng();
        std::memcpy(&data[j], &v, 8);
      }
      WriteFile(src + "/photos/img" + std::to_string(i) + ".raw", data);
    }
    WriteFile(src + "/a.txt", "the content of a");
    WriteFile(src + "/b.txt", "the content of b");
  }
  void TearDown() override { fs::remove_all(home); }
  std::string home, src;
};

TEST_F(Renames, WhileWatchedARenameIsAMoveAndCostsNoUpload) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  httplib::Client emuc("127.0.0.1", emu.Port());
  auto bytesIn = [&] { return json::parse(emuc.Get("/_emu/stats")->body)["bytesIn"].get<int64_t>(); };
  int run = 0;
  for (const bool bucket : {true, false}) {
    for (const int deletable : {1, 0}) {
      SCOPED_TRACE(std::string(bucket ? "bucket" : "local") + (deletable ? ", deletable" : ""));
      const std::string bname = "b" + std::to_string(run++), dest = home + "/dest";
      fs::remove_all(home + "/.kestro");
      fs::remove_all(dest);
      // What the destination holds: key -> content etag.
      auto held = [&] {
        std::map<std::string, std::string> m;
        if (bucket) {
          auto r = emuc.Get(("/_emu/list?bucket=" + bname).c_str());
          for (auto& o : json::parse(r->body)) m[o["key"]] = o["hash"];
        } else {
          std::error_code ec;
          for (auto& e : fs::recursive_directory_iterator(dest, ec))
            if (e.is_regular_file())
              m[fs::relative(e.path(), dest).string()] = FileEtag(e.path().string());
        }
        return m;
      };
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
        EXPECT_GE(sent, 200 << 20);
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
      WriteFile(src + "/b.txt", "the content of b");
    }
  }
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
  EXPECT_EQ(Metric(k, "kestro_moved_files_total"), 0);
  EXPECT_EQ(k.Stop(), 0);
}

}  // namespace
}  // namespace kestro::e2e
