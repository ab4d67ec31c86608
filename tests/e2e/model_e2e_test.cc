// A randomized model test of watch mode: while the real kestrod runs on the
// real kernel, a seeded random sequence of file-system operations changes
// the source; once kestrod is idle, the destination must equal the source
// minus what the ignore rules leave out, as the link mode reads it ("skip":
// no link; "keep" and "follow": through links, as the scan walks them).
// Then the root is moved away or removed: kestrod must stop with status 3
// and leave the destination as it was.
//
// The fan-out runs keep a bucket and a local directory at once while both
// fail now and then (the emulator's faults, KESTRO_LOCAL_FAULTS): each
// member must end exact, with no extra key.
//
// KESTRO_SOAK_SECONDS sets how long operations are applied in all (default
// 18, 3 for each run of the two single destinations; `make soak SECONDS=N`;
// the fan-out runs as long again for each mode), KESTRO_SOAK_SEED
// the seed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "etag/etag.h"
#include "io/io.h"
#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

// The applied operations, drawn from a seeded generator over a small set of
// names so that they collide: files and directories are created, written,
// truncated, renamed over each other, deleted and linked.
class Chaos {
 public:
  Chaos(std::string root, uint32_t seed) : root_(std::move(root)), rng_(seed) {}

  void Step() {
    std::string a = Pick(), b = Pick();
    switch (rng_() % 11) {
      case 0:
      case 1:
      case 2:
        Write(a, false);
        break;
      case 3:
        Write(a, true);
        break;  // append
      case 4:
        Truncate(a);
        break;
      case 5:
        Rename(a, b);
        break;
      case 6:
        Remove(a);
        break;
      case 7:
        Mkdir(a);
        break;
      case 8:
        Rmdir(a);
        break;
      case 9:
        Link(a, b);
        break;
      case 10:
        Grow();
        break;
    }
    ops++;
  }
  int ops = 0;

 private:
  std::string Pick() {
    static const char* const kDirs[] = {"", "d1/", "d2/", "d1/e/", "tmp/"};
    static const char* const kNames[] = {"a", "b", "c.txt", "x.log", "d1", "d2", "e"};
    return std::string(kDirs[rng_() % 5]) + kNames[rng_() % 7];
  }
  std::string P(const std::string& rel) { return root_ + "/" + rel; }
  void Write(const std::string& rel, bool append) {
    std::error_code ec;
    fs::create_directories(fs::path(P(rel)).parent_path(), ec);
    if (fs::is_directory(P(rel), ec) || fs::is_symlink(P(rel), ec)) return;
    std::ofstream f(P(rel), append ? std::ios::app : std::ios::trunc);
    f << std::string(rng_() % 3000, static_cast<char>('a' + rng_() % 26));
  }
  void Truncate(const std::string& rel) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(P(rel), ec)))
      fs::resize_file(P(rel), rng_() % 10, ec);
  }
  void Rename(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(P(a), ec)) || fs::exists(fs::symlink_status(P(b), ec)))
      return;
    if (P(b).starts_with(P(a) + "/")) return;  // not into itself
    fs::create_directories(fs::path(P(b)).parent_path(), ec);
    fs::rename(P(a), P(b), ec);
  }
  void Remove(const std::string& rel) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(P(rel), ec))) fs::remove(P(rel), ec);
  }
  void Mkdir(const std::string& rel) {
    std::error_code ec;
    fs::create_directories(P(rel), ec);
  }
  void Rmdir(const std::string& rel) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(P(rel), ec))) fs::remove_all(P(rel), ec);
  }
  // One file that keeps growing for the whole run, in larger pieces.
  void Grow() {
    std::error_code ec;
    if (fs::file_size(P("grow.bin"), ec) > (64u << 20)) fs::resize_file(P("grow.bin"), 0, ec);
    std::ofstream f(P("grow.bin"), std::ios::app | std::ios::binary);
    f << std::string(16384 + rng_() % 16384, static_cast<char>('A' + rng_() % 26));
  }
  void Link(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(P(b), ec))) return;
    fs::create_directories(fs::path(P(b)).parent_path(), ec);
    fs::create_symlink(P(a), P(b), ec);
  }

  std::string root_;
  std::mt19937 rng_;
};

