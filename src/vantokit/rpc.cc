/*
 * Turns a prepared request into one blocking libcurl transfer and its outcome into decoded JSON or
 * an error. A Client helper fills a Request, Do adds the User-Agent and the cancel flag, RoundTrip
 * runs the transfer, and CallRet judges the status and decodes the body. While the transfer runs,
 * libcurl calls back for body bytes, reply bytes, header lines and the cancel check; their state
 * lives on RoundTrip's stack or in the caller's Response. A failed transfer normally becomes a
 * TransportError and a refused status an ErrorInfo, which IsBusy and CodeOf tell apart later.
 * Concurrent callers share a mutex-guarded pool of handles.
 */
#include "vantokit/rpc.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "vantokit/conf.h"

namespace kestro::vantokit::rpc {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Stands in for the message when a reply carries no error text. A code outside the table, such as
// 429, gives an empty string.
const char* StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// libcurl wants its global set-up done before other threads use it; call_once keeps transports
// built at the same time from racing here.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Takes the body source into ReadCb and brings the reader's own error back out, since the callback
// itself can return only a count or an abort code.
struct ReadState {
  io::Reader* r;
  Error err;
};

size_t ReadCb(char* buf, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<ReadState*>(userdata);
  size_t got = 0;
  Error err = st->r->Read(buf, size * n, &got);
  // A failed read gives nothing to send, whatever it filled in: the
  // request is cut off rather than sent with bytes no checksum covers.
  if (err) {
    st->err = err;
    return CURL_READFUNC_ABORT;
  }
  // A count of 0 tells libcurl that the body has ended.
  return got;
}

// Every reply of the service is a small JSON text (a batch of a thousand
// stats is some 200 KiB); anything larger is not the service talking.
constexpr size_t kMaxReply = 1 << 20;
// Replies nest two or three levels deep.
constexpr int kMaxDepth = 32;

// Throws on bad syntax as well as on depth, so a caller has to catch. The depth is checked while
// parsing, before a deeply nested tree has been built.
nlohmann::json ParseReply(const std::string& body) {
  return nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) throw std::runtime_error("reply nested too deeply");
    return true;
  });
}

// Returning less than was offered makes libcurl fail the transfer. A body of exactly 1048576 bytes
// still fits; one byte more is refused.
size_t WriteCb(char* p, size_t size, size_t n, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  if (body->size() + size * n > kMaxReply) return 0;  // a reply this large is not ours
  body->append(p, size * n);
  return size * n;
}

// Gets one header line at a time, without a terminating zero, hence the explicit length. Names are
// lowered because Response looks them up in lower case, and a repeated field keeps each of its
// values. "X-Reqid: r1" with its line end is stored as "x-reqid" and "r1"; the blank last line has
// no colon and is passed over.
size_t HeaderCb(char* p, size_t size, size_t n, void* userdata) {
  auto* resp = static_cast<Response*>(userdata);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new status line (after 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = Lower(std::string(line.substr(0, colon)));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    resp->headers.emplace(name, std::string(v));
  }
  return size * n;
}

}  // namespace

// Compares name by name because the map is ordered by the spelling as written, so a find for
// "user-agent" would miss "User-Agent". An absent header and an empty one both give "".
std::string Request::Header(const std::string& name) const {
  std::string l = Lower(name);
  for (auto& [k, v] : headers)
    if (Lower(k) == l) return v;
  return "";
}

