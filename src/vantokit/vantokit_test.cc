// The cloud client against small scripted servers on loopback.
#include <httplib.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <atomic>
#include <optional>
#include <thread>

#include "etag/etag.h"
#include "testsupport/fakes.h"
#include "vantokit/auth.h"
#include "vantokit/conf.h"
#include "vantokit/form.h"
#include "vantokit/reply.h"
#include "vantokit/resumable.h"
#include "vantokit/rs.h"

namespace kestro::vantokit {
namespace {

using nlohmann::json;

// An in-process HTTP server for one test.
class Scripted {
 public:
  // Binding comes before the thread starts, so the port is known to Url() as soon as the
  // constructor returns. The system picks a free port, which lets several servers run side by side
  // in one test.
  Scripted() {
    // A stop waits for idle kept-alive connections; keep that wait short.
    svr.set_keep_alive_timeout(1);
    port_ = svr.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
  }
  // The thread returns from listen_after_bind only after stop, so joining first would wait
  // forever.
  ~Scripted() {
    svr.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server svr;

 private:
  int port_;
  std::thread thread_;
};

// Works out the raw 20-byte HMAC-SHA1 with OpenSSL directly, so expected signatures do not come
// from the signing code under test.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The content etag of bytes held in memory, as a service computes it.
std::string EtagOf(const std::string& bytes) {
  io::StringReader r(bytes);
  std::string out;
  EXPECT_FALSE(etag::KetagOf(r, &out));
  return out;
}

// A form upload's reply from a service that stored `req`'s file part.
void StoredReply(const httplib::Request& req, httplib::Response& res) {
  // A request without a file part is answered with the etag of no bytes, which then fails the
  // client's comparison unless it really sent an empty file.
  auto it = req.files.find("file");
  res.set_content(json{{"hash", EtagOf(it == req.files.end() ? "" : it->second.content)}}.dump(),
                  "application/json");
}

// Pins which replies count as success, what becomes of the caller's json, and where an error's
// message comes from.
TEST(ReplyRule, Cases) {
  Scripted s;
  s.svr.Post("/ok-empty", [](const auto&, auto& res) { res.status = 200; });
  s.svr.Post("/ok-bad-json", [](const auto&, auto& res) { res.set_content("{oops", "text/plain"); });
  // 201 is a 2xx status but not one of the accepted two, so the call decodes the body and still
  // fails, with the status text as its message.
  s.svr.Post("/created", [](const auto&, auto& res) {
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  s.svr.Post("/json-error", [](const auto&, auto& res) {
    res.status = 404;
    res.set_header("X-Reqid", "r1");
    res.set_header("X-Log", "a");
    res.set_content(R"({"error":"no such bucket"})", "application/json");
  });
  // Same body as /json-error, but the charset keeps the content type from matching exactly, so the
  // JSON message is ignored and "Not Found" is expected.
  s.svr.Post("/charset-error", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content(R"({"error":"no such bucket"})", "application/json; charset=utf-8");
  });
  s.svr.Post("/ua", [](const httplib::Request& req, auto& res) {
    res.set_content(json{{"ua", req.get_header_value("User-Agent")}}.dump(), "application/json");
  });
  rpc::Client c = rpc::DefaultClient();
  // A value no reply would produce, so that any write to it by the empty reply would show.
  json ret = "untouched";
  EXPECT_FALSE(c.Call(&ret, s.Url() + "/ok-empty"));
  EXPECT_EQ(ret, "untouched");
  EXPECT_TRUE(c.Call(&ret, s.Url() + "/ok-bad-json"));
  errors::Error created = c.Call(&ret, s.Url() + "/created");
  EXPECT_EQ(rpc::CodeOf(created), 201);
  EXPECT_EQ(created.Message(), "Created");
  errors::Error nf = c.Call(nullptr, s.Url() + "/json-error");
  EXPECT_EQ(nf.Message(), "no such bucket");
  EXPECT_EQ(errors::Detail(nf),
            R"({"error":"no such bucket","reqid":"r1","details":["a"],"code":404})");
  errors::Error cs = c.Call(nullptr, s.Url() + "/charset-error");
  EXPECT_EQ(rpc::CodeOf(cs), 404);
  EXPECT_EQ(cs.Message(), "Not Found");
  ASSERT_FALSE(c.Call(&ret, s.Url() + "/ua"));
  EXPECT_EQ(ret["ua"], conf::UserAgent());
  rpc::Request req;
  req.url = s.Url() + "/ua";
  req.SetHeader("User-Agent", "mine");
  rpc::Response resp;
  ASSERT_FALSE(c.Do(req, &resp));
  EXPECT_EQ(json::parse(resp.body)["ua"], "mine");
  // Nothing is expected to listen on port 1. The refusal is a TransportError, which has no HTTP
  // status, hence the code 0.
  errors::Error down = c.Call(nullptr, "http://127.0.0.1:1/x");
  EXPECT_TRUE(down);
  EXPECT_EQ(rpc::CodeOf(down), 0);
}

// Checks signatures against the exact bytes the server received, then the layout of an upload
// token and its policy.
TEST(Signing, ManagementSignatureAndTokens) {
  Scripted s;
  std::vector<std::pair<std::string, std::string>> seen;  // authorization, data signed
  // The handler runs on the server's threads, so the shared list is filled under a lock.
  std::mutex mu;
  auto capture = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back({req.get_header_value("Authorization"), req.body});
    res.set_content("{}", "application/json");
  };
  s.svr.Post(R"(/stat/.*)", capture);
  s.svr.Post("/batch", capture);
  s.svr.Post("/q", capture);
  auth::Mac mac{"ak", "sk"};
  rpc::Client signed_(std::make_shared<auth::Transport>(mac, rpc::PlatformTransport()));
  rs::Client rsc(signed_, s.Url());
  rs::Entry e;
  ASSERT_FALSE(rsc.Stat("b", "a/b c", &e));
  std::string path = rs::URIStat("b", "a/b c");
  // "/stat/" is six characters long, so the search starts just behind it. The key "a/b c" holds a
  // slash of its own, which the encoding has to hide.
  EXPECT_EQ(path.find('/', 6), std::string::npos) << "the entry is one path element";
  // The signed text is the path, a newline and the form body; a stat has no body, so the text ends
  // at the newline.
  EXPECT_EQ(seen[0].first, "Zelk ak:" + etag::Base64Url(Hmac("sk", path + "\n")));
  json ret;
  ASSERT_FALSE(rsc.Batch(&ret, {"/stat/x", "/delete/y"}));
  std::string form = "op=%2Fstat%2Fx&op=%2Fdelete%2Fy";
  EXPECT_EQ(seen[1].second, form) << "the signed bytes are the sent bytes";
  EXPECT_EQ(seen[1].first, "Zelk ak:" + etag::Base64Url(Hmac("sk", "/batch\n" + form)));
  ASSERT_FALSE(signed_.Call(nullptr, s.Url() + "/q?a=1&b=2"));
  // The query string belongs to the signed text, not just the path.
  EXPECT_EQ(seen[2].first, "Zelk ak:" + etag::Base64Url(Hmac("sk", "/q?a=1&b=2\n")));
  EXPECT_EQ(rsc.Batch(&ret, {}).Message(), "no body");
  EXPECT_EQ(seen.size(), 3u) << "an empty batch is not sent";

  auth::PutPolicy p;
  p.Scope = "b:k";
  EXPECT_EQ(p.Json(7), R"({"scope":"b:k","deadline":7})");
  std::string tok = p.Token(mac);
  auto parts = std::vector<std::string>();
  // A token is three fields joined by colons: access key, signature, encoded policy. The signature
  // covers the policy in its encoded form.
  size_t a = tok.find(':'), b = tok.find(':', a + 1);
  std::string encoded = tok.substr(b + 1);
  EXPECT_EQ(tok.substr(a + 1, b - a - 1), etag::Base64Url(Hmac("sk", encoded)));
  // 2 for "ak", then 30 for two colons and the 28 characters that Base64 makes of a 20-byte
  // signature, padding included.
  EXPECT_EQ(tok.size(), 2 + 30 + encoded.size());
  auth::Mac anon{"", "sk"};
  // With an empty access key the first field is empty, so the token begins with the colon.
  EXPECT_EQ(p.Token(anon)[0], ':');
  // Json takes the deadline as its argument, so the longer lifetime must leave no trace in the
  // text; only the persistentOps set next appears.
  p.Expires = 2592000;
  p.PersistentOps = "ops";
  std::string body = p.Json(1);
  EXPECT_EQ(body, R"({"scope":"b:k","deadline":1,"persistentOps":"ops"})");
}

// Reads the form back through the server's own multipart parser, so the test checks what a service
// would see and not the raw layout.
TEST(FormUpload, MultipartLayout) {
  Scripted s;
  std::vector<httplib::MultipartFormDataMap> forms;
  std::vector<std::string> types;
  s.svr.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    forms.push_back(req.files);
    types.push_back(req.get_header_value("Content-Type"));
    StoredReply(req, res);
  });
  struct Case {
    std::string key, content, mime, wantFilename;
  } cases[] = {
      {"a\"b\\c.txt", "hello", "text/plain", "a\\\"b\\\\c.txt"},
      {"", "", "", "filename"},
  };
  for (auto& tc : cases) {
    io::StringReader r(tc.content);
    form::PutExtra extra;
    extra.MimeType = tc.mime;
    ASSERT_FALSE(form::Put2(s.Url(), nullptr, "TOKEN", tc.key, r,
                            static_cast<int64_t>(tc.content.size()), &extra));
  }
  // One form per case in the order sent, so index 0 is the key with quotes and index 1 the one
  // with everything empty.
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].find("token")->second.content, "TOKEN");
  EXPECT_EQ(forms[0].find("key")->second.content, "a\"b\\c.txt");
  EXPECT_EQ(forms[0].find("file")->second.content, "hello");
  EXPECT_EQ(forms[0].find("file")->second.content_type, "text/plain");
  // An empty key is still sent as a part of its own, while an empty MIME type leaves the file part
  // without a content type.
  EXPECT_EQ(forms[1].find("key")->second.content, "");
  EXPECT_EQ(forms[1].find("file")->second.content_type, "");
  EXPECT_EQ(forms[1].find("file")->second.content, "");
  EXPECT_TRUE(types[0].starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(form::escapeQuotes("a\"b\\c"), "a\\\"b\\\\c");

  // Three bytes announced as ten.
  io::StringReader shortData("abc");
  EXPECT_EQ(form::Put2(s.Url(), nullptr, "T", "k", shortData, 10, nullptr), rpc::ErrFileChanged())
      << "fewer bytes than announced fail the request";
}

