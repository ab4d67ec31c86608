/*
 * Checks JSON replies from the service field by field and turns what does not fit into errors that
 * name the reply. String and Int write *out only once the value has passed. Uploaded chains Object
 * and String, compares the reply's "hash" with the etag of the bytes sent, and reports a failure
 * of these steps as ErrNotStored with the cause as detail.
 */
#include "vantokit/reply.h"

#include <fmt/format.h>

#include <cstdlib>

#include "log/log.h"

namespace kestro::vantokit::reply {

Error Bad(const std::string& what, const std::string& why) {
  return errors::New("bad " + what + ": " + why);
}

Error Object(const nlohmann::json& j, const std::string& what) {
  if (j.is_object()) return {};
  return Bad(what, std::string("not a JSON object but ") + j.type_name());
}

namespace {
const nlohmann::json* Find(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

Error String(const nlohmann::json& obj, const char* name, Need need, const std::string& what,
             std::string* out) {
  const nlohmann::json* v = Find(obj, name);
  // An absent field that is not required succeeds and leaves *out as it was, so the caller sets
  // any default beforehand.
  if (v == nullptr) {
    return need == Need::Required ? Bad(what, fmt::format("no \"{}\"", name)) : Error();
  }
  if (!v->is_string())
    return Bad(what, fmt::format("\"{}\" is {}, not a string", name, v->type_name()));
  *out = v->get_ref<const std::string&>();
  return {};
}

Error Int(const nlohmann::json& obj, const char* name, Need need, int64_t lo, int64_t hi,
          const std::string& what, int64_t* out) {
  const nlohmann::json* v = Find(obj, name);
  if (v == nullptr) {
    return need == Need::Required ? Bad(what, fmt::format("no \"{}\"", name)) : Error();
  }
  // The JSON type decides, not the value: 3.0 is held as a float and refused as a fraction.
  if (!v->is_number_integer())
    return Bad(what, fmt::format("\"{}\" is {}, not an integer", name,
                                 v->is_number() ? "a fraction" : v->type_name()));
  int64_t n;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Tested before the cast: 9223372036854775808 would otherwise turn negative and could pass a
    // range with a negative `lo`.
    if (u > static_cast<uint64_t>(INT64_MAX))
      return Bad(what, fmt::format("\"{}\" is out of range", name));
    n = static_cast<int64_t>(u);
  } else {
    n = v->get<int64_t>();
  }
  if (n < lo || n > hi) return Bad(what, fmt::format("\"{}\" {} is out of range", name, n));
  *out = n;
  return {};
}

Error ErrNotStored() {
  static const Error e = errors::New("the service did not confirm the upload");
  return e;
}

bool Verifying() {
  // Evaluated once, on first use: the warning is issued at most once, and changing the variable
  // later has no effect.
  static const bool on = [] {
    if (std::getenv("KESTRO_BENCH_UNVERIFIED") == nullptr) return true;
    log::Warn("KESTRO_BENCH_UNVERIFIED is set: uploads are not verified (benchmarks only)");
    return false;
  }();
  return on;
}

Error Uploaded(const nlohmann::json& j, const std::string& what, const std::string& sent) {
  std::string hash;
  Error err = Object(j, what);
  if (!err) err = String(j, "hash", Need::Required, what, &hash);
  // With verification off, the reply must still be an object with a string "hash"; only the
  // comparison is dropped. The received hash goes into the message as ASCII-escaped JSON cut to 40
  // characters, so a long or odd value cannot garble it.
  if (!err && hash != sent && Verifying())
    err = Bad(what, fmt::format("\"hash\" {:.40} is not the etag {} of the bytes sent",
                                nlohmann::json(hash).dump(-1, ' ', true,
                                                          nlohmann::json::error_handler_t::replace),
                                sent));
  if (!err) return {};
  return errors::Info(ErrNotStored(), "upload not verified").Detail(err);
}

}  // namespace kestro::vantokit::reply
