// Inputs a sync tool meets in the wild, given to the real kestro binary: a
// service that answers odd JSON, special files and odd names in the source,
// ignore files that are no files, leftovers of interrupted copies. Each run
// must end with a clear message and lose nothing else.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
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

// A service in this process whose replies each case scripts.
class ScriptedService {
 public:
  ScriptedService() {
    svr.set_keep_alive_timeout(1);
    svr.Post(R"(/stat/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] == etag::Base64Url("b:.kestro-preflight-check")) {
        if (std::string refusal = Body(refusalBody); !refusal.empty()) {
          res.status = 401;
          res.set_content(refusal, "application/json");
          return;
        }
        res.status = 612;
        res.set_content(R"({"error":"no such file or directory"})", "application/json");
        return;
      }
      res.set_content(Body(statBody), "application/json");
    });
    svr.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      forms++;
      if (slowForm) {
        // A reply that never ends: a byte now and then, never a stall.
        res.set_content_provider(1000, "application/json",
                                 [this](size_t off, size_t, httplib::DataSink& sink) {
                                   for (int i = 0; i < 9 && !stopping; i++)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   return !stopping && sink.write(off == 0 ? "{" : " ", 1);
                                 });
        return;
      }
      std::string b = Body(formBody);
      auto file = req.files.find("file");
      if (b.empty() && file != req.files.end()) b = Stored(file->second.content);
      res.set_content(b == kEmpty ? "" : b, "application/json");
    });
    svr.Post(R"(/mkblk/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = ++mkblks;
      std::string b = Body(mkblkBody);
      if (b.empty()) {
        // Blocks of one chunk only: enough to assemble small files.
        std::lock_guard<std::mutex> g(mu_);
        std::string ctx = "c" + std::to_string(n);
        blocks_[ctx] = req.body;
        b = Reply(req.body, req.body.size(), ctx);
      }
      res.set_content(b, "application/json");
    });
    svr.Post(R"(/bput/([^/]+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      bputs++;
      // "Accepted" at an offset that never moves on.
      res.set_content(Reply(req.body, std::stoul(req.matches[2])), "application/json");
    });
    svr.Post(R"(/mkfile/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      mkfiles++;
      std::string b = Body(mkfileBody);
      if (b.empty()) {
        std::lock_guard<std::mutex> g(mu_);
        std::string all;
        for (size_t start = 0; start <= req.body.size();) {
          size_t comma = std::min(req.body.find(',', start), req.body.size());
          all += blocks_[req.body.substr(start, comma - start)];
          start = comma + 1;
        }
        b = Stored(all);
      }
      res.set_content(b == kEmpty ? "" : b, "application/json");
    });
    port_ = svr.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
  }
  ~ScriptedService() {
    stopping = true;
    svr.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Reply(const std::string& chunk, size_t offset, const std::string& ctx = "c") {
    uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    return json({{"ctx", ctx}, {"crc32", crc}, {"offset", offset}, {"host", Url()}}).dump();
  }
  // The reply of a service that stored `bytes`.
  static std::string Stored(const std::string& bytes) {
    return json({{"hash", EtagOfBytes(bytes)}, {"key", "k"}}).dump();
  }
  void Set(std::string* which, const std::string& body) {
    std::lock_guard<std::mutex> g(mu_);
    *which = body;
  }
  std::string Body(const std::string& which) {
    std::lock_guard<std::mutex> g(mu_);
    return which;
  }

  httplib::Server svr;
  // Scripted bodies; empty: the reply of a service that works; kEmpty: a
  // reply without a body.
  static constexpr const char* kEmpty = "(no body)";
  std::string statBody = "{}", mkblkBody, formBody, mkfileBody;
  // When set: the credentials are refused (401) with this body.
  std::string refusalBody;
  std::atomic<int> forms{0}, mkblks{0}, bputs{0}, mkfiles{0};
  std::atomic<bool> slowForm{false}, stopping{false};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> blocks_;  // ctx -> bytes
  int port_;
  std::thread thread_;
};

class Hostile : public Scenario {
 protected:
  Result Kestro(const std::string& destDesc, std::vector<std::string> opts = {},
                int deletable = 0) {
    return RunKestro(WriteTask(destDesc, {{"deletable", deletable}}), opts);
  }
};

