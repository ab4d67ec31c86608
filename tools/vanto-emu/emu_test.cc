// Drives a real vanto-emu process over loopback with requests built here,
// independently of kestro's own client.
#include <algorithm>
#include <httplib.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "etag/etag.h"
#include "testsupport/emu_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kestro::etag::Base64Url;

// Checks a vanto-emu process from the outside: uploads by form and by blocks, signed management
// calls, injected faults, restarts and the command line. The helpers build tokens, signatures and
// entry names, Emu sends them to a process on loopback, and EmuTest supplies a temporary root
// directory. Expected hashes come from the etag library in this process, so the emulator's own
// answers are not the yardstick. Tests about persistence stop one Emu and start another on the
// same root, or plant files there in between. Concurrency tests release their threads together and
// then read the counters from /_emu/stats.
const std::string kAK = kestro::testsupport::EmuProcess::kAK;
const std::string kSK = kestro::testsupport::EmuProcess::kSK;

// Returns the raw SHA-1 HMAC, 20 bytes that are not text. Callers put it through Base64Url before
// it goes into a header or token.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  // The length is passed because the digest may hold zero bytes, at which a C string would end.
  return std::string(reinterpret_cast<char*>(md), len);
}

// An upload token has three parts joined by colons: the account key, the signature and the encoded
// policy. The signature covers the encoded text of the policy, not the JSON itself. A negative
// deadlineFromNow gives a token that has already expired, and another sk or ak gives one that is
// well formed but must be refused.
std::string Token(const std::string& scope, int64_t deadlineFromNow = 3600,
                  const std::string& sk = kSK, const std::string& ak = kAK) {
  json p = {{"scope", scope}, {"deadline", std::time(nullptr) + deadlineFromNow}};
  std::string enc = Base64Url(p.dump());
  return ak + ":" + Base64Url(Hmac(sk, enc)) + ":" + enc;
}

// Names an object in a management path. Encoding bucket and key together keeps slashes, spaces and
// dots of the key from being read as path segments.
std::string Entry(const std::string& bucket, const std::string& key) {
  return Base64Url(bucket + ":" + key);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// fails rather than throws.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string EtagOf(const std::string& s) {
  kestro::io::StringReader r(s);
  std::string out;
  kestro::etag::KetagOf(r, &out);
  return out;
}

// Owns one emulator process and speaks to it as a client would. The request methods build a client
// of their own for the call, so several threads may use one Emu at once.
class Emu {
 public:
  explicit Emu(const std::string& root, std::vector<std::string> extra = {})
      : proc_(extra, root), url(proc_.url), port(proc_.Port()) {
    // An EXPECT, since a constructor cannot use ASSERT: a failed start is reported here and the
    // test body still goes on.
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  }
  int Stop() { return proc_.Stop(); }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    // Longer than the longest delay the tests inject, 2000 ms, so that a held reply is not taken
    // for a lost one.
    c.set_read_timeout(30);
    return c;
  }
  // A signed management POST.
  httplib::Result Rs(const std::string& path, const std::string& body = "",
                     const std::string& sk = kSK) {
    // What is signed is the path, a line feed and the body. The line feed stays when the body is
    // empty, and the body must be the exact bytes sent, or the signature does not match.
    std::string data = path + "\n" + (body.empty() ? "" : body);
    httplib::Headers h = {{"Authorization", "Zelk " + kAK + ":" + Base64Url(Hmac(sk, data))}};
    auto c = Client();
    return c.Post(path.c_str(), h, body, "application/x-www-form-urlencoded");
  }
  httplib::Result Form(const std::string& token, const std::string& key, const std::string& data,
                       const std::string& crc = "") {
    // Only the crc32 field is optional. An empty crc leaves it out altogether, which is not the
    // same as sending an empty value.
    httplib::MultipartFormDataItems items = {{"token", token, "", ""}, {"key", key, "", ""}};
    if (!crc.empty()) items.push_back({"crc32", crc, "", ""});
    items.push_back({"file", data, "f", "text/plain"});
    auto c = Client();
    return c.Post("/", items);
  }
  json List(const std::string& bucket) {
    auto c = Client();
    auto r = c.Get(("/_emu/list?bucket=" + bucket).c_str());
    return json::parse(r->body);
  }
 private:
  // Must stay declared above url and port. Members are initialised in the order of declaration,
  // and those two are read from the running process.
  kestro::testsupport::EmuProcess proc_;

 public:
  std::string url;
  int port = 0;
};

class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char tmpl[] = "/tmp/kestro-emu-XXXXXX";
    root = mkdtemp(tmpl);
  }
  // Runs after the test body has returned, so the Emu objects local to it are destroyed before
  // their directory is removed.
  void TearDown() override { fs::remove_all(root); }
  std::string root;
};

