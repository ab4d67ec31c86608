/*
 * A small HTTP/1 server that answers one request per connection. ListenTcp or ListenUnix opens the
 * listening socket and has to succeed before Serve, which accepts connections until Stop and
 * queues them in pending_ for the threads running work. There serve reads the request head and
 * writes the reply, and answer checks the head and calls the route. mu_ guards the queue, the
 * worker list and the counts active_ and idleWorkers_. Routes are looked up without that lock, so
 * they have to be in place before Serve starts.
 */
#include "daemon/statusserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "errors/errors.h"
#include "formutil/formutil.h"
#include "log/log.h"

namespace kestro::daemon {
namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 are where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A code not listed takes the phrase of its range: 429 gives "Bad Request" and 502 "Internal
// Server Error".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

void Plain(httplib::Response* res, int status, const std::string& text) {
  res->status = status;
  res->set_content(text + "\n", "text/plain");
}

// Writes all of `data`, giving up at `deadline`.
void SendAll(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
  size_t sent = 0;
  // Each wait is limited to what remains until the one deadline, so a client that reads a few
  // bytes at a time cannot hold the worker beyond it. The caller is not told when the data was cut
  // short.
  while (sent < data.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    // MSG_NOSIGNAL makes a connection closed by the client an error here instead of a SIGPIPE,
    // which by default ends the process. MSG_DONTWAIT keeps the call from blocking past the
    // deadline.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

// Compares whole names, with or without the port: on port 8080, "localhost" and "localhost:8080"
// pass and "localhost:9090" does not. A web page whose own name was made to resolve to this
// address sends that name as Host and is refused.
bool HostAllowed(const std::string& header, const StatusServerOptions& opts) {
  if (opts.unixSocket) return true;
  std::string host = Lower(header);
  std::string port = std::to_string(opts.port);
  std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
  if (!opts.listenHost.empty()) {
    std::string l = Lower(opts.listenHost);
    // An IPv6 address stands in brackets in a Host header, so "::1" is stored as "[::1]";
    // otherwise its colons could not be told from the one before the port.
    names.push_back(l.find(':') != std::string::npos && !l.starts_with('[') ? "[" + l + "]" : l);
  }
  for (auto& a : opts.allow) names.push_back(Lower(a));
  for (auto& n : names)
    if (host == n || host == n + ":" + port) return true;
  return false;
}

// Stop ends the workers but does not wait for a Serve still running in its own thread, which has
// to have returned before this, since it uses listenFd_. unixPath_ is set only once ListenUnix has
// succeeded, so a path held by another process is not removed.
StatusServer::~StatusServer() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

std::string StatusServer::ListenTcp(const std::string& host, int port, int* bound) {
  struct sockaddr_storage addr {};
  socklen_t len = 0;
  int family = AF_INET;
  const std::string bare = host.size() > 1 && host.front() == '[' && host.back() == ']'
                               ? host.substr(1, host.size() - 2)
                               : host;
  auto* a4 = reinterpret_cast<struct sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<struct sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, (bare == "localhost" ? "127.0.0.1" : bare).c_str(), &a4->sin_addr) ==
      1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, bare.c_str(), &a6->sin6_addr) == 1) {
    family = AF_INET6;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    return "not an address: " + host;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::SysMessage(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0) {
    // Kept before close, which may change errno.
    int e = errno;
    ::close(fd);
    return e == EADDRINUSE ? "address in use" : errors::SysMessage(e);
  }
  // Port 0 lets the kernel choose, so the real port is read back from the socket.
  socklen_t got = sizeof addr;
  ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &got);
  *bound = ntohs(family == AF_INET ? a4->sin_port : a6->sin6_port);
  opts_.port = *bound;  // a Host with this port is this service
  listenFd_ = fd;
  return "";
}