// A reply that says nothing usable is a stat that failed: neither "the
// copy is missing" (an upload on a guess) nor "the same", but a file that
// failed, tried again and told.
TEST_F(Hostile, OddStatRepliesNeverAbortACheckExistRun) {
  ScriptedService svc;
  WriteFile(src + "/a.txt", "a");
  std::string d =
      "vanto:access_key=ak&secret_key=sk&bucket=b&rs_host=" + svc.Url() + "&up_host=" + svc.Url();
  for (const char* body : {R"({"hash": 5})", R"({"hash": null})", R"({"fsize": "12"})",
                           R"({"hash": "x", "putTime": 1e400})", "[]", "not json"}) {
    SCOPED_TRACE(body);
    svc.Set(&svc.statBody, body);
    fs::remove_all(home + "/.kestro");
    Result r = Kestro(d, {"--check-exist"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("Cannot compare " + src + "/a.txt with the destination's copy: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << "nothing sent on a guess";
    EXPECT_EQ(r.err.find("terminate"), std::string::npos);
  }
}

// The service's own words reach the log and the summary's last line, but
// never as lines or escapes of their own.
TEST_F(Hostile, TheServicesErrorTextForgesNoLine) {
  ScriptedService svc;
  WriteFile(src + "/a.txt", "a");
  svc.Set(&svc.refusalBody,
          json{{"error", "bad token\n\nSync done!\x1b[2J\u009b31m\u0007"}}.dump());
  Result r = Kestro("vanto:access_key=ak&secret_key=sk&bucket=b&rs_host=" + svc.Url() +
                    "&up_host=" + svc.Url());
  EXPECT_EQ(r.status, 5) << r.err;
  for (const std::string& text : {r.out, r.err}) {
    EXPECT_EQ(text.find("\nSync done!"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  }
  EXPECT_NE(LastLine(r.out).find("bad token"), std::string::npos) << r.out;
}

TEST_F(Hostile, OddBlockRepliesFailTheFileAndEndTheRun) {
  ScriptedService svc;
  WriteFile(src + "/big.bin", std::string(300000, 'b'));  // two chunks
  WriteFile(src + "/small.txt", "s");
  std::string d = "vanto:access_key=ak&secret_key=sk&bucket=b&threshold=1024&rs_host=" + svc.Url() +
                  "&up_host=" + svc.Url();
  struct Case {
    std::string mkblk, want;
  } cases[] = {
      {R"({"ctx": 1, "crc32": 0, "offset": 1, "host": "h"})", "\"ctx\" is number"},
      {R"({"ctx": "c", "crc32": 1, "offset": "x", "host": "h"})", "\"offset\" is string"},
      {R"({"ctx": "c", "crc32": 1e30, "offset": 1, "host": "h"})", "\"crc32\" is a fraction"},
      {R"({"ctx": "c", "crc32": 1, "offset": -1.5, "host": "h"})", "\"offset\" is a fraction"},
      // No mkblk override: the chunk replies repeat one offset for ever.
      {"", "no progress"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.mkblk);
    svc.Set(&svc.mkblkBody, tc.mkblk);
    svc.bputs = 0;
    fs::remove_all(home + "/.kestro");
    Result r = Kestro(d);
    EXPECT_EQ(r.status, 4) << r.err.substr(0, 3000);
    EXPECT_EQ(LastLine(r.out), "Sync finished with errors: 1 of 2 files failed");
    EXPECT_EQ(SummaryField(r.out, "Failed"), "1 (big.bin)");
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err.substr(0, 3000);
    EXPECT_LE(svc.bputs.load(), 40) << "bounded: a few attempts at every level";
  }
}

TEST_F(Hostile, AnUploadTheServiceDoesNotConfirmIsNeverRecorded) {
  // A captive portal, a misrouted proxy or a broken service answering 200.
  ScriptedService svc;
  WriteFile(src + "/small.txt", "s");
  WriteFile(src + "/big.bin", std::string(100000, 'b'));  // in blocks
  std::string d = "vanto:access_key=ak&secret_key=sk&bucket=b&threshold=1024&rs_host=" +
                  svc.Url() + "&up_host=" + svc.Url();
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<html>Please log in</html>", "decoding reply"},
      {ScriptedService::kEmpty, "not a JSON object but null"},
      {R"({"hash": 7, "key": "k"})", "\"hash\" is number, not a string"},
      {R"({"key": "k"})", "no \"hash\""},
      {R"({"hash": "FrzP1v6WJXdd8qcBC0rbyYKSYDVJ"})", "is not the etag"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    fs::remove_all(home + "/.kestro");
    svc.Set(&svc.formBody, tc.body);
    svc.Set(&svc.mkfileBody, tc.body);
    Result r = Kestro(d);
    EXPECT_EQ(r.status, 4) << r.err.substr(0, 3000);
    EXPECT_FALSE(SyncDone(r.out)) << r.out;
    EXPECT_EQ(LastLine(r.out), "Sync finished with errors: 2 of 2 files failed");
    if (!tc.body.starts_with("<")) {  // not JSON at all: the decoder says so
      EXPECT_NE(r.err.find("bad form upload reply"), std::string::npos) << r.err.substr(0, 3000);
      EXPECT_NE(r.err.find("bad make-file reply"), std::string::npos) << r.err.substr(0, 3000);
    }
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err.substr(0, 3000);

    // Nothing was recorded: once the service confirms, both go again.
    svc.Set(&svc.formBody, "");
    svc.Set(&svc.mkfileBody, "");
    svc.forms = 0;
    svc.mkfiles = 0;
    r = Kestro(d);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 3000);
    EXPECT_TRUE(SyncDone(r.out));
    EXPECT_EQ(svc.forms.load(), 1);
    EXPECT_EQ(svc.mkfiles.load(), 1);
  }
}

TEST_F(Hostile, BlockRepliesCannotSendTheTokenOrChunksElsewhere) {
  ScriptedService svc;
  // Another listener on this machine, which must hear nothing.
  httplib::Server other;
  std::atomic<int> elsewhere{0};
  other.Post(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    elsewhere++;
    res.set_content("{}", "application/json");
  });
  int otherPort = other.bind_to_any_port("127.0.0.1");
  std::thread t([&] { other.listen_after_bind(); });
  std::atomic<int> deletes{0};
  svc.svr.Post(R"(/delete/.*)", [&](const httplib::Request&, httplib::Response& res) {
    deletes++;
    res.set_content("{}", "application/json");
  });
  WriteFile(src + "/big.bin", std::string(300000, 'b'));  // two chunks
  std::string d = "vanto:access_key=ak&secret_key=sk&bucket=b&threshold=1024&rs_host=" +
                  svc.Url() + "&up_host=" + svc.Url();
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(std::string(262144, 'b').data()), 262144);
  struct Case {
    json reply;
    std::string want;
  } cases[] = {
      {{{"ctx", "c"}, {"crc32", crc}, {"offset", 262144},
        {"host", "http://127.0.0.1:" + std::to_string(otherPort)}},
       "is not the upload host"},
      {{{"ctx", "../../delete/x?y#z"}, {"crc32", crc}, {"offset", 262144}, {"host", svc.Url()}},
       "\"ctx\" holds characters no context has"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    svc.Set(&svc.mkblkBody, tc.reply.dump());
    fs::remove_all(home + "/.kestro");
    Result r = Kestro(d);
    EXPECT_EQ(r.status, 4) << r.err.substr(0, 3000);
    EXPECT_EQ(SummaryField(r.out, "Failed"), "1 (big.bin)");
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err.substr(0, 3000);
    EXPECT_EQ(svc.bputs.load(), 0);
  }
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(deletes.load(), 0);
  other.stop();
  t.join();
}

TEST_F(Hostile, RepliesCostABoundedAmount) {
  ScriptedService svc;
  WriteFile(src + "/big.bin", std::string(300000, 'b'));
  std::string d = "vanto:access_key=ak&secret_key=sk&bucket=b&threshold=1024&rs_host=" +
                  svc.Url() + "&up_host=" + svc.Url();
  // 10 MiB of brackets, four block workers at once.
  svc.Set(&svc.mkblkBody, std::string(10 << 20, '['));
  Result r = Kestro(d);
  EXPECT_EQ(r.status, 4) << r.err.substr(0, 2000);
  if (!ProgramsSanitized()) {
    // (A sanitizer's shadow memory would be counted too.)
    struct rusage ru;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
    EXPECT_LT(ru.ru_maxrss, 100 * 1024) << "KiB at most of any run so far";
  }
  // Nested deeply but small: refused by depth.
  svc.Set(&svc.mkblkBody, std::string(100, '[') + std::string(100, ']'));
  fs::remove_all(home + "/.kestro");
  r = Kestro(d);
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("reply nested too deeply"), std::string::npos) << r.err.substr(0, 2000);

  // A reply a byte at a time: the whole request's deadline ends it.
  fs::remove_all(src + "/big.bin");
  WriteFile(src + "/small.txt", "s");
  svc.slowForm = true;
  auto start = std::chrono::steady_clock::now();
  std::string task = home + "/task.json";
  WriteFile(task, json{{"src", src}, {"dest", d}, {"debug_level", 1}}.dump());
  r = e2e::Run({Bin("kestro"), task}, {{"HOME", home},
                                        {"KESTRO_RETRY_DELAY_MS", "20"},
                                        {"KESTRO_REQUEST_SECONDS", "2"}});
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Three requests in a row that time out look like a service out of
  // reach: the run stops.
  EXPECT_EQ(r.status, 5) << r.err.substr(0, 2000);
  EXPECT_EQ(svc.forms.load(), 3);
  EXPECT_LT(secs, 15) << "three attempts of about two seconds each";
  EXPECT_NE(r.err.find("Timeout was reached"), std::string::npos) << r.err.substr(0, 2000);
}

TEST_F(Hostile, SpecialFilesAreSkippedAndTheRestIsSynced) {
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/z.txt", "z");  // after the special files in walk order
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", src + "/zero");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = src + "/sock";
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EmuProcess emu;
  for (const std::string& d : {dest, emu.Dest("b")}) {
    SCOPED_TRACE(d);
    Result r = Kestro(d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SummaryField(r.out, "Skipped"), "3 (3 special files)");
    EXPECT_EQ(SummaryField(r.out, "Uploaded"), "2 (2 B)");
    for (const char* name : {"/fifo", "/zero", "/sock"})
      EXPECT_NE(r.err.find("Skipping " + src + name + " (not a regular file)"), std::string::npos)
          << r.err;
  }
  EXPECT_EQ(ReadFile(dest + "/z.txt"), "z");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dest)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "z.txt"})) << "no temporary file stays";
  close(sock);
}

