// How many files a run works on at once, and how many requests it has in
// flight: pinned by the task, or found by trying against the service.
//
// A worker holds a seat while it takes work from the queue (Seat) and a
// slot while it works on it (Begin/End); the further requests of a
// transfer (the blocks of a large file beyond its first) take slots by
// TryTake. Seats and slots are both bounded by the width in use, so a run
// never has more requests in flight than its width, whatever mix of small
// and large files it sends.
//
// Found by trying (WidthTuner), the usual additive-increase,
// multiplicative-decrease of congestion control, measured in epochs: an
// epoch begins when the width changes and ends once enough of the work
// begun in it has finished; its rate is the requests finished a second
// meanwhile.
// - From the start the width doubles each epoch while the rate rises with
//   it (by at least a quarter); the first epoch that brings no such rise
//   goes back to the width before, which is where the rate levelled.
// - A refusal (503, 429, a time-out) halves the width at once, once an
//   epoch, and the width just under the one refused is the most for a
//   while (kCapFor). Below that the width grows by one an epoch.
// - A wider setting that brought no more rate (the latency grew with the
//   width instead) steps back; now and then (every kProbeEvery epochs)
//   the width is tried one wider again.
// The width stays within 1 and the ceiling.
//
// One lock, taken only inside these calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>

#include "proto/proto.h"

namespace kestro::sync {

class WidthTuner {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kStart = 4;
  static constexpr std::chrono::seconds kCapFor{10};
  static constexpr int kProbeEvery = 32;

  WidthTuner(int ceiling, Clock::time_point now);
  int Width() const { return width_; }
  uint64_t Epoch() const { return epoch_; }
  // Work begun in `epoch` ended at `now`, having made `units` requests.
  void Finished(uint64_t epoch, Clock::time_point now, double units);
  // The service refused a request as too busy, at `now`.
  void Refused(Clock::time_point now);

 private:
  void setWidth(int w, Clock::time_point now);
  // The widest allowed now: the ceiling, or under a recent refusal.
  int most(Clock::time_point now) const;
  const int ceiling_;
  int width_ = kStart;
  uint64_t epoch_ = 0;
  Clock::time_point epochStart_;
  int done_ = 0;         // work begun in this epoch and finished
  double units_ = 0;     // requests finished in this epoch
  bool slowStart_ = true;
  int before_ = 0;       // the width before the last widening, 0: none
  double lastRate_ = 0;  // the rate of the epoch before
  int steady_ = 0;       // epochs at a level, since the last probe
  int cap_ = 0;          // the width under the last refused one
  Clock::time_point capUntil_{}, lastCut_{};
  Clock::duration lastEpoch_{};
};

class Width final : public proto::Budget {
 public:
  // pinned > 0: that many files at once (and at least four requests, so
  // that a large file sent alone keeps its blocks going together);
  // otherwise found by trying, up to `ceiling`.
  Width(int pinned, int ceiling);
  bool Auto() const { return auto_; }
  // The workers to start: the most that may ever be seated.
  int Threads() const { return auto_ ? ceiling_ : pinned_; }
  // The width in use now: files worked on at once.
  int Now();
  // A worker's seat for its next piece of work: kept (*held) while the
  // width has room for it, else given up and waited for; false once Close
  // was called (until Open), the seat then still held when it was. A
  // worker that keeps its seat from one key to the next wakes no other
  // thread for each. `gaveUp` runs when the seat is given up: the work
  // this worker would have taken next is then for one still seated (which
  // may be asleep, waiting for work), so the caller wakes them.
  bool Seat(bool* held, const std::function<void()>& gaveUp = {});
  void Unseat();
  void Open();
  struct Ticket {
    uint64_t epoch = 0;  // 0: not measured
  };
  // The seated worker has work: waits while every slot is taken.
  // measured: the work counts towards the rate (a file's transfer, not the
  // engine's own chores).
  Ticket Begin(bool measured = true);
  // That work ended, having made `units` requests (0: it asked the
  // service nothing, and is not measured); the width now.
  int End(const Ticket& t, double units);
  bool TryTake() override;
  void Give() override;
  void Busy() override;
  // Wakes every waiter; Seat fails from now on.
  void Close();

 private:
  int widthLocked() const { return auto_ ? tuner_.Width() : pinned_; }
  int slotsLocked() const { return auto_ ? tuner_.Width() : std::max(pinned_, 4); }
  const bool auto_;
  const int pinned_, ceiling_;
  std::mutex mu_;
  std::condition_variable seatCv_, slotCv_;
  WidthTuner tuner_;
  int seated_ = 0, busy_ = 0;
  bool closed_ = false;
};

}  // namespace kestro::sync
