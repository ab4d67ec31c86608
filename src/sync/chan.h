// A small channel: Send blocks while `capacity` values wait (capacity 0 is
// treated as 1: the service only needs one-slot signals), Recv blocks until
// a value arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace kestro::sync {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  void Send(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  T Recv() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  // Waits at most `d`; no value when nothing arrived.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

}  // namespace kestro::sync
