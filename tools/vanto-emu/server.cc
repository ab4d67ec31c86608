#include "server.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "util.h"

namespace vantoemu {
namespace {

using nlohmann::json;
constexpr int64_t kBlockSize = 4 * 1024 * 1024;

void Fail(httplib::Response& res, int code, const std::string& msg) {
  res.status = code;
  res.set_content(json{{"error", msg}}.dump(), "application/json");
}

void Reply(httplib::Response& res, const json& j) {
  res.status = 200;
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

int64_t NowHns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

bool ParseUint(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// "bucket:key" from an entry URI; false on bad Base64 or no colon.
bool DecodeEntry(const std::string& uri, std::string* bucket, std::string* key) {
  std::string s;
  if (!B64Decode(uri, &s)) return false;
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  *bucket = s.substr(0, colon);
  *key = s.substr(colon + 1);
  return true;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Writes all of [p, p+n) at `off`; false on failure.
bool PWriteAll(int fd, const char* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd, p, n, off);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
    off += k;
  }
  return true;
}

std::string B64(std::string_view s) { return kestro::etag::Base64Url(s); }

// Counts accepted connections: the server hands each one to the pool.
class CountingPool : public httplib::ThreadPool {
 public:
  CountingPool(size_t n, std::atomic<int64_t>* count) : ThreadPool(n), count_(count) {}
  void enqueue(std::function<void()> fn) override {
    count_->fetch_add(1);
    ThreadPool::enqueue(std::move(fn));
  }

 private:
  std::atomic<int64_t>* count_;
};

}  // namespace

bool Faults::Parse(const std::string& list, Faults* out, std::string* err) {
  if (list.empty()) return true;
  for (const std::string& item : Split(list, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      *err = "fault without value: " + item;
      return false;
    }
    std::string name = item.substr(0, eq), val = item.substr(eq + 1);
    try {
      if (name == "delay") {
        if (!val.ends_with("ms")) throw std::invalid_argument("delay needs ms");
        out->delayMs = std::stoi(val.substr(0, val.size() - 2));
        continue;
      }
      if (name == "first5xx") {
        size_t used = 0;
        out->first5xx = std::stoi(val, &used);
        if (used != val.size() || out->first5xx < 0) throw std::invalid_argument("count");
        continue;
      }
      size_t used = 0;
      double p = std::stod(val, &used);
      if (used != val.size() || p < 0 || p > 1) throw std::invalid_argument("probability");
      if (name == "5xx") out->p5xx = p;
      else if (name == "reset") out->reset = p;
      else if (name == "badcrc") out->badcrc = p;
      else if (name == "ctx701") out->ctx701 = p;
      else if (name == "stall") out->stall = p;
      else throw std::invalid_argument("unknown fault");
    } catch (const std::exception& e) {
      *err = "bad fault " + item + ": " + e.what();
      return false;
    }
  }
  return true;
}

Emulator::Emulator(Options opts) : opts_(std::move(opts)), rng_(opts_.seed) {}

Emulator::~Emulator() { Stop(); }

bool Emulator::Start(const std::string& host, int port, std::string* err) {
  if (!store_.Open(opts_.root, err)) return false;
  svr_.new_task_queue = [this] { return new CountingPool(64, &connections_); };
  svr_.set_keep_alive_max_count(1000000);
  // Idle connections hold a thread and delay a stop; clients reuse theirs
  // within milliseconds.
  svr_.set_keep_alive_timeout(2);
  svr_.set_tcp_nodelay(true);
  svr_.set_read_timeout(30);
  svr_.set_write_timeout(30);
  svr_.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Reqid", "emu" + std::to_string(reqSeq_.fetch_add(1) + 1));
  });
  routes();
  int bound = port == 0 ? svr_.bind_to_any_port(host) : (svr_.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    *err = "cannot listen on " + host + ":" + std::to_string(port);
    return false;
  }
  url_ = "http://" + host + ":" + std::to_string(bound);
  if (opts_.upUrl.empty()) opts_.upUrl = url_;
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  // A stop before the server runs would be lost; announce only a running server.
  while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Emulator::Stop() {
  stopping_ = true;
  svr_.stop();
  if (thread_.joinable()) thread_.join();
}

void Emulator::Wait() {
  if (thread_.joinable()) thread_.join();
}

void Emulator::count(const char* route, bool isFault) {
  std::lock_guard<std::mutex> g(mu_);
  auto& s = stats_[route];
  if (isFault) {
    s.second++;
  } else {
    s.first++;
  }
}

bool Emulator::fault(const char* route, const httplib::Request&, httplib::Response& res,
                     bool allowBadCrc, bool* badcrc, bool allowCtx701) {
  count(route, false);
  const Faults& f = opts_.faults;
  if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
  double r5, rr, rs, rc, r7;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::uniform_real_distribution<double> u(0, 1);
    r5 = u(rng_);
    if (stats_[route].first <= f.first5xx) r5 = -1;  // one of the first N: always
    rr = u(rng_), rs = u(rng_), rc = u(rng_), r7 = u(rng_);
  }
  if (badcrc) *badcrc = allowBadCrc && rc < f.badcrc;
  if (r5 < f.p5xx || r5 < 0) {
    count(route, true);
    res.set_header("Connection", "close");
    Fail(res, 503, "service unavailable (injected)");
    return true;
  }
  if (rr < f.reset || rs < f.stall) {
    count(route, true);
    bool stall = !(rr < f.reset);
    res.set_header("Connection", "close");
    res.set_content_provider(64, "application/json",
                             [this, stall](size_t, size_t, httplib::DataSink&) {
                               for (int i = 0; stall && i < 1200 && !stopping_; i++)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               return false;  // drop the connection
                             });
    return true;
  }
  if (allowCtx701 && r7 < f.ctx701) {
    count(route, true);
    res.set_header("Connection", "close");
    Fail(res, 701, "invalid ctx (injected)");
    return true;
  }
  if (badcrc && *badcrc) count(route, true);
  return false;
}