// A file in memory readable at offsets.
class MemFile : public io::ReaderAt {
 public:
  explicit MemFile(std::string s) : s_(std::move(s)) {}
  // Gives a short count without an error at the end of the data, and 0 bytes from there on, like a
  // file that is shorter than expected. It changes no state, so blocks may read it concurrently.
  errors::Error ReadAt(char* p, size_t n, int64_t off, size_t* got) override {
    size_t o = static_cast<size_t>(off);
    *got = o >= s_.size() ? 0 : std::min(n, s_.size() - o);
    std::memcpy(p, s_.data() + o, *got);
    return {};
  }
  // Public so that tests can compare it with what the server holds, or change it.
  std::string s_;
};

// A scripted block service; `onBput` may alter a reply.
struct BlockServer {
  Scripted s;
  // Blocks are uploaded concurrently, so handlers and the test's own look at the state take turns
  // through this lock.
  std::mutex mu;
  std::map<std::string, std::string> blocks;  // ctx -> bytes so far
  std::vector<std::string> log;
  std::function<int(int)> bputFault;  // call number -> status to fail with, 0 none
  std::function<bool(int)> badCrc;    // call number -> lie about the crc
  int bputCalls = 0;
  std::string mkfileBody;
  std::optional<std::string> mkfileReply;  // instead of the stored object's etag
  // Numbers the contexts "c1", "c2" and so on, so that none is given out twice.
  int seq = 0;