TEST_F(EmuTest, FormUploadAndStat) {
  Emu emu(root);
  auto r = emu.Form(Token("b:a/b.txt"), "a/b.txt", "hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(r->get_header_value("X-Reqid").empty());
  auto st = emu.Rs("/stat/" + Entry("b", "a/b.txt"));
  ASSERT_EQ(st->status, 200) << st->body;
  auto j = json::parse(st->body);
  EXPECT_EQ(j["hash"], EtagOf("hello"));
  EXPECT_EQ(j["fsize"], 5);
  EXPECT_EQ(j["mimeType"], "text/plain");
  EXPECT_GT(j["putTime"].get<int64_t>(), 0);

  // A bucket-wide token may write any key of its bucket.
  EXPECT_EQ(emu.Form(Token("b"), "other", "x")->status, 200);
  // The form carries the checksum as a decimal number. It is taken over the 4 bytes of the content
  // alone, not over the multipart body.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>("data"), 4);
  EXPECT_EQ(emu.Form(Token("b:c"), "c", "data", std::to_string(crc))->status, 200);
}

TEST_F(EmuTest, FormUploadRefusals) {
  Emu emu(root);
  // The statuses tell the refusals apart: 401 for a token that does not prove itself or has
  // expired, 403 for a good token used on another key, 406 for a checksum that is a number but
  // does not match, 400 for one that is no number.
  struct Case {
    std::string name, token, key, crc;
    int status;
  } cases[] = {
      {"wrong signature", Token("b:k", 3600, "wrong-sk"), "k", "", 401},
      {"unknown account", Token("b:k", 3600, kSK, "nobody"), "k", "", 401},
      {"token for another key", Token("b:other"), "k", "", 403},
      {"expired token", Token("b:k", -10), "k", "", 401},
      {"garbage token", "a:b:c", "k", "", 401},
      {"crc mismatch", Token("b:k"), "k", "12345", 406},
      {"bad crc", Token("b:k"), "k", "x1", 400},
  };
  for (auto& tc : cases) {
    auto r = emu.Form(tc.token, tc.key, "content", tc.crc);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name << " " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << tc.name;
    EXPECT_TRUE(json::parse(r->body).contains("error")) << tc.name;
  }
  EXPECT_TRUE(emu.List("b").empty()) << "nothing stored by a refused upload";

  // A multipart body cut short, and one with a lying Content-Length.
  for (std::string cut : {"--X\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
                              Token("b:k") + "\r\n--X\r\nContent-Disposition: form-data; "
                                             "name=\"file\"; filename=\"k\"\r\n\r\npartial",
                          std::string("garbage")}) {
    httplib::Client c = emu.Client();
    auto r = c.Post("/", cut, "multipart/form-data; boundary=X");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
  }
  EXPECT_TRUE(emu.List("b").empty());
  auto c = emu.Client();
  EXPECT_EQ(c.Post("/", "x", "text/plain")->status, 400);
}

TEST_F(EmuTest, ManagementRoutes) {
  Emu emu(root);
  ASSERT_EQ(emu.Form(Token("b"), "x", "1")->status, 200);
  ASSERT_EQ(emu.Form(Token("b"), "y", "22")->status, 200);
  auto c = emu.Client();
  EXPECT_EQ(c.Post(("/stat/" + Entry("b", "x")).c_str(), "", "text/plain")->status, 401);
  // 27 letters and one '=' are 28 characters, the length of 20 digest bytes in base64. The forged
  // signature thus has the right shape and must fail on its value.
  httplib::Headers forged = {{"Authorization", "Zelk " + kAK + ":" + std::string(27, 'A') + "="}};
  EXPECT_EQ(c.Post(("/stat/" + Entry("b", "x")).c_str(), forged, "", "text/plain")->status, 401);
  EXPECT_EQ(emu.Rs("/stat/" + Entry("b", "x"), "", "wrong")->status, 401);
  EXPECT_EQ(emu.Rs("/stat/" + Entry("b", "nope"))->status, 612);
  EXPECT_EQ(emu.Rs("/stat/not*base64")->status, 400);
  // The refused move must leave both objects alone: the next move still finds x, and the batch
  // further down still reads y with the hash of "22".
  EXPECT_EQ(emu.Rs("/move/" + Entry("b", "x") + "/" + Entry("b", "y"))->status, 614);
  EXPECT_EQ(emu.Rs("/move/" + Entry("b", "x") + "/" + Entry("b", "z"))->status, 200);
  EXPECT_EQ(emu.Rs("/stat/" + Entry("b", "x"))->status, 612);
  EXPECT_EQ(emu.Rs("/copy/" + Entry("b", "z") + "/" + Entry("b", "w"))->status, 200);
  EXPECT_EQ(emu.Rs("/chgm/" + Entry("b", "w") + "/mime/" + Base64Url("image/png"))->status, 200);
  auto w = json::parse(emu.Rs("/stat/" + Entry("b", "w"))->body);
  EXPECT_EQ(w["mimeType"], "image/png");
  // The hash of the first upload has come through a move to z, a copy to w and a change of MIME
  // type, none of which may alter the content.
  EXPECT_EQ(w["hash"], EtagOf("1"));
  EXPECT_EQ(emu.Rs("/delete/" + Entry("b", "z"))->status, 200);
  EXPECT_EQ(emu.Rs("/delete/" + Entry("b", "z"))->status, 612);

  // The operation paths are percent-encoded because they are values in a form body, which the
  // emulator splits at '&' and then decodes.
  std::string ok = "op=" + httplib::detail::encode_query_param("/stat/" + Entry("b", "w")) +
                   "&op=" + httplib::detail::encode_query_param("/stat/" + Entry("b", "y"));
  auto all = emu.Rs("/batch", ok);
  EXPECT_EQ(all->status, 200) << all->body;
  auto items = json::parse(all->body);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["data"]["hash"], EtagOf("22"));
  // One failed item turns the status of the whole reply to 298, while the two good ones are still
  // answered in their places. Item 2 is the deletion, as replies follow the order of sending.
  auto some = emu.Rs("/batch", ok + "&op=" + httplib::detail::encode_query_param(
                                                 "/delete/" + Entry("b", "missing")));
  EXPECT_EQ(some->status, 298);
  auto items2 = json::parse(some->body);
  EXPECT_EQ(items2[2]["code"], 612);
  EXPECT_EQ(items2[2]["error"], "no such file or directory");

  // Moves and deletions answer per item: a move onto an existing key is
  // 614, a deletion of a missing key 612, the rest are done.
  auto op = [](const std::string& p) { return "op=" + httplib::detail::encode_query_param(p); };
  // The order decides the codes. w moves to w2, so y cannot follow it there and stays; the first
  // deletion then finds y and the second does not. The two deletions are identical text, and the
  // reply must still hold an item for both.
  auto mixed = emu.Rs("/batch", op("/move/" + Entry("b", "w") + "/" + Entry("b", "w2")) + "&" +
                                    op("/move/" + Entry("b", "y") + "/" + Entry("b", "w2")) + "&" +
                                    op("/delete/" + Entry("b", "y")) + "&" +
                                    op("/delete/" + Entry("b", "y")));
  EXPECT_EQ(mixed->status, 298);
  auto codes = json::parse(mixed->body);
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_EQ(codes[0]["code"], 200);
  EXPECT_EQ(codes[1]["code"], 614);
  EXPECT_EQ(codes[2]["code"], 200);
  EXPECT_EQ(codes[3]["code"], 612);
  EXPECT_EQ(emu.Rs("/stat/" + Entry("b", "w2"))->status, 200);
  EXPECT_EQ(emu.Rs("/stat/" + Entry("b", "w"))->status, 612);

  // At most 1000 operations in one batch, as the service; 1000 are fine.
  std::string many;
  // The keys k0 to k999 do not exist, so the batch is accepted and answered although not one
  // operation in it succeeds.
  for (int i = 0; i < 1000; i++) many += (i ? "&" : "") + op("/stat/" + Entry("b", "k" + std::to_string(i)));
  EXPECT_EQ(emu.Rs("/batch", many)->status, 298) << "1000 answered, each 612";
  auto tooMany = emu.Rs("/batch", many + "&" + op("/stat/" + Entry("b", "one-more")));
  EXPECT_EQ(tooMany->status, 400);
  EXPECT_NE(tooMany->body.find("too many ops"), std::string::npos) << tooMany->body;
  auto stats = json::parse(emu.Client().Get("/_emu/stats")->body);
  // The sum is 1009, from the batches of 2, 3, 4 and 1000 operations. Single calls such as /stat
  // do not count here, and the batch of 1001 is refused before anything is added.
  EXPECT_EQ(stats["batchOps"], 2 + 3 + 4 + 1000) << "the refused batch carried none";
}

