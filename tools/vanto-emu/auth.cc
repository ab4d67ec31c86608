// Who may do what: management signatures and upload tokens.
#include <chrono>

#include "reply.h"
#include "server.h"
#include "util.h"

namespace vantoemu {

using nlohmann::json;

bool Emulator::checkManagement(const httplib::Request& req, httplib::Response& res) {
  std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Zelk ")) {
    Fail(res, 401, "bad token");
    return false;
  }
  std::string cred = auth.substr(5);
  auto colon = cred.find(':');
  if (colon == std::string::npos) {
    Fail(res, 401, "bad token");
    return false;
  }
  auto acct = opts_.accounts.find(cred.substr(0, colon));
  if (acct == opts_.accounts.end()) {
    Fail(res, 401, "bad token");
    return false;
  }
  std::string data = req.path;
  auto q = req.target.find('?');
  // The query is signed with its leading '?', so "/a?x=1" is signed whole, while a bare '?' at the
  // end adds nothing.
  if (q != std::string::npos && q + 1 < req.target.size()) data += req.target.substr(q);
  data += "\n";
  // Signer and checker must agree here: the body is part of the signed text only under exactly
  // this content type.
  if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded")
    data += req.body;
  std::string want = B64(HmacSha1(acct->second, data));
  if (!ConstantTimeEqual(want, cred.substr(colon + 1))) {
    Fail(res, 401, "bad token");
    return false;
  }
  return true;
}

bool Emulator::checkToken(const std::string& token, Token* t, httplib::Response& res) {
  auto parts = Split(token, ':');
  if (parts.size() != 3) {
    Fail(res, 401, "bad token");
    return false;
  }
  auto acct = opts_.accounts.find(parts[0]);
  if (acct == opts_.accounts.end() ||
      !ConstantTimeEqual(B64(HmacSha1(acct->second, parts[2])), parts[1])) {
    Fail(res, 401, "bad token");
    return false;
  }
  std::string why;
  if (!DecodePolicy(parts[2], static_cast<uint64_t>(std::time(nullptr)), t, &why)) {
    Fail(res, 401, why);
    return false;
  }
  return true;
}

bool Emulator::DecodePolicy(const std::string& encoded, uint64_t now, Token* t,
                            std::string* why) {
  std::string policyText;
  *why = "bad token";
  if (!B64Decode(encoded, &policyText)) return false;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so is refused below.
  json policy = json::parse(policyText, nullptr, false);
  if (!policy.is_object()) return false;
  auto scope = policy.find("scope");
  auto deadline = policy.find("deadline");
  if (scope == policy.end() || !scope->is_string()) return false;
  if (deadline == policy.end() || !deadline->is_number_unsigned()) return false;
  // The deadline second itself still counts: with now at 100, a deadline of 100 passes and 99 is
  // out of date.
  if (deadline->get<uint64_t>() < now) {
    *why = "token out of date";
    return false;
  }
  const std::string& s = scope->get_ref<const std::string&>();
  auto colon = s.find(':');
  // Only the first colon splits: "b:a:c" gives bucket "b" and key "a:c", and plain "b" gives the
  // bucket with no key limit.
  t->bucket = s.substr(0, colon);
  t->hasKey = colon != std::string::npos;
  t->key = t->hasKey ? s.substr(colon + 1) : "";
  auto exclusive = policy.find("exclusive");
  t->insertOnly = exclusive != policy.end() && exclusive->is_number_integer() &&
                  exclusive->get<int64_t>() != 0;
  return !t->bucket.empty();
}

bool Emulator::keyAllowed(const Token& t, const std::string& bucket, const std::string& key,
                          httplib::Response& res) {
  if (bucket != t.bucket || (t.hasKey && key != t.key)) {
    Fail(res, 403, "key doesn't match with scope");
    return false;
  }
  return true;
}

}  // namespace vantoemu