  BlockServer() {
    s.svr.Post(R"(/mkblk/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      // Logs the block size and then the size of the first chunk, as in "mkblk 4194304 262144";
      // Count matches such lines by prefix.
      log.push_back("mkblk " + req.matches[1].str() + " " + std::to_string(req.body.size()));
      std::string ctx = "c" + std::to_string(++seq);
      blocks[ctx] = req.body;
      reply(res, ctx, req.body, false);
    });
    s.svr.Post(R"(/bput/([^/]+)/(\d+))", [this](const httplib::Request& req,
                                               httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      // Counted before any fault is injected, so a failed call uses up a number too. The first
      // call is 1, and the count runs across all blocks.
      int call = ++bputCalls;
      log.push_back("bput " + std::to_string(req.body.size()));
      if (bputFault) {
        // Zero from the hook means no fault, and the call goes on as usual.
        if (int code = bputFault(call)) {
          res.status = code;
          res.set_content(R"({"error":"injected"})", "application/json");
          return;
        }
      }
      std::string ctx = req.matches[1];
      auto data = blocks[ctx] + req.body;
      // Each accepted chunk retires the old context and hands out a new one. A client that went on
      // with an old context would find no bytes under it, and the assembled object would come out
      // wrong.
      blocks.erase(ctx);
      std::string next = "c" + std::to_string(++seq);
      blocks[next] = data;
      // The bytes are stored even when the reply lies about them, so the client must not build on
      // this context. The CRC covers this chunk alone, while the offset is the length of the whole
      // block so far.
      reply(res, next, req.body, badCrc && badCrc(call), data.size());
    });
    s.svr.Post(R"(/mkfile/(\d+)(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      log.push_back("mkfile " + req.matches[1].str() + req.matches[2].str());
      mkfileBody = req.body;
      res.set_content(mkfileReply ? *mkfileReply : json{{"hash", EtagOf(assembled())}}.dump(),
                      "application/json");
    });
  }
  // Flipping the lowest bit makes a CRC that is certain to be wrong. An offset of 0 stands for the
  // chunk's own size, which is right for make-block. The host names this same server, so later
  // chunks come back here.
  void reply(httplib::Response& res, const std::string& ctx, const std::string& chunk,
             bool lie, size_t offset = 0) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()),
                      static_cast<uInt>(chunk.size()));
    json j = {{"ctx", ctx},
              {"checksum", ""},
              {"crc32", lie ? crc ^ 1 : crc},
              {"offset", offset ? offset : chunk.size()},
              {"host", s.Url()}};
    res.set_content(j.dump(), "application/json");
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (auto& l : log) n += l.starts_with(prefix);
    return n;
  }
  // Takes the lock and leaves the work to assembled(), which expects it held: the make-file
  // handler calls that one with mu already locked, and a std::mutex cannot be locked twice by one
  // thread.
  std::string Assembled() {
    std::lock_guard<std::mutex> g(mu);
    return assembled();
  }
  std::string assembled() {
    std::string out;
    size_t start = 0;
    for (;;) {
      size_t comma = mkfileBody.find(',', start);
      // The make-file body lists the last context of each block, separated by commas: "c3,c7"
      // joins the bytes of c3 and then those of c7. Behind the last comma, npos takes the rest of
      // the text.
      out += blocks[mkfileBody.substr(start, comma == std::string::npos ? comma : comma - start)];
      if (comma == std::string::npos) return out;
      start = comma + 1;
    }
  }
};

