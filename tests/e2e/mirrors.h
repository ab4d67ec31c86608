// What the watch-mode tests of whole trees share: what a destination holds
// (a bucket of the emulator, a local directory, or both at once), the
// source's content, a watch task, kestrod's metrics, and a scenario run at
// each kind of destination from a fresh state.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "etag_of.h"
#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline int64_t Metric(Kestrod& k, const std::string& name) {
  std::string text = k.Text("/metrics");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\n" + name + " (\\d+)"))) return -1;
  return std::stoll(m[1]);
}

inline bool Idle(Kestrod& k) {
  json info = k.Get("/info");
  return info.is_object() && info["waiting"]["len"] == 0 && info["doing"].empty();
}

// Where what a destination holds differs from what it should hold: keys
// missing, extra or with other content (the first few of each), for a
// failure's message.
inline std::string Differences(const std::map<std::string, std::string>& held,
                               const std::map<std::string, std::string>& want) {
  std::string missing, extra, other;
  int nm = 0, ne = 0, no = 0;
  auto add = [](std::string* to, int* n, const std::string& key) {
    if ((*n)++ < 10) *to += " " + key;
  };
  for (const auto& [key, etag] : want) {
    auto it = held.find(key);
    if (it == held.end()) add(&missing, &nm, key);
    else if (it->second != etag) add(&other, &no, key);
  }
  for (const auto& [key, etag] : held)
    if (!want.count(key)) add(&extra, &ne, key);
  return "missing " + std::to_string(nm) + ":" + missing + "\nextra " + std::to_string(ne) + ":" +
         extra + "\nother content " + std::to_string(no) + ":" + other + "\n";
}

// What the watch-mode tests of renames share: what a destination holds, the
// source's content, a watch task, and a scenario run at each kind of
// destination.
class Mirrors : public Scenario {
 protected:
  // What the destination holds: key -> content etag.
  std::map<std::string, std::string> Held(httplib::Client& emu, bool bucket,
                                          const std::string& bname) {
    std::map<std::string, std::string> m;
    if (bucket) {
      for (auto& o : json::parse(emu.Get(("/_emu/list?bucket=" + bname).c_str())->body))
        m[o["key"]] = o["hash"];
    } else {
      const std::string dest = home + "/dest";
      for (const std::string& rel : ListFiles(dest)) m[rel] = CachedEtag(dest + "/" + rel);
    }
    return m;
  }
  // The content etag of a file, hashed again only when the file is another
  // one or has changed (inode, size, modification or change time): a poll
  // of hundreds of MiB every 50 ms would otherwise hash them all each time.
  std::string CachedEtag(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    const std::string stamp = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                              std::to_string(st.st_mtim.tv_sec) + "." +
                              std::to_string(st.st_mtim.tv_nsec) + ":" +
                              std::to_string(st.st_ctim.tv_sec) + "." +
                              std::to_string(st.st_ctim.tv_nsec);
    auto& [seen, etag] = etags_[path];
    if (seen != stamp) {
      etag = FileEtag(path);
      seen = stamp;
    }
    return etag;
  }
  std::map<std::string, std::pair<std::string, std::string>> etags_;  // path -> (stamp, etag)
  // A watch task into `dest` with deletions, and the settle and grace
  // times given; its path.
  std::string WatchTask(const std::string& destDesc, double settle, double grace) {
    return WriteTask(destDesc, {{"deletable", 1},
                                {"settle_time", settle},
                                {"delete_grace", grace},
                                {"rescan_interval", 0}});
  }
  // Where a scenario syncs to: its description, and what it holds (for a
  // bucket and a local directory at once, the bucket's listing, with a mark
  // added when the local directory holds otherwise).
  struct Target {
    std::string desc;
    std::function<std::map<std::string, std::string>()> held;
  };
  // Runs `scenario` into a bucket of the emulator, into the local directory
  // home/dest, and into both at once, each from a fresh state (no store,
  // no copy).
  void EachDestination(const std::string& tag, const testsupport::EmuProcess& emu,
                       httplib::Client& emuc, const std::function<void(const Target&)>& scenario) {
    for (const char* kind : {"bucket", "local", "bucket;local"}) {
      SCOPED_TRACE(kind);
      const std::string bname = tag + "-" + std::to_string(std::string(kind).size());
      fs::remove_all(home + "/.kestro");
      fs::remove_all(dest);
      Target t;
      if (std::string(kind) == "bucket") {
        t = {emu.Dest(bname), [&emuc, bname, this] { return Held(emuc, true, bname); }};
      } else if (std::string(kind) == "local") {
        t = {dest, [&emuc, this] { return Held(emuc, false, ""); }};
      } else {
        t = {emu.Dest(bname) + ";" + dest, [&emuc, bname, this] {
               auto both = Held(emuc, true, bname);
               if (Held(emuc, false, "") != both) both["(the local directory differs)"] = "";
               return both;
             }};
      }
      scenario(t);
    }
  }
  // Every file of the source with its content etag.
  std::map<std::string, std::string> SourceEtags() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(src))
      if (e.is_regular_file()) out[fs::relative(e.path(), src).string()] = FileEtag(e.path().string());
    return out;
  }
  // kestrod on each destination (after `reset`); once it holds the source
  // it is stopped, `renames` renames what it will, and it goes on. Stopped,
  // every event is there when it looks: the moves are worked out from all
  // of them at once, whatever the machine's pace. The destination must end
  // with the source as it is then, and not a byte may be sent.
  void RenamedWhileStopped(const std::string& tag, const std::function<void()>& reset,
                           const std::function<void()>& renames) {
    testsupport::EmuProcess emu;
    ASSERT_FALSE(emu.url.empty());
    httplib::Client emuc("127.0.0.1", emu.Port());
    EachDestination(tag, emu, emuc, [&](const Target& t) {
      reset();
      Kestrod k(home, WatchTask(t.desc, 0.2, 0.5));
      const size_t files = SourceEtags().size();
      ASSERT_TRUE(Eventually([&] { return t.held().size() == files && Idle(k); }, 60))
          << ReadFile(k.errPath);
      const int64_t sentBefore = Metric(k, "kestro_sent_bytes_total"), inBefore = BytesIn(emuc);
      k.Signal(SIGSTOP);
      renames();
      k.Signal(SIGCONT);
      const auto want = SourceEtags();
      EXPECT_TRUE(Eventually([&] { return t.held() == want && Idle(k); }, 60))
          << ::testing::PrintToString(t.held()) << ReadFile(k.errPath);
      EXPECT_EQ(Metric(k, "kestro_sent_bytes_total") - sentBefore, 0) << ReadFile(k.errPath);
      EXPECT_EQ(BytesIn(emuc) - inBefore, 0);
      EXPECT_EQ(k.Stop(), 0);
    });
  }
  static int64_t BytesIn(httplib::Client& emu) {
    return json::parse(emu.Get("/_emu/stats")->body)["bytesIn"].get<int64_t>();
  }
};

}  // namespace kestro::e2e
