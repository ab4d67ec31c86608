/*
 * Turns an access key and secret key into signed text for two uses. For a management request, the
 * transport splits the URL, signs path, query and possibly the body, then sets the header and
 * hands the request on. For an upload, the policy is serialized with an absolute deadline and that
 * JSON is signed and carried inside the token. Both paths end in the same HMAC-SHA1 helper, whose
 * raw result is base64url-encoded.
 */
#include "vantokit/auth.h"

#include <openssl/hmac.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "etag/etag.h"

namespace kestro::vantokit::auth {
namespace {

// Returns the raw digest, 20 bytes for SHA-1. The explicit length keeps zero bytes inside it, so
// the result is binary, not text.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The path of a URL in decoded form, and its query text as sent.
void SplitUrl(const std::string& url, std::string* path, std::string* query) {
  size_t start = 0;
  auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string::npos) start = url.size();
  }
  auto q = url.find('?', start);
  std::string raw = url.substr(start, q == std::string::npos ? q : q - start);
  *query = q == std::string::npos ? "" : url.substr(q + 1);
  // Percent-decode the path ("+" stays a plus in a path).
  path->clear();
  for (size_t i = 0; i < raw.size(); i++) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    // Only a complete escape is decoded: "a%20b" becomes "a b", while "%zz" or a "%" cut off at
    // the end stays as it is.
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      *path += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else {
      *path += raw[i];
    }
  }
  if (path->empty()) path->push_back('/');
}

}  // namespace

std::string Mac::SignWithData(const std::string& data) const {
  std::string encoded = etag::Base64Url(data);
  std::string out;
  // 30 covers two colons and at most 28 base64 characters for the 20-byte MAC.
  out.reserve(AccessKey.size() + 30 + encoded.size());
  out += AccessKey;
  out += ':';
  // The MAC covers the encoded text, so it must be computed on exactly the string appended below.
  out += etag::Base64Url(Hmac(SecretKey, encoded));
  out += ':';
  out += encoded;
  return out;
}

bool incBody(const rpc::Request& req) {
  return req.bytes.has_value() && req.Header("Content-Type") == "application/x-www-form-urlencoded";
}

Error Mac::SignRequest(const rpc::Request& req, bool incbody, std::string* token) const {
  std::string path, query;
  SplitUrl(req.url, &path, &query);
  std::string data = path;
  if (!query.empty()) {
    data += '?';
    data += query;
  }
  // The newline is signed even when no body follows.
  data += "\n";
  if (incbody) {
    if (!req.bytes || req.bytes->empty()) return errors::New("no body");
    data += *req.bytes;
  }
  *token = AccessKey + ":" + etag::Base64Url(Hmac(SecretKey, data));
  return {};
}

Error Transport::RoundTrip(rpc::Request& req, rpc::Response* resp) {
  std::string token;
  // Signing comes before sending: a failure here means the request never reaches next_. A later
  // change to the URL or a signed body would no longer match the token.
  if (Error err = mac_.SignRequest(req, incBody(req), &token)) return err;
  req.SetHeader("Authorization", "Zelk " + token);
  return next_->RoundTrip(req, resp);
}

std::string PutPolicy::Json(uint32_t deadline) const {
  // Keeps insertion order, so the fields appear as written here. Zero or empty options are left
  // out; scope and deadline are always present.
  nlohmann::ordered_json j;
  j["scope"] = Scope;
  j["deadline"] = deadline;
  if (InsertOnly) j["exclusive"] = InsertOnly;
  if (DetectMime) j["detectMime"] = DetectMime;
  if (FsizeLimit) j["fsizeLimit"] = FsizeLimit;
  if (!SaveKey.empty()) j["saveKey"] = SaveKey;
  if (!CallbackUrl.empty()) j["callbackUrl"] = CallbackUrl;
  if (!CallbackBody.empty()) j["callbackBody"] = CallbackBody;
  if (!ReturnUrl.empty()) j["returnUrl"] = ReturnUrl;
  if (!ReturnBody.empty()) j["returnBody"] = ReturnBody;
  if (!PersistentOps.empty()) j["persistentOps"] = PersistentOps;
  if (!PersistentNotifyUrl.empty()) j["persistentNotifyUrl"] = PersistentNotifyUrl;
  if (!PersistentPipeline.empty()) j["persistentPipeline"] = PersistentPipeline;
  if (!EndUser.empty()) j["endUser"] = EndUser;
  if (DeleteAfterDays) j["deleteAfterDays"] = DeleteAfterDays;
  // Invalid UTF-8 in a key cannot be represented in JSON; it is replaced,
  // and the service then refuses the upload for a scope that does not match.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PutPolicy::Token(const Mac& mac) const {
  // With Expires 0, a token made at 1000000 gets deadline 1003600.
  uint32_t lifetime = Expires == 0 ? 3600 : Expires;
  uint32_t deadline = static_cast<uint32_t>(std::time(nullptr)) + lifetime;
  return mac.SignWithData(Json(deadline));
}

}  // namespace kestro::vantokit::auth