std::string StatusServer::ListenUnix(const std::string& path, mode_t mode) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the terminating NUL: with Linux's 108-byte sun_path the longest path is
  // 107 bytes.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return "the socket path must have 1 to " + std::to_string(sizeof addr.sun_path - 1) +
           " bytes";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::SysMessage(errno);
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
  // socket.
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
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errors::SysMessage(errno);
  }
  // Made with no bits for anyone else, then given the operator's: never
  // open to all, not even for a moment.
  mode_t old = ::umask(0177);
  // The mask leaves the new socket at 0600 at most. It holds for the whole process, so it is put
  // back right after the bind.
  int rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), mode) != 0 || ::listen(fd, 128) != 0) {
    // With rc 0 the bind worked and chmod or listen failed, so errno is theirs; otherwise the
    // value saved after bind stands. The path is removed only in the first case, as a failed bind
    // did not create it.
    if (rc == 0) e = errno;
    ::close(fd);
    if (rc == 0) ::unlink(path.c_str());
    return errors::SysMessage(e);
  }
  listenFd_ = fd;
  unixPath_ = path;
  return "";
}

void StatusServer::Serve() {
  while (!stopping_.load()) {
    struct pollfd p = {listenFd_, POLLIN, 0};
    // The 200 ms limit lets the loop notice stopping_ when no client comes.
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // With no descriptor free the connection stays queued and poll reports it again at once; the
      // pause keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Stop sets stopping_ under this same lock, so once it is set no connection is added to
    // active_ and its wait for 0 can end.
    std::lock_guard<std::mutex> g(mu_);
    // Beyond the bound, closed at once: the descriptors the sync needs
    // are never taken by clients of the status.
    if (active_ >= opts_.maxConnections || stopping_.load()) {
      ::close(fd);
      continue;
    }
    // Counted from here until work closes it, so the bound covers waiting and served connections
    // together.
    active_++;
    pending_.push_back(fd);
    // Threads are made as connections come and kept: a request costs no
    // new thread once there are enough.
    if (pending_.size() > static_cast<size_t>(idleWorkers_))
      workers_.emplace_back([this] { work(); });
    work_.notify_one();
  }
}

void StatusServer::work() {
  for (;;) {
    int fd;
    {
      std::unique_lock<std::mutex> lk(mu_);
      idleWorkers_++;
      // A worker leaves only when the queue is empty, so connections already accepted are still
      // served while stopping.
      work_.wait(lk, [&] { return stopping_.load() || !pending_.empty(); });
      idleWorkers_--;
      if (pending_.empty()) return;  // stopping, and nothing left to serve
      fd = pending_.front();
      pending_.pop_front();
    }
    serve(fd);
    ::close(fd);
    std::lock_guard<std::mutex> g(mu_);
    // The descriptor is closed before the count falls, so active_ never says fewer than are open.
    // The last one wakes Stop.
    if (--active_ == 0) idle_.notify_all();
  }
}

