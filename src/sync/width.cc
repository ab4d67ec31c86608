#include "sync/width.h"

#include <algorithm>

namespace kestro::sync {

WidthTuner::WidthTuner(int ceiling, Clock::time_point now)
    : ceiling_(std::max(1, ceiling)) {
  setWidth(kStart, now);
}

int WidthTuner::most(Clock::time_point now) const {
  return now < capUntil_ ? std::min(ceiling_, cap_) : ceiling_;
}

void WidthTuner::setWidth(int w, Clock::time_point now) {
  width_ = std::clamp(w, 1, ceiling_);
  epoch_++;
  epochStart_ = now;
  done_ = 0;
  units_ = 0;
}

void WidthTuner::Finished(uint64_t epoch, Clock::time_point now, double units) {
  // Everything that finishes counts towards the rate; the epoch ends once
  // enough of the work begun at this width has finished.
  units_ += units;
  if (epoch != epoch_) return;
  if (++done_ < std::max(4, (width_ + 1) / 2)) return;
  const auto elapsed = std::max<Clock::duration>(now - epochStart_, std::chrono::microseconds(1));
  lastEpoch_ = elapsed;
  const double rate = units_ / std::chrono::duration<double>(elapsed).count();
  const int w = width_;
  if (before_ > 0) {
    // This epoch ran wider than the one before: did the rate rise with it
    // (by a quarter of what the widening could bring at best)?
    const double gain = static_cast<double>(w) / before_ - 1;
    if (!(rate > lastRate_ * (1 + gain / 4))) {
      // It levelled off: the latency grew with the width instead. Back to
      // the width before, and stay there for a while.
      slowStart_ = false;
      const int back = before_;
      before_ = 0;
      steady_ = 0;
      setWidth(back, now);
      return;
    }
  }
  lastRate_ = rate;
  before_ = 0;
  // Doubling from the start; one more each epoch while below the width a
  // refusal showed to be too wide; at a level the rate found, one more
  // only every kProbeEvery epochs.
  int next = w;
  if (slowStart_) {
    next = w * 2;
  } else if (now < capUntil_ && w < cap_) {
    next = w + 1;
  } else if (++steady_ >= kProbeEvery) {
    next = w + 1;
  }
  next = std::min(next, most(now));
  if (next > w) {
    before_ = w;
    steady_ = 0;
  }
  setWidth(next, now);
}

void WidthTuner::Refused(Clock::time_point now) {
  // The refusals of one burst are one signal: the requests in flight when
  // the width was cut may still be refused.
  const auto quiet = std::max<Clock::duration>(2 * lastEpoch_, std::chrono::milliseconds(50));
  if (lastCut_ != Clock::time_point{} && now < lastCut_ + quiet) return;
  lastCut_ = now;
  // The width that last went without a refusal, when this one was a step
  // up from it; else just under this one.
  cap_ = std::max(1, before_ > 0 ? before_ : width_ - 1);
  capUntil_ = now + kCapFor;
  slowStart_ = false;
  before_ = 0;
  steady_ = 0;
  setWidth(std::max(1, width_ / 2), now);
}

Width::Width(int pinned, int ceiling)
    : auto_(pinned <= 0),
      pinned_(std::max(1, pinned)),
      ceiling_(std::max(1, ceiling)),
      tuner_(ceiling_, WidthTuner::Clock::now()) {}

int Width::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return widthLocked();
}

bool Width::Seat(bool* held, const std::function<void()>& gaveUp) {
  std::unique_lock<std::mutex> lk(mu_);
  if (*held) {
    if (!closed_ && seated_ <= widthLocked()) return true;
    seated_--;
    *held = false;
    seatCv_.notify_one();
    if (gaveUp) gaveUp();
  }
  seatCv_.wait(lk, [&] { return closed_ || seated_ < widthLocked(); });
  if (closed_) return false;
  seated_++;
  *held = true;
  return true;
}

void Width::Unseat() {
  {
    std::lock_guard<std::mutex> g(mu_);
    seated_--;
  }
  seatCv_.notify_one();
}

void Width::Open() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = false;
}

Width::Ticket Width::Begin(bool measured) {
  std::unique_lock<std::mutex> lk(mu_);
  slotCv_.wait(lk, [&] { return closed_ || busy_ < slotsLocked(); });
  busy_++;
  return Ticket{measured ? tuner_.Epoch() : 0};
}

int Width::End(const Ticket& t, double units) {
  bool wider = false;
  int now = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    busy_--;
    // Work that made no request says nothing of the service's pace.
    if (auto_ && t.epoch != 0 && units > 0) {
      const int before = tuner_.Width();
      tuner_.Finished(t.epoch, WidthTuner::Clock::now(), units);
      wider = tuner_.Width() > before;
    }
    now = widthLocked();
  }
  if (wider) {
    seatCv_.notify_all();
    slotCv_.notify_all();
  } else {
    slotCv_.notify_one();
  }
  return now;
}

bool Width::TryTake() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || busy_ >= slotsLocked()) return false;
  busy_++;
  return true;
}

void Width::Give() {
  {
    std::lock_guard<std::mutex> g(mu_);
    busy_--;
  }
  slotCv_.notify_one();
}

void Width::Busy() {
  if (!auto_) return;
  std::lock_guard<std::mutex> g(mu_);
  tuner_.Refused(WidthTuner::Clock::now());
}

void Width::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  seatCv_.notify_all();
  slotCv_.notify_all();
}

}  // namespace kestro::sync
