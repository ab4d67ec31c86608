#include "sync/width.h"

#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <atomic>
#include <deque>
#include <queue>
#include <thread>
#include <vector>

namespace kestro::sync {
namespace {

using Clock = WidthTuner::Clock;
using std::chrono::milliseconds;

// A service, as the tuner meets it: each request takes `latencyMs`; with
// `sharedBy` set, the service works on that many at once and a request
// that finds more in flight takes proportionally longer (a bandwidth, not
// a latency); with `busy` set, a request that finds more than that many in
// flight is refused after the same latency.
struct Service {
  double latencyMs = 20;
  int busy = 0;
  int sharedBy = 0;
};

struct Outcome {
  double elapsedMs = 0;
  int refused = 0;
  int mostWidth = 0;
  double meanWidthLaterHalf = 0;  // over the second half of the files
};

// Sends `files` requests through the tuner, as the workers do: as many in
// flight as the width, a refused file sent again.
Outcome Simulate(int files, const Service& svc, int ceiling = 64) {
  const Clock::time_point t0{};
  WidthTuner tuner(ceiling, t0);
  struct Req {
    double endMs;
    uint64_t epoch;
    bool refused;
    bool operator>(const Req& o) const { return endMs > o.endMs; }
  };
  std::priority_queue<Req, std::vector<Req>, std::greater<Req>> flying;
  int waiting = files, done = 0;
  double now = 0, widthSum = 0;
  int widthSamples = 0;
  Outcome r;
  auto at = [&](double ms) { return t0 + std::chrono::microseconds(static_cast<int64_t>(ms * 1000)); };
  while (done < files) {
    while (waiting > 0 && static_cast<int>(flying.size()) < tuner.Width()) {
      const int inFlight = static_cast<int>(flying.size()) + 1;
      double took = svc.latencyMs;
      if (svc.sharedBy > 0) took *= std::max(1.0, static_cast<double>(inFlight) / svc.sharedBy);
      flying.push({now + took, tuner.Epoch(), svc.busy > 0 && inFlight > svc.busy});
      waiting--;
    }
    Req q = flying.top();
    flying.pop();
    now = q.endMs;
    if (q.refused) {
      r.refused++;
      waiting++;
      tuner.Refused(at(now));
    } else {
      done++;
      tuner.Finished(q.epoch, at(now), 1);
    }
    r.mostWidth = std::max(r.mostWidth, tuner.Width());
    if (done > files / 2) {
      widthSum += tuner.Width();
      widthSamples++;
    }
  }
  r.elapsedMs = now;
  r.meanWidthLaterHalf = widthSamples ? widthSum / widthSamples : 0;
  return r;
}

// The time the same files take at a fixed width.
double FixedMs(int files, int width, double latencyMs) {
  return (files + width - 1) / width * latencyMs;
}

TEST(WidthTuner, FindsThePaceOfTheService) {
  struct Case {
    const char* what;
    Service svc;
    int ceiling;
    int refusedAtLeast, refusedBelow;
    double widthFrom, widthTo;  // the mean width over the later half
    int paceOf;                 // the fixed width it is as fast as (within 1.3x)
  } cases[] = {
      // Latency alone: the widest is the fastest, and it gets there early.
      {"latency alone", Service{}, 64, 0, 1, 64, 64, 64},
      // Sheds what is beyond 16 in flight: a few refusals, then it stays at
      // (or just under) 16.
      {"busy beyond 16", Service{20, 16, 0}, 64, 1, 100, 14, 16, 16},
      // Works on 8 at once: wider only adds latency, so the width stays
      // near where the rate levelled off instead of at the ceiling.
      {"8 at once", Service{20, 0, 8}, 64, 0, 1, 7, 17, 8},
      // The ceiling holds.
      {"a ceiling of 6", Service{}, 6, 0, 1, 6, 6, 6},
  };
  for (const Case& c : cases) {
    Outcome r = Simulate(2000, c.svc, c.ceiling);
    EXPECT_GE(r.refused, c.refusedAtLeast) << c.what;
    EXPECT_LT(r.refused, c.refusedBelow) << c.what;
    EXPECT_GE(r.meanWidthLaterHalf, c.widthFrom) << c.what;
    EXPECT_LE(r.meanWidthLaterHalf, c.widthTo) << c.what;
    EXPECT_LE(r.mostWidth, c.ceiling) << c.what;
    EXPECT_LE(r.elapsedMs, 1.3 * FixedMs(2000, c.paceOf, 20)) << c.what << ": " << r.elapsedMs;
  }
}

TEST(WidthTuner, ABurstOfRefusalsHalvesOnceAndCapsBelowTheRefusedWidth) {
  Clock::time_point t{};
  WidthTuner tuner(64, t);
  // The work of one epoch at a latency of 20 ms, finishing evenly over it.
  auto epoch = [&] {
    const int w = tuner.Width();
    const uint64_t e = tuner.Epoch();
    const Clock::time_point start = t;
    for (int i = 1; i <= w; i++) {
      t = start + std::chrono::microseconds(20000 * i / w);
      tuner.Finished(e, t, 1);
    }
  };
  // Rising rates: 4 -> 8 -> 16 -> 32.
  for (int step = 0; step < 3; step++) epoch();
  ASSERT_EQ(tuner.Width(), 32);
  for (int i = 0; i < 16; i++) tuner.Refused(t + milliseconds(i));
  EXPECT_EQ(tuner.Width(), 16) << "one burst halves once";
  // Rising rates no longer widen it past the width that went unrefused.
  for (int step = 0; step < 5; step++) {
    epoch();
    EXPECT_LE(tuner.Width(), 16);
  }
  // Work begun at another width is not measured at this one.
  const uint64_t old = tuner.Epoch() - 1;
  const int w = tuner.Width();
  for (int i = 0; i < 100; i++) tuner.Finished(old, t, 1);
  EXPECT_EQ(tuner.Width(), w);
  // Long after, a refusal halves again.
  tuner.Refused(t + std::chrono::seconds(30));
  EXPECT_EQ(tuner.Width(), w / 2);
}

TEST(Width, SeatsAndSlotsHoldTheWidth) {
  // Pinned at 2: two seats; four slots, so a large file sent alone keeps
  // its blocks going together.
  Width width(2, 64);
  EXPECT_FALSE(width.Auto());
  EXPECT_EQ(width.Threads(), 2);
  bool a = false, b = false, c = false;
  ASSERT_TRUE(width.Seat(&a));
  ASSERT_TRUE(width.Seat(&b));
  ASSERT_TRUE(width.Seat(&a)) << "a seat held is kept while the width has room";
  std::atomic<bool> third{false};
  std::thread t([&] {
    third = width.Seat(&c);
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(third.load()) << "a third seat waits";
  width.Unseat();
  t.join();
  EXPECT_TRUE(third.load());
  EXPECT_TRUE(c);
  Width::Ticket ticket = width.Begin();
  EXPECT_TRUE(width.TryTake());
  EXPECT_TRUE(width.TryTake());
  EXPECT_TRUE(width.TryTake());
  EXPECT_FALSE(width.TryTake()) << "four requests in flight";
  width.Give();
  EXPECT_TRUE(width.TryTake());
  width.End(ticket, 1);
  // Close frees a waiting seat, and refuses slots.
  bool d = false;
  std::thread u([&] { third = width.Seat(&d); });
  std::this_thread::sleep_for(milliseconds(20));
  width.Close();
  u.join();
  EXPECT_FALSE(third.load());
  EXPECT_FALSE(width.TryTake());

  Width found(0, 64);
  EXPECT_TRUE(found.Auto());
  EXPECT_EQ(found.Threads(), 64);
  EXPECT_EQ(found.Now(), WidthTuner::kStart);
  // Work that asked the service nothing (a file found unchanged) says
  // nothing of its pace; the first epoch of requests doubles the width.
  for (int i = 0; i < 100; i++) found.End(found.Begin(), 0);
  EXPECT_EQ(found.Now(), WidthTuner::kStart);
  for (int i = 0; i < WidthTuner::kStart; i++) found.End(found.Begin(), 1);
  EXPECT_EQ(found.Now(), 2 * WidthTuner::kStart);

  // Narrowed (a refusal), the width takes the seat of the next worker that
  // would keep one and says so: the work it leaves is for those still
  // seated. One that keeps its seat says nothing.
  std::array<bool, 2 * WidthTuner::kStart> seats{};
  for (bool& s : seats) ASSERT_TRUE(found.Seat(&s));
  std::atomic<int> gaveUp{0};
  ASSERT_TRUE(found.Seat(&seats[0], [&] { gaveUp++; }));
  EXPECT_EQ(gaveUp, 0);
  found.Busy();
  EXPECT_EQ(found.Now(), WidthTuner::kStart);
  std::atomic<bool> seated{true};
  std::thread v([&] { seated = found.Seat(&seats[0], [&] { gaveUp++; }); });
  for (int i = 0; i < 500 && gaveUp == 0; i++) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(gaveUp, 1);
  found.Close();
  v.join();
  EXPECT_FALSE(seated.load());
  EXPECT_FALSE(seats[0]);
}

}  // namespace
}  // namespace kestro::sync
