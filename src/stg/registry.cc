#include <map>

#include "stg/stg.h"

namespace kestro::stg {
namespace {
std::map<std::string, SourceCreator>& Sources() {
  static auto* m = new std::map<std::string, SourceCreator>();
  return *m;
}
std::map<std::string, DestCreator>& Dests() {
  static auto* m = new std::map<std::string, DestCreator>();
  return *m;
}
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

void RegisterSource(const std::string& scheme, SourceCreator creator) {
  Sources()[scheme] = std::move(creator);
}
void RegisterDest(const std::string& scheme, DestCreator creator) {
  Dests()[scheme] = std::move(creator);
}

std::string ParseProto(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsLetter(s[i])) i++;
  if (i == s.size()) return "";
  if (s[i] == ':' && i >= 2) return s.substr(0, i);
  return "";
}

Error OpenSource(const std::string& s, std::unique_ptr<proto::Source>* out) {
  auto it = Sources().find(ParseProto(s));
  if (it == Sources().end()) return errors::Errno(22);
  return it->second(s, out);
}

Error OpenDest(const std::string& s, std::unique_ptr<proto::Destination>* out) {
  auto it = Dests().find(ParseProto(s));
  if (it == Dests().end()) return errors::Errno(22);
  return it->second(s, out);
}

Error ErrPartialOK() {
  static const Error e = errors::New("partial ok");
  return e;
}

std::string Redact(const std::string& d) {
  // Hide the value of every secret_key pair, whatever separates the pairs.
  static const std::string kKey = "secret_key=";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t k = d.find(kKey, pos);
    if (k == std::string::npos) break;
    bool atPairStart = k == 0 || d[k - 1] == '&' || d[k - 1] == ';' || d[k - 1] == ':' ||
                       d[k - 1] == '?';
    size_t valueStart = k + kKey.size();
    out.append(d, pos, valueStart - pos);
    size_t end = d.find_first_of("&;", valueStart);
    if (end == std::string::npos) end = d.size();
    if (atPairStart) {
      out += "***";
    } else {
      out.append(d, valueStart, end - valueStart);
    }
    pos = end;
  }
  out.append(d, pos, std::string::npos);
  return out;
}

}  // namespace kestro::stg
