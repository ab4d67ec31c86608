/*
 * Turns a size and an edit time into a base 36 fingerprint and reads the size back, checks strings
 * for well-formed UTF-8, and words errors and skipped entries for the user.
 */
#include "proto/proto.h"

#include <algorithm>
#include <cstdint>

namespace kestro::proto {
namespace {
std::string Base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  // Runs at least once, so 0 gives "0"; digits come out lowest first, hence the reversal.
  do {
    s += kDigits[v % 36];
    v /= 36;
  } while (v != 0);
  std::reverse(s.begin(), s.end());
  return s;
}
}  // namespace

std::string EtagOf(int64_t fsize, int64_t editTime) {
  return Base36(static_cast<uint64_t>(fsize)) + "/" + Base36(static_cast<uint64_t>(editTime));
}

int64_t SizeOfEtag(const std::string& etag) {
  uint64_t v = 0;
  for (char c : etag) {
    if (c == '/') return v > uint64_t(INT64_MAX) ? 0 : static_cast<int64_t>(v);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
    // Tested before multiplying, so v * 36 + d cannot wrap around. "10/0" reads as 1 * 36 + 0 =
    // 36.
    if (d < 0 || v > (UINT64_MAX - d) / 36) return 0;
    v = v * 36 + static_cast<uint64_t>(d);
  }
  return 0;
}

}  // namespace kestro::proto

namespace kestro::proto {

std::string SkipNotice::Message() const {
  switch (reason) {
    case SkipReason::Ignored: return "ignored: " + Key;
    case SkipReason::Special: return "not a regular file: " + Key;
    case SkipReason::BadName: return "name cannot be stored: " + Key;
  }
  return "skipped: " + Key;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length; 0 marks a byte that cannot start a character, such as a stray
    // continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Strips the length bits: for C3 A9, 0xC3 & 0x1f is 3, and the loop makes 3 << 6 | 0x29 =
    // 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused.
    if (cp < kMin[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += n;
  }
  return true;
}

std::string Describe(const Error& err) {
  if (auto* r = err.As<errors::RecordBase>(); r && !r->cmd.empty()) return r->cmd[0].text;
  return err.Message();
}

Error Skipped(SkipReason r, std::string key) {
  return Error(std::make_shared<SkipNotice>(r, std::move(key)));
}

}  // namespace kestro::proto
