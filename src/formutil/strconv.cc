/*
 * Converts whole strings to bool, integer and floating-point values, and reports failure as an
 * error naming the function, the input and the reason. ParseUint and ParseInt share Digits for the
 * scan and then apply the limit of their bit width. On a range error an integer output holds the
 * nearest limit; on a syntax error it holds zero.
 */
#include "formutil/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace kestro::strconv {
namespace {

Error NumError(const char* fn, const std::string& s, const char* why) {
  return errors::New(fmt::format("strconv.{}: parsing \"{}\": {}", fn, s, why));
}

// Parses unsigned decimal digits; false on syntax error, *overflow on range.
bool Digits(const std::string& s, size_t from, uint64_t* out, bool* overflow) {
  *out = 0;
  *overflow = false;
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since *out * 10 + d could wrap. At 1844674407370955161 a next
    // digit of 5 just fits and 6 sets the flag. The scan goes on afterwards, so a later bad
    // character is still a syntax error.
    if (*out > (std::numeric_limits<uint64_t>::max() - d) / 10) *overflow = true;
    if (!*overflow) *out = *out * 10 + d;
  }
  return true;
}

}  // namespace

Error ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* t : kTrue)
    if (s == t) return *out = true, Error();
  for (auto* f : kFalse)
    if (s == f) return *out = false, Error();
  *out = false;
  return NumError("ParseBool", s, "invalid syntax");
}

Error ParseUint(const std::string& s, int bits, uint64_t* out) {
  uint64_t v;
  bool overflow;
  *out = 0;
  if (!Digits(s, 0, &v, &overflow)) return NumError("ParseUint", s, "invalid syntax");
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 bits give 255.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  if (overflow || v > max) {
    *out = max;
    return NumError("ParseUint", s, "value out of range");
  }
  *out = v;
  return {};
}

Error ParseInt(const std::string& s, int bits, int64_t* out) {
  *out = 0;
  size_t from = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    from = 1;
  }
  uint64_t v;
  bool overflow;
  if (!Digits(s, from, &v, &overflow)) return NumError("ParseInt", s, "invalid syntax");
  // With 8 bits the cutoff is 128: 127 is the largest positive value, while -128 is still
  // accepted.
  uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (!neg && (overflow || v >= cutoff)) {
    *out = static_cast<int64_t>(cutoff - 1);
    return NumError("ParseInt", s, "value out of range");
  }
  // At 64 bits the cutoff itself does not fit int64_t, so the minimum is reached as -(cutoff - 1)
  // - 1.
  if (neg && (overflow || v > cutoff)) {
    *out = -static_cast<int64_t>(cutoff - 1) - 1;
    return NumError("ParseInt", s, "value out of range");
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

Error ParseFloat(const std::string& s, int bits, double* out) {
  *out = 0;
  // strtod and strtof skip leading blanks, so these are refused up front.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
    return NumError("ParseFloat", s, "invalid syntax");
  // The conversion does not clear errno on success, so an old ERANGE would be misread.
  errno = 0;
  char* end = nullptr;
  double v = bits == 32 ? static_cast<double>(std::strtof(s.c_str(), &end))
                        : std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return NumError("ParseFloat", s, "invalid syntax");
  *out = v;
  // ERANGE can also mean a value too small to represent; the isinf test lets that through.
  if (errno == ERANGE && std::isinf(v)) return NumError("ParseFloat", s, "value out of range");
  return {};
}

}  // namespace kestro::strconv
