// Checked reading of the service's JSON replies.
//
// A reply comes from outside: a proxy, a broken service or an attacker may
// send any JSON. Every field is read through these functions, which never
// throw: a missing required field, a value of the wrong type or a number
// out of range is an error naming the field, and the request that got the
// reply fails like any other bad reply (so it is retried).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/errors.h"

namespace kestro::vantokit::reply {

using errors::Error;

enum class Need { Required, Optional };

// "bad reply: ..." for `what` (such as "make-block reply").
Error Bad(const std::string& what, const std::string& why);

// The reply must be a JSON object.
Error Object(const nlohmann::json& j, const std::string& what);
// A text field; an absent optional field leaves *out unchanged.
Error String(const nlohmann::json& obj, const char* name, Need need, const std::string& what,
             std::string* out);
// An integer field within [lo, hi]; fractions, exponents past the range
// and texts are refused.
Error Int(const nlohmann::json& obj, const char* name, Need need, int64_t lo, int64_t hi,
          const std::string& what, int64_t* out);

// The reply of an upload (form upload or make-file): an object whose
// "hash" must equal `sent`, the content etag of the bytes this client sent.
// Anything else (no hash, another hash, no object) fails the upload with
// ErrNotStored() as its root cause: an unverified upload is never recorded.
Error Uploaded(const nlohmann::json& j, const std::string& what, const std::string& sent);
// False only when KESTRO_BENCH_UNVERIFIED is set, which `make bench` uses
// to measure what the check costs: uploads then compute no digest and their
// "hash" is not compared (said once at warning level).
bool Verifying();
Error ErrNotStored();

}  // namespace kestro::vantokit::reply
