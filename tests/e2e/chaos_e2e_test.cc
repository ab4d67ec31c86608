// The chaos suite: the real kestro and the real emulator, killed at random
// points or served through faults, and the destination checked afterwards
// against the source with content etags computed here from their
// definition (SHA-1 of 4 MiB blocks), independently of the code under test.
//
// KESTRO_CHAOS_ITERATIONS sets the iterations of each scenario (default 2:
// the short form in the test suite; `make chaos CHAOS_ITERATIONS=N` for
// more), KESTRO_CHAOS_FILES the size of the tree (default 2000; 500 under
// the sanitizers, whose builds are several times slower and which look for
// other faults than the tree's size brings out),
// KESTRO_CHAOS_FAULTS the faults of the third scenario (default: double the
// usual rates).
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::EmuProcess;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

std::string B64Url(const std::string& in) {
  static const char* const kAlpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlpha[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Sha1(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// The content etag: one block (up to 4 MiB) is 0x16 + its SHA-1; more are
// 0x96 + the SHA-1 of their SHA-1s; URL-safe Base64.
std::string Etag(const std::string& data) {
  const size_t kBlock = 4 << 20;
  if (data.size() <= kBlock) return B64Url("\x16" + Sha1(data));
  std::string sums;
  for (size_t off = 0; off < data.size(); off += kBlock) sums += Sha1(data.substr(off, kBlock));
  return B64Url("\x96" + Sha1(sums));
}

// A source tree of mixed sizes that changes between runs: mostly small
// files, some of a few hundred KiB, and a few over the block threshold.
class Tree {
 public:
  Tree(std::string root, uint32_t seed) : root_(std::move(root)), rng_(seed) {}
  void Build(int files) {
    for (int i = 0; i < files; i++) Write(Name(i), Size(i < 6));
    next_ = files;
  }
  // Modifies, deletes and adds a few files.
  void Mutate() {
    std::vector<std::string> all = Files();
    for (int i = 0; i < 10 && !all.empty(); i++) {
      std::string rel = all[rng_() % all.size()];
      if (rng_() % 2) {
        Write(rel, Size(rng_() % 20 == 0));
      } else {
        fs::remove(root_ + "/" + rel);
      }
    }
    for (int i = 0; i < 10; i++) Write(Name(next_++), Size(false));
  }
  // Changes a few bytes of `rel` where it stands, keeping its size and
  // putting its times back, as cp -p, rsync --inplace -t or touch -r leave
  // a file.
  void ChangeInPlace(const std::string& rel) {
    std::string path = root_ + "/" + rel;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3 && st.st_size > 0; i++) {
      off_t off = static_cast<off_t>(rng_() % static_cast<uint64_t>(st.st_size));
      char c = 0;
      ASSERT_EQ(pread(fd, &c, 1, off), 1);
      c = static_cast<char>(c ^ 0x5a);
      ASSERT_EQ(pwrite(fd, &c, 1, off), 1);
    }
    close(fd);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) out.push_back(e.path().string().substr(root_.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
  // key -> etag of every file.
  std::map<std::string, std::string> Etags() const {
    std::map<std::string, std::string> out;
    for (auto& rel : Files()) out[rel] = Etag(ReadFile(root_ + "/" + rel));
    return out;
  }

 private:
  std::string Name(int i) {
    return "d" + std::to_string(i % 37) + "/s" + std::to_string(i % 5) + "/f" +
           std::to_string(i) + (i % 3 ? ".txt" : ".bin");
  }
  size_t Size(bool big) {
    if (big) return (1 << 20) + rng_() % (9 << 20);
    return rng_() % 50 == 0 ? 8192 + rng_() % (300 << 10) : rng_() % 8192;
  }
  void Write(const std::string& rel, size_t size) {
    std::string data(size, '\0');
    uint64_t x = rng_();
    for (size_t i = 0; i < size; i++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      data[i] = static_cast<char>(x >> 56);
    }
    WriteFile(root_ + "/" + rel, data);
  }
  std::string root_;
  std::mt19937 rng_;
  int next_ = 0;
};

struct Figures {
  int iterations = 0, divergences = 0;
  int inPlace = 0;  // files changed in place with their times put back
  std::vector<int> runs;  // runs to converge, under faults
};

class Chaos : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    iterations = EnvInt("KESTRO_CHAOS_ITERATIONS", 2);
    files = EnvInt("KESTRO_CHAOS_FILES", ProgramsSanitized() ? 500 : 2000);
  }

  void Task(const std::string& destDesc) {
    WriteTask(destDesc, {{"deletable", 1}, {"debug_level", 2}});
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home}, {"KESTRO_RETRY_DELAY_MS", "100"}, {"KESTRO_STALL_SECONDS", "5"}};
  }
  Result RunKestro() { return e2e::Run({Bin("kestro"), home + "/task.json"}, Env()); }
  // Starts kestro and kills it after a random moment of up to `maxMs`.
  void RunAndKill(std::mt19937& rng, int maxMs) {
    Proc p = Start({Bin("kestro"), home + "/task.json"}, Env());
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % maxMs));
    kill(p.pid, SIGKILL);
    p.Wait();
  }
  static std::map<std::string, std::string> Bucket(const EmuProcess& emu) {
    return Scenario::Bucket(emu, "b");
  }
  // Every file with its etag, and the temporary files left, at a local
  // destination.
  static std::map<std::string, std::string> Local(const std::string& dir, int* temps) {
    std::map<std::string, std::string> out;
    *temps = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      if (it->path().filename().string().starts_with(".kestro-tmp-")) (*temps)++;
      out[it->path().string().substr(dir.size() + 1)] = Etag(ReadFile(it->path()));
    }
    return out;
  }
  // What differs between the source and the destination, for the message.
  static std::string Diff(const std::map<std::string, std::string>& want,
                          const std::map<std::string, std::string>& have) {
    std::string out;
    int n = 0;
    for (auto& [k, v] : want)
      if (auto it = have.find(k); it == have.end() || it->second != v)
        if (n++ < 10) out += "missing or stale: " + k + "\n";
    for (auto& [k, v] : have)
      if (!want.count(k) && n++ < 10) out += "extra: " + k + "\n";
    return out;
  }
  static void Print(const char* name, const Figures& f) {
    std::string runs;
    if (!f.runs.empty()) {
      std::vector<int> r = f.runs;
      std::sort(r.begin(), r.end());
      runs = ", runs to converge min " + std::to_string(r.front()) + " median " +
             std::to_string(r[r.size() / 2]) + " max " + std::to_string(r.back());
    }
    if (f.inPlace > 0) runs += ", " + std::to_string(f.inPlace) + " changed in place";
    std::printf("chaos %s: %d iterations, %d divergences%s\n", name, f.iterations,
                f.divergences, runs.c_str());
  }

  int iterations = 2, files = 2000;
};