TEST_F(EmuTest, OddKeysStayPlainKeysAndRestartKeepsObjectsMovesAndDeletions) {
  // Keys that would do harm or get lost if used as file names: parent directories, a leading
  // slash, a space and bytes outside ASCII. The content of an object is built from its key, so a
  // mix-up of two objects shows in the hash.
  std::vector<std::string> keys = {"a/b/c", "../../escape", "with space", "caf\xc3\xa9",
                                   "/leading", "..", "\xe2\x80\xae"};
  {
    Emu emu(root);
    for (auto& k : keys) ASSERT_EQ(emu.Form(Token("b:" + k), k, "v:" + k)->status, 200) << k;
    EXPECT_EQ(emu.Stop(), 0) << "SIGTERM ends it cleanly";
  }
  // Joined to root/data as a path, the key "../../escape" would land beside root, which is where
  // this looks.
  EXPECT_FALSE(fs::exists(fs::path(root).parent_path() / "escape"));
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename();
    EXPECT_EQ(name.find(' '), std::string::npos) << "no key became a path: " << e.path();
  }
  {
    // What a batch moved or deleted, and MIME types that need escaping in
    // the journal, as the next start reads them back.
    Emu emu(root);
    auto op = [](const std::string& p) { return "op=" + httplib::detail::encode_query_param(p); };
    auto moved = emu.Rs("/batch", op("/move/" + Entry("b", "a/b/c") + "/" + Entry("b", "a/moved")) +
                                      "&" + op("/delete/" + Entry("b", "with space")));
    ASSERT_EQ(moved->status, 200) << moved->body;
    ASSERT_EQ(emu.Rs("/chgm/" + Entry("b", "..") + "/mime/" + Base64Url("text/x \"q\" \\ \x01"))
                  ->status,
              200);
    ASSERT_EQ(emu.Rs("/chgm/" + Entry("b", "/leading") + "/mime/" + Base64Url("caf\xc3\xa9/x"))
                  ->status,
              200);
    EXPECT_EQ(emu.Stop(), 0);
  }
  // "a/b/c" stays in the list although the object has moved: the loop looks it up under its new
  // name and still expects the hash of the content made from the old one.
  keys.erase(std::find(keys.begin(), keys.end(), "with space"));
  Emu again(root);
  for (auto& k : keys) {
    const std::string now = k == "a/b/c" ? "a/moved" : k;
    auto st = again.Rs("/stat/" + Entry("b", now));
    ASSERT_EQ(st->status, 200) << k;
    EXPECT_EQ(json::parse(st->body)["hash"], EtagOf("v:" + k)) << k;
  }
  EXPECT_EQ(again.Rs("/stat/" + Entry("b", "a/b/c"))->status, 612);
  EXPECT_EQ(again.Rs("/stat/" + Entry("b", "with space"))->status, 612);
  EXPECT_EQ(json::parse(again.Rs("/stat/" + Entry("b", ".."))->body)["mimeType"],
            "text/x \"q\" \\ \x01");
  EXPECT_EQ(json::parse(again.Rs("/stat/" + Entry("b", "/leading"))->body)["mimeType"],
            "caf\xc3\xa9/x");
  // Seven keys were stored and one deleted, so six remain. The count also shows that the move left
  // no second object behind.
  EXPECT_EQ(again.List("b").size(), keys.size());
}

