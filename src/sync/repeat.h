// Keeps a log readable when the same failure repeats: the first occurrence
// of a cause is logged in full; further ones within the window are only
// counted, and told as one line ("CAUSE: failed N more times in the last
// minute") when the window has passed. Causes that differ only in their
// numbers ("after 1 ms", "after 10 ms") are one cause. Not thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kestro::sync {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatFilter(std::chrono::milliseconds window = std::chrono::minutes(1))
      : window_(window) {}
  // Whether this occurrence of `cause` is to be logged. Call Due first, so
  // that a window that has passed is told before a new one starts.
  bool Allow(const std::string& cause, Clock::time_point now);
  // The summary lines of the windows that have passed by `now` (all of them
  // when `all`); those causes start afresh.
  std::vector<std::string> Due(Clock::time_point now, bool all = false);

 private:
  struct Seen {
    Clock::time_point since;
    int64_t more = 0;
    std::string text;  // the cause as first seen
  };
  static std::string shape(const std::string& cause);
  std::string summary(const std::string& cause, const Seen& s) const;
  std::chrono::milliseconds window_;
  std::map<std::string, Seen> seen_;
};

}  // namespace kestro::sync