// Gives the same bytes for the same length each time. The run of steps of 7 shifts by one every
// 512 bytes: byte 0 is 0, byte 1 is 7, byte 512 is 1.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + (i >> 9));
  return s;
}

TEST(Resumable, BlocksChunksAndAssembly) {
  BlockServer bs;
  // One byte more than a block, which forces a second block of a single byte.
  MemFile f(Pattern(4194305));
  resumable::PutExtra extra;
  extra.MimeType = "video/mp4";
  ASSERT_FALSE(resumable::Put(bs.s.Url(), nullptr, "T", "k", f, 4194305, &extra));
  EXPECT_EQ(bs.Count("mkblk 4194304 262144"), 1);
  EXPECT_EQ(bs.Count("mkblk 1 1"), 1) << "the 1-byte block is make-block alone";
  // 4194304 / 262144 gives 16 chunks; the first travels with make-block, which leaves 15.
  EXPECT_EQ(bs.Count("bput 262144"), 15);
  EXPECT_EQ(bs.Count("mkfile 4194305/mimeType/" + etag::Base64Url("video/mp4") + "/key/" +
                     etag::Base64Url("k")),
            1);
  EXPECT_EQ(bs.Assembled(), f.s_);

  BlockServer one;
  resumable::PutExtra big;
  // Twice the block size, so the chunk has to be cut to the block: 9 MiB goes out as 4, 4 and 1
  // MiB, one request each.
  big.ChunkSize = 8 << 20;
  MemFile g(Pattern(9 << 20));
  ASSERT_FALSE(resumable::Put(one.s.Url(), nullptr, "T", "k", g, 9 << 20, &big));
  EXPECT_EQ(one.Count("bput"), 0) << "a chunk as large as the block: one make-block each";
  EXPECT_EQ(one.Count("mkblk"), 3);
  // One progress record for a file of three blocks cannot be matched up, so the upload is refused.
  std::vector<resumable::BlkputRet> wrong(1);
  big.Progresses = &wrong;
  EXPECT_EQ(resumable::Put(one.s.Url(), nullptr, "T", "k", g, 9 << 20, &big),
            resumable::ErrInvalidPutProgress());
}

// The file is exactly one block, so its chunks go out one after another and the call numbers are
// predictable. Call 2 gets a wrong CRC and call 10 a 701; each makes the block begin again, which
// gives three make-blocks in all.
TEST(Resumable, ChecksumMismatchAnd701BeginTheBlockAgain) {
  testsupport::LogCapture logs;
  BlockServer bs;
  bs.badCrc = [](int call) { return call == 2; };
  bs.bputFault = [](int call) { return call == 10 ? 701 : 0; };
  MemFile f(Pattern(4194304));
  ASSERT_FALSE(resumable::Put(bs.s.Url(), nullptr, "T", "k", f, 4194304, nullptr));
  EXPECT_EQ(bs.Assembled(), f.s_);
  EXPECT_EQ(bs.Count("mkblk"), 3);
  EXPECT_EQ(logs.Count("ResumableBlockput: invalid checksum, retry"), 1);
  EXPECT_EQ(logs.Count("ResumableBlockput: invalid ctx, please retry"), 1);
}

