#include "server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "reply.h"

namespace vantoemu {

namespace {
// When the reply of the request this thread handles may leave (the delay
// fault); a request is handled by one thread from routing to reply.
thread_local std::optional<std::chrono::steady_clock::time_point> replyDue;
// Whether the request this thread handles is counted in flight.
thread_local bool inFlight = false;
// Threads that serve connections: at least 128 requests at once, with
// room for idle keep-alive connections besides.
constexpr size_t kServingThreads = 256;
}  // namespace

namespace {

using nlohmann::json;

// Counts accepted connections: the server hands each one to the pool.
class CountingPool : public httplib::ThreadPool {
 public:
  // `ready` is set once every thread of the pool exists.
  CountingPool(size_t n, std::atomic<int64_t>* count, std::atomic<bool>* ready)
      : ThreadPool(n), count_(count) {
    ready->store(true);
  }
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
      *err = item + ": a fault is NAME=VALUE, such as 5xx=0.1 or delay=20ms";
      return false;
    }
    std::string name = item.substr(0, eq), val = item.substr(eq + 1);
    // What is wrong, said the way the setting is written.
    auto bad = [&](const std::string& why) {
      *err = item + ": " + why;
      return false;
    };
    auto number = [&](const std::string& text, double* v) {
      size_t used = 0;
      try {
        *v = std::stod(text, &used);
      } catch (const std::exception&) {
        return false;
      }
      return used == text.size();
    };
    double v = 0;
    if (name == "delay") {
      if (!val.ends_with("ms") || !number(val.substr(0, val.size() - 2), &v) || v < 0 ||
          v > 600000 || v != static_cast<int>(v))
        return bad("a delay is a whole number of milliseconds, such as delay=20ms");
      out->delayMs = static_cast<int>(v);
      continue;
    }
    if (name == "first5xx" || name == "busy") {
      if (!number(val, &v) || v < 0 || v > 1e9 || v != static_cast<int>(v))
        return bad("a count is a whole number, 0 or more");
      (name == "busy" ? out->busy : out->first5xx) = static_cast<int>(v);
      continue;
    }
    double* p = name == "5xx"      ? &out->p5xx
                : name == "reset"  ? &out->reset
                : name == "badcrc" ? &out->badcrc
                : name == "ctx701" ? &out->ctx701
                : name == "stall"  ? &out->stall
                : name == "lost"   ? &out->lost
                : name == "badcopy" ? &out->badcopy
                                   : nullptr;
    if (p == nullptr)
      return bad("no such fault (known: 5xx, reset, badcrc, ctx701, stall, lost, badcopy, "
                 "delay, first5xx, busy)");
    if (!number(val, &v) || !(v >= 0 && v <= 1)) return bad("a probability is between 0 and 1");
    *p = v;
  }
  return true;
}

Emulator::Emulator(Options opts) : opts_(std::move(opts)), rng_(opts_.seed) {}

Emulator::~Emulator() { Stop(); }

void Emulator::reclaimBlocks() {
  auto cutoff = std::chrono::steady_clock::now() - std::chrono::seconds(opts_.blockTtlSeconds);
  std::vector<std::shared_ptr<Block>> expired;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      if (it->second->used < cutoff) {
        expired.push_back(it->second);
        it = blocks_.erase(it);
      } else {
        ++it;
      }
    }
    blocksReclaimed_ += static_cast<int64_t>(expired.size());
  }
  // A chunk still being written to one finds its context gone afterwards.
  for (auto& b : expired) {
    std::lock_guard<std::mutex> g(b->mu);
    ::unlink(b->path.c_str());
  }
}