// Kills kestro at random points of runs into a local directory and into a
// bucket, sometimes changes the source before the next run, then checks
// that one complete run leaves an exact copy and a usable store.
TEST_F(Chaos, KillingKestroMidRunNeverLeavesAWrongCopy) {
  for (bool bucket : {false, true}) {
    SCOPED_TRACE(bucket ? "bucket" : "local");
    fs::remove_all(src);
    fs::remove_all(home + "/.kestro");
    std::string dest = home + "/dest";
    fs::remove_all(dest);
    std::unique_ptr<EmuProcess> emu;
    if (bucket) {
      emu = std::make_unique<EmuProcess>();
      ASSERT_FALSE(emu->url.empty());
    }
    Task(bucket ? emu->Dest("b") : dest);
    Tree tree(src, 7 + bucket);
    tree.Build(files);
    std::mt19937 rng(11 + bucket);
    Figures f;
    for (int i = 0; i < iterations; i++) {
      f.iterations++;
      RunAndKill(rng, i == 0 ? 3000 : 800);
      if (rng() % 2) tree.Mutate();
      {
        // Large files not yet stored (some perhaps half sent) change in
        // place with their times put back: the size-and-time fingerprint
        // cannot see it, so the resumed upload must.
        int temps = 0;
        auto have = bucket ? Bucket(*emu) : Local(dest, &temps);
        for (auto& [rel, etag] : tree.Etags())
          if (fs::file_size(src + "/" + rel) > (1u << 20) && have[rel] != etag && rng() % 2)
          {
            tree.ChangeInPlace(rel);
            f.inPlace++;
          }
      }
      Result r = RunKestro();
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 3000);
      EXPECT_TRUE(SyncDone(r.out)) << r.out;
      auto want = tree.Etags();
      int temps = 0;
      auto have = bucket ? Bucket(*emu) : Local(dest, &temps);
      std::string diff = Diff(want, have);
      if (!diff.empty() || temps > 0) f.divergences++;
      EXPECT_EQ(diff, "") << "iteration " << i;
      EXPECT_EQ(temps, 0) << "temporary files left, iteration " << i;
      // The store opens and agrees with the destination: nothing to do.
      r = RunKestro();
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 3000);
      EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out;
    }
    Print(bucket ? "kill kestro (bucket)" : "kill kestro (local)", f);
    EXPECT_EQ(f.divergences, 0);
  }
}

