#include "sync/ratelimit.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestro::sync {
namespace {

using Clock = std::chrono::steady_clock;

// Two transfers that each take a large read at once under one cap: they
// move together, so neither is done long before the other (taken whole,
// the first would be done at half the time, the second at the end).
TEST(RateLimit, TransfersTakingAtOnceMoveTogether) {
  RateLimit limit(2 << 20);
  Clock::time_point start = Clock::now();
  Clock::time_point doneAt[2];
  std::atomic<int> ready{0};
  auto take = [&](int i) {
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
    EXPECT_TRUE(limit.Take(2 << 20));
    doneAt[i] = Clock::now();
  };
  std::thread a(take, 0), b(take, 1);
  a.join();
  b.join();
  auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  const double first = since(std::min(doneAt[0], doneAt[1]));
  const double last = since(std::max(doneAt[0], doneAt[1]));
  EXPECT_GE(last, 1.9) << "4 MiB at 2 MiB a second";
  // Taken whole, the first read would be done at half the time. A thread
  // held up for a while by a busy machine lets the other take a few slices
  // more, not the whole of its read.
  EXPECT_GT(first, 0.7 * last) << "one waited for the other's whole read";
}

TEST(RateLimit, CancelEndsEveryWait) {
  RateLimit limit(1 << 10);
  EXPECT_TRUE(limit.Take(1 << 10));  // the first slice goes at once
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    limit.Cancel();
  });
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(limit.Take(1 << 20)) << "a thousand seconds' worth";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  canceler.join();
  EXPECT_FALSE(limit.Take(1));
}

}  // namespace
}  // namespace kestro::sync
