#include "proto/proto.h"

#include <algorithm>

namespace kestro::proto {
namespace {
std::string Base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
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

}  // namespace kestro::proto