bool Emulator::checkManagement(const httplib::Request& req, httplib::Response& res) {
  std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Zelk ")) {
    Fail(res, 401, "bad token");
    return false;
  }
  std::string cred = auth.substr(5);
  auto colon = cred.find(':');
  if (colon == std::string::npos) {
    Fail(res, 401, "bad token");
    return false;
  }
  auto acct = opts_.accounts.find(cred.substr(0, colon));
  if (acct == opts_.accounts.end()) {
    Fail(res, 401, "bad token");
    return false;
  }
  std::string data = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos && q + 1 < req.target.size()) data += req.target.substr(q);
  data += "\n";
  if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded")
    data += req.body;
  std::string want = B64(HmacSha1(acct->second, data));
  if (!ConstantTimeEqual(want, cred.substr(colon + 1))) {
    Fail(res, 401, "bad token");
    return false;
  }
  return true;
}

bool Emulator::checkToken(const std::string& token, Token* t, httplib::Response& res) {
  auto parts = Split(token, ':');
  if (parts.size() != 3) {
    Fail(res, 401, "bad token");
    return false;
  }
  auto acct = opts_.accounts.find(parts[0]);
  if (acct == opts_.accounts.end() ||
      !ConstantTimeEqual(B64(HmacSha1(acct->second, parts[2])), parts[1])) {
    Fail(res, 401, "bad token");
    return false;
  }
  std::string why;
  if (!DecodePolicy(parts[2], static_cast<uint64_t>(std::time(nullptr)), t, &why)) {
    Fail(res, 401, why);
    return false;
  }
  return true;
}

bool Emulator::DecodePolicy(const std::string& encoded, uint64_t now, Token* t,
                            std::string* why) {
  std::string policyText;
  *why = "bad token";
  if (!B64Decode(encoded, &policyText)) return false;
  json policy = json::parse(policyText, nullptr, false);
  if (!policy.is_object()) return false;
  auto scope = policy.find("scope");
  auto deadline = policy.find("deadline");
  if (scope == policy.end() || !scope->is_string()) return false;
  if (deadline == policy.end() || !deadline->is_number_unsigned()) return false;
  if (deadline->get<uint64_t>() < now) {
    *why = "token out of date";
    return false;
  }
  const std::string& s = scope->get_ref<const std::string&>();
  auto colon = s.find(':');
  t->bucket = s.substr(0, colon);
  t->hasKey = colon != std::string::npos;
  t->key = t->hasKey ? s.substr(colon + 1) : "";
  auto exclusive = policy.find("exclusive");
  t->insertOnly = exclusive != policy.end() && exclusive->is_number_integer() &&
                  exclusive->get<int64_t>() != 0;
  return !t->bucket.empty();
}