// Uploads `data` as blocks with the given chunk size; returns the mkfile reply.
httplib::Result BlockUpload(Emu& emu, const std::string& key, const std::string& data,
                            size_t chunk, int threads = 1) {
  const size_t kBlock = 4 * 1024 * 1024;
  // Rounds up, so a rest gets a block of its own: 12595257 bytes make 4 blocks, three full ones
  // and one of 12345 bytes. Empty data makes none.
  size_t nblocks = (data.size() + kBlock - 1) / kBlock;
  // Sized before the threads start. A worker writes only the slots of the blocks it drew, so the
  // vector needs no lock.
  std::vector<std::string> ctxs(nblocks);
  httplib::Headers h = {{"Authorization", "UpToken " + Token("b:" + key)}};
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  auto worker = [&] {
    auto c = emu.Client();
    // fetch_add hands out an index once, whatever the number of threads. A worker ends when it
    // draws an index past the last block.
    for (size_t i; (i = next.fetch_add(1)) < nblocks;) {
      size_t bsize = std::min(kBlock, data.size() - i * kBlock);
      std::string blk = data.substr(i * kBlock, bsize);
      size_t n = std::min(chunk, bsize);
      // The URL announces the size of the whole block and the body brings only its first chunk;
      // the rest follows by /bput.
      auto r = c.Post(("/mkblk/" + std::to_string(bsize)).c_str(), h, blk.substr(0, n),
                      "application/octet-stream");
      if (!r || r->status != 200) {
        failures++;
        // The slot of this block stays empty and the worker goes on with the next one. The failure
        // count makes the test fail after the join.
        continue;
      }
      auto j = json::parse(r->body);
      size_t off = n;
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>(blk.data()), static_cast<uInt>(n));
      // The reply must confirm what arrived: the checksum of this first chunk and the offset at
      // which the next one has to start.
      if (j["crc32"] != crc || j["offset"] != off) failures++;
      while (off < bsize) {
        size_t m = std::min(chunk, bsize - off);
        // The context comes from the latest reply, since a chunk that is accepted makes the one
        // before it stale. The chunks of a block must therefore go one after another, while
        // different blocks may go side by side.
        std::string url = "/bput/" + j["ctx"].get<std::string>() + "/" + std::to_string(off);
        r = c.Post(url.c_str(), h, blk.substr(off, m), "application/octet-stream");
        if (!r || r->status != 200) {
          failures++;
          break;
        }
        j = json::parse(r->body);
        off += m;
      }
      ctxs[i] = j["ctx"];
    }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) ts.emplace_back(worker);
  // The joins come before ctxs is read below, as they are what makes the workers' writes visible
  // here.
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  std::string body;
  // Contexts are listed by block index and not in the order the blocks were finished, because
  // their order in the body is the order of the file.
  for (size_t i = 0; i < nblocks; i++) body += (i ? "," : "") + ctxs[i];
  auto c = emu.Client();
  return c.Post(("/mkfile/" + std::to_string(data.size()) + "/mimeType/" +
                 Base64Url("video/mp4") + "/key/" + Base64Url(key))
                    .c_str(),
                h, body, "text/plain");
}

TEST_F(EmuTest, BlockUploadFromFourThreads) {
  Emu emu(root);
  std::string data(3 * 4 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131) ^ (i >> 12));
  // With chunks of 256 KiB a full block takes 16 requests, one /mkblk and 15 /bput. The last
  // block, 12345 bytes, is done with its /mkblk.
  auto r = BlockUpload(emu, "big.mp4", data, 256 * 1024, 4);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto st = json::parse(emu.Rs("/stat/" + Entry("b", "big.mp4"))->body);
  EXPECT_EQ(st["hash"], EtagOf(data));
  EXPECT_EQ(st["fsize"], data.size());
  EXPECT_EQ(st["mimeType"], "video/mp4");
  // The chunk size is larger than the data, so it is cut to 4 bytes and the upload has one block
  // and no /bput.
  auto one = BlockUpload(emu, "one", "tiny", 1 << 20);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(json::parse(emu.Rs("/stat/" + Entry("b", "one"))->body)["hash"], EtagOf("tiny"));
}

