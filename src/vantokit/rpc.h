// The HTTP RPC layer of the cloud client.
//
// Requests go down a chain of transports: signing transports set the
// "Authorization" header and hand the request to the next one; the bottom
// one (CurlTransport) talks HTTP/1.1 over libcurl with connection reuse,
// verified TLS, proxies from the environment, connect and stall time-outs.
// Request bodies are streamed with an explicit length; reply bodies are
// read whole (they are small JSON documents) so connections can be reused.
// Clients and transports are shared by concurrent callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "formutil/formutil.h"
#include "io/io.h"

namespace kestro::vantokit::rpc {

using errors::Error;

struct Request {
  std::string method = "POST";
  std::string url;
  std::multimap<std::string, std::string> headers;
  // The body: bytes held in memory (form bodies, rewindable for signing),
  // or a stream of `contentLength` bytes.
  std::optional<std::string> bytes;
  io::Reader* stream = nullptr;
  int64_t contentLength = 0;
  // Set and true: the request is cut off where it stands (ErrCanceled),
  // at once, whatever is still to be sent or received.
  const std::atomic<bool>* cancel = nullptr;

  std::string Header(const std::string& name) const;
  void SetHeader(const std::string& name, const std::string& value);
};

struct Response {
  int status = 0;
  int64_t contentLength = -1;  // -1: unknown
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const;
  std::vector<std::string> Headers(const std::string& lowerName) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Error RoundTrip(Request& req, Response* resp) = 0;
};

// The bottom of every chain.
class CurlTransport : public Transport {
 public:
  // dialTimeoutSec: connection set-up; stallSec: a transfer that moves no
  // byte for this long fails.
  CurlTransport(long dialTimeoutSec, long stallSec);
  ~CurlTransport() override;
  Error RoundTrip(Request& req, Response* resp) override;

 private:
  struct Pool;
  long dial_, stall_;
  std::unique_ptr<Pool> pool_;
};

// Seconds without progress before a transfer counts as stalled (60, or the
// KESTRO_STALL_SECONDS environment variable, for tests).
long StallSeconds();
// The deadline of a whole request, body excluded (300 s, or the
// KESTRO_REQUEST_SECONDS environment variable); a body adds its length at
// 32 KiB/s. Replies are at most 1 MiB and 32 levels deep.
int64_t RequestSeconds();
// The transport used by form uploads: 5 s to connect.
std::shared_ptr<Transport> DefaultTransport();
// The transport below signing and upload-token transports: 30 s to connect.
std::shared_ptr<Transport> PlatformTransport();

// A refused reply: the service's status and message.
class ErrorInfo : public errors::ErrorBase {
 public:
  std::string Err;
  std::string Reqid;
  std::vector<std::string> Details;
  int Code = 0;
  std::string Message() const override;
  bool HasDetail() const override { return true; }
  // The JSON form of the whole record.
  std::string ErrorDetail() const override;
  int HttpCode() const { return Code; }
};

// A request that got no reply: the transport's failure (libcurl's code and
// text). Unreachable() tells a host that cannot be reached at all (name not
// found, connection refused, no TLS handshake, no answer) from a transfer
// that broke off.
class TransportError : public errors::ErrorBase {
 public:
  TransportError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  int Code() const { return code_; }
  bool Unreachable() const;

 private:
  int code_;
  std::string msg_;
};
// Whether err is a TransportError that shows the host cannot be reached.
bool IsUnreachable(const Error& err);
// Whether err (or the failure it wraps) says the service is too busy for
// this request: a 503 or 429 reply, or a request that timed out.
bool IsBusy(const Error& err);

// The bare "resource temporarily unavailable" (EAGAIN) of an upload whose
// file changed size while it was sent: try again later.
inline Error ErrFileChanged() { return errors::Errno(11); }
// A request cut off at the caller's wish (Request::cancel).
Error ErrCanceled();

// The ErrorInfo of a reply.
Error ResponseError(const Response& resp);
// The status code of an ErrorInfo error, 0 for any other error.
int CodeOf(const Error& err);

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> t) : t_(std::move(t)) {}
  // Every request of this client is cut off once *cancel is true.
  void SetCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  // Sends as prepared, adding the User-Agent when absent.
  Error Do(Request& req, Response* resp);
  Error PostWith(const std::string& url, const std::string& contentType, io::Reader& body,
                 int64_t length, Response* resp);
  Error PostWithForm(const std::string& url, const formutil::Form& form, Response* resp);

  // Calls under the reply rule: 200 and 204 succeed; a JSON body of a 2xx
  // reply is decoded into ret when given; anything else is an ErrorInfo.
  Error Call(nlohmann::json* ret, const std::string& url);
  Error CallWith(nlohmann::json* ret, const std::string& url, const std::string& contentType,
                 io::Reader& body, int64_t length);
  Error CallWithForm(nlohmann::json* ret, const std::string& url, const formutil::Form& form);

 private:
  std::shared_ptr<Transport> t_;
  const std::atomic<bool>* cancel_ = nullptr;
};

// The reply rule on a received reply.
Error CallRet(nlohmann::json* ret, const Response& resp);

Client DefaultClient();

}  // namespace kestro::vantokit::rpc
