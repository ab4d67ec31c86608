/*
 * Puts bounds and checks on an httplib server and lets it listen on a Unix socket.
 * HardenStatusServer installs a pool that grows by need, the timeouts, a handler that can refuse a
 * request before it is routed, and one that rewrites text and JSON answers through ShownBody. The
 * first handler relies on HostAllowed, which reads the options afresh for each request.
 * BindUnixSocket prepares a listening socket and hands it to the base class; the destructor
 * removes its path again.
 */
#include "cli/statusserver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "errors/errors.h"
#include "log/log.h"

namespace kestro::cli {
namespace {

// Threads made as connections come, up to a bound, and kept: an idle
// connection holds one thread without holding up anyone else's request.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override { shutdown(); }

  // Starts a thread when more jobs wait than threads are idle: with one idle thread and two queued
  // jobs, a second thread is made. Once max_ threads exist the job stays in the queue until a
  // worker comes back for it.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back(std::move(fn));
    // A worker that was notified but has not woken yet still counts as idle while its job is still
    // queued. Comparing the two counts allows for that; testing for no idle thread would leave the
    // second of two quick jobs waiting.
    if (jobs_.size() > idle_ && threads_.size() < max_)
      threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  void shutdown() override {
    {
      // The lock must be released before the joins below, because workers need mu_ to wake up and
      // see stopping_. A second call, such as the destructor's after an explicit shutdown, returns
      // here.
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        // Changed only under mu_, so enqueue sees a count that fits the queue.
        idle_++;
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        idle_--;
        // Stopping does not drop queued jobs: a worker leaves only when the queue is empty.
        if (jobs_.empty()) return;  // stopping, and nothing left to serve
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so a long connection does not keep others from being queued or
      // taken.
      job();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for the negative values a plain char may hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Compares whole names without regard to case, bare or with the bound port. With port 8080,
// "LOCALHOST:8080" and "localhost" pass while "localhost:9090" does not.
bool HostAllowed(const std::string& header, const StatusServerOptions& opts) {
  if (opts.unixSocket) return true;
  std::string host = Lower(header);
  std::string port = std::to_string(opts.port);
  std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
  if (!opts.listenHost.empty()) {
    std::string l = Lower(opts.listenHost);
    // A Host header writes an IPv6 address in brackets, so a listening address such as "fe80::1"
    // is compared as "[fe80::1]"; one already in brackets is kept.
    names.push_back(l.find(':') != std::string::npos && !l.starts_with('[') ? "[" + l + "]" : l);
  }
  for (auto& a : opts.allow) names.push_back(Lower(a));
  for (auto& n : names)
    if (host == n || host == n + ":" + port) return true;
  return false;
}

// The bounds on connections and idle time are taken from the options during this call, so changing
// them later has no effect. The handlers keep the pointer instead, which is how a port filled in
// afterwards reaches the Host check.
void HardenStatusServer(httplib::Server& http, const StatusServerOptions* opts) {
  const size_t max = static_cast<size_t>(opts->maxConnections);
  http.new_task_queue = [max] { return new GrowingPool(max); };
  http.set_read_timeout(opts->idleSeconds, 0);
  http.set_write_timeout(opts->idleSeconds, 0);
  http.set_keep_alive_timeout(opts->idleSeconds);
  // A connection holds its thread while it lasts, so a busy client must reconnect after 100
  // requests and lets waiting ones have a turn.
  http.set_keep_alive_max_count(100);
  http.set_pre_routing_handler([opts](const httplib::Request& req, httplib::Response& res) {
    // Repeated headers with the same text pass; "5" and "6" are refused, and so are "5" and "05",
    // since the texts are compared and not the numbers.
    if (req.get_header_value_count("Content-Length") > 1) {
      std::string first = req.get_header_value("Content-Length", 0);
      for (size_t i = 1; i < req.get_header_value_count("Content-Length"); i++) {
        if (req.get_header_value("Content-Length", i) != first) {
          res.status = 400;
          res.set_content("conflicting Content-Length headers\n", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
      }
    }
    if (!HostAllowed(req.get_header_value("Host"), *opts)) {
      res.status = 403;
      res.set_content("this service answers only to the address it listens on (see "
                      "kestrod --allow-host)\n",
                      "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // What the answers show comes partly from outside (file names, replies
  // of the service, the description): an endpoint's password is hidden and
  // a bidirectional control is shown as its escape, never raw.
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    // Compared by prefix because the type may carry parameters, as in "application/json;
    // charset=utf-8". Bodies of other types go out as they are.
    const std::string type = res.get_header_value("Content-Type");
    const bool json = type.starts_with("application/json");
    if (json || type.starts_with("text/plain")) res.body = ShownBody(res.body, json);
  });
}

std::string ShownBody(const std::string& body, bool json) {
  std::string hidden = log::HideUserInfo(body), out;
  out.reserve(hidden.size());
  for (size_t i = 0; i < hidden.size(); i++) {
    uint32_t cp = 0;
    if (size_t n = log::BidiControlAt(hidden, i, &cp)) {
      // In JSON, an escaped backslash: the reader's text shows "\u202e".
      out += json ? fmt::format("\\\\u{:04x}", cp) : fmt::format("\\u{:04x}", cp);
      // Skips the rest of the control's bytes; the loop's own step covers the first. For the three
      // bytes of U+202E, i moves by 2 here and by 1 there.
      i += n - 1;
    } else {
      out += hidden[i];
    }
  }
  return out;
}

std::string StatusHttp::BindUnixSocket(const std::string& path, mode_t mode) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the closing NUL, hence >= : with 108 bytes of room the longest path
  // has 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return "the socket path must have 1 to " + std::to_string(sizeof addr.sun_path - 1) +
           " bytes";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::SysMessage(errno);
  struct stat st;
  // lstat looks at the path itself: a symbolic link there is refused as no socket, not followed to
  // its target.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return path + " exists and is not a socket";
    }
    // A socket nobody answers on any more: a kestrod that was killed.
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 ||
        errno != ECONNREFUSED) {
      ::close(fd);
      return path + " is in use";
    }
    ::close(fd);
    ::unlink(path.c_str());
    // The first descriptor was spent on the connection attempt, so binding starts with a new one.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errors::SysMessage(errno);
  }
  // Made with no bits for anyone else, then given the operator's: never
  // open to all, not even for a moment.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  // Saved at once, since the calls that clean up may overwrite errno.
  int e = errno;
  ::umask(old);
  // The mode is set before listen, so no connection can succeed until the operator's permissions
  // are in place.
  if (rc != 0 || ::chmod(path.c_str(), mode) != 0 || ::listen(fd, 64) != 0) {
    if (rc == 0) e = errno;
    ::close(fd);
    // Only a path that this bind created is removed; if bind itself failed, whatever is there
    // belongs to someone else.
    if (rc == 0) ::unlink(path.c_str());
    return errors::SysMessage(e);
  }
  // This is the base class's listening descriptor, so httplib accepts on it as on one it bound
  // itself. The path is recorded only now, after success, so the destructor never removes a path
  // this object did not bind.
  svr_sock_ = fd;
  unixPath_ = path;
  return "";
}

StatusHttp::~StatusHttp() {
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

}  // namespace kestro::cli