// Removes every spelling of the name first, so that setting "Content-Type" over "content-type"
// leaves one header and not two.
void Request::SetHeader(const std::string& name, const std::string& value) {
  std::string l = Lower(name);
  for (auto it = headers.begin(); it != headers.end();) {
    if (Lower(it->first) == l) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace(name, value);
}

std::string Response::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

// Equal keys of a multimap keep their order of insertion, so the values come out in the order the
// service sent them.
std::vector<std::string> Response::Headers(const std::string& lowerName) const {
  std::vector<std::string> out;
  auto range = headers.equal_range(lowerName);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

// Easy handles kept between requests: each keeps its connections open.
struct CurlTransport::Pool {
  // Guards the list. A handle is either in it or held by one RoundTrip, as libcurl forbids using a
  // handle from two threads at once.
  std::mutex mu;
  std::vector<CURL*> free;
  ~Pool() {
    for (CURL* h : free) curl_easy_cleanup(h);
  }
  // The handle given back last goes out first, as its connections are the likeliest to be still
  // open. With none idle a new one is made outside the lock, so the pool grows to the largest
  // number of transfers run at once.
  CURL* Take() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!free.empty()) {
        CURL* h = free.back();
        free.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard<std::mutex> g(mu);
    free.push_back(h);
  }
};

namespace {
// A request being cut off: since when it was asked to be.
struct CancelState {
  const std::atomic<bool>* cancel;
  // The clock's zero value means that no cut-off has been seen yet.
  std::chrono::steady_clock::time_point asked{};
};

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. A request without a body, or
// with part of it unsent, stops at the first call after the flag is set. With 100 of 100 bytes
// sent, a call 0.4 s after the first sighting still waits and one at 1.1 s cuts off.
int CancelCb(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* c = static_cast<CancelState*>(p);
  if (!c->cancel->load()) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (c->asked == std::chrono::steady_clock::time_point{}) c->asked = now;
  // A body sent whole waits a moment for its reply: cut off then, what the
  // service accepted would be unknown here, and sent again.
  if (ultotal > 0 && ulnow >= ultotal && now - c->asked < std::chrono::seconds(1)) return 0;
  return 1;
}
}  // namespace

CurlTransport::CurlTransport(long dialTimeoutSec, long stallSec)
    : dial_(dialTimeoutSec), stall_(stallSec), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

// Defined here because unique_ptr needs the complete Pool to destroy it, and the header only
// declares that type.
CurlTransport::~CurlTransport() = default;

// Any HTTP status counts as success here; judging it is left to CallRet. On failure the status
// stays 0, though headers and body may hold what had arrived.
Error CurlTransport::RoundTrip(Request& req, Response* resp) {
  CURL* h = pool_->Take();
  if (h == nullptr) return errors::New("curl_easy_init failed");
  // Clears the options of the previous request but keeps the handle's open connections, which is
  // the point of pooling it.
  curl_easy_reset(h);
  *resp = Response();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, dial_);
  // Below 1 byte per second for stall_ seconds the transfer ends with CURLE_OPERATION_TIMEDOUT,
  // which IsBusy and Unreachable both recognise.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp->body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, resp);

  // Bytes in memory and a stream share one path through ReadCb. When both are set the bytes win,
  // and their size replaces contentLength.
  io::StringReader bytesReader(req.bytes ? *req.bytes : std::string());
  ReadState rs{req.bytes ? &bytesReader : req.stream, {}};
  int64_t length = req.bytes ? static_cast<int64_t>(req.bytes->size()) : req.contentLength;
  // Milliseconds. By default a 4 MiB body adds 4194304 / 32 = 131072 to the 300000, about 431 s in
  // all.
  int64_t deadlineMs = RequestSeconds() * 1000;
  if (req.method == "POST" || req.method == "PUT") {
    // With no post fields set, libcurl pulls the body through ReadCb. PUT takes the same path and
    // changes only the method's name.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    if (rs.r == nullptr) length = 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    // Time for the body at a slow 32 KiB/s on top of the base deadline.
    deadlineMs += length / 32;
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadCb);
    curl_easy_setopt(h, CURLOPT_READDATA, &rs);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // A whole-request deadline besides the stall check: a reply trickling
  // one byte a second would never end otherwise.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadlineMs));
  CancelState cancel{req.cancel};
  if (req.cancel) {
    // Asked while data moves and at least once a second when it does not.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CancelCb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
  }
  struct curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // An empty "Expect:" removes the header libcurl may add by itself, which would hold a larger
  // body back until the service says to go on.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(hdrs);
  Error err;
  if (rc != CURLE_OK) {
    // A failed read and a cut-off can end in the same libcurl code, so the flag is checked as
    // well; when both happened, the cut-off is reported.
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancel && req.cancel->load()) {
      err = ErrCanceled();
    } else if (rs.err) {
      err = rs.err;
    } else {
      // The system's own cause first when there is one ("connection
      // refused", "no route to host"), then what the transfer said.
      long osErr = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
      std::string said = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      std::string cause = osErr != 0 ? errors::SysMessage(static_cast<int>(osErr)) + " (" + said + ")"
                                     : std::string(curl_easy_strerror(rc)) +
                                           (errbuf[0] ? std::string(": ") + errbuf : "");
      err = Error(std::make_shared<TransportError>(
          static_cast<int>(rc), fmt::format("{} {}: {}", req.method, req.url, cause)));
    }
  } else {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Stays -1 when the reply gives no length, as with chunked encoding. The checks for a body
    // therefore compare with 0 and still parse such replies.
    curl_off_t cl = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    resp->status = static_cast<int>(status);
    resp->contentLength = cl;
  }
  // errbuf dies with this call while the handle lives on in the pool, so the pointer must be
  // cleared before Give.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  pool_->Give(h);
  return err;
}

bool TransportError::Unreachable() const {
  switch (code_) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    // Covers the connect limit, the stall check and the whole deadline alike.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      return false;
  }
}

bool IsUnreachable(const Error& err) {
  auto* t = err.As<TransportError>();
  return t != nullptr && t->Unreachable();
}

// Tries the error under several views because an upload wraps the reply or transport failure that
// caused it.
bool IsBusy(const Error& err) {
  for (const Error& e : {errors::Err(err), errors::Innermost(err), err}) {
    int code = CodeOf(e);
    if (code == 503 || code == 429) return true;
    auto* t = e.As<TransportError>();
    if (t != nullptr && t->Code() == CURLE_OPERATION_TIMEDOUT) return true;
  }
  return false;
}