TEST_F(Hostile, AnUnusableIgnoreFileLetsNothingOut) {
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/secrets/id_rsa", "private key");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "it is a link that leads outside the source"},
      // A private file elsewhere: neither read nor quoted, whatever it holds.
      {"link to a file outside",
       [this](const std::string& p) {
         WriteFile(home + "/private.txt", "[private words\n");
         fs::create_symlink(home + "/private.txt", p);
       },
       "it is a link that leads outside the source"},
      {"a bad line", [](const std::string& p) { WriteFile(p, "# rules\n\nsecrets/\n[private words\n"); },
       "line 4: syntax error in pattern"},
      {"Latin-1", [](const std::string& p) { WriteFile(p, "secrets/\ncaf\xe9/\n"); },
       "line 2 is not UTF-8 text"},
      {"UTF-16", [](const std::string& p) { WriteFile(p, std::string("\xff\xfes\0e\0c\0/\0\n\0", 12)); },
       "the file is UTF-16 text"},
      {"NUL byte", [](const std::string& p) { WriteFile(p, std::string("secrets/\0\n", 10)); },
       "line 1 holds a NUL byte"},
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, "is not a regular file"},
      {"directory", [](const std::string& p) { fs::create_directories(p); },
       "is not a regular file"},
      {"endless lines",
       [](const std::string& p) { WriteFile(p, "secrets/\n" + std::string(3 << 20, '\n')); },
       "ignore file too large"},
      {"one endless line", [](const std::string& p) { WriteFile(p, std::string(10000, 'x')); },
       "Line length Exceeded"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string ign = src + "/.kesignore";
    fs::remove_all(ign);
    tc.make(ign);
    fs::remove_all(home + "/.kestro");
    fs::remove_all(dest);
    Result r = Kestro(dest);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("ignore file " + ign + " cannot be used: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing of " + src + " is synced until it is mended"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("private words"), std::string::npos) << "a line's text is never shown";
    EXPECT_FALSE(fs::exists(dest + "/secrets/id_rsa")) << "what it may exclude never goes out";
    EXPECT_FALSE(fs::exists(dest + "/a.txt")) << "nothing goes out";
  }
  // A usable .kesignore.txt stands in for it.
  WriteFile(src + "/.kesignore.txt", "secrets/\n");
  fs::remove_all(home + "/.kestro");
  Result r = Kestro(dest);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(ReadFile(dest + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists(dest + "/secrets/id_rsa"));
  fs::remove_all(src + "/.kesignore.txt");

  // A comment of any length is no error: the rules around it apply (and
  // an editor's UTF-8 mark before them is no part of the first).
  fs::remove_all(src + "/.kesignore");
  WriteFile(src + "/.kesignore", "\xef\xbb\xbfsecrets/\n# " + std::string(5000, 'c') + "\n");
  fs::remove_all(home + "/.kestro");
  fs::remove_all(dest);
  r = Kestro(dest);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dest + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists(dest + "/secrets/id_rsa"));
}