bool Ignored(const std::string& rel) {
  return rel.ends_with(".log") || rel.starts_with("tmp/") || rel.find("/tmp/") != std::string::npos ||
         rel == "tmp";
}

// Every regular file below `dir` (key prefix `rel`), through links to
// directories and files; a directory already on the path (a cycle of
// links) is not entered again, as the scan does.
void Follow(const std::string& dir, const std::string& rel, std::set<std::pair<dev_t, ino_t>>& onPath,
            std::map<std::string, std::string>& out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !onPath.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string(), key = rel + name;
    struct stat t;
    if (Ignored(key) || ::stat(e.path().c_str(), &t) != 0) continue;
    if (S_ISDIR(t.st_mode)) {
      Follow(e.path().string(), key + "/", onPath, out);
    } else if (S_ISREG(t.st_mode)) {
      out[key] = ReadFile(e.path().string());
    }
  }
  onPath.erase({st.st_dev, st.st_ino});
}

// What the destination must hold: every regular file of the source that
// the rules keep, key -> content, as the link mode reads the tree.
std::map<std::string, std::string> Expected(const std::string& src, const std::string& mode) {
  std::map<std::string, std::string> out;
  if (mode != "skip") {
    std::set<std::pair<dev_t, ino_t>> onPath;
    Follow(src, "", onPath, out);
    return out;
  }
  std::error_code ec;
  // Links are never followed ("skip"), so a loop of them ends nowhere.
  for (auto it = fs::recursive_directory_iterator(src, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().string().substr(src.size() + 1);
    bool ignored = Ignored(rel);
    auto st = it->symlink_status(ec);
    if (ignored && fs::is_directory(st)) it.disable_recursion_pending();
    if (ignored || !fs::is_regular_file(st)) continue;
    out[rel] = ReadFile(it->path());
  }
  return out;
}

// The end of a long log, where a divergence shows.
std::string Tail(const std::string& log) {
  return log.size() > 30000 ? log.substr(log.size() - 30000) : log;
}

// What is at each diverging path of the source (a link, a directory...).
std::string Kinds(const std::string& src, const std::vector<std::string>& diverged) {
  std::string out;
  for (auto& d : diverged) {
    std::string rel = d.substr(d.find(": ") + 2);
    // A fan-out's keys carry their member ("bucket:", "local:").
    for (const char* member : {"bucket:", "local:"})
      if (rel.starts_with(member)) rel = rel.substr(std::string(member).size());
    std::error_code ec;
    // Each directory on the way, when one is a link.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      if (fs::is_symlink(fs::symlink_status(src + "/" + rel.substr(0, slash), ec)))
        out += rel.substr(0, slash) + " is a link to " +
               fs::read_symlink(src + "/" + rel.substr(0, slash), ec).string() + "\n";
    auto st = fs::symlink_status(src + "/" + rel, ec);
    out += rel + " in the source: " +
           (fs::is_symlink(st)     ? "link to " + fs::read_symlink(src + "/" + rel, ec).string()
            : fs::is_directory(st) ? std::string("directory")
            : fs::exists(st)       ? std::string("file")
                                   : std::string("nothing")) +
           "\n";
  }
  return out;
}

// Where the destination differs from what it must hold.
std::vector<std::string> Diverged(const std::map<std::string, std::string>& want,
                                  const std::map<std::string, std::string>& have) {
  std::vector<std::string> out;
  for (auto& [k, v] : want)
    if (auto it = have.find(k); it == have.end() || it->second != v)
      out.push_back("missing or stale: " + k);
  for (auto& [k, v] : have)
    if (!want.count(k)) out.push_back("extra: " + k);
  return out;
}

std::map<std::string, std::string> LocalTree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (fs::is_regular_file(it->symlink_status(ec)))
      out[it->path().string().substr(dir.size() + 1)] = ReadFile(it->path());
  return out;
}

std::string Etag(const std::string& content) {
  io::StringReader r(content);
  std::string out;
  etag::KetagOf(r, &out);
  return out;
}

