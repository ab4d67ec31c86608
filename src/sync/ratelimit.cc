#include "sync/ratelimit.h"

#include <thread>

namespace kestro::sync {

void RateLimit::Take(int64_t n) {
  if (n <= 0) return;
  Clock::time_point start;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto now = Clock::now();
    if (next_ < now) next_ = now;
    start = next_;
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(n) / rate_));
  }
  // These bytes go once the ones before them have gone: at the cap's pace.
  std::this_thread::sleep_until(start);
}

}  // namespace kestro::sync
