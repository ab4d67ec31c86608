// What the engine does with the account of attempts (attempts.h): a failed
// key's next attempt or its end, the stop of a run whose destination is
// unusable, the pause and the probes of a watch while it fails, and the
// run's outcome.
#include <random>

#include "log/log.h"
#include "sync/syncer.h"

namespace kestro::sync {

std::chrono::milliseconds RetryPolicy::Delay(int failures) const {
  static thread_local std::mt19937 rng{std::random_device{}()};
  double d = static_cast<double>(First.count());
  for (int i = 1; i < failures && d < static_cast<double>(Max.count()); i++) d *= 4;
  d = std::min(d, static_cast<double>(Max.count()));
  d *= std::uniform_real_distribution<double>(0.75, 1.25)(rng);
  return std::chrono::milliseconds(static_cast<int64_t>(d));
}

void Syncer::stopRun(const Error& why) {
  log::Error("Stopping:", why.Message());
  {
    std::lock_guard<std::mutex> g(outcomeMu_);
    if (!outcome_.Stopped) outcome_.Stopped = why;
  }
  stop_ = true;
  taskQ_.Abort();
}

void Syncer::holdDeletions(const std::string& why) {
  log::Error(why);
  std::lock_guard<std::mutex> g(outcomeMu_);
  if (outcome_.DeletionsHeld.empty()) outcome_.DeletionsHeld = why;
}

void Syncer::tellRepeats(bool all) {
  for (auto& line : attempts_.Repeats(all)) log::Warn(line);
}

void Syncer::succeeded(const std::string& key) {
  // A key with failed attempts, or a streak to end, exists only after a
  // failure.
  if (attempts_.AnyFailed()) stats_.failingKeys = attempts_.Done(key, true);
}

void Syncer::retryBlocked(const std::string& deleted) {
  for (auto& key : attempts_.BlockedBy(deleted)) requeue(key);
}

void Syncer::settled(const std::string& key) {
  if (attempts_.AnyFailed()) stats_.failingKeys = attempts_.Done(key, false);
}

void Syncer::recordFailed(const std::string& key, const Error& err) {
  failed(key, err, false, [&](bool) {
    log::Errorf("Recording {} in the state store failed, so a later run would not know what "
                "the destination holds: {}",
                log::Printable(key), errors::Innermost(err).Message());
  }, false);
}

void Syncer::transferred() {
  askedDestination_ = true;
  stats_.lastSuccessUnix = static_cast<int64_t>(std::time(nullptr));
  stats_.failingSinceNs = 0;
  // Its end is told where its start was.
  if (unusableTold_.exchange(false)) log::Info("The destination works again");
  probeAtNs_ = 0;
  if (pauseMs_.exchange(0) != 0) {
    std::lock_guard<std::mutex> g(pauseMu_);
    pauseCv_.notify_all();
  }
}

void Syncer::startedFailing() {
  int64_t none = 0;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (!stats_.failingSinceNs.compare_exchange_strong(none, now)) return;
  // The first failure of a streak: asked again in a moment, then less and
  // less often (at most every kProbeMax) until it answers.
  probeStepMs_ = kProbeFirst.count();
  probeAtNs_ = now + std::chrono::nanoseconds(kProbeFirst).count();
}

void Syncer::Probe() {
  const int64_t at = probeAtNs_.load();
  if (at == 0 || stats_.failingSinceNs.load() == 0 || stop_) return;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now < at) return;
  if (Error err = cfg_.Dest->Preflight()) {
    stats_.SetLastError(proto::Describe(err));
    // Backed off gently: a destination back after half a minute is seen
    // within seconds still.
    probeStepMs_ = std::min<int64_t>(probeStepMs_.load() * 3 / 2, kProbeMax.count());
    probeAtNs_ = std::chrono::steady_clock::now().time_since_epoch().count() +
                 probeStepMs_.load() * 1000000;
    return;
  }
  destinationBack();
}

void Syncer::destinationBack() {
  const std::vector<std::string> waiting = attempts_.Back();
  stats_.failingSinceNs = 0;
  probeAtNs_ = 0;
  pauseMs_.store(0);
  {
    std::lock_guard<std::mutex> g(pauseMu_);
    pauseCv_.notify_all();
  }
  // What waited for another attempt goes now, not when its back-off ends.
  for (const std::string& key : waiting) taskQ_.Push(key);
  unusableTold_ = false;
  log::Infof("The destination answers again: {} waiting for another attempt {} tried now",
             waiting.size() == 1 ? "1 file" : fmt::format("{} files", waiting.size()),
             waiting.size() == 1 ? "is" : "are");
}

void Syncer::failed(const std::string& key, const Error& err, bool retry,
                    const std::function<void(bool last)>& logIt, bool destinationFault) {
  if (destinationFault) askedDestination_ = true;
  const Cause cause = Classify(err, destinationFault);
  if (cause == Cause::RootChanged) {
    // Not this key's fault: nothing more may be done on that root.
    rootChanged(err);
    return;
  }
  if (cause == Cause::SourceMovedOn) {
    stats_.sourceChanged++;  // the file moved on under the transfer: no failure
  } else {
    stats_.attemptFailures++;
    stats_.SetLastError(errors::Innermost(err).Message(), log::Printable(key));
  }
  if (destinationFault) startedFailing();
  tellRepeats(false);
  const Attempts::Verdict v =
      attempts_.Failed(key, err, cause, retry, cfg_.Retry.MaxAttempts, cfg_.StopWhenUnusable);
  if (v.stop) {
    logIt(true);
    stopRun(errors::New(fmt::format("the destination {} ({})",
                                    proto::IsAuthFailed(err) ? "rejected the credentials"
                                                             : "could not be reached",
                                    errors::Innermost(err).Message())));
    return;
  }
  if (v.unusable) {
    // A watch waits for the destination to come back instead of failing
    // every key in turn: the workers pause, and a probe now and then
    // (Probe) wakes them once it answers.
    startedFailing();
    if (pauseMs_.exchange(kProbeMax.count()) == 0 && !unusableTold_.exchange(true))
      log::Warnf("The destination is unusable ({}); asking it again every few seconds, and "
                 "every file waiting goes once it answers",
                 errors::Innermost(err).Message());
  }
  stats_.failingKeys = v.failing;
  if (v.tell) {
    logIt(v.last);
  } else {
    log::Debugf("{} failed again: {}", key, errors::Innermost(err).Message());
  }
  if (!v.last) {
    auto delay = cfg_.Retry.Delay(v.soon ? 1 : v.attempt);
    log::Debugf("Trying {} again in {} ms (attempt {} failed)", key, delay.count(), v.attempt);
    taskQ_.PushAfter(key, TaskQueue::Clock::now() + delay);
    return;
  }
  stats_.AddFailed(key);
}

}  // namespace kestro::sync
