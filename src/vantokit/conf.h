// The client's identity in the User-Agent of every request to the cloud.
// Set once at start-up and by the front end before the first task opens;
// read-only afterwards.
#pragma once

#include <string>

#include "errors/errors.h"

namespace kestro::vantokit::conf {

inline constexpr const char* kVersion = "6.0.6";

// The current User-Agent text.
std::string UserAgent();
// Puts `user` (letters, digits, "_", "." and "-" only) into the User-Agent;
// otherwise fails with "invalid user format" and changes nothing.
errors::Error SetUser(const std::string& user);
std::string formatUserAgent(const std::string& user);

}  // namespace kestro::vantokit::conf