// Must not be called from a route: the connection being served keeps active_ above 0, and the wait
// would never end. The threads are moved out and joined without mu_, which they need in order to
// leave. A second call finds nothing to wait for, so the destructor can follow an explicit Stop.
void StatusServer::Stop() {
  std::vector<std::thread> workers;
  {
    std::unique_lock<std::mutex> lk(mu_);
    stopping_ = true;
    idle_.wait(lk, [&] { return active_ == 0; });
    work_.notify_all();
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void StatusServer::serve(int fd) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(opts_.headSeconds);
  std::string head;
  httplib::Response res;
  bool headOnly = false, whole = false;
  char buf[4096];
  while (!whole) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    // The head comes within the deadline, however it is sent, or never.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    // Only up to the head's end: what follows (a body) is never read.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    std::string_view peek(buf, static_cast<size_t>(n));
    // The last 3 bytes already read go in front, so an end mark split between two reads is still
    // found.
    const std::string joined = head.substr(head.size() < 3 ? 0 : head.size() - 3) + std::string(peek);
    size_t end = joined.find("\r\n\r\n");
    size_t take = peek.size();
    if (end != std::string::npos) {
      // Turns a position in `joined` into a count of new bytes: with "x\r\n" kept and "\r\nBODY"
      // peeked, the mark is at 1 and 1 + 4 - (9 - 6) takes 2 bytes, leaving BODY unread.
      take = end + 4 - (joined.size() - peek.size());
      whole = true;
    }
    if (::recv(fd, buf, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return;
    head.append(buf, take);
    if (head.size() > opts_.maxHeadBytes) {
      Plain(&res, 431, "the request head is longer than " + std::to_string(opts_.maxHeadBytes) +
                           " bytes");
      break;
    }
  }
  if (whole) answer(head.substr(0, head.size() - 4), &res, &headOnly);
  if (const std::string type = res.get_header_value("Content-Type");
      type.starts_with("application/json") || type.starts_with("text/plain"))
    res.body = ShownBody(res.body, type.starts_with("application/json"));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, Reason(res.status));
  for (auto& [k, v] : res.headers)
    if (Lower(k) != "content-length" && Lower(k) != "connection") out += k + ": " + v + "\r\n";
  // Counted after ShownBody, which can change the length. A HEAD request gets the same length
  // without the body.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body.size());
  if (!headOnly) out += res.body;
  // Sending has a deadline of its own, so time spent on the head or in the route does not shorten
  // it.
  SendAll(fd, out, std::chrono::steady_clock::now() + std::chrono::seconds(opts_.headSeconds));
  ::shutdown(fd, SHUT_WR);
}

void StatusServer::answer(const std::string& head, httplib::Response* res, bool* headOnly) {
  httplib::Request req;
  size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  // The target is what lies between the first and the last space; a line with a single space is
  // refused.
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return Plain(res, 400, "not an HTTP/1 request");
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t lines = 0;
  for (size_t at = lineEnd; at != std::string::npos && at + 2 < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    const std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos
                                                                        : next - at - 2);
    at = next;
    if (++lines > opts_.maxHeadLines)
      return Plain(res, 431, "more than " + std::to_string(opts_.maxHeadLines) + " header lines");
    size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return Plain(res, 400, "a malformed header");
    std::string value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // A multimap keeps repeated headers, which the Content-Length comparison below relies on.
    req.headers.emplace(h.substr(0, colon), value);
  }
  if (req.get_header_value_count("Content-Length") > 1) {
    const std::string first = req.get_header_value("Content-Length", 0);
    for (size_t i = 1; i < req.get_header_value_count("Content-Length"); i++)
      if (req.get_header_value("Content-Length", i) != first)
        return Plain(res, 400, "conflicting Content-Length headers");
  }
  // No route takes a body: refused before a byte of it is read (a page
  // of another origin may post hundreds of megabytes).
  if ((req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
      req.has_header("Transfer-Encoding"))
    return Plain(res, 413, "the status service takes no request body");
  // Comes before the route lookup, so no handler runs for a refused host.
  if (!HostAllowed(req.get_header_value("Host"), opts_))
    return Plain(res, 403,
                 "this service answers only to the address it listens on (see kestrod "
                 "--allow-host)");
  if (req.method != "GET" && req.method != "HEAD")
    return Plain(res, 405, "the status service answers GET requests only");
  *headOnly = req.method == "HEAD";
  const size_t q = req.target.find('?');
  // Without a "?" q is npos and the whole target is the path. It is matched as sent, with no
  // percent-decoding.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    formutil::Form form;
    formutil::ParseQuery(std::string_view(req.target).substr(q + 1), &form);
    for (auto& [k, values] : form)
      for (auto& v : values) req.params.emplace(k, v);
  }
  auto route = routes_.find(req.path);
  if (route == routes_.end()) return Plain(res, 404, "no such page");
  // Set before the handler runs, so a handler can still choose another status.
  res->status = 200;
  route->second(req, *res);
}

std::string ShownBody(const std::string& body, bool json) {
  // User info is hidden first, and the scan then works on that result. For U+202E, three bytes in
  // UTF-8, `i` moves on by 2 and the loop adds the third.
  std::string hidden = log::HideUserInfo(body), out;
  out.reserve(hidden.size());
  for (size_t i = 0; i < hidden.size(); i++) {
    uint32_t cp = 0;
    if (size_t n = log::BidiControlAt(hidden, i, &cp)) {
      // In JSON, an escaped backslash: the reader's text shows "\u202e".
      out += json ? fmt::format("\\\\u{:04x}", cp) : fmt::format("\\u{:04x}", cp);
      i += n - 1;
    } else {
      out += hidden[i];
    }
  }
  return out;
}

}  // namespace kestro::daemon
