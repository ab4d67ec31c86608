/*
 * Keeps one process-wide User-Agent text that starts with an empty user and is replaced whole by
 * SetUser. UserAgent copies it under the same mutex, so a caller gets the old or the new text,
 * never a mix.
 */
#include "vantokit/conf.h"

#include <re2/re2.h>
#include <sys/utsname.h>

#include <mutex>

#include <fmt/format.h>

namespace kestro::vantokit::conf {
namespace {

std::mutex& Mu() {
  static std::mutex m;
  return m;
}

// Callers must hold Mu(). The string is never freed, so it stays usable while other statics are
// destroyed.
std::string& Current() {
  static std::string* ua = new std::string(formatUserAgent(""));
  return *ua;
}

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  struct utsname u;
  return uname(&u) == 0 ? u.machine : "unknown";
#endif
}

}  // namespace

std::string formatUserAgent(const std::string& user) {
  return fmt::format("VantoKit/{} (linux; {}; {}) gcc-{}", kVersion, Arch(), user, __VERSION__);
}

std::string UserAgent() {
  std::lock_guard<std::mutex> g(Mu());
  return Current();
}

errors::Error SetUser(const std::string& user) {
  static const RE2 userPattern("^[a-zA-Z0-9_.-]*$");
  if (!RE2::FullMatch(user, userPattern)) return errors::New("invalid user format");
  std::string ua = formatUserAgent(user);
  std::lock_guard<std::mutex> g(Mu());
  Current() = std::move(ua);
  return {};
}

}  // namespace kestro::vantokit::conf