// A reader that fails part-way, having filled some bytes (a transfer cut
// off by a stop while its bytes waited for the cap): the failure ends the
// upload with its own error, and nothing it filled is sent.
TEST(Resumable, AReadThatFailsSendsNothingOfWhatItFilled) {
  testsupport::LogCapture logs;
  class FailingFile : public MemFile {
   public:
    using MemFile::MemFile;
    errors::Error ReadAt(char* p, size_t n, int64_t off, size_t* got) override {
      MemFile::ReadAt(p, n, off, got);
      // The first chunk ends at 262144 and is read whole; the second would end at 524288 and fails
      // on the way, once a read passes 300000.
      if (off + static_cast<int64_t>(*got) <= 300000) return {};
      // Overwrites what was read with bytes that are not the file's, so that sending any of them
      // would show up in the stored blocks.
      std::memset(p, 'x', *got);
      return errors::Errno(EINTR);
    }
  };
  BlockServer bs;
  FailingFile f(Pattern(4194304));
  resumable::PutExtra extra;
  // A single attempt per chunk is enough, as the reader would fail the same way each time.
  extra.TryTimes = 1;
  errors::Error err = resumable::Put(bs.s.Url(), nullptr, "T", "k", f, 4194304, &extra);
  // The reader's own error number has to come through the transfer and the wrapping by Put.
  EXPECT_EQ(errors::NumberOf(err), EINTR) << errors::Detail(err);
  EXPECT_EQ(logs.Count("invalid checksum"), 0) << "bytes of a failed read went out";
  std::lock_guard<std::mutex> g(bs.mu);
  // The file has one block, so whatever the server holds under any context must be a beginning of
  // the file.
  for (auto& [ctx, bytes] : bs.blocks)
    EXPECT_TRUE(bytes == f.s_.substr(0, bytes.size()))
        << "only bytes of the file are stored (" << bytes.size() << " bytes at " << ctx << ")";
}

TEST(Resumable, AFailingBlockSendsNoMakeFile) {
  testsupport::LogCapture logs;
  BlockServer bs;
  // Each chunk upload is refused, so no block longer than its first chunk can be completed.
  bs.bputFault = [](int) { return 503; };
  MemFile f(Pattern(6 << 20));
  errors::Error err = resumable::Put(bs.s.Url(), nullptr, "T", "k", f, 6 << 20, nullptr);
  // Callers compare the outer error with ErrPutFailed, while the service's reason stays readable
  // in the detail.
  EXPECT_EQ(errors::Err(err), resumable::ErrPutFailed());
  EXPECT_EQ(err.Message(), "resumable put failed");
  EXPECT_NE(errors::Detail(err).find("injected"), std::string::npos) << "the block's reason stays";
  EXPECT_EQ(bs.Count("mkfile"), 0);
  EXPECT_GE(logs.Count("resumable.Put 0 failed: injected"), 1);
  // Each attempt of each chunk is a debug line: the caller tells the file's
  // failure once, and an outage does not fill the log.
  EXPECT_EQ(logs.Count("[WARN]") + logs.Count("[INFO]"), 0) << logs.Text();
}