bool Emulator::keyAllowed(const Token& t, const std::string& bucket, const std::string& key,
                          httplib::Response& res) {
  if (bucket != t.bucket || (t.hasKey && key != t.key)) {
    Fail(res, 403, "key doesn't match with scope");
    return false;
  }
  return true;
}

void Emulator::routes() {
  svr_.Post("/", [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { handleForm(req, res, reader); });
  svr_.Post(R"(/mkblk/(\d+))", [this](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    handleMkblk(req, res, reader);
  });
  svr_.Post(R"(/bput/([^/]+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
    handleBput(req, res, reader);
  });
  svr_.Post(R"(/mkfile/(\d+)((/[^/]+/[^/]*)*))",
            [this](const httplib::Request& req, httplib::Response& res) { handleMkfile(req, res); });
  for (const char* op : {"stat", "delete", "move", "copy", "chgm"}) {
    std::string o = op;
    svr_.Post("/" + o + "/.*", [this, o](const httplib::Request& req, httplib::Response& res) {
      handleRs(o, req, res);
    });
  }
  svr_.Post("/batch", [this](const httplib::Request& req, httplib::Response& res) {
    handleBatch(req, res);
  });
  // Test-only, unauthenticated.
  svr_.Get("/_emu/stats", [this](const httplib::Request&, httplib::Response& res) {
    json routes = json::object();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [r, s] : stats_) routes[r] = {{"requests", s.first}, {"faults", s.second}};
    }
    Reply(res, {{"connections", connections_.load()}, {"routes", routes}});
  });
  svr_.Get("/_emu/list", [this](const httplib::Request& req, httplib::Response& res) {
    json items = json::array();
    for (auto& [k, o] : store_.List(req.get_param_value("bucket")))
      items.push_back({{"key", k},
                       {"key_b64", B64(k)},
                       {"hash", o.hash},
                       {"fsize", o.fsize},
                       {"mimeType", o.mimeType}});
    Reply(res, items);
  });
  svr_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) Fail(res, res.status == 404 ? 404 : res.status, "bad request");
  });
}

void Emulator::handleForm(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
  if (fault("form", req, res)) return;
  if (!req.is_multipart_form_data()) {
    res.set_header("Connection", "close");
    return Fail(res, 400, "multipart/form-data expected");
  }
  std::map<std::string, std::string> fields;
  std::string current;
  bool haveFile = false, rejected = false;
  int rejectCode = 0;
  std::string rejectMsg;
  int fd = -1;
  std::string id, path, mime;
  kestro::etag::Digest digest;
  uLong crc = crc32(0, nullptr, 0);
  int64_t size = 0;
  Token tok;
  auto reject = [&](int code, const std::string& msg) {
    rejected = true;
    rejectCode = code;
    rejectMsg = msg;
    return false;
  };
  // Token failures fill res themselves; keep what they said.
  auto rejectedBy = [&](bool ok) {
    if (!ok) reject(res.status, json::parse(res.body).value("error", "bad token"));
    return ok;
  };
  bool ok = reader(
      [&](const httplib::MultipartFormData& part) {
        current = part.name;
        if (part.name != "file") {
          if (fields.count(part.name)) return reject(400, "duplicate field " + part.name);
          fields[part.name];
          return true;
        }
        if (haveFile) return reject(400, "duplicate file");
        haveFile = true;
        // The credential and the key precede the file in a correct form.
        if (!fields.count("token")) return reject(401, "no token");
        if (!rejectedBy(checkToken(fields["token"], &tok, res))) return false;
        std::string key = fields.count("key") ? fields["key"] : tok.key;
        if (!rejectedBy(keyAllowed(tok, tok.bucket, key, res))) return false;
        mime = part.content_type;
        path = store_.NewDataFile(&id);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return reject(500, "cannot store");
        return true;
      },
      [&](const char* data, size_t len) {
        if (current == "file") {
          if (!PWriteAll(fd, data, len, size)) return reject(500, "cannot store");
          digest.Write(data, len);
          crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len));
          size += static_cast<int64_t>(len);
          return true;
        }
        std::string& v = fields[current];
        if (v.size() + len > 65536) return reject(400, "field too long");
        v.append(data, len);
        return true;
      });
  if (fd >= 0) ::close(fd);
  auto drop = [&] {
    if (!path.empty()) ::unlink(path.c_str());
  };
  if (!ok || rejected) {
    drop();
    res.set_header("Connection", "close");
    if (rejected) return Fail(res, rejectCode, rejectMsg);
    return Fail(res, 400, "malformed multipart body");
  }
  if (!haveFile) {
    drop();
    return Fail(res, 400, "no file");
  }
  if (fields.count("crc32")) {
    uint64_t want;
    if (!ParseUint(fields["crc32"], &want) || want > 0xFFFFFFFFu) {
      drop();
      return Fail(res, 400, "bad crc32");
    }
    if (want != crc) {
      drop();
      return Fail(res, 406, "crc32 not match");
    }
  }
  std::string key = fields.count("key") ? fields["key"] : tok.key;
  Object o{id, size, kestro::etag::EtagText(size, digest.Sum()), NowHns(),
           mime.empty() ? "application/octet-stream" : mime};
  int code = store_.Commit(tok.bucket, key, o, tok.insertOnly);
  if (code != kOK) return Fail(res, code, "file exists");
  Reply(res, {{"hash", o.hash}, {"key", key}});
}

