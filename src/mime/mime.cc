/*
 * Answers extension lookups from a map that inverts the embedded JSON, where extensions are listed
 * under each type. The first lookup builds the map and later ones read the same copy.
 */
#include "mime/mime.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

namespace kestro::mime {
namespace {

bool IsTypo(const std::string& t) { return t.starts_with("applicaiton/"); }

std::unordered_map<std::string, std::string> GenerateRmimes() {
  std::unordered_map<std::string, std::string> mimes;
  auto conf = nlohmann::json::parse(RmimeConf());
  for (auto& [type, exts] : conf.items()) {
    for (auto& e : exts) {
      auto ext = e.get<std::string>();
      auto it = mimes.find(ext);
      if (it == mimes.end()) {
        mimes.emplace(ext, type);
        continue;
      }
      // Among types of the same kind the byte-wise smallest wins, so the
      // result does not depend on the walking order.
      bool newTypo = IsTypo(type), oldTypo = IsTypo(it->second);
      // "application/ogg" beats "audio/ogg" by byte order, as neither has the misspelled prefix. A
      // type with that prefix replaces one without it whatever the order, and is not displaced by
      // one.
      if ((newTypo == oldTypo && type < it->second) || (newTypo && !oldTypo)) it->second = type;
    }
  }
  return mimes;
}

const std::unordered_map<std::string, std::string>& Mimes() {
  // Never freed, so the reference stays valid even while other statics are destroyed at exit.
  static const auto* m = new std::unordered_map<std::string, std::string>(GenerateRmimes());
  return *m;
}

}  // namespace

std::string ContentType(std::string_view ext) {
  std::string key(ext);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = Mimes().find(key);
  return it == Mimes().end() ? std::string() : it->second;
}

}  // namespace kestro::mime
