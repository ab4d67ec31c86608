// The status service's HTTP server: GET (and HEAD) routes of exact paths,
// served one request a connection, with every bound a service on a shared
// machine needs.
//
// A health check must answer at once whatever other clients do: each
// connection is served on a thread of its own (threads are kept for the
// next ones), up to a bound (more are closed at once); the request head must come whole within a deadline (a
// few seconds in all, not per read) and fit a bound of bytes and lines
// (431 otherwise); no route takes a body, so one is refused (413) before a
// byte of it is read; only the names of this machine (or names the
// operator allows) are accepted as the Host (403), so a page in a browser
// cannot reach the service through a name of its own that resolves here;
// conflicting Content-Length headers are refused (400). Every answer says
// "Connection: close".
//
// A TCP address on the loopback is open to every user of the machine. A
// Unix socket is open to those its mode lets in: the service then answers
// any Host, since no browser page reaches it. Routes are added before
// Serve; Stop ends Serve and waits for the requests being served.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::daemon {

struct StatusServerOptions {
  std::string listenHost;          // as given to --status
  int port = 0;                    // the port bound (filled in after binding)
  std::vector<std::string> allow;  // more Host names accepted (--allow-host)
  int maxConnections = 256;        // served at once; more are closed at once
  int headSeconds = 3;             // the request head must have come by then
  size_t maxHeadBytes = 16 << 10;  // request line and headers
  size_t maxHeadLines = 100;
  bool unixSocket = false;         // served on a Unix socket: any Host will do
};

// Whether a Host header names this service (see StatusServerOptions).
bool HostAllowed(const std::string& header, const StatusServerOptions& opts);

// An answer's text as it may be shown: user-info of URLs hidden, and the
// bidirectional controls escaped (in JSON, so that the decoded text shows
// the escape).
std::string ShownBody(const std::string& body, bool json);

class StatusServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit StatusServer(StatusServerOptions opts) : opts_(std::move(opts)) {}
  ~StatusServer();

  void Get(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }
  // Listens on TCP (`port` 0: any free one, set in *bound). "" or why not.
  std::string ListenTcp(const std::string& host, int port, int* bound);
  // Listens on a new Unix socket at `path` with permission bits `mode`; a
  // socket left there by a kestrod that is gone is replaced, anything else
  // (a file, a socket in use) is refused. "" or why not.
  std::string ListenUnix(const std::string& path, mode_t mode);
  // Accepts and serves until Stop.
  void Serve();
  void Stop();

 private:
  void work();  // a thread that serves connections as they come
  void serve(int fd);
  // The answer to one request head (its bytes, without the final blank
  // line).
  void answer(const std::string& head, httplib::Response* res, bool* headOnly);

  StatusServerOptions opts_;
  std::map<std::string, Handler> routes_;
  int listenFd_ = -1;
  std::string unixPath_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_, work_;
  int active_ = 0;       // connections taken and not yet closed
  int idleWorkers_ = 0;  // threads waiting for a connection
  std::deque<int> pending_;
  std::vector<std::thread> workers_;
};

}  // namespace kestro::daemon