void Emulator::blockReply(httplib::Response& res, const std::string& id, const Block& b,
                          uint32_t crc, bool badcrc) {
  auto sum = b.sha.Sum();
  Reply(res, {{"ctx", id + "." + std::to_string(b.gen)},
              {"checksum", B64(std::string(reinterpret_cast<const char*>(sum.data()), sum.size()))},
              {"crc32", badcrc ? (crc ^ 0x5a5a5a5au) : crc},
              {"offset", b.offset},
              {"host", opts_.upUrl}});
}

void Emulator::handleMkblk(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  bool badcrc = false;
  if (fault("mkblk", req, res, true, &badcrc)) return;
  res.set_header("Connection", "close");  // replaced below on success
  std::string auth = req.get_header_value("Authorization");
  Token tok;
  if (!auth.starts_with("UpToken ")) return Fail(res, 401, "bad token");
  if (!checkToken(auth.substr(8), &tok, res)) return;
  uint64_t size;
  if (!ParseUint(req.matches[1], &size) || size == 0 || size > kBlockSize)
    return Fail(res, 400, "bad block size");
  auto b = std::make_shared<Block>();
  b->size = static_cast<int64_t>(size);
  b->bucket = tok.bucket;
  std::string id;
  store_.NewDataFile(&id);
  b->path = store_.TempPath("blk-" + id);
  int fd = ::open(b->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(res, 500, "cannot store");
  uLong crc = crc32(0, nullptr, 0);
  int64_t got = 0;
  bool tooLong = false;
  bool ok = reader([&](const char* data, size_t len) {
    if (got + static_cast<int64_t>(len) > b->size) return tooLong = true, false;
    if (!PWriteAll(fd, data, len, got)) return false;
    b->sha.Write(data, len);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len));
    got += static_cast<int64_t>(len);
    return true;
  });
  ::close(fd);
  if (!ok || got == 0) {
    ::unlink(b->path.c_str());
    return Fail(res, 400, tooLong ? "chunk past the block" : "bad chunk body");
  }
  b->offset = got;
  {
    std::lock_guard<std::mutex> g(mu_);
    blocks_[id] = b;
  }
  res.headers.erase("Connection");
  blockReply(res, id, *b, static_cast<uint32_t>(crc), badcrc);
}