// Read once per process. Text that is not a number, zero and negative values all fall back to 300.
int64_t RequestSeconds() {
  static const int64_t v = [] {
    const char* s = std::getenv("KESTRO_REQUEST_SECONDS");
    int64_t n = s ? std::atoll(s) : 0;
    return n > 0 ? n : 300;
  }();
  return v;
}

long StallSeconds() {
  const char* s = std::getenv("KESTRO_STALL_SECONDS");
  long v = s ? std::atol(s) : 0;
  return v > 0 ? v : 60;
}

// Built on first use, which C++ makes thread-safe for a local static; the stall time is fixed at
// that moment. It has its own pool, so it shares no connections with PlatformTransport.
std::shared_ptr<Transport> DefaultTransport() {
  static auto t = std::make_shared<CurlTransport>(5, StallSeconds());
  return t;
}

std::shared_ptr<Transport> PlatformTransport() {
  static auto t = std::make_shared<CurlTransport>(30, StallSeconds());
  return t;
}

std::string ErrorInfo::Message() const { return Err.empty() ? StatusText(Code) : Err; }

// ordered_json keeps the keys in the order they are set here. Invalid UTF-8 from the service is
// replaced, since dump would otherwise throw.
std::string ErrorInfo::ErrorDetail() const {
  nlohmann::ordered_json j;
  j["error"] = Err;
  j["reqid"] = Reqid;
  j["details"] = Details;
  j["code"] = Code;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Makes an error of any status, 201 included. The text is taken only when the content type is
// exactly "application/json"; with a charset added, the message falls back to the status text.
Error ResponseError(const Response& resp) {
  auto e = std::make_shared<ErrorInfo>();
  e->Details = resp.Headers("x-log");
  e->Reqid = resp.Header("x-reqid");
  e->Code = resp.status;
  if (resp.status > 299 && resp.contentLength != 0) {
    auto types = resp.Headers("content-type");
    if (!types.empty() && types[0] == "application/json") {
      try {
        auto j = ParseReply(resp.body);
        if (j.is_object() && j.contains("error") && j["error"].is_string()) e->Err = j["error"];
      } catch (const std::exception&) {
        // An undecodable error body leaves the message to the status code.
      }
    }
  }
  return Error(e);
}

int CodeOf(const Error& err) {
  auto* e = err.As<ErrorInfo>();
  return e ? e->Code : 0;
}

// Decoding comes before the final status check, so a 201 with a JSON body fills *ret and is still
// an error. An empty body leaves *ret as it was.
Error CallRet(nlohmann::json* ret, const Response& resp) {
  if (resp.status / 100 == 2) {
    if (ret && resp.contentLength != 0) {
      try {
        *ret = ParseReply(resp.body);
      } catch (const std::exception& e) {
        return errors::New(std::string("decoding reply: ") + e.what());
      }
    }
    if (resp.status == 200 || resp.status == 204) return {};
  }
  return ResponseError(resp);
}

Error ErrCanceled() {
  static const Error e = errors::New("cut off: the run is stopping");
  return e;
}

// A cancel flag already set on the request takes precedence over the client's.
Error Client::Do(Request& req, Response* resp) {
  if (req.Header("User-Agent").empty()) req.SetHeader("User-Agent", conf::UserAgent());
  if (req.cancel == nullptr) req.cancel = cancel_;
  return t_->RoundTrip(req, resp);
}

// The body is borrowed, not owned. RoundTrip returns only when the transfer is over, so a reader
// on the caller's stack is enough.
Error Client::PostWith(const std::string& url, const std::string& contentType, io::Reader& body,
                       int64_t length, Response* resp) {
  Request req;
  req.url = url;
  req.SetHeader("Content-Type", contentType);
  req.stream = &body;
  req.contentLength = length;
  return Do(req, resp);
}

Error Client::PostWithForm(const std::string& url, const formutil::Form& form, Response* resp) {
  Request req;
  req.url = url;
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req.bytes = formutil::Encode(form);
  return Do(req, resp);
}

Error Client::Call(nlohmann::json* ret, const std::string& url) {
  io::StringReader empty("");
  return CallWith(ret, url, "application/x-www-form-urlencoded", empty, 0);
}

Error Client::CallWith(nlohmann::json* ret, const std::string& url,
                       const std::string& contentType, io::Reader& body, int64_t length) {
  Response resp;
  if (Error err = PostWith(url, contentType, body, length, &resp)) return err;
  return CallRet(ret, resp);
}

Error Client::CallWithForm(nlohmann::json* ret, const std::string& url,
                           const formutil::Form& form) {
  Response resp;
  if (Error err = PostWithForm(url, form, &resp)) return err;
  return CallRet(ret, resp);
}

Client DefaultClient() { return Client(DefaultTransport()); }

}  // namespace kestro::vantokit::rpc
