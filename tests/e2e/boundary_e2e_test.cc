// What kestro may touch and what it may show: a link inside a local
// destination leads nowhere, the state directory of a user who shares it
// keeps its own modes, a lost or damaged store stops the run, secrets and
// hostile task files give a clear refusal, and the status service answers
// only this machine, at once, whatever other clients do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Boundary : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    outside = home + "/outside";
    fs::create_directories(outside);
  }

  std::string Task(const std::string& destDesc, json more = json::object()) {
    json all = {{"deletable", 1}};
    for (auto& [k, v] : more.items()) all[k] = v;
    return WriteTask(destDesc, all);
  }
  Result Kestro(const std::string& task, std::vector<std::string> opts = {}) {
    return RunKestro(task, opts);
  }
  // Every file below `dir` with its content, links listed as links.
  std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
      std::string rel = it->path().string().substr(dir.size());
      if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_regular_file()) out[rel] = ReadFile(it->path());
    }
    return out;
  }
  // What lies outside: a file of the same name as one being synced, and one
  // of the same name as one being deleted.
  void Outside() {
    WriteFile(outside + "/f.txt", "outside f");
    WriteFile(outside + "/g.txt", "outside g");
  }
  std::string outside;
};

// A directory of the destination that became a link: the copy goes into a
// real directory put in its place, the deletion finds nothing of ours, and
// the link's target is never written, renamed into or deleted from; for one
// destination and for each member of several.
TEST_F(Boundary, ALinkInsideALocalDestinationLeadsNowhere) {
  for (bool fanOut : {false, true}) {
    SCOPED_TRACE(fanOut ? "two local destinations" : "one local destination");
    fs::remove_all(dest);
    fs::remove_all(home + "/dest2");
    fs::remove_all(home + "/.kestro");
    fs::remove_all(src);
    Outside();
    WriteFile(src + "/d/f.txt", "first");
    WriteFile(src + "/d/g.txt", "g");
    WriteFile(src + "/d/h.txt", "h");
    const std::string desc = fanOut ? dest + ";" + home + "/dest2" : dest;
    const std::string task = Task(desc);
    ASSERT_EQ(Kestro(task).status, 0);
    for (const std::string& d : fanOut ? std::vector<std::string>{dest, home + "/dest2"}
                                       : std::vector<std::string>{dest}) {
      fs::remove_all(d + "/d");
      fs::create_directory_symlink(outside, d + "/d");
    }
    const auto before = Tree(outside);
    WriteFile(src + "/d/f.txt", "second");  // sent again
    fs::remove(src + "/d/g.txt");           // deleted
    fs::rename(src + "/d/h.txt", src + "/d/moved.txt");  // moved (or sent and deleted)
    Result r = Kestro(task);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tree(outside), before) << "the link's target is untouched";
    for (const std::string& d : fanOut ? std::vector<std::string>{dest, home + "/dest2"}
                                       : std::vector<std::string>{dest}) {
      EXPECT_FALSE(fs::is_symlink(d + "/d")) << d;
      EXPECT_EQ(ReadFile(d + "/d/f.txt"), "second") << d;
      EXPECT_EQ(ReadFile(d + "/d/moved.txt"), "h") << d;
      EXPECT_FALSE(fs::exists(d + "/d/g.txt")) << d;
    }
    EXPECT_NE(r.err.find("Replaced the link"), std::string::npos) << r.err;
  }
}

// A deletion alone, through a link, deletes nothing (nor the directories it
// would prune).
TEST_F(Boundary, ADeletionThroughALinkDeletesNothingThere) {
  WriteFile(src + "/d/sub/g.txt", "g");
  WriteFile(src + "/keep.txt", "k");
  const std::string task = Task(dest);
  ASSERT_EQ(Kestro(task).status, 0);
  fs::create_directories(outside + "/sub");
  WriteFile(outside + "/sub/g.txt", "outside g");
  fs::remove_all(dest + "/d");
  fs::create_directory_symlink(outside, dest + "/d");
  fs::remove_all(src + "/d");
  Result r = Kestro(task);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(outside + "/sub/g.txt"), "outside g");
  EXPECT_TRUE(fs::is_symlink(dest + "/d")) << "not ours to remove either";
}