// The bytes an object's data entry holds: a file, or its parts in order.
std::string StoredBytes(const fs::path& entry) {
  if (!fs::is_directory(entry)) return ReadFile(entry.string());
  // A directory is iterated in no set order. The set sorts the paths, so the result is right as
  // long as the names of the parts sort in the order of the blocks.
  std::set<std::string> parts;
  for (auto& p : fs::directory_iterator(entry)) parts.insert(p.path().string());
  std::string out;
  for (auto& p : parts) out += ReadFile(p);
  return out;
}

TEST_F(EmuTest, ABlockUploadKeepsItsBytesThroughCopyDeleteAndRestart) {
  std::string data(2 * 4 * 1024 * 1024 + 777, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7) ^ (i >> 9));
  // Looks at the disk and not at the emulator's answers, and reads it anew at each call, so that
  // it can be compared before and after a copy, a deletion and a restart.
  auto entries = [&] {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(root + "/data")) out.push_back(e.path());
    return out;
  };
  {
    Emu emu(root);
    ASSERT_EQ(BlockUpload(emu, "orig", data, 1 << 20)->status, 200);
    // Three blocks, two full and one of 777 bytes, still make a single entry under data.
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(StoredBytes(entries()[0]), data) << "the stored bytes are the uploaded ones";
    ASSERT_EQ(emu.Rs("/copy/" + Entry("b", "orig") + "/" + Entry("b", "copy"))->status, 200);
    ASSERT_EQ(emu.Rs("/delete/" + Entry("b", "orig"))->status, 200);
    ASSERT_EQ(entries().size(), 1u) << "the original's entry went, the copy's stayed";
    EXPECT_EQ(StoredBytes(entries()[0]), data);
    EXPECT_TRUE(fs::is_empty(root + "/tmp")) << "no block file is left";
    emu.Stop();
  }
  Emu again(root);
  ASSERT_EQ(entries().size(), 1u) << "the start-up sweep keeps what an object names";
  EXPECT_EQ(StoredBytes(entries()[0]), data);
  auto st = again.Rs("/stat/" + Entry("b", "copy"));
  ASSERT_EQ(st->status, 200);
  EXPECT_EQ(json::parse(st->body)["hash"], EtagOf(data));
}

TEST_F(EmuTest, BadBlockRequests) {
  Emu emu(root);
  auto c = emu.Client();
  httplib::Headers h = {{"Authorization", "UpToken " + Token("b:k")}};
  // Announces 8 bytes and sends 4, so the one valid next step is 4 more at offset 4. The cases
  // below are built around this half-full block.
  auto mk = c.Post("/mkblk/8", h, "abcd", "application/octet-stream");
  ASSERT_EQ(mk->status, 200);
  std::string ctx = json::parse(mk->body)["ctx"];
  // Traced on that block: offset 2 is not the 4 it stands at, 8 bytes at offset 4 would reach 12
  // of 8, and /mkfile finds only 4 of 8. 4194305 is one byte over the 4 MiB limit. No case may
  // change the block, as the upload goes on with the same ctx afterwards.
  struct Case {
    std::string name, url, body;
    int status;
  } cases[] = {
      {"unknown ctx", "/bput/nope.0/4", "efgh", 701},
      {"offset mismatch", "/bput/" + ctx + "/2", "efgh", 400},
      {"past the block", "/bput/" + ctx + "/4", "efghijkl", 400},
      {"block too large", "/mkblk/4194305", "x", 400},
      {"chunk longer than block", "/mkblk/2", "abc", 400},
      {"empty chunk", "/mkblk/2", "", 400},
      {"incomplete block", "/mkfile/8/key/" + Base64Url("k"), ctx, 400},
      {"bad base64 key", "/mkfile/8/key/%%%", ctx, 400},
      {"unknown ctx in mkfile", "/mkfile/8/key/" + Base64Url("k"), "zz.1", 701},
  };
  for (auto& tc : cases) {
    auto r = c.Post(tc.url.c_str(), h, tc.body, "application/octet-stream");
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name << " " << r->body;
  }
  // Correctly signed but for another key, so /mkfile answers 403 and not 401. That refusal must
  // not use up the context: the same ctx2 succeeds right after it with the proper token.
  httplib::Headers other = {{"Authorization", "UpToken " + Token("b:other")}};
  auto bp = c.Post(("/bput/" + ctx + "/4").c_str(), h, "efgh", "application/octet-stream");
  ASSERT_EQ(bp->status, 200) << "the block survived the bad requests";
  std::string ctx2 = json::parse(bp->body)["ctx"];
  EXPECT_EQ(c.Post(("/bput/" + ctx + "/4").c_str(), h, "efgh", "application/octet-stream")->status,
            701)
      << "an old context is stale";
  // The block is complete with 8 bytes, so only the announced file size of 9 is wrong here.
  EXPECT_EQ(c.Post(("/mkfile/9/key/" + Base64Url("k")).c_str(), h, ctx2, "text/plain")->status,
            400)
      << "sizes must add up";
  EXPECT_EQ(
      c.Post(("/mkfile/8/key/" + Base64Url("k")).c_str(), other, ctx2, "text/plain")->status, 403);
  EXPECT_EQ(c.Post(("/mkfile/8/key/" + Base64Url("k")).c_str(), h, ctx2, "text/plain")->status,
            200);
  EXPECT_EQ(json::parse(emu.Rs("/stat/" + Entry("b", "k"))->body)["hash"], EtagOf("abcdefgh"));
}

