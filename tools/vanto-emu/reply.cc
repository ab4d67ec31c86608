/*
 * Turns handler results into JSON replies, parses request fields without exceptions, and writes
 * bodies at fixed file offsets. The parsers report bad input by returning false, and the writers
 * do the same when a write fails. GatheredWriter sits on top of PWriteAll and needs a final Flush,
 * since its last bytes may still be in memory.
 */
#include "reply.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "etag/etag.h"
#include "util.h"

namespace vantoemu {

using nlohmann::json;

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
  // Nineteen nines are still below 2^64, so the sum below can't overflow.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

bool DecodeEntry(const std::string& uri, std::string* bucket, std::string* key) {
  std::string s;
  if (!B64Decode(uri, &s)) return false;
  auto colon = s.find(':');
  // An empty bucket is refused but an empty key passes; later colons belong to the key.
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
    // Empty pieces are kept: "a,,b" gives three, and an empty string gives one.
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

bool PWriteAll(int fd, const char* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd, p, n, off);
    if (k <= 0) {
      // An interrupted call wrote nothing, so it is tried again at the same offset.
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
    off += k;
  }
  return true;
}

bool GatheredWriter::Write(const char* p, size_t n) {
  constexpr size_t kRun = 1 << 20;
  // Gathered bytes go out first, so that `off_` is right for a large piece written directly below.
  if (buf_.size() + n > kRun && !Flush()) return false;
  if (n >= kRun) {
    if (!PWriteAll(fd_, p, n, off_)) return false;
    off_ += static_cast<int64_t>(n);
    return true;
  }
  buf_.append(p, n);
  return true;
}

bool GatheredWriter::Flush() {
  if (buf_.empty()) return true;
  if (!PWriteAll(fd_, buf_.data(), buf_.size(), off_)) return false;
  off_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  return true;
}

std::string B64(std::string_view s) { return kestro::etag::Base64Url(s); }

}  // namespace vantoemu