class Model : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    WriteFile(src + "/.kesignore", "*.log\ntmp/\n");
  }

  // Starts kestrod on a task from the source into `dest`.
  std::unique_ptr<Kestrod> Start(const std::string& dest, const std::string& mode,
                                 std::map<std::string, std::string> env = {}) {
    std::string task =
        WriteTask(dest, {{"src", "local:base=" + src + "&symlink=" + mode}, {"deletable", 1}});
    return std::make_unique<Kestrod>(home, task, env);
  }
  static bool Idle(Kestrod& k) {
    json info = k.Get("/info");
    return !info.is_null() && info["doing"].empty() && info["waiting"]["len"] == 0 &&
           info["failing"] == 0;
  }
  // Idle for a whole second, checked every 100 ms, within `secs`.
  static bool Settle(Kestrod& k, int secs) {
    int quiet = 0;
    for (int i = 0; i < secs * 10 && quiet < 10; i++) {
      quiet = Idle(k) ? quiet + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return quiet >= 10;
  }
  int Run(const std::function<void(Chaos&)>& apply) {
    uint32_t seed = static_cast<uint32_t>(EnvInt("KESTRO_SOAK_SEED", 20261215));
    // The soak's time is shared by the six runs of the single destinations
    // (three link modes, two destinations); each fan-out run takes as long.
    int seconds = std::max(1, EnvInt("KESTRO_SOAK_SECONDS", 18) / 6);
    Chaos chaos(src, seed);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 5; i++) chaos.Step();
      apply(chaos);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return chaos.ops;
  }

  // What one member keeps of a file's content, under a key prefix that
  // tells the members apart ("" for a single destination).
  using Shapes = std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>;

  // Applies operations, waits for kestrod, and compares what `held` lists
  // with what the source must give at each member. Then moves or removes
  // the root.
  void Check(const std::string& what, Kestrod& k, const std::string& mode,
             const std::function<std::map<std::string, std::string>()>& held,
             const Shapes& shapes) {
    int ops = Run([](Chaos&) {});
    ASSERT_TRUE(Settle(k, 120)) << "kestrod did not become idle: " << k.Get("/info").dump()
                                << "\n" << Tail(ReadFile(k.errPath)) << KeepLog(k, what, mode);
    std::map<std::string, std::string> want;
    for (auto& [key, content] : Expected(src, mode))
      for (auto& [prefix, shape] : shapes) want[prefix + key] = shape(content);
    const auto have = held();
    std::vector<std::string> diverged = Diverged(want, have);
    std::printf("model (%s, %s): %d operations, %zu files, %zu divergences, %s failed attempts%s\n",
                what.c_str(), mode.c_str(), ops, want.size(), diverged.size(),
                Metric(k, "kestro_failures_total").c_str(), Causes(ReadFile(k.errPath)).c_str());
    EXPECT_TRUE(diverged.empty()) << ::testing::PrintToString(diverged) << "\n"
                                  << Kinds(src, diverged) << Tail(ReadFile(k.errPath))
                                  << KeepLog(k, what, mode);
    // The root goes: moved away (and made again) or removed.
    if (EnvInt("KESTRO_SOAK_SEED", 20261215) % 2 == 0) {
      fs::rename(src, home + "/src.old");
      fs::create_directories(src);
      WriteFile(src + "/new-root.txt", "n");
      WriteFile(home + "/src.old/after-move.txt", "a");
    } else {
      fs::remove_all(src);
    }
    EXPECT_EQ(k.WaitExit(20), 3) << Tail(ReadFile(k.errPath));
    EXPECT_EQ(held(), have) << "the root's going changed the destination";
  }
  // The failures the log tells, by kind of cause (a record that sums up
  // repeats counts as many): " (kind N, ... in the log)", or "".
  static std::string Causes(const std::string& log) {
    static const std::pair<const char*, const char*> kKinds[] = {
        {"(injected)", "service fault"},
        {"input/output error", "local fault"},
        {"changing", "source changing"},
        {"is a directory", "directory in the way"},
        {"not a directory", "file in the way"},
        {"no such file", "gone meanwhile"},
    };
    static const std::regex more(R"(failed (\d+) more times? in)");
    std::map<std::string, int64_t> n;
    auto count = [&](const std::string& record) {
      if (record.find("[WARN]") == std::string::npos && record.find("[ERROR]") == std::string::npos)
        return;
      if (record.find("failed") == std::string::npos) return;
      std::smatch m;
      int64_t weight = std::regex_search(record, m, more) ? std::stoll(m[1]) : 1;
      for (auto& [phrase, kind] : kKinds)
        if (record.find(phrase) != std::string::npos) {
          n[kind] += weight;
          return;
        }
      n["other"] += weight;
    };
    // A record is its dated line and the lines of detail below it.
    std::istringstream in(log);
    std::string record;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
        count(record);
        record.clear();
      }
      record += line + "\n";
    }
    count(record);
    std::string out;
    for (auto& [kind, c] : n) out += (out.empty() ? " (" : ", ") + kind + " " + std::to_string(c);
    return out.empty() ? out : out + " in the log)";
  }
  // A failed run's whole log, kept where the home's removal leaves it: a
  // line that says where.
  static std::string KeepLog(Kestrod& k, const std::string& what, const std::string& mode) {
    std::string kept = TempDir("model-log") + "/kestrod-" + what + "-" + mode + ".log";
    std::error_code ec;
    fs::copy_file(k.errPath, kept, ec);
    return ec ? "" : "\nthe whole log: " + kept;
  }
  // A counter's value from /metrics, "?" when it is not there.
  static std::string Metric(Kestrod& k, const std::string& name) {
    std::string text = k.Text("/metrics");
    size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return "?";
    at += name.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }
};

