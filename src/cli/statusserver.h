// The status service's HTTP server settings: what it answers and for how
// long it waits.
//
// A health check must answer at once whatever other clients do: each
// connection gets a thread of its own (up to a bound, then they wait their
// turn), idle connections are dropped after a few seconds, and only the
// names of this machine (or names the operator allows) are accepted as the
// Host, so a page in a browser cannot reach the service through a name of
// its own that resolves here. Requests with conflicting Content-Length
// headers are refused (400). Set up once, before the server listens.
//
// A TCP address on the loopback is open to every user of the machine. A
// Unix socket (BindUnixSocket) is open to those its mode lets in: the
// status service then answers any Host, since no browser page reaches it.
#pragma once

#include <httplib.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kestro::cli {

struct StatusServerOptions {
  std::string listenHost;          // as given to --status
  int port = 0;                    // the port bound (filled in after binding)
  std::vector<std::string> allow;  // more Host names accepted (--allow-host)
  int maxConnections = 128;        // served at once; more wait their turn
  int idleSeconds = 3;             // an idle or slow connection is dropped after this
  bool unixSocket = false;         // served on a Unix socket: any Host will do
};

// An HTTP server that may listen on a Unix socket as well as on TCP.
class StatusHttp : public httplib::Server {
 public:
  // Listens on a new socket at `path` with permission bits `mode`; a
  // socket left there by a kestrod that is gone is replaced, anything else
  // (a file, a socket in use) is refused. "" or why it failed.
  std::string BindUnixSocket(const std::string& path, mode_t mode);
  ~StatusHttp() override;

 private:
  std::string unixPath_;
};

// Applies the bounds and checks to `http`; `opts` is read at each request
// (its port may be set after this call) and must outlive the server.
void HardenStatusServer(httplib::Server& http, const StatusServerOptions* opts);

// An answer's text as it may be shown: user-info of URLs hidden, and the
// bidirectional controls escaped (in JSON, so that the decoded text shows
// the escape).
std::string ShownBody(const std::string& body, bool json);

// Whether `host` (a Host header) names this service: the listening
// address, localhost, 127.0.0.1 or [::1], or an allowed name, each with or
// without the port.
bool HostAllowed(const std::string& host, const StatusServerOptions& opts);

}  // namespace kestro::cli