TEST(Replies, MalformedFieldsAreErrorsNeverExceptions) {
  // Each body is what a broken service or a proxy might answer with 200.
  struct Case {
    // route picks the call to make and want is a part of the message expected. Several values sit
    // just past a limit: 4294967296 is one more than 32 bits hold, and 4194305 is one more than a
    // block. 1e30 parses as a floating-point number, hence "a fraction".
    std::string route, body, want;
  } cases[] = {
      {"stat", R"({"hash": 5})", "bad stat reply: \"hash\" is number, not a string"},
      {"stat", R"({"hash": null})", "bad stat reply: \"hash\" is null, not a string"},
      {"stat", R"({"fsize": "12"})", "bad stat reply: \"fsize\" is string, not an integer"},
      {"stat", R"({"fsize": -1})", "bad stat reply: \"fsize\" -1 is out of range"},
      {"stat", R"([1])", "bad stat reply: not a JSON object but array"},
      {"mkblk", R"({"ctx": 1, "crc32": 0, "offset": 1, "host": "h"})",
       "bad make-block reply: \"ctx\" is number"},
      {"mkblk", R"({"ctx": "c", "crc32": 1e30, "offset": 1, "host": "h"})",
       "bad make-block reply: \"crc32\" is a fraction, not an integer"},
      {"mkblk", R"({"ctx": "c", "crc32": 4294967296, "offset": 1, "host": "h"})",
       "\"crc32\" 4294967296 is out of range"},
      {"mkblk", R"({"ctx": "c", "crc32": 1, "offset": -1.5, "host": "h"})",
       "\"offset\" is a fraction"},
      {"mkblk", R"({"ctx": "c", "crc32": 1, "offset": "x", "host": "h"})",
       "\"offset\" is string"},
      {"mkblk", R"({"ctx": "c", "crc32": 1, "offset": 4194305, "host": "h"})",
       "\"offset\" 4194305 is out of range"},
      {"mkblk", R"({"ctx": "c", "crc32": 1, "offset": 1})", "bad make-block reply: no \"host\""},
      {"mkblk", R"({"ctx": "", "crc32": 1, "offset": 1, "host": "h"})", "empty \"ctx\""},
      {"batch", R"({"code": 200})", "bad batch reply: not a JSON array"},
      {"batch", R"([{"code": "200"}])", "bad batch reply item: \"code\" is string"},
      {"batch", R"([{"code": 200, "data": {"hash": []}}])", "bad stat reply: \"hash\" is array"},
      {"batch", R"([])", "bad batch reply: 0 items for 1 operations"},
  };
  Scripted s;
  std::mutex mu;
  std::string body;
  // One route answers every path with the current case's body, so the same server serves all three
  // kinds of call.
  s.svr.Post(R"(/.*)", [&](const auto&, auto& res) {
    std::lock_guard<std::mutex> g(mu);
    res.set_content(body, "application/json");
  });
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    {
      // The lock is dropped before the request goes out, because the handler takes it to read the
      // body and would otherwise wait for this thread.
      std::lock_guard<std::mutex> g(mu);
      body = tc.body;
    }
    rpc::Client c(rpc::PlatformTransport());
    rs::Client rsc(c, s.Url());
    errors::Error err;
    if (tc.route == "stat") {
      rs::Entry e;
      err = rsc.Stat("b", "k", &e);
      // Outputs are checked as well as errors: a reply that fails halfway through decoding must
      // not leave its sound fields behind.
      EXPECT_EQ(e.Hash, "") << "nothing of a bad reply is kept";
    } else if (tc.route == "batch") {
      std::vector<rs::BatchStatItemRet> items;
      err = rsc.BatchStat({{"b", "k"}}, &items);
      EXPECT_TRUE(items.empty());
    } else {
      resumable::BlkputRet ret;
      io::StringReader body("x");
      // The sizes match the one byte sent, so the malformed reply is the reason for the failure.
      err = resumable::Mkblock(c, s.Url(), &ret, 1, body, 1);
      EXPECT_EQ(ret.Ctx, "");
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(tc.want), std::string::npos) << err.Message();
  }
}

TEST(Resumable, ScatteredChecksumMismatchesUseTheirChunksAttemptsOnly) {
  testsupport::LogCapture logs;
  BlockServer bs;
  // Three different chunks of the one block are each answered wrongly once.
  bs.badCrc = [](int call) { return call == 2 || call == 10 || call == 20; };
  MemFile f(Pattern(4194304));
  ASSERT_FALSE(resumable::Put(bs.s.Url(), nullptr, "T", "k", f, 4194304, nullptr));
  EXPECT_EQ(bs.Assembled(), f.s_);
  EXPECT_EQ(logs.Count("ResumableBlockput: invalid checksum, retry"), 3);
  // The same chunk wrong three times fails the attempt of that block.
  BlockServer always;
  always.badCrc = [](int) { return true; };
  errors::Error err = resumable::Put(always.s.Url(), nullptr, "T", "k", f, 4194304, nullptr);
  EXPECT_EQ(errors::Err(err), resumable::ErrPutFailed());
  EXPECT_EQ(always.Count("mkfile"), 0);
}

TEST(Resumable, AReplyThatMakesNoProgressEndsTheBlock) {
  testsupport::LogCapture logs;
  Scripted s;
  // Atomic because the handler counts on a server thread while the test reads.
  std::atomic<int> bputs{0};
  s.svr.Post(R"(/mkblk/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(req.body.data()),
                      static_cast<uInt>(req.body.size()));
    res.set_content(json({{"ctx", "c"}, {"crc32", crc}, {"offset", req.body.size()},
                          {"host", s.Url()}}).dump(),
                    "application/json");
  });
  // Every chunk is "accepted" at the same offset.
  s.svr.Post(R"(/bput/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    bputs++;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(req.body.data()),
                      static_cast<uInt>(req.body.size()));
    // 262144 is where make-block already left off. The first chunk upload should bring it to
    // 524288, so this reply has a correct CRC but shows no progress.
    res.set_content(json({{"ctx", "c"}, {"crc32", crc}, {"offset", 262144}, {"host", s.Url()}})
                        .dump(),
                    "application/json");
  });
  MemFile f(Pattern(1 << 20));
  errors::Error err = resumable::Put(s.Url(), nullptr, "T", "k", f, 1 << 20, nullptr);
  EXPECT_TRUE(err);
  EXPECT_LE(bputs.load(), 9) << "three block attempts of three chunk attempts at most";
  EXPECT_GE(logs.Count("ResumableBlockput: no progress - chunk reply at offset 262144, "
                       "expected 524288"),
            1);
}