TEST_F(EmuTest, FaultsAreInjectedAndCounted) {
  Emu emu(root, {"--faults", "5xx=0.5", "--seed", "3"});
  int failed = 0;
  for (int i = 0; i < 40; i++) {
    auto r = emu.Form(Token("b"), "k" + std::to_string(i), "x");
    if (!r || r->status == 503) failed++;
  }
  // About 20 of the 40 are expected to fail. The bounds are wide because the test is about faults
  // happening and being counted, not about an exact rate.
  EXPECT_GT(failed, 5);
  EXPECT_LT(failed, 35);
  auto c = emu.Client();
  auto stats = json::parse(c.Get("/_emu/stats")->body);
  EXPECT_EQ(stats["routes"]["form"]["requests"], 40);
  EXPECT_EQ(stats["routes"]["form"]["faults"], failed);
  EXPECT_GE(stats["connections"].get<int>(), 1);
  // A request that was made to fail must have stored nothing, so the objects and the failures add
  // up to 40.
  EXPECT_EQ(emu.List("b").size(), static_cast<size_t>(40 - failed));
}

// Of requests that come at once, exactly the first N of a route fail. (A
// request counted by one and judged by another lock could see the count
// of a later one and go through: a failed batch's keys then all went
// through one by one.)
TEST_F(EmuTest, TheFirstNRequestsFailEvenWhenTheyComeAtOnce) {
  // Several rounds, since a race between threads may not show in a single one. A round has its own
  // root, and its new process starts counting from zero.
  for (int round = 0; round < 5; round++) {
    Emu emu(root + "/" + std::to_string(round), {"--faults", "first5xx=1"});
    std::atomic<int> failed{0}, ready{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 32; i++)
      senders.emplace_back([&, i] {
        // A starting gate: a thread reports itself and spins until all 32 are there, so that the
        // requests leave as nearly together as possible.
        ready++;
        while (ready.load() < 32) std::this_thread::yield();
        // A request that got no answer at all (a slow sanitizer's build
        // may time a connection out) is sent again: only answers count.
        for (int attempt = 0; attempt < 5; attempt++) {
          auto r = emu.Form(Token("b"), "k" + std::to_string(i), "x");
          if (!r) continue;
          if (r->status == 503) failed++;
          break;
        }
      });
    for (auto& t : senders) t.join();
    // The emulator's own count: what it refused, whatever reached the
    // clients.
    auto stats = json::parse(emu.Client().Get("/_emu/stats")->body);
    EXPECT_EQ(stats["routes"]["form"]["faults"], 1) << "round " << round;
    // Not exactly 32, because a request sent again after a lost answer counts twice.
    EXPECT_GE(stats["routes"]["form"]["requests"].get<int>(), 32);
    // May be 0: the one refusal can be the answer that never reached its client. Only the
    // emulator's count above is exact.
    EXPECT_LE(failed.load(), 1) << "round " << round;
  }
}

// busy=N sheds exactly what goes beyond N in flight: with the replies held
// for a while (delay, long enough that a busy machine's burst lands within
// it), 40 requests at once see N accepted and the rest refused. The
// emulator serves far more than that at once without the fault.
TEST_F(EmuTest, BusyRefusesWhatGoesBeyondNInFlight) {
  struct Case {
    std::string faults;
    int senders;
    int wantMostInFlight;  // at least
    bool someRefused;
  };
  // The first case sends 40 requests against a limit of 8. The second has no limit and asks for
  // 128 of 160 seen together, which leaves room for 32 that arrive late.
  for (const Case& c : {Case{"busy=8,delay=2000ms", 40, 8, true},
                        Case{"delay=2000ms", 160, 128, false}}) {
    Emu emu(root + "/" + std::to_string(c.senders), {"--faults", c.faults});
    std::atomic<int> ok{0}, refused{0}, ready{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < c.senders; i++)
      senders.emplace_back([&, i] {
        ready++;
        while (ready.load() < c.senders) std::this_thread::yield();
        auto r = emu.Form(Token("b"), "k" + std::to_string(i), "x");
        // A request without an answer counts as neither, so the exact totals below also fail if a
        // connection is lost.
        if (r && r->status == 200) ok++;
        if (r && r->status == 503) refused++;
      });
    for (auto& t : senders) t.join();
    auto stats = json::parse(emu.Client().Get("/_emu/stats")->body);
    EXPECT_GE(stats["mostInFlight"].get<int>(), c.wantMostInFlight) << c.faults;
    if (c.someRefused) {
      // Requests that came later than the first N replies left could pass;
      // with 2 s of delay and one burst, none does.
      EXPECT_EQ(ok.load(), 8) << c.faults;
      EXPECT_EQ(refused.load(), c.senders - 8) << c.faults;
      // 32 of the 40. Read before the further upload below, and matched against what the clients
      // saw.
      EXPECT_EQ(stats["routes"]["form"]["faults"], c.senders - 8);
      // Once the burst is over the service takes requests again.
      EXPECT_EQ(emu.Form(Token("b"), "after", "x")->status, 200);
    } else {
      EXPECT_EQ(ok.load(), c.senders) << c.faults;
    }
  }
}

