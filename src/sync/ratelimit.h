// A cap on the bytes sent per second, shared by every transfer of a run:
// each read of a file being sent takes its bytes from the cap and waits
// until they fit, slice by slice, so that transfers taking at once move
// together rather than one after another. No credit is saved up while idle, so a pause is not
// followed by a burst above the cap. Cancel ends every wait at once, for a
// run that stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestro::sync {

class RateLimit {
 public:
  // bytesPerSecond > 0.
  explicit RateLimit(int64_t bytesPerSecond) : rate_(double(bytesPerSecond)) {}

  // Waits until `n` more bytes may be sent; false, at once, after Cancel.
  bool Take(int64_t n);
  // The smallest slice a take waits for: below it, waking up costs more
  // than it evens out.
  static constexpr int64_t kMinSlice = 16 << 10;
  void Cancel();

 private:
  using Clock = std::chrono::steady_clock;
  const double rate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool canceled_ = false;
  Clock::time_point next_{};  // when the bytes taken so far have all gone
};

}  // namespace kestro::sync