TEST(Resumable, AFileThatChangesSizeIsNeverAssembled) {
  BlockServer bs;
  // All 5 MiB announced can be read without trouble, so growth shows only when the client looks
  // past the announced end.
  MemFile grown(Pattern((5 << 20) + 1));  // one byte more than announced
  EXPECT_EQ(resumable::Put(bs.s.Url(), nullptr, "T", "k", grown, 5 << 20, nullptr),
            resumable::ErrFileChanged());
  // The first block is complete, but the second finds nothing at all to read.
  MemFile shrunk(Pattern(4 << 20));
  EXPECT_EQ(resumable::Put(bs.s.Url(), nullptr, "T", "k", shrunk, 5 << 20, nullptr),
            resumable::ErrFileChanged());
  EXPECT_EQ(bs.Count("mkfile"), 0);

  Scripted s;
  int posts = 0;
  s.svr.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    posts++;
    StoredReply(req, res);
  });
  // Form uploads follow the same rule: six bytes in the reader against five announced must fail,
  // while the exact length below goes through.
  io::StringReader longer("abcdef");
  EXPECT_EQ(form::Put2(s.Url(), nullptr, "T", "k", longer, 5, nullptr), rpc::ErrFileChanged());
  io::StringReader exact("abcde");
  EXPECT_FALSE(form::Put2(s.Url(), nullptr, "T", "k", exact, 5, nullptr));
  EXPECT_EQ(posts, 1) << "the cut body never reached the service as a whole request";
}

// Runs the same bad answers through both ways of uploading, so that neither takes a 200 alone as
// proof of storage.
TEST(Uploads, OnlyAReplyWithTheEtagOfTheBytesSentCountsAsStored) {
  // A captive portal, a proxy or a broken service answering 200: nothing
  // is known to be stored.
  const std::string content = "hello";
  // An empty body leaves the decoded value null, which is why that case expects "but null". The
  // last case is a well-formed hash that belongs to other bytes.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<html>login</html>", "decoding reply"},
      {"", "not a JSON object but null"},
      {"[]", "not a JSON object but array"},
      {R"({"hash": 5})", "\"hash\" is number, not a string"},
      {R"({"key": "k"})", "no \"hash\""},
      {R"({"hash": "Fh8xVqod2MQ1mcBAXxgdsHxYw8UO"})", "is not the etag"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Scripted s;
    s.svr.Post("/", [&](const auto&, auto& res) { res.set_content(tc.body, "application/json"); });
    io::StringReader r(content);
    errors::Error err = form::Put2(s.Url(), nullptr, "T", "k", r, 5, nullptr);
    ASSERT_TRUE(err);
    EXPECT_NE(errors::Detail(err).find(tc.want), std::string::npos) << errors::Detail(err);

    BlockServer bs;
    bs.mkfileReply = tc.body;
    MemFile f(Pattern(5 << 20));
    resumable::PutExtra extra;
    // A chunk of a whole block sends 5 MiB as two make-blocks with no chunk uploads, so only the
    // make-file reply can fail.
    extra.ChunkSize = 4 << 20;
    err = resumable::Put(bs.s.Url(), nullptr, "T", "k", f, 5 << 20, &extra);
    ASSERT_TRUE(err);
    EXPECT_NE(errors::Detail(err).find(tc.want), std::string::npos) << errors::Detail(err);
    // The HTML page already fails as JSON, before its fields can be checked, and so keeps the
    // decoding error. The other bodies parse and are reported as ErrNotStored.
    if (!tc.body.starts_with("<")) {
      EXPECT_EQ(errors::Err(err), reply::ErrNotStored());
    }
  }
}