TEST_F(Hostile, NamesWithLineBreaksAreStoredUnderTheirOwnNames) {
  const std::vector<std::string> names = {"new\nline", "cr\rx", "tab\tand\x1b[31mred"};
  for (auto& n : names) WriteFile(src + "/" + n, n);
  EmuProcess emu;
  Result r = Kestro(emu.Dest("b"));
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 3000);
  httplib::Client c("127.0.0.1", emu.Port());
  std::set<std::string> keys;
  for (auto& o : json::parse(c.Get("/_emu/list?bucket=b")->body)) keys.insert(o["key"]);
  EXPECT_EQ(keys, std::set<std::string>(names.begin(), names.end()));
  r = Kestro(emu.Dest("b"));
  EXPECT_EQ(SummaryField(r.out, "Uploaded"), "0 (0 B)") << "recorded, not sent again";
}

TEST_F(Hostile, NamesForgeNoLineAndMoveNoCursor) {
  const std::string forged = "x\nSync done!\ny", esc = "e\x1b[2J\rcr";
  for (auto& n : {forged, esc}) {
    WriteFile(src + "/" + n, n);
    // What stands in the way at the destination (a file in a directory
    // there) makes the file fail by name.
    WriteFile(dest + "/" + n + "/in-the-way", "kept");
  }
  // No control character on any line; "Sync done!" only as the real end.
  auto clean = [](const std::string& text, int doneLines = 0) {
    int done = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
      done += line == "Sync done!";
      EXPECT_EQ(line.find_first_of("\x1b\r"), std::string::npos) << line;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    EXPECT_EQ(done, doneLines) << text;
  };
  Result r = Kestro(dest);
  EXPECT_EQ(r.status, 4) << r.err;
  clean(r.out);
  clean(r.err);
  EXPECT_NE(r.out.find("x\\x0aSync done!\\x0ay"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("e\\x1b[2J\\x0dcr"), std::string::npos) << r.err;
  Result dry = Kestro(dest, {"-n"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  clean(dry.out, 1);
  clean(dry.err);
  EXPECT_NE(dry.out.find("would upload x\\x0aSync done!\\x0ay (14 bytes)"), std::string::npos)
      << dry.out;
}

TEST_F(Hostile, NamesThatAreNotUtf8) {
  const std::string raw =
                        "\xff"
                        "z.log",
                    kept = "caf\xe9.txt";
  WriteFile(src + "/" + raw, "log");
  WriteFile(src + "/" + kept, "latin-1");
  WriteFile(src + "/ok.txt", "ok");
  WriteFile(src + "/.kesignore", "/*.log\n");
  // Local to local: synced like any other name; the anchored rule matches.
  Result local = Kestro(dest);
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(ReadFile(dest + "/" + kept), "latin-1");
  EXPECT_FALSE(fs::exists(dest + "/" + raw)) << "/*.log ignores it";

  // To a bucket the name cannot be sent: told once, counted, no retries.
  EmuProcess emu;
  for (int run = 0; run < 2; run++) {
    Result r = Kestro(emu.Dest("b"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "the destination needs file names in UTF-8"), 1) << r.err;
    EXPECT_EQ(SummaryField(r.out, "Skipped"), "2 (1 ignored, 1 unusable name)");
    // The service's refusal would read "(403 ..."; a port or a temporary
    // name may hold the digits.
    EXPECT_EQ(r.err.find("(403"), std::string::npos) << r.err;
  }

  // A bucket and a local directory at once: the directory takes the name,
  // the bucket goes without it, and the next run has nothing to do.
  fs::remove_all(home + "/.kestro");
  const std::string both = home + "/both";
  for (int run = 0; run < 2; run++) {
    Result r = Kestro(emu.Dest("c") + ";" + both);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(both + "/" + kept), "latin-1");
    EXPECT_EQ(ReadFile(both + "/ok.txt"), "ok");
    EXPECT_EQ(Count(r.err, "the destination needs file names in UTF-8"), run == 0 ? 1 : 0)
        << r.err;
    EXPECT_EQ(SummaryField(r.out, "Uploaded").substr(0, 1), run == 0 ? "3" : "0") << r.out;
  }
  httplib::Client c("127.0.0.1", emu.Port());
  std::set<std::string> keys;
  for (auto& o : json::parse(c.Get("/_emu/list?bucket=c")->body)) keys.insert(o["key"]);
  EXPECT_EQ(keys, (std::set<std::string>{".kesignore", "ok.txt"}));
}

TEST_F(Hostile, LeftoversOfInterruptedCopiesAreRemovedAndNothingElse) {
  WriteFile(src + "/d/new.txt", "new");
  std::string d = dest + "/d/";
  auto aged = [&](const std::string& name, const std::string& content, std::chrono::seconds age) {
    WriteFile(d + name, content);
    fs::last_write_time(d + name, fs::file_time_type::clock::now() - age);
  };
  // Only the exact form a copy writes, with no copy holding its lock, is
  // a leftover; a file only moments old is looked at again before the run
  // ends. Every other name is left alone, whatever it looks like.
  aged(".kestro-tmp-l12-dead.bin", "a copy that was killed", std::chrono::seconds(30));
  WriteFile(d + ".kestro-tmp-l7-young.txt", "killed a moment ago");
  aged(".kestro-tmp-l11-held.bin", "a copy in progress", std::chrono::seconds(30));
  int held = open((d + ".kestro-tmp-l11-held.bin").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const std::vector<std::string> notOurs = {
      ".kestro-tmp-p999999999-1-new.txt", ".kestro-tmp-5-old.txt", ".kestro-tmp-backup",
      ".kestro-tmp-l042-zero.txt",        ".kestro-tmp-l1-",      ".kestro-tmp-l1234567890-x",
      ".kestro-tmp-lx-y",                 "notes.kestro-tmp-1"};
  for (const std::string& name : notOurs) aged(name, "the user's", std::chrono::hours(2));
  Result r = Kestro(dest);
  close(held);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename());
  std::vector<std::string> want = notOurs;
  want.push_back(".kestro-tmp-l11-held.bin");
  want.push_back("new.txt");
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST_F(Hostile, SourceFilesNamedLikeTemporaryFilesAreTheUsers) {
  const std::vector<std::string> names = {".kestro-tmp-l42-notes.txt",
                                          ".kestro-tmp-p99999-draft.txt", ".kestro-tmp-backup",
                                          "sub/.kestro-tmp-l7-x"};
  for (const std::string& n : names) WriteFile(src + "/" + n, "mine: " + n);
  ASSERT_EQ(Kestro(dest).status, 0);
  // Later runs sweep where the first wrote; the copies are the user's
  // files, held by the source and recorded.
  for (int run = 0; run < 2; run++) {
    WriteFile(src + "/touch.txt", std::to_string(run));
    Result r = Kestro(dest);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("left by an interrupted copy"), std::string::npos) << r.err;
    for (const std::string& n : names) EXPECT_EQ(ReadFile(dest + "/" + n), "mine: " + n) << n;
  }
  // Gone from the source but still recorded (no deletion asked for): a
  // recorded file is never removed without its record.
  fs::remove(src + "/.kestro-tmp-l42-notes.txt");
  fs::remove(src + "/sub/.kestro-tmp-l7-x");
  Result r = Kestro(dest);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dest + "/.kestro-tmp-l42-notes.txt"), "mine: .kestro-tmp-l42-notes.txt");
  EXPECT_EQ(ReadFile(dest + "/sub/.kestro-tmp-l7-x"), "mine: sub/.kestro-tmp-l7-x");
}

TEST_F(Hostile, ALeftoverInADirectoryNoLaterRunWritesIntoIsRemovedToo) {
  WriteFile(src + "/keep.txt", "k");
  WriteFile(src + "/d/x.txt", "x");
  ASSERT_EQ(Kestro(dest).status, 0);
  // A copy into d/ killed half-way, whose file then vanished from the
  // source: no later run writes into d/ again.
  WriteFile(dest + "/d/.kestro-tmp-l999-y.txt", "half a copy");
  WriteFile(src + "/keep.txt", "changed");
  Result r = Kestro(dest);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dest + "/d/.kestro-tmp-l999-y.txt")) << r.err;
  EXPECT_EQ(ReadFile(dest + "/d/x.txt"), "x");
}

}  // namespace
}  // namespace kestro::e2e
