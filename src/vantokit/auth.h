// Credentials: management requests are signed one by one (HMAC-SHA1 over
// path, query and, for form bodies, the body); uploads carry an upload token
// (a signed JSON policy naming the target entry and a deadline). The secret
// key never travels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vantokit/rpc.h"

namespace kestro::vantokit::auth {

using errors::Error;

struct Mac {
  std::string AccessKey;
  std::string SecretKey;

  // AccessKey ":" base64url(HMAC(encoded)) ":" encoded, encoded = base64url(data).
  std::string SignWithData(const std::string& data) const;
  // AccessKey ":" base64url(HMAC(path [ "?" query ] "\n" [ form body ])).
  Error SignRequest(const rpc::Request& req, bool incbody, std::string* token) const;
};

// Whether the body takes part in the signature: a form-encoded body.
bool incBody(const rpc::Request& req);

// The signing transport: "Authorization: Zelk <signature>".
class Transport : public rpc::Transport {
 public:
  Transport(Mac mac, std::shared_ptr<rpc::Transport> next)
      : mac_(std::move(mac)), next_(std::move(next)) {}
  Error RoundTrip(rpc::Request& req, rpc::Response* resp) override;

 private:
  Mac mac_;
  std::shared_ptr<rpc::Transport> next_;
};

// The upload-token transport: "Authorization: UpToken <token>".
class UpTokenTransport : public rpc::Transport {
 public:
  UpTokenTransport(const std::string& uptoken, std::shared_ptr<rpc::Transport> next)
      : token_("UpToken " + uptoken), next_(std::move(next)) {}
  Error RoundTrip(rpc::Request& req, rpc::Response* resp) override {
    req.SetHeader("Authorization", token_);
    return next_->RoundTrip(req, resp);
  }

 private:
  std::string token_;
  std::shared_ptr<rpc::Transport> next_;
};

struct PutPolicy {
  std::string Scope;
  uint32_t Expires = 0;  // lifetime in seconds while preparing
  uint16_t InsertOnly = 0;
  uint16_t DetectMime = 0;
  int64_t FsizeLimit = 0;
  std::string SaveKey;
  std::string CallbackUrl;
  std::string CallbackBody;
  std::string ReturnUrl;
  std::string ReturnBody;
  std::string PersistentOps;
  std::string PersistentNotifyUrl;
  std::string PersistentPipeline;
  std::string EndUser;
  int64_t DeleteAfterDays = 0;

  // The policy's JSON with the absolute deadline `deadline`.
  std::string Json(uint32_t deadline) const;
  // The upload token, deadline = now + (Expires or one hour).
  std::string Token(const Mac& mac) const;
};

}  // namespace kestro::vantokit::auth