TEST(Resumable, ABlockSentBeforeIsTrustedOnlyWhileTheFileHoldsItsBytes) {
  const int64_t size = 9 << 20;  // three blocks
  BlockServer first;
  MemFile f(Pattern(size));
  // One record per block, in block order; the first upload fills them and the cases below start
  // from them.
  std::vector<resumable::BlkputRet> done(3);
  resumable::PutExtra extra;
  extra.Progresses = &done;
  ASSERT_FALSE(resumable::Put(first.s.Url(), nullptr, "T", "k", f, size, &extra));
  // 20 digest bytes written as two hex digits each.
  for (auto& b : done) EXPECT_EQ(b.Sha1.size(), 40u) << "every complete block has its SHA-1";

  struct Case {
    std::string name;
    // Alters the file, the recorded progress or neither, to stand for what may happen between two
    // runs.
    std::function<void(std::string&, std::vector<resumable::BlkputRet>&)> change;
    int mkblks;  // blocks sent again
  } cases[] = {
      {"unchanged", [](std::string&, auto&) {}, 0},
      {"changed in place inside block 1",
       [](std::string& bytes, auto&) { bytes[(4 << 20) + 100] ^= 1; }, 1},
      {"progress without digests", [](std::string&, auto& p) { for (auto& b : p) b.Sha1 = ""; },
       3},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The service still knows the blocks of the first upload.
    BlockServer bs;
    {
      // Locks both servers' mutexes together, which cannot deadlock whatever the order.
      std::scoped_lock g(first.mu, bs.mu);
      bs.blocks = first.blocks;
      // Far above the numbers the first upload used, so that a new context cannot replace one of
      // the copied blocks.
      bs.seq = 1000;
    }
    MemFile now(f.s_);
    // Each case works on its own copy of the file and the records, so that one case's changes and
    // Put's updates do not reach the next.
    auto progress = done;
    tc.change(now.s_, progress);
    resumable::PutExtra again;
    again.Progresses = &progress;
    ASSERT_FALSE(resumable::Put(bs.s.Url(), nullptr, "T", "k", now, size, &again));
    // A block sent again begins with exactly one make-block, so the count tells how many were not
    // accepted as they stood.
    EXPECT_EQ(bs.Count("mkblk"), tc.mkblks);
    EXPECT_EQ(bs.Assembled(), now.s_) << "what is stored is what the file holds now";
  }
}

TEST(Resumable, ReplyFieldsNeverSteerARequestElsewhere) {
  struct Case {
    // host is what a reply claims, up is the upload host in use, and ok tells whether following
    // the claim is allowed.
    std::string host, up;
    bool ok;
  } hosts[] = {
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000", true},
      {"http://127.0.0.1:8000/", "http://127.0.0.1:8000", true},
      {"http://127.0.0.1:27998", "http://127.0.0.1:8000", false},  // another listener
      {"https://upload-z2.example.com", "https://up.example.com", true},
      {"http://upload-z2.example.com", "https://up.example.com", false},  // downgraded
      {"https://up.example.com.evil.org", "https://up.example.com", false},
      {"https://example.com.evil.org", "https://up.example.com", false},
      {"https://up.other.com", "https://up.example.com", false},
      {"https://user@up.example.com", "https://up.example.com", false},
      {"https://up.example.com/x?y", "https://up.example.com", false},
      {"ftp://up.example.com", "https://up.example.com", false},
      {"up.example.com", "https://up.example.com", false},
      {"https://a.up.com", "https://up.com", false},  // no parent domain of its own
      // A parent that is a public suffix belongs to no one.
      {"https://attacker.co.uk", "https://up.co.uk", false},
      {"https://up.co.uk", "https://up.co.uk", true},
      {"https://attacker.github.io", "https://up.github.io", false},
      {"https://upload.example.co.uk", "https://up.example.co.uk", true},
      {"https://evil.co.uk", "https://up.example.co.uk", false},
      // An address accepts only itself.
      {"http://127.0.0.2:8000", "http://127.0.0.1:8000", false},
      {"http://10.0.0.1", "http://10.0.0.2", false},
      {"", "http://127.0.0.1:8000", false},
  };
  for (auto& tc : hosts) {
    SCOPED_TRACE(tc.host + " for " + tc.up);
    // An Error is true when something went wrong, so its negation means the host was accepted.
    EXPECT_EQ(!resumable::CheckUploadHost(tc.host, tc.up), tc.ok);
  }
  // A context becomes part of a request path, so slashes, spaces and percent signs are refused.
  // The 5000 letters are all allowed characters; that case fails on length alone.
  for (auto [ctx, ok] : std::vector<std::pair<std::string, bool>>{
           {"YWJj-_=.1:2", true}, {"../../delete/x?y#z", false}, {"a/b", false},
           {"a b", false}, {"a%2F", false}, {std::string(5000, 'a'), false}}) {
    SCOPED_TRACE(ctx);
    resumable::BlkputRet r;
    // The other fields are sound, so the context alone decides the outcome.
    json j = {{"ctx", ctx}, {"crc32", 1}, {"offset", 1}, {"host", "http://h"}};
    EXPECT_EQ(!resumable::DecodeBlkput(j, "chunk reply", &r), ok);
  }
}

}  // namespace
}  // namespace kestro::vantokit