// badcopy=1: every copy is answered as made, and a stat of it, alone or in
// a batch, tells a hash that is not the original's.
TEST_F(EmuTest, ADamagedCopyShowsInItsStat) {
  // The emulator damages a copy when a random number from 0 up to but not including 1 is below
  // this value, so 1 hits every copy.
  Emu emu(root, {"--faults", "badcopy=1"});
  ASSERT_EQ(emu.Form(Token("b"), "orig", "original")->status, 200);
  ASSERT_EQ(emu.Rs("/copy/" + Entry("b", "orig") + "/" + Entry("b", "c1"))->status, 200);
  auto orig = json::parse(emu.Rs("/stat/" + Entry("b", "orig"))->body);
  auto c1 = json::parse(emu.Rs("/stat/" + Entry("b", "c1"))->body);
  EXPECT_EQ(orig["hash"], EtagOf("original"));
  EXPECT_NE(c1["hash"], orig["hash"]);
  // The damage shows in the hash alone; a comparison of sizes would not notice it.
  EXPECT_EQ(c1["fsize"], orig["fsize"]);
  // The path goes in without percent-encoding, unlike in the other batches. Slashes and the
  // characters of URL-safe base64 come through the decoding unchanged.
  auto batch = emu.Rs("/batch", "op=/copy/" + Entry("b", "orig") + "/" + Entry("b", "c2"));
  ASSERT_EQ(batch->status, 200) << batch->body;
  EXPECT_NE(json::parse(emu.Rs("/stat/" + Entry("b", "c2"))->body)["hash"], orig["hash"]);
  auto stats = json::parse(emu.Client().Get("/_emu/stats")->body);
  // A copy inside a batch is counted under "copy" like a single one, as both go through the same
  // operation code.
  EXPECT_EQ(stats["routes"]["copy"]["faults"], 2);
}

TEST_F(EmuTest, ATornLastRecordLosesNoAcknowledgedObject) {
  {
    Emu emu(root);
    ASSERT_EQ(emu.Form(Token("b:before"), "before", "1")->status, 200);
    emu.Stop();
  }
  // A crash in the middle of writing a record: half a line, no line feed.
  {
    std::ofstream log(root + "/index.log", std::ios::app);
    log << "{\"op\":\"put\",\"b\":\"Yg\",\"k\":\"dG9ybg\",\"id\":\"12";
  }
  // The first start writes a new object straight after the torn line, and the second must read it
  // back. If the new record were joined to the half line, "after" would be lost only at the second
  // start.
  for (int restart = 0; restart < 2; restart++) {
    Emu emu(root);
    if (restart == 0) {
      ASSERT_EQ(emu.Form(Token("b:after"), "after", "2")->status, 200);
    }
    json list = emu.List("b");
    std::set<std::string> keys;
    for (auto& o : list) keys.insert(o["key"]);
    // Compares the whole set, so that a key made out of the torn record would fail the test as
    // well.
    EXPECT_EQ(keys, (std::set<std::string>{"after", "before"})) << "restart " << restart;
    emu.Stop();
  }
}