// A link swapped in for the directory a copy is writing into: whenever the
// swap happens, nothing lands in the link's target, and the next run ends
// with the file in a real directory.
TEST_F(Boundary, ALinkSwappedInWhileACopyIsInFlight) {
  WriteFile(src + "/d/small.txt", "s");
  const std::string task = Task(dest, {{"bwlimit", "8M"}});
  ASSERT_EQ(Kestro(task).status, 0);
  WriteFile(src + "/d/big.bin", std::string(24 << 20, 'b'));
  Proc p = Start({Bin("kestro"), task}, {{"HOME", home}});
  // Until a temporary file shows that the copy is under way (or it is done).
  for (int i = 0; i < 400; i++) {
    bool tmp = false;
    for (auto& e : fs::directory_iterator(dest + "/d"))
      tmp |= e.path().filename().string().starts_with(".kestro-tmp-");
    if (tmp || fs::exists(dest + "/d/big.bin")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::rename(dest + "/d", home + "/taken-away");
  fs::create_directory_symlink(outside, dest + "/d");
  p.Wait();
  EXPECT_TRUE(Tree(outside).empty()) << "nothing was written through the link";
  Result again = Kestro(task, {"--resync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Tree(outside).empty());
  EXPECT_FALSE(fs::is_symlink(dest + "/d"));
  EXPECT_EQ(fs::file_size(dest + "/d/big.bin"), 24u << 20);
}

// Watch mode: a link swapped in while kestrod watches leads nowhere either.
TEST_F(Boundary, KestrodNeverWritesThroughALinkAtTheDestination) {
  Outside();
  WriteFile(src + "/d/f.txt", "first");
  WriteFile(src + "/d/g.txt", "g");
  Kestrod k(home, Task(dest, {{"settle_time", 0.1}, {"delete_grace", 0.1}}));
  // Both copies made and nothing left to do: the directory is removed
  // below while nothing of kestrod's own is being written into it.
  ASSERT_TRUE(Eventually([&] {
    if (!fs::exists(dest + "/d/g.txt") || !fs::exists(dest + "/d/f.txt")) return false;
    json info = k.Get("/info");
    return info["doing"].empty() && info["waiting"]["len"] == 0;
  }, 60));
  const auto before = Tree(outside);
  fs::remove_all(dest + "/d");
  fs::create_directory_symlink(outside, dest + "/d");
  WriteFile(src + "/d/f.txt", "second");
  fs::remove(src + "/d/g.txt");
  ASSERT_TRUE(Eventually(
      [&] {
        return !fs::is_symlink(dest + "/d") && fs::exists(dest + "/d/f.txt") &&
               ReadFile(dest + "/d/f.txt") == "second";
      },
      60))
      << ReadFile(k.errPath);
  // Until the deletion of g has been carried out.
  ASSERT_TRUE(Eventually([&] { return ReadFile(k.errPath).find("Deleting d/g.txt") !=
                                      std::string::npos; },
                         60))
      << ReadFile(k.errPath);
  ASSERT_TRUE(Eventually([&] {
    json info = k.Get("/info");
    return info["doing"].empty() && info["waiting"]["len"] == 0;
  }));
  EXPECT_EQ(Tree(outside), before) << ReadFile(k.errPath);
}

// A state directory that is a link to a shared one keeps its mode, and so
// do files in it that kestro did not make; what kestro makes is private.
TEST_F(Boundary, AStateDirectoryOfAnotherKeepsItsModes) {
  const std::string shared = home + "/shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  WriteFile(shared + "/notes.txt", "someone's");
  ::chmod((shared + "/notes.txt").c_str(), 0644);
  fs::create_directory_symlink(shared, home + "/.kestro");
  WriteFile(src + "/a.txt", "a");
  ASSERT_EQ(Kestro(Task(dest)).status, 0);
  struct stat st;
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((shared + "/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int stores = 0;
  for (auto& e : fs::directory_iterator(shared)) {
    std::string name = e.path().filename();
    if (!e.is_directory()) continue;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    stores += name.ends_with(".db");
  }
  EXPECT_GE(stores, 1);
}

// A store that is gone, emptied, without its CURRENT file or damaged stops
// the run with status 1 and the advice before anything is sent or deleted,
// and says so even when the task logs errors only; --resync starts afresh
// where that is the way back.
TEST_F(Boundary, ALostOrDamagedStoreStopsTheRunBeforeAnythingIsSent) {
  for (int i = 0; i < 300; i++) WriteFile(src + "/f" + std::to_string(i), std::to_string(i));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> harm;
    bool resyncMends;
  } cases[] = {
      {"CURRENT lost", [](const std::string& s) { fs::remove(s + "/CURRENT"); }, true},
      {"emptied",
       [](const std::string& s) {
         for (auto& e : fs::directory_iterator(s)) fs::remove_all(e);
       },
       true},
      {"gone", [](const std::string& s) { fs::remove_all(s); }, true},
      {"its records damaged",
       [](const std::string& s) {
         // Wherever they are kept: the tables, and the log a run goes on
         // writing.
         for (auto& e : fs::directory_iterator(s)) {
           if (e.path().extension() != ".ldb" && e.path().extension() != ".log") continue;
           if (fs::file_size(e.path()) == 0) continue;
           std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(static_cast<std::streamoff>(fs::file_size(e.path()) / 2));
           f << "xxxxxxxxxxxxxxxxxxxxxxxx";
         }
       },
       false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(home + "/.kestro");
    fs::remove_all(dest);
    for (int level : {1, 1}) {  // two runs, each with its records
      ASSERT_EQ(Kestro(Task(dest, {{"debug_level", level}})).status, 0);
    }
    std::string store;
    for (auto& e : fs::directory_iterator(home + "/.kestro"))
      if (e.path().extension() == ".db") store = e.path();
    ASSERT_FALSE(store.empty());
    tc.harm(store);
    fs::remove(src + "/f1");
    WriteFile(src + "/f2", "changed");
    Result r = Kestro(Task(dest, {{"debug_level", 3}}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("--resync"), std::string::npos) << "told, whatever the level: " << r.err;
    EXPECT_TRUE(fs::exists(dest + "/f1")) << "nothing deleted";
    EXPECT_EQ(ReadFile(dest + "/f2"), "2") << "nothing sent";
    EXPECT_EQ(Kestro(Task(dest)).status, 1) << "and not forgotten by the next run";
    if (tc.resyncMends) {
      Result mended = Kestro(Task(dest), {"--resync"});
      EXPECT_EQ(mended.status, 0) << mended.err;
      EXPECT_EQ(ReadFile(dest + "/f2"), "changed");
      // (f1, deleted while the store was away, stays at the destination:
      // the README says so where it tells the way back.)
    }
    WriteFile(src + "/f1", "1");
    WriteFile(src + "/f2", "2");
  }
}

// Task files and descriptions that would mean something else, or hide a
// secret in a message, are refused with status 1 and a sentence.
TEST_F(Boundary, TaskFilesAndDescriptionsThatAreRefused) {
  const std::string emuLike = "&rs_host=http://127.0.0.1:1&up_host=http://127.0.0.1:1";
  struct Case {
    std::string name, body, want, secret;
  } cases[] = {
      {"nested lists", "{\"src\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nests lists or objects more than 32 deep", ""},
      {"keys that differ in case",
       json{{"src", src}, {"dest", dest}, {"DELETABLE", 0}, {"Deletable", 1}}.dump(),
       "\"DELETABLE\" and \"Deletable\" are one key", ""},
      {"debug_level out of range", json{{"src", src}, {"dest", dest}, {"debug_level", 7}}.dump(),
       "\"debug_level\" is a level from 0 to 3", ""},
      {"a parameter twice",
       json{{"src", src}, {"dest", "vanto:access_key=a&secret_key=s&bucket=x&bucket=y" + emuLike}}
           .dump(),
       "parameter \"bucket\" is given 2 times", ""},
      {"threshold below 0",
       json{{"src", src}, {"dest", "vanto:access_key=a&secret_key=s&bucket=x&threshold=-1" + emuLike}}
           .dump(),
       "threshold is from 0", ""},
      {"threshold above its cap",
       json{{"src", src},
            {"dest", "vanto:access_key=a&secret_key=s&bucket=x&threshold=200000000" + emuLike}}
           .dump(),
       "threshold is from 0", ""},
      {"a secret without =",
       json{{"src", src}, {"dest", "vanto:access_key=a&bucket=x&secret_keyS3CR3TVALUE"}}.dump(),
       "not shown: it may hold a secret", "S3CR3TVALUE"},
      {"a secret holding ;/",
       json{{"src", src},
            {"dest", "vanto:access_key=a&bucket=x&secret_key=S3CR3T;" + home + "/T41L"}}
           .dump(),
       "write it as %3B", "S3CR3T"},
  };
  WriteFile(src + "/a.txt", "a");
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string task = home + "/task.json";
    WriteFile(task, tc.body);
    for (const char* prog : {"kestro", "kestrod"}) {
      Result r = e2e::Run({Bin(prog), task}, {{"HOME", home}});
      EXPECT_EQ(r.status, 1) << prog << ": " << r.err;
      EXPECT_NE(r.err.find(tc.want), std::string::npos) << prog << ": " << r.err;
      if (!tc.secret.empty()) {
        EXPECT_EQ((r.out + r.err).find(tc.secret), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("T41L"), std::string::npos) << r.err;
      }
    }
    EXPECT_FALSE(fs::exists(home + "/T41L")) << "no directory named after the secret";
  }
}

TEST_F(Boundary, PortsAboveTheRangeAreRefused) {
  Result emu = e2e::Run({Bin("vanto-emu"), "--root", home, "--listen", "127.0.0.1:70000"}, {});
  EXPECT_NE(emu.status, 0);
  EXPECT_NE(emu.err.find("the port is a number from 0 to 65535"), std::string::npos) << emu.err;
  WriteFile(src + "/a.txt", "a");
  Result d = e2e::Run({Bin("kestrod"), "--status", "127.0.0.1:65536", Task(dest)}, {{"HOME", home}});
  EXPECT_EQ(d.status, 2);
  EXPECT_NE(d.err.find("the port is a number from 0 to 65535"), std::string::npos) << d.err;
}

// Raw bytes to the status port: the reply's status line.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), 0);
  std::string reply;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// The status service answers only to this machine's names, refuses a
// request whose length is told two ways, and answers a health check at
// once while a hundred idle connections are open; an ignore file's bad
// line is named by number, never quoted.
TEST_F(Boundary, TheStatusServiceAnswersThisMachineAtOnce) {
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/.kesignore", "ok/\n[private words\n");
  Kestrod k(home, Task(dest));
  auto get = [&](const std::string& host) {
    return Exchange(k.port, "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  };
  for (const std::string& host :
       {"127.0.0.1:" + std::to_string(k.port), std::string("localhost"),
        "[::1]:" + std::to_string(k.port)})
    EXPECT_EQ(get(host), "HTTP/1.1 503 Service Unavailable") << host;
  for (const std::string& host : {std::string("rebound.example.com"),
                                 "rebound.example.com:" + std::to_string(k.port), std::string("")})
    EXPECT_EQ(get(host), "HTTP/1.1 403 Forbidden") << host;
  EXPECT_EQ(Exchange(k.port,
                     "GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                     "Content-Length: 5\r\nConnection: close\r\n\r\nhello"),
            "HTTP/1.1 400 Bad Request");

  std::string health = k.Text("/healthz");
  EXPECT_NE(health.find("line 2: syntax error in pattern"), std::string::npos) << health;
  EXPECT_EQ(health.find("private words"), std::string::npos) << health;
  EXPECT_EQ(k.Text("/info").find("private words"), std::string::npos);
  EXPECT_EQ(ReadFile(k.errPath).find("private words"), std::string::npos);

  std::vector<int> idle;
  for (int i = 0; i < 100; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(k.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("localhost"), "HTTP/1.1 503 Service Unavailable");
  // Held up behind them, it would wait tens of seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace kestro::e2e