void Emulator::handleBput(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
  bool badcrc = false;
  if (fault("bput", req, res, true, &badcrc, true)) return;
  res.set_header("Connection", "close");
  std::string auth = req.get_header_value("Authorization");
  Token tok;
  if (!auth.starts_with("UpToken ")) return Fail(res, 401, "bad token");
  if (!checkToken(auth.substr(8), &tok, res)) return;
  std::string ctx = req.matches[1];
  auto dot = ctx.rfind('.');
  std::shared_ptr<Block> b;
  std::string id = dot == std::string::npos ? "" : ctx.substr(0, dot);
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = blocks_.find(id);
    if (it != blocks_.end()) b = it->second;
  }
  if (!b) return Fail(res, 701, "invalid ctx");
  // One chunk of a block at a time: a late retry waits and then finds its
  // context stale.
  std::lock_guard<std::mutex> blockLock(b->mu);
  if (ctx.substr(dot + 1) != std::to_string(b->gen)) return Fail(res, 701, "invalid ctx");
  if (b->bucket != tok.bucket) return Fail(res, 403, "ctx of another bucket");
  uint64_t offset;
  if (!ParseUint(req.matches[2], &offset) || static_cast<int64_t>(offset) != b->offset)
    return Fail(res, 400, "offset mismatch");
  int fd = ::open(b->path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(res, 701, "invalid ctx");
  kestro::etag::Sha1 sha(b->sha);
  uLong crc = crc32(0, nullptr, 0);
  int64_t got = 0;
  bool tooLong = false;
  bool ok = reader([&](const char* data, size_t len) {
    if (b->offset + got + static_cast<int64_t>(len) > b->size) return tooLong = true, false;
    if (!PWriteAll(fd, data, len, b->offset + got)) return false;
    sha.Write(data, len);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len));
    got += static_cast<int64_t>(len);
    return true;
  });
  ::close(fd);
  if (!ok || got == 0) return Fail(res, 400, tooLong ? "chunk past the block" : "bad chunk body");
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ctx.substr(dot + 1) != std::to_string(b->gen)) return Fail(res, 701, "invalid ctx");
    b->sha = sha;
    b->offset += got;
    b->gen++;
  }
  res.headers.erase("Connection");
  blockReply(res, id, *b, static_cast<uint32_t>(crc), badcrc);
}

void Emulator::handleMkfile(const httplib::Request& req, httplib::Response& res) {
  if (fault("mkfile", req, res)) return;
  std::string auth = req.get_header_value("Authorization");
  Token tok;
  if (!auth.starts_with("UpToken ")) return Fail(res, 401, "bad token");
  if (!checkToken(auth.substr(8), &tok, res)) return;
  uint64_t fsize;
  if (!ParseUint(req.matches[1], &fsize)) return Fail(res, 400, "bad fsize");
  std::string mime = "application/octet-stream", key = tok.key;
  bool haveKey = tok.hasKey;
  auto segs = Split(req.matches[2].str().empty() ? "" : req.matches[2].str().substr(1), '/');
  for (size_t i = 0; i + 1 < segs.size(); i += 2) {
    std::string v;
    if (!B64Decode(segs[i + 1], &v)) return Fail(res, 400, "bad base64 in " + segs[i]);
    if (segs[i] == "mimeType") mime = v;
    if (segs[i] == "key") key = v, haveKey = true;
  }
  if (!haveKey) return Fail(res, 400, "no key");
  if (!keyAllowed(tok, tok.bucket, key, res)) return;
  if (req.body.empty()) return Fail(res, 400, "no ctx");
  std::vector<std::shared_ptr<Block>> blocks;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& ctx : Split(req.body, ',')) {
      auto dot = ctx.rfind('.');
      auto it = dot == std::string::npos ? blocks_.end() : blocks_.find(ctx.substr(0, dot));
      if (it == blocks_.end() || ctx.substr(dot + 1) != std::to_string(it->second->gen))
        return Fail(res, 701, "invalid ctx");
      if (it->second->offset != it->second->size) return Fail(res, 400, "incomplete block");
      if (it->second->bucket != tok.bucket) return Fail(res, 403, "ctx of another bucket");
      blocks.push_back(it->second);
      ids.push_back(it->first);
    }
  }
  int64_t total = 0;
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i + 1 < blocks.size() && blocks[i]->size != kBlockSize)
      return Fail(res, 400, "only the last block may be short");
    total += blocks[i]->size;
  }
  if (total != static_cast<int64_t>(fsize)) return Fail(res, 400, "fsize mismatch");
  std::string id;
  std::string path = store_.NewDataFile(&id);
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Fail(res, 500, "cannot store");
  kestro::etag::Sha1 fold;
  std::array<unsigned char, 20> single{};
  std::vector<char> buf(1 << 20);
  int64_t off = 0;
  for (auto& b : blocks) {
    auto d = b->sha.Sum();
    single = d;
    fold.Write(d.data(), d.size());
    int in = ::open(b->path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t left = b->size;
    while (in >= 0 && left > 0) {
      ssize_t k = ::read(in, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (k <= 0 || !PWriteAll(out, buf.data(), static_cast<size_t>(k), off)) break;
      left -= k;
      off += k;
    }
    if (in >= 0) ::close(in);
    if (left != 0) {
      ::close(out);
      ::unlink(path.c_str());
      return Fail(res, 500, "cannot store");
    }
  }
  ::close(out);
  std::string hash = blocks.size() == 1 ? kestro::etag::EtagText(total, single)
                                        : kestro::etag::EtagText(total, fold.Sum());
  Object o{id, total, hash, NowHns(), mime};
  int code = store_.Commit(tok.bucket, key, o, tok.insertOnly);
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& i : ids) blocks_.erase(i);
  }
  for (auto& b : blocks) ::unlink(b->path.c_str());
  if (code != kOK) return Fail(res, code, "file exists");
  Reply(res, {{"hash", hash}, {"key", key}});
}