// Kills the emulator while kestro uploads, restarts it on the same root,
// and runs kestro again: every acknowledged object survives, none is
// corrupt, the mirror is exact.
TEST_F(Chaos, KillingTheServiceMidUploadLosesNothing) {
  std::string root = home + "/emuroot";
  fs::create_directories(root);
  auto emu = std::make_unique<EmuProcess>(std::vector<std::string>{}, root);
  ASSERT_FALSE(emu->url.empty());
  std::string port = std::to_string(emu->Port());
  Task(emu->Dest("b"));
  Tree tree(src, 21);
  tree.Build(files);
  std::mt19937 rng(23);
  Figures f;
  for (int i = 0; i < iterations; i++) {
    f.iterations++;
    Proc p = Start({Bin("kestro"), home + "/task.json"}, Env());
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % (i == 0 ? 2000 : 500)));
    emu->Kill();
    p.Wait();  // it stops: the service cannot be reached
    emu = std::make_unique<EmuProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + port},
                                       root);
    ASSERT_FALSE(emu->url.empty()) << "restart on port " << port;
    if (rng() % 2) tree.Mutate();
    Result r = RunKestro();
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 3000);
    std::string diff = Diff(tree.Etags(), Bucket(*emu));
    if (!diff.empty()) f.divergences++;
    EXPECT_EQ(diff, "") << "iteration " << i;
  }
  Print("kill service", f);
  EXPECT_EQ(f.divergences, 0);
}

// Faults at double the usual rates: runs are repeated until one uploads
// nothing and the bucket matches.
TEST_F(Chaos, FaultsAtDoubleRatesConvergeWithinThreeRuns) {
  const char* faults = std::getenv("KESTRO_CHAOS_FAULTS");
  Tree tree(src, 31);
  tree.Build(files);
  Figures f;
  for (int i = 0; i < iterations; i++) {
    f.iterations++;
    fs::remove_all(home + "/.kestro");
    EmuProcess emu({"--faults", faults ? faults : "5xx=0.1,reset=0.04,badcrc=0.04,ctx701=0.04", "--seed",
                    std::to_string(100 + i)});
    ASSERT_FALSE(emu.url.empty());
    Task(emu.Dest("b"));
    auto want = tree.Etags();
    int runs = 0;
    bool converged = false;
    std::string lastErr;
    while (!converged && runs < 15) {
      runs++;
      Result r = RunKestro();
      lastErr = r.err;
      converged = Diff(want, Bucket(emu)).empty();
    }
    // One more run has nothing to do.
    Result r = RunKestro();
    EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << r.out << r.err.substr(0, 3000);
    if (!converged) f.divergences++;
    EXPECT_TRUE(converged) << Diff(want, Bucket(emu)) << lastErr.substr(0, 3000);
    EXPECT_LE(runs, 3) << "iteration " << i;
    f.runs.push_back(runs);
    tree.Mutate();
  }
  Print(faults ? faults : "faults at double rates", f);
  EXPECT_EQ(f.divergences, 0);
}

}  // namespace
}  // namespace kestro::e2e
