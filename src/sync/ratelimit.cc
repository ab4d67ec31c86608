#include "sync/ratelimit.h"

#include <algorithm>


namespace kestro::sync {

bool RateLimit::Take(int64_t n) {
  // In slices of about a sixtieth of a second each, every one waiting its
  // turn behind those others took meanwhile: transfers that take at once
  // share the cap slice by slice, and none waits for another's whole block.
  const int64_t slice = std::max<int64_t>(kMinSlice, static_cast<int64_t>(rate_ / 64));
  std::unique_lock<std::mutex> lk(mu_);
  if (canceled_) return false;
  while (n > 0) {
    const int64_t part = std::min(n, slice);
    n -= part;
    auto now = Clock::now();
    if (next_ < now) next_ = now;
    const Clock::time_point start = next_;
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(part) / rate_));
    // These bytes go once the ones before them have gone: at the cap's pace.
    if (cv_.wait_until(lk, start, [&] { return canceled_; })) return false;
  }
  return true;
}

void RateLimit::Cancel() {
  {
    std::lock_guard<std::mutex> g(mu_);
    canceled_ = true;
  }
  cv_.notify_all();
}

}  // namespace kestro::sync