int Emulator::rsOp(const std::string& path, json* data, std::string* error) {
  auto segs = Split(path.substr(1), '/');
  const std::string& op = segs[0];
  std::string b1, k1, b2, k2;
  auto bad = [&](const char* why) {
    *error = why;
    return 400;
  };
  if (segs.size() < 2 || !DecodeEntry(segs[1], &b1, &k1)) return bad("bad entry uri");
  int code = 400;
  if (op == "stat" && segs.size() == 2) {
    auto o = store_.Get(b1, k1);
    if (!o) {
      *error = "no such file or directory";
      return kNoSuchEntry;
    }
    *data = {{"hash", o->hash},
             {"fsize", o->fsize},
             {"putTime", o->putTime},
             {"mimeType", o->mimeType},
             {"customer", ""}};
    return 200;
  } else if (op == "delete" && segs.size() == 2) {
    code = store_.Delete(b1, k1);
  } else if ((op == "move" || op == "copy") && segs.size() == 3) {
    if (!DecodeEntry(segs[2], &b2, &k2)) return bad("bad entry uri");
    code = op == "move" ? store_.Move(b1, k1, b2, k2) : store_.Copy(b1, k1, b2, k2);
  } else if (op == "chgm" && segs.size() == 4 && segs[2] == "mime") {
    std::string mime;
    if (!B64Decode(segs[3], &mime) || mime.empty()) return bad("bad mime");
    code = store_.ChangeMime(b1, k1, mime);
  } else {
    return bad("bad request");
  }
  if (code == kNoSuchEntry) *error = "no such file or directory";
  if (code == kEntryExists) *error = "file exists";
  return code;
}

void Emulator::handleRs(const std::string& op, const httplib::Request& req,
                        httplib::Response& res) {
  if (fault(op.c_str(), req, res)) return;
  if (!checkManagement(req, res)) return;
  json data;
  std::string error;
  int code = rsOp(req.path, &data, &error);
  if (code == 200) {
    if (data.is_null()) {
      res.status = 200;
      return;
    }
    return Reply(res, data);
  }
  Fail(res, code, error);
}

void Emulator::handleBatch(const httplib::Request& req, httplib::Response& res) {
  if (fault("batch", req, res)) return;
  if (!checkManagement(req, res)) return;
  if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
    return Fail(res, 400, "form expected");
  json out = json::array();
  bool allOk = true;
  auto range = req.params.equal_range("op");
  if (range.first == range.second) return Fail(res, 400, "no op");
  for (auto it = range.first; it != range.second; ++it) {
    json data;
    std::string error;
    const std::string& p = it->second;
    int code = (p.size() > 1 && p[0] == '/') ? rsOp(p, &data, &error) : (error = "bad op", 400);
    json item = {{"code", code}};
    if (code == 200) {
      if (!data.is_null()) item["data"] = data;
    } else {
      allOk = false;
      item["data"] = {{"error", error}};
      item["error"] = error;
    }
    out.push_back(item);
  }
  Reply(res, out);
  if (!allOk) res.status = 298;
}

}  // namespace vantoemu