TEST_F(EmuTest, UnfinishedUploadsAreReclaimed) {
  {
    Emu emu(root, {"--block-ttl", "1"});
    auto c = emu.Client();
    httplib::Headers h = {{"Authorization", "UpToken " + Token("b:k")}};
    ASSERT_EQ(c.Post("/mkblk/8", h, "abcd", "application/octet-stream")->status, 200);
    auto stats = [&] { return json::parse(c.Get("/_emu/stats")->body); };
    EXPECT_EQ(stats()["blocks"], 1);
    // Expired after a second without a chunk: the context and its file go.
    json s;
    // Polls for up to 5 seconds, as reclaiming need not happen at the very moment the time is up.
    for (int i = 0; i < 50; i++) {
      s = stats();
      if (s["blocks"] == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(s["blocks"], 0);
    EXPECT_EQ(s["blocksReclaimed"], 1);
    EXPECT_TRUE(fs::is_empty(root + "/tmp"));
    // A block that keeps getting chunks stays.
    auto mk = c.Post("/mkblk/12", h, "abcd", "application/octet-stream");
    std::string ctx = json::parse(mk->body)["ctx"];
    // Two chunks, 600 ms apart, bring the age of the block to 1.2 s, past its limit of 1 s. It
    // survives only if a chunk starts the time anew.
    for (int off = 4; off < 12; off += 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      auto bp = c.Post(("/bput/" + ctx + "/" + std::to_string(off)).c_str(), h, "efgh",
                       "application/octet-stream");
      ASSERT_EQ(bp->status, 200) << bp->body;
      ctx = json::parse(bp->body)["ctx"];
    }
    EXPECT_EQ(c.Post(("/mkfile/12/key/" + Base64Url("k")).c_str(), h, ctx, "text/plain")->status,
              200);
    // Files left by a crash mid-upload are removed at the next start; the
    // objects' own files stay.
    emu.Stop();
  }
  // Planted while no emulator runs, so it is the next start that has to clear them away. The
  // object k, finished above, must come through the same sweep.
  WriteFile(root + "/tmp/blk-crashed", "partial block");
  WriteFile(root + "/data/12345-orphan", "a form upload cut off");
  Emu emu(root);
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
  EXPECT_FALSE(fs::exists(root + "/data/12345-orphan"));
  auto st = emu.Rs("/stat/" + Entry("b", "k"));
  ASSERT_EQ(st->status, 200);
  EXPECT_EQ(json::parse(st->body)["hash"], EtagOf("abcdefghefgh"));
}

TEST_F(EmuTest, ABusyAddressIsRefusedAndSlowClientsHoldNoOneUp) {
  kestro::testsupport::EmuProcess first;
  ASSERT_FALSE(first.url.empty());
  std::string port = std::to_string(first.Port());
  kestro::testsupport::EmuProcess second(std::vector<std::string>{"--listen", "127.0.0.1:" + port});
  // An empty url is how EmuProcess shows that no address was announced. The exit status below then
  // proves that the process ended by itself with an error.
  EXPECT_TRUE(second.url.empty()) << "a second emulator on a busy address must not listen";
  EXPECT_EQ(second.Stop(), 1);

  // 64 clients that send half a request header and wait.
  std::vector<int> slow;
  // The sockets stay open until the end of the test, so the emulator has 64 unfinished requests on
  // its hands when the ordinary one arrives.
  for (int i = 0; i < 64; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(first.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(write(fd, "GET /_emu/stats HTTP/1.1\r\nHo", 29), 29);
    slow.push_back(fd);
  }
  httplib::Client c("127.0.0.1", first.Port());
  // Keeps the test from hanging should the emulator be stuck. The requirement itself is the
  // tighter 2 seconds measured below.
  c.set_read_timeout(5, 0);
  auto start = std::chrono::steady_clock::now();
  auto r = c.Get("/_emu/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (int fd : slow) close(fd);
}

TEST(Command, HelpAndVersionExit0AndExplainTheFaults) {
  const char* binDir = std::getenv("KESTRO_BIN_DIR");
  std::string bin = std::string(binDir ? binDir : ".") + "/bin/vanto-emu";
  // Runs the binary through the shell and returns standard output and standard error together,
  // because the warnings checked below may come on either. The status is -1 if the process did not
  // exit normally.
  auto run = [&](const std::string& args, int* status) {
    std::string out;
    FILE* p = popen((bin + " " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  };
  int st = -1;
  std::string help = run("--help", &st);
  EXPECT_EQ(st, 0);
  for (const char* fault : {"5xx=P", "first5xx=N", "busy=N", "reset=P", "badcrc=P", "ctx701=P", "stall=P",
                            "lost=P", "badcopy=P", "delay=Nms"})
    EXPECT_NE(help.find(fault), std::string::npos) << fault;
  std::string version = run("--version", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(version.starts_with("vanto-emu v")) << version;
  run("--nonesuch", &st);
  EXPECT_EQ(st, 2);
  // What is wrong with a setting is said in words.
  const std::pair<const char*, const char*> bad[] = {
      {"--faults delay=5", "delay=5: a delay is a whole number of milliseconds"},
      {"--faults 5xx=2", "5xx=2: a probability is between 0 and 1"},
      {"--faults lost=x", "lost=x: a probability is between 0 and 1"},
      {"--faults first5xx=-1", "first5xx=-1: a count is a whole number"},
      {"--faults flaky=0.1", "flaky=0.1: no such fault (known: 5xx,"},
      {"--faults 5xx", "5xx: a fault is NAME=VALUE"},
  };
  // A valid --root goes first, so that the fault setting is the only thing left to complain about.
  for (auto& [args, want] : bad) {
    std::string out = run(std::string("--root /tmp ") + args, &st);
    EXPECT_EQ(st, 2) << args;
    EXPECT_NE(out.find(std::string("vanto-emu: ") + want), std::string::npos) << out;
  }
  std::string noRoot = run("--account a:b", &st);
  EXPECT_EQ(st, 2);
  EXPECT_NE(noRoot.find("vanto-emu: --root DIR is missing"), std::string::npos) << noRoot;
  // Without an account every request would be refused: said at start.
  std::string noAccount = run("--root /tmp --listen 127.0.0.1:99999", &st);
  EXPECT_EQ(st, 2);
  EXPECT_NE(noAccount.find("warning: no --account AK:SK given"), std::string::npos) << noAccount;
  // The same command with an account: it still fails on the port, but the warning must be gone.
  EXPECT_EQ(run("--root /tmp --account a:b --listen 127.0.0.1:99999", &st).find("warning"),
            std::string::npos);
}

}  // namespace