bool Emulator::Start(const std::string& host, int port, std::string* err) {
  if (!store_.Open(opts_.root, err)) return false;
  // A thread a connection: room for many slow clients besides the busy ones
  // (a connection that sends half a request holds its thread until the
  // read time-out).
  svr_.new_task_queue = [this] { return new CountingPool(kServingThreads, &connections_, &poolReady_); };
  // Without SO_REUSEPORT: a second emulator on a busy address must fail,
  // not share the port and split the requests between two stores.
  socket_t listening = INVALID_SOCKET;
  svr_.set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  svr_.set_keep_alive_max_count(1000000);
  // Idle connections hold a thread and delay a stop; clients reuse theirs
  // within milliseconds.
  svr_.set_keep_alive_timeout(2);
  svr_.set_tcp_nodelay(true);
  svr_.set_read_timeout(30);
  svr_.set_write_timeout(30);
  svr_.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Reqid", "emu" + std::to_string(reqSeq_.fetch_add(1) + 1));
    // The network's delay: the reply leaves that long after the request
    // came, however long its handling took (a latency, not extra work).
    if (replyDue.has_value()) {
      std::this_thread::sleep_until(*replyDue);
      replyDue.reset();
    }
    if (inFlight) {
      inFlight = false;
      inFlight_.fetch_sub(1);
    }
  });
  routes();
  int bound = port == 0 ? svr_.bind_to_any_port(host) : (svr_.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    *err = "cannot listen on " + host + ":" + std::to_string(port) +
           (errno == EADDRINUSE ? ": address already in use" : "");
    return false;
  }
  // The library listens with a backlog of 5: a burst of clients beyond it
  // would wait a second for a SYN sent again. Listening again widens it.
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
  url_ = "http://" + host + ":" + std::to_string(bound);
  if (opts_.upUrl.empty()) opts_.upUrl = url_;
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  reaper_ = std::thread([this] {
    auto every = std::chrono::milliseconds(
        std::clamp<int64_t>(opts_.blockTtlSeconds * 500, 200, 60000));
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
      reaperCv_.wait_for(lk, every, [this] { return stopping_.load(); });
      lk.unlock();
      reclaimBlocks();
      lk.lock();
    }
  });
  // A stop before the server runs would be lost; announce only a running
  // server whose threads exist (starting them takes a while under a
  // sanitizer, and a client would wait on a silent socket meanwhile).
  while (!svr_.is_running() || !poolReady_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Emulator::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  reaperCv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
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

bool Emulator::loseReply(const char* route, httplib::Response& res) {
  if (opts_.faults.lost <= 0) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (std::uniform_real_distribution<double>(0, 1)(rng_) >= opts_.faults.lost) return false;
  }
  count(route, true);
  res.set_header("Connection", "close");
  res.set_content_provider(64, "application/json",
                           [](size_t, size_t, httplib::DataSink&) { return false; });
  return true;
}

bool Emulator::fault(const char* route, const httplib::Request&, httplib::Response& res,
                     bool allowBadCrc, bool* badcrc, bool allowCtx701) {
  const Faults& f = opts_.faults;
  if (f.delayMs > 0)
    replyDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.delayMs);
  // In flight until its reply leaves (the post-routing handler, which
  // every reply passes).
  int64_t flying = 0;
  if (!inFlight) {
    inFlight = true;
    flying = inFlight_.fetch_add(1) + 1;
    int64_t most = mostInFlight_.load();
    while (flying > most && !mostInFlight_.compare_exchange_weak(most, flying)) {
    }
  }
  double r5, rr, rs, rc, r7;
  {
    // Counted and judged under one lock: of requests that come at once,
    // exactly the first N of the route are the first N.
    std::lock_guard<std::mutex> g(mu_);
    const int64_t ordinal = ++stats_[route].first;
    std::uniform_real_distribution<double> u(0, 1);
    r5 = u(rng_);
    if (ordinal <= f.first5xx) r5 = -1;  // one of the first N: always
    rr = u(rng_), rs = u(rng_), rc = u(rng_), r7 = u(rng_);
  }
  if (badcrc) *badcrc = allowBadCrc && rc < f.badcrc;
  if (f.busy > 0 && flying > f.busy) {
    count(route, true);
    res.set_header("Connection", "close");  // the body is left unread
    Fail(res, 503, "service busy (injected)");
    return true;
  }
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


void Emulator::routes() {
  // Upload bytes as announced by the senders, whatever became of them.
  auto in = [this](const httplib::Request& req) {
    bytesIn_ += std::atoll(req.get_header_value("Content-Length").c_str());
  };
  svr_.Post("/", [this, in](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    in(req);
    handleForm(req, res, reader);
  });
  svr_.Post(R"(/mkblk/(\d+))", [this, in](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
    in(req);
    handleMkblk(req, res, reader);
  });
  svr_.Post(R"(/bput/([^/]+)/(\d+))", [this, in](const httplib::Request& req,
                                                 httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
    in(req);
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
  // Read as it comes: the server library refuses a form body over 8 KiB
  // before a plain handler sees it, and a batch of many operations is
  // larger.
  svr_.Post("/batch", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    httplib::Request whole = req;
    reader([&](const char* data, size_t len) {
      whole.body.append(data, len);
      return whole.body.size() <= kBatchMaxBody;
    });
    if (whole.body.size() > kBatchMaxBody) return Fail(res, 413, "batch too large");
    handleBatch(whole, res);
  });
  // Test-only, unauthenticated.
  svr_.Get("/_emu/stats", [this](const httplib::Request&, httplib::Response& res) {
    json routes = json::object();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [r, s] : stats_) routes[r] = {{"requests", s.first}, {"faults", s.second}};
    }
    size_t blocks = 0;
    int64_t reclaimed = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      blocks = blocks_.size();
      reclaimed = blocksReclaimed_;
    }
    Reply(res, {{"connections", connections_.load()},
                {"mostInFlight", mostInFlight_.load()},
                {"bytesIn", bytesIn_.load()},
                {"batchOps", batchOps_.load()},
                {"routes", routes},
                {"blocks", blocks},
                {"blocksReclaimed", reclaimed}});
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


}  // namespace vantoemu
