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

namespace kestro::proto {

std::string SkipNotice::Message() const {
  switch (reason) {
    case SkipReason::Ignored: return "ignored: " + Key;
    case SkipReason::Special: return "not a regular file: " + Key;
    case SkipReason::BadName: return "name cannot be stored: " + Key;
  }
  return "skipped: " + Key;
}

std::string Describe(const Error& err) {
  if (auto* r = err.As<errors::RecordBase>(); r && !r->cmd.empty()) return r->cmd[0].text;
  return err.Message();
}

Error Skipped(SkipReason r, std::string key) {
  return Error(std::make_shared<SkipNotice>(r, std::move(key)));
}

}  // namespace kestro::proto