const char* const kModes[] = {"skip", "keep", "follow"};

TEST_F(Model, LocalDestinationMirrorsTheSource) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    std::string dest = home + "/dest";
    auto k = Start(dest, mode);
    Check("local", *k, mode, [&] { return LocalTree(dest); },
          {{"", [](const std::string& c) { return c; }}});
  }
}

TEST_F(Model, BucketMirrorsTheSource) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    testsupport::EmuProcess emu;
    ASSERT_FALSE(emu.url.empty());
    auto k = Start(emu.Dest("b"), mode);
    int port = emu.Port();
    Check("bucket", *k, mode,
          [port] {
            std::map<std::string, std::string> have;
            httplib::Client c("127.0.0.1", port);
            auto r = c.Get("/_emu/list?bucket=b");
            if (r && r->status == 200)
              for (auto& o : json::parse(r->body))
                have[o["key"].get<std::string>()] = o["hash"].get<std::string>();
            return have;
          },
          {{"", Etag}});
  }
}

// A bucket and a local directory at once, both failing now and then: a
// write, move or deletion may fail at one member and succeed at the other,
// and the service may act on a request whose reply is lost. Each member
// must end as the source says, with nothing left over.
TEST_F(Model, FanOutWithFaultsMirrorsTheSourceAtEachMember) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    testsupport::EmuProcess emu({"--faults", "5xx=0.05,lost=0.03", "--seed",
                                 std::to_string(EnvInt("KESTRO_SOAK_SEED", 20261215))});
    ASSERT_FALSE(emu.url.empty());
    std::string dest = home + "/dest";
    auto k = Start(dest + ";" + emu.Dest("b"), mode,
                   {{"KESTRO_LOCAL_FAULTS", "0.08"}, {"KESTRO_RETRY_DELAY_MS", "200"}});
    int port = emu.Port();
    // Keys are told apart by member: "local:" and "bucket:".
    Check("local+bucket", *k, mode,
          [&dest, port] {
            std::map<std::string, std::string> have;
            for (auto& [key, content] : LocalTree(dest)) have["local:" + key] = content;
            httplib::Client c("127.0.0.1", port);
            auto r = c.Get("/_emu/list?bucket=b");
            if (r && r->status == 200)
              for (auto& o : json::parse(r->body))
                have["bucket:" + o["key"].get<std::string>()] = o["hash"].get<std::string>();
            return have;
          },
          {{"local:", [](const std::string& c) { return c; }}, {"bucket:", Etag}});
  }
}

}  // namespace
}  // namespace kestro::e2e
