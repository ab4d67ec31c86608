// The account of attempts: failures per key and their back-off, the streak
// that shows the destination itself is unusable, repeated causes, and the
// run's outcome.
#include <random>

#include "log/log.h"
#include "sync/syncer.h"

namespace kestro::sync {

namespace {
// Failures in a row, with no success between them, that show the
// destination itself is unusable (credentials refused, host unreachable).
constexpr int kUnusableAfter = 3;

bool Unusable(const Error& err) {
  return proto::IsAuthFailed(err) || proto::IsUnreachable(err);
}
}  // namespace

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
  // Nothing to tell before the first failure (the usual run).
  if (!anyFailed_.load(std::memory_order_acquire)) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(workMu_);
    lines = repeats_.Due(RepeatFilter::Clock::now(), all);
  }
  for (auto& line : lines) log::Warn(line);
}

void Syncer::succeeded(const std::string& key) {
  // A key with failed attempts, or a streak to end, exists only after a
  // failure.
  if (!anyFailed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(workMu_);
  unusableStreak_ = 0;
  if (!attempts_.empty()) {
    attempts_.erase(key);
    stats_.failingKeys = static_cast<int64_t>(attempts_.size());
  }
}

void Syncer::retryBlocked(const std::string& deleted) {
  if (!anyFailed_.load(std::memory_order_acquire)) return;
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> g(workMu_);
    if (attempts_.empty()) return;
    // Above it: a file that a directory of copies stood in the way of;
    // below it: files that this copy stood in the way of as a directory.
    for (size_t slash = deleted.find('/'); slash != std::string::npos;
         slash = deleted.find('/', slash + 1))
      if (attempts_.count(deleted.substr(0, slash))) due.push_back(deleted.substr(0, slash));
    const std::string below = deleted + "/";
    for (auto& [key, n] : attempts_)
      if (key.starts_with(below)) due.push_back(key);
  }
  for (auto& key : due) requeue(key);
}

void Syncer::settled(const std::string& key) {
  if (!anyFailed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(workMu_);
  if (attempts_.erase(key) > 0) stats_.failingKeys = static_cast<int64_t>(attempts_.size());
}

void Syncer::recordFailed(const std::string& key, const Error& err) {
  failed(key, err, false, [&](bool) {
    log::Errorf("Recording {} in the state store failed, so a later run would not know what "
                "the destination holds: {}",
                log::Printable(key), errors::Innermost(err).Message());
  }, false);
}

void Syncer::transferred() {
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
  std::vector<std::string> waiting;
  {
    std::lock_guard<std::mutex> g(workMu_);
    unusableStreak_ = 0;
    for (auto& [key, n] : attempts_) waiting.push_back(key);
  }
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
  if (IsRootChanged(err)) {
    // Not this key's fault: nothing more may be done on that root.
    rootChanged(err);
    return;
  }
  if (!destinationFault && (proto::IsFileEditing(err) || proto::IsNoSuchEntry(err))) {
    stats_.sourceChanged++;  // the file moved on under the transfer: no failure
  } else {
    stats_.attemptFailures++;
    stats_.SetLastError(
        fmt::format("{}: {}", log::Printable(key), errors::Innermost(err).Message()));
  }
  if (destinationFault) startedFailing();
  // Credentials a destination refused stay refused for the whole run:
  // trying again only repeats the refusal.
  if (proto::IsRefusedAtSome(err)) retry = false;
  tellRepeats(false);
  std::unique_lock<std::mutex> lk(workMu_);
  anyFailed_.store(true, std::memory_order_release);
  if (!Unusable(err)) {
    unusableStreak_ = 0;
  } else if (++unusableStreak_ >= kUnusableAfter) {
    if (cfg_.StopWhenUnusable) {
      lk.unlock();
      logIt(true);
      bool auth = proto::IsAuthFailed(err);
      stopRun(errors::New(fmt::format("the destination {} ({})",
                                      auth ? "rejected the credentials" : "could not be reached",
                                      errors::Innermost(err).Message())));
      return;
    }
    // A watch waits for the destination to come back instead of failing
    // every key in turn: the workers pause, and a probe now and then
    // (Probe) wakes them once it answers.
    startedFailing();
    if (pauseMs_.exchange(kProbeMax.count()) == 0 && !unusableTold_.exchange(true))
      log::Warnf("The destination is unusable ({}); asking it again every few seconds, and "
                 "every file waiting goes once it answers",
                 errors::Innermost(err).Message());
  }
  int n = ++attempts_[key];
  stats_.failingKeys = static_cast<int64_t>(attempts_.size());
  bool last = !retry || (cfg_.Retry.MaxAttempts > 0 && n >= cfg_.Retry.MaxAttempts);
  // A key's final failure is always told; attempts that will be retried
  // are told once per cause and window (a file being written is retried
  // without a word anyway).
  bool quiet = proto::IsFileEditing(err);
  if (last || quiet ||
      repeats_.Allow(errors::Innermost(err).Message(), RepeatFilter::Clock::now())) {
    logIt(last);
  } else {
    log::Debugf("{} failed again: {}", key, errors::Innermost(err).Message());
  }
  if (!last) {
    // A file being written is no fault of the destination: look again soon
    // rather than backing off further each time.
    auto delay = cfg_.Retry.Delay(quiet ? 1 : n);
    log::Debugf("Trying {} again in {} ms (attempt {} failed)", key, delay.count(), n);
    taskQ_.PushAfter(key, TaskQueue::Clock::now() + delay);
    return;
  }
  attempts_.erase(key);
  stats_.failingKeys = static_cast<int64_t>(attempts_.size());
  stats_.AddFailed(key);
}

}  // namespace kestro::sync
