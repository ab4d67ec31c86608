// The emulator's HTTP service: resource management (signed with
// "Authorization: Zelk AK:sign"), uploads with upload tokens (form upload,
// make-block, chunk upload, make-file), optional fault injection, and two
// unauthenticated test-only routes under /_emu/.
//
// server.cc starts the service, routes requests and injects faults;
// auth.cc checks signatures and upload tokens; upload.cc serves the
// uploads; bucket.cc the bucket operations.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "etag/etag.h"
#include "store.h"

namespace vantoemu {

// The most operations a batch request may carry; more are refused (400).
inline constexpr size_t kBatchMaxOps = 1000;
// And at most this many bytes of form.
inline constexpr size_t kBatchMaxBody = 4 << 20;

struct Faults {
  double p5xx = 0, reset = 0, badcrc = 0, ctx701 = 0, stall = 0;
  // An upload stored, then its reply lost (the connection drops).
  double lost = 0;
  // A copy answered as made whose object holds other bytes.
  double badcopy = 0;
  int delayMs = 0;
  int first5xx = 0;  // the first N requests of every route answer 503
  // A request that finds more than N others in flight answers 503 (0: no
  // limit), the way a service sheds load beyond its capacity.
  int busy = 0;
  // Parses a list such as "5xx=0.1,reset=0.05,delay=20ms"; false when malformed.
  static bool Parse(const std::string& list, Faults* out, std::string* err);
};

struct Options {
  std::string root;
  std::map<std::string, std::string> accounts;  // access key -> secret key
  std::string upUrl;                             // "" = the listening URL
  Faults faults;
  uint64_t seed = 1;
  // Blocks of uploads that no make-file finished expire after this long
  // without a chunk, like the service's contexts.
  int64_t blockTtlSeconds = 3 * 24 * 3600;
};

class Emulator {
 public:
  struct Token {
    std::string bucket, key;  // key empty: whole bucket
    bool hasKey = false;
    bool insertOnly = false;
  };
  // Decodes the put policy of an upload token (Base64 of JSON with
  // "scope", "deadline" and "exclusive"); false with the reason when it is
  // malformed or out of date at `now`.
  static bool DecodePolicy(const std::string& encoded, uint64_t now, Token* t, std::string* why);
  explicit Emulator(Options opts);
  ~Emulator();
  // Binds, then serves on a thread of its own; false with a message.
  bool Start(const std::string& host, int port, std::string* err);
  void Stop();
  std::string Url() const { return url_; }
  // Blocks until Stop.
  void Wait();

 private:
  struct Block {
    std::string path;
    int64_t size = 0;
    int64_t offset = 0;
    uint64_t gen = 0;  // bumped on every accepted chunk; part of the ctx
    std::string bucket;
    kestro::etag::Sha1 sha;
    std::chrono::steady_clock::time_point used;  // the last chunk, guarded by mu_
    std::mutex mu;
  };
  // Removes the expired blocks and their files; runs on reaper_.
  void reclaimBlocks();

  void routes();
  bool fault(const char* route, const httplib::Request& req, httplib::Response& res,
             bool allowBadCrc = false, bool* badcrc = nullptr, bool allowCtx701 = false);
  void count(const char* route, bool fault);
  // After a commit: whether the reply is to be lost; if so *res drops the
  // connection.
  bool loseReply(const char* route, httplib::Response& res);
  // Verifies a management signature; on failure fills res.
  bool checkManagement(const httplib::Request& req, httplib::Response& res);
  // Verifies an upload token; on failure fills res.
  bool checkToken(const std::string& token, Token* t, httplib::Response& res);
  bool keyAllowed(const Token& t, const std::string& bucket, const std::string& key,
                  httplib::Response& res);
  void blockReply(httplib::Response& res, const std::string& id, const Block& b, uint32_t crc,
                  bool badcrc);

  void handleForm(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);
  void handleMkblk(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
  void handleBput(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);
  void handleMkfile(const httplib::Request& req, httplib::Response& res);
  void handleRs(const std::string& op, const httplib::Request& req, httplib::Response& res);
  void handleBatch(const httplib::Request& req, httplib::Response& res);
  // One management operation by path ("/stat/..."): code and JSON body.
  int rsOp(const std::string& path, nlohmann::json* data, std::string* error);

  Options opts_;
  Store store_;
  httplib::Server svr_;
  std::thread thread_;
  std::string url_;
  std::mutex mu_;  // guards blocks_, stats_, rng_
  std::map<std::string, std::shared_ptr<Block>> blocks_;
  std::map<std::string, std::pair<int64_t, int64_t>> stats_;  // route -> requests, faults
  std::mt19937_64 rng_;
  std::atomic<int64_t> connections_{0};
  // Requests between their routing and their reply's leaving (the delay
  // fault included), and the most seen at once.
  std::atomic<int64_t> inFlight_{0}, mostInFlight_{0};
  std::atomic<int64_t> bytesIn_{0};
  std::atomic<int64_t> batchOps_{0};  // operations carried by accepted batches  // request bodies of the upload routes
  std::atomic<bool> poolReady_{false};
  std::atomic<uint64_t> reqSeq_{0};
  std::atomic<bool> stopping_{false};
  int64_t blocksReclaimed_ = 0;  // guarded by mu_
  std::thread reaper_;
  std::condition_variable reaperCv_;
};

}  // namespace vantoemu
