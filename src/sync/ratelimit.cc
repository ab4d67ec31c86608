#include "sync/ratelimit.h"


namespace kestro::sync {

bool RateLimit::Take(int64_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  if (canceled_) return false;
  if (n <= 0) return true;
  auto now = Clock::now();
  if (next_ < now) next_ = now;
  const Clock::time_point start = next_;
  next_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(double(n) / rate_));
  // These bytes go once the ones before them have gone: at the cap's pace.
  return !cv_.wait_until(lk, start, [&] { return canceled_; });
}

void RateLimit::Cancel() {
  {
    std::lock_guard<std::mutex> g(mu_);
    canceled_ = true;
  }
  cv_.notify_all();
}

}  // namespace kestro::sync
