/*
 * Allow reduces a cause to its shape and looks up the window open for it in seen_: the first
 * occurrence opens one, later ones raise its count. Due closes windows and turns their counts into
 * lines. It has to run before Allow, which replaces an expired entry together with its count.
 */
#include "sync/repeat.h"

#include <fmt/format.h>

namespace kestro::sync {

namespace {
// Distinct causes remembered at once; more are rare (each is one message
// text) and only cost a line each.
constexpr size_t kMaxCauses = 1000;
}  // namespace

std::string RepeatFilter::shape(const std::string& cause) {
  std::string out;
  for (char c : cause) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (out.empty() || out.back() != '#') {
      // A run of digits gives one mark: 1 ms and 10 ms both become # ms.
      out += '#';
    }
  }
  return out;
}

std::string RepeatFilter::summary(const std::string& cause, const Seen& s) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
  std::string span = secs == 60 ? "the last minute" : fmt::format("the last {} s", secs);
  return fmt::format("{}: failed {} more time{} in {}", cause, s.more, s.more == 1 ? "" : "s",
                     span);
}

bool RepeatFilter::Allow(const std::string& cause, Clock::time_point now) {
  std::string key = shape(cause);
  auto it = seen_.find(key);
  if (it == seen_.end() || now - it->second.since >= window_) {
    // With the table full, a new cause is logged each time and not counted.
    if (it == seen_.end() && seen_.size() >= kMaxCauses) return true;
    seen_[key] = Seen{now, 0, cause};
    return true;
  }
  it->second.more++;
  return false;
}

std::vector<std::string> RepeatFilter::Due(Clock::time_point now, bool all) {
  std::vector<std::string> out;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (!all && now - it->second.since < window_) {
      ++it;
      continue;
    }
    if (it->second.more > 0) out.push_back(summary(it->second.text, it->second));
    it = seen_.erase(it);
  }
  return out;
}

}  // namespace kestro::sync
