#include <cctype>
#include <map>

#include <fmt/format.h>

#include "stg/stg.h"

#include "log/log.h"

namespace kestro::stg {
namespace {
std::map<std::string, SourceCreator>& Sources() {
  static auto* m = new std::map<std::string, SourceCreator>();
  return *m;
}
std::map<std::string, KeyedDestCreator>& Dests() {
  static auto* m = new std::map<std::string, KeyedDestCreator>();
  return *m;
}
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

void RegisterSource(const std::string& scheme, SourceCreator creator) {
  Sources()[scheme] = std::move(creator);
}
void RegisterDest(const std::string& scheme, DestCreator creator) {
  Dests()[scheme] = [creator = std::move(creator)](const std::string& s, const proto::Credentials&,
                                                   std::unique_ptr<proto::Destination>* out) {
    return creator(s, out);
  };
}
void RegisterDest(const std::string& scheme, KeyedDestCreator creator) {
  Dests()[scheme] = std::move(creator);
}

std::string ParseProto(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsLetter(s[i])) i++;
  // Letters alone, with no colon, are a plain path. So is "C:/x", whose single letter is too short
  // for a scheme, while "local:/x" gives "local".
  if (i == s.size()) return "";
  if (s[i] == ':' && i >= 2) return s.substr(0, i);
  return "";
}

Error OpenSource(const std::string& s, std::unique_ptr<proto::Source>* out) {
  auto it = Sources().find(ParseProto(s));
  if (it == Sources().end()) return errors::EINVALError();
  return it->second(s, out);
}

bool IsDestScheme(const std::string& scheme) {
  return !scheme.empty() && Dests().count(scheme) > 0;
}

Error OpenDest(const std::string& s, std::unique_ptr<proto::Destination>* out) {
  return OpenDest(s, proto::Credentials{}, out);
}

Error OpenDest(const std::string& s, const proto::Credentials& keys,
               std::unique_ptr<proto::Destination>* out) {
  auto it = Dests().find(ParseProto(s));
  if (it == Dests().end()) return errors::EINVALError();
  return it->second(s, keys, out);
}

std::string UnknownDestKind(const std::string& desc) {
  for (size_t start = 0; start <= desc.size();) {
    size_t end = desc.find(';', start);
    if (end == std::string::npos) end = desc.size();
    const std::string piece = desc.substr(start, end - start);
    start = end + 1;
    // A scheme is letters, digits, "+", "-" and "." before a ":" that comes
    // before any "/" (RFC 3986): "s3://b/p" and "Vanto:..." name one, a
    // path such as "./a:b" does not.
    size_t colon = piece.find(':');
    if (colon == std::string::npos || colon == 0 || piece.find('/') < colon) continue;
    bool scheme = std::isalpha(static_cast<unsigned char>(piece[0]));
    for (size_t i = 0; scheme && i < colon; i++) {
      unsigned char c = static_cast<unsigned char>(piece[i]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme || IsDestScheme(piece.substr(0, colon))) continue;
    return fmt::format(
        "{} is no kind of destination kestro knows: a destination is vanto:... (a bucket), "
        "local:... or a directory path (a directory whose name holds \":\" is written "
        "./NAME)",
        UnknownName(piece.substr(0, colon + 1)));
  }
  return "";
}

Error ErrPartialOK() {
  static const Error e = errors::New("partial ok");
  return e;
}

std::string UnknownName(const std::string& name) {
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("secret") != std::string::npos)
    return "(not shown: it may hold a secret; write secret_key=VALUE)";
  std::string shown;
  for (unsigned char c : name.substr(0, 32))
    shown += c >= 0x20 && c < 0x7f && c != '"' ? static_cast<char>(c) : '?';
  return "\"" + shown + (name.size() > 32 ? "...\"" : "\"");
}

std::string Redact(const std::string& d) {
  // Hide the value of every pair whose name reads "secret_key" once decoded
  // (secret%5Fkey, SECRET_KEY, ...), whatever separates the pairs.
  std::string proto = ParseProto(d);
  size_t pos = proto.empty() ? 0 : proto.size() + 1;
  std::string out = d.substr(0, pos);
  while (pos <= d.size()) {
    size_t end = d.find_first_of("&;", pos);
    if (end == std::string::npos) end = d.size();
    std::string_view pair(d.data() + pos, end - pos);
    size_t eq = pair.find('=');
    std::string name;
    if (formutil::QueryUnescape(pair.substr(0, eq), &name)) name = std::string(pair.substr(0, eq));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool secret = name.find("secret") != std::string::npos;
    if (secret && eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1));
      out += "***";
    } else if (secret) {
      out += "***";  // "secret_keyVALUE": the name runs into the value
    } else {
      out.append(pair);
    }
    if (end == d.size()) break;
    out += d[end];
    pos = end + 1;
  }
  // An endpoint may carry a password too ("rs_host=http://user:pw@host").
  return log::HideUserInfo(out);
}

bool CarriesSecretKey(const std::string& d) {
  size_t start = 0;
  while (start <= d.size()) {
    size_t end = d.find(';', start);
    if (end == std::string::npos) end = d.size();
    const std::string member = d.substr(start, end - start);
    const std::string proto = ParseProto(member);
    if (!proto.empty() && proto != "local") {
      std::string_view rest(member);
      rest.remove_prefix(proto.size() + 1);
      while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        std::string name;
        if (formutil::QueryUnescape(pair.substr(0, pair.find('=')), &name))
          name = std::string(pair.substr(0, pair.find('=')));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "secret_key") return true;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    if (end == d.size()) break;
    start = end + 1;
  }
  return false;
}

}  // namespace kestro::stg
