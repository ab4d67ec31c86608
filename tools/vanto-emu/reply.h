// Helpers shared by the emulator's request handlers: JSON replies and
// errors, strict parsing of numbers and entry URIs, and positioned writes.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantoemu {

constexpr int64_t kBlockSize = 4 * 1024 * 1024;

// An error reply: `code` with {"error": msg}.
void Fail(httplib::Response& res, int code, const std::string& msg);
// A 200 reply with `j` (bytes that are not UTF-8 are replaced).
void Reply(httplib::Response& res, const nlohmann::json& j);
// Now, in the 100-ns units of put times.
int64_t NowHns();
// Decimal digits only, at most 19 of them.
bool ParseUint(const std::string& s, uint64_t* out);
// "bucket:key" from an entry URI; false on bad Base64 or no colon.
bool DecodeEntry(const std::string& uri, std::string* bucket, std::string* key);
std::vector<std::string> Split(const std::string& s, char sep);
// Writes all of [p, p+n) at `off`; false on failure.
bool PWriteAll(int fd, const char* p, size_t n, int64_t off);
// Gathers the small pieces a request body arrives in and writes them to
// `fd` from `off` on in runs of up to 1 MiB: one system call, not hundreds,
// per chunk. Flush writes what is left; false on failure.
class GatheredWriter {
 public:
  GatheredWriter(int fd, int64_t off) : fd_(fd), off_(off) {}
  bool Write(const char* p, size_t n);
  bool Flush();

 private:
  int fd_;
  int64_t off_;
  std::string buf_;
};
std::string B64(std::string_view s);

}  // namespace vantoemu
