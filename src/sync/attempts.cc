/*
 * Sorts a failure into a Cause and keeps the account that decides whether a key is tried again,
 * logged or ends the run. Failed counts the key in counts_ and the run-wide streak_; Done takes
 * the key out again, while Back ends only the streak. anyFailed_ is set by the first failure and
 * stays set, so Done, BlockedBy and Repeats return before then without locking.
 */
#include "sync/attempts.h"

#include "proto/proto.h"

namespace kestro::sync {

Cause Classify(const errors::Error& err, bool destinationFault) {
  if (proto::IsRootChanged(err)) return Cause::RootChanged;
  // The source's cases must come before the general Editing test: the same editing error is
  // SourceMovedOn from the source but Editing from the destination.
  if (!destinationFault && proto::IsFileEditing(err)) return Cause::SourceMovedOn;
  if (!destinationFault && proto::IsNoSuchEntry(err)) return Cause::SourceMovedOn;
  if (proto::IsFileEditing(err)) return Cause::Editing;
  if (proto::IsRefusedAtSome(err)) return Cause::RefusedAtSome;
  if (proto::IsAuthFailed(err) || proto::IsUnreachable(err)) return Cause::Unusable;
  return Cause::Other;
}

Attempts::Verdict Attempts::Failed(const std::string& key, const errors::Error& err, Cause cause,
                                   bool retry, int maxAttempts, bool stopWhenUnusable) {
  Verdict v;
  std::lock_guard<std::mutex> g(mu_);
  anyFailed_.store(true, std::memory_order_release);
  if (cause != Cause::Unusable) {
    // Only an unbroken run counts: Unusable, Other, Unusable leaves the streak at 1.
    streak_ = 0;
  } else if (++streak_ >= kUnusableAfter) {
    v.unusable = true;
    if (stopWhenUnusable) {
      v.stop = v.last = v.tell = true;
      v.failing = static_cast<int64_t>(counts_.size());
      return v;
    }
  }
  // Credentials a destination refused stay refused for the whole run.
  if (cause == Cause::RefusedAtSome) retry = false;
  v.attempt = ++counts_[key];
  // With maxAttempts 3, the third failure is the last; with 0, only retry decides.
  v.last = !retry || (maxAttempts > 0 && v.attempt >= maxAttempts);
  // A key's final failure is always told; attempts that will be tried
  // again are told once per cause and window, and a file being written
  // (tried again soon) without a word.
  v.soon = proto::IsFileEditing(err);
  // Allow is asked last, so final and soon failures never reach the repeat filter.
  v.tell = v.last || v.soon ||
           repeats_.Allow(errors::Innermost(err).Message(), RepeatFilter::Clock::now());
  if (v.last) counts_.erase(key);
  v.failing = static_cast<int64_t>(counts_.size());
  return v;
}

int64_t Attempts::Done(const std::string& key, bool endsStreak) {
  if (!AnyFailed()) return 0;
  std::lock_guard<std::mutex> g(mu_);
  if (endsStreak) streak_ = 0;
  counts_.erase(key);
  return static_cast<int64_t>(counts_.size());
}

std::vector<std::string> Attempts::BlockedBy(const std::string& deleted) {
  std::vector<std::string> due;
  if (!AnyFailed()) return due;
  std::lock_guard<std::mutex> g(mu_);
  if (counts_.empty()) return due;
  // For "a/b/c" this looks up "a", then "a/b", but not the key itself.
  for (size_t slash = deleted.find('/'); slash != std::string::npos;
       slash = deleted.find('/', slash + 1))
    if (counts_.count(deleted.substr(0, slash))) due.push_back(deleted.substr(0, slash));
  const std::string below = deleted + "/";
  for (auto& [key, n] : counts_)
    if (key.starts_with(below)) due.push_back(key);
  return due;
}

std::vector<std::string> Attempts::Back() {
  std::vector<std::string> waiting;
  std::lock_guard<std::mutex> g(mu_);
  streak_ = 0;
  for (auto& [key, n] : counts_) waiting.push_back(key);
  return waiting;
}

std::vector<std::string> Attempts::Repeats(bool all) {
  if (!AnyFailed()) return {};
  std::lock_guard<std::mutex> g(mu_);
  return repeats_.Due(RepeatFilter::Clock::now(), all);
}

}  // namespace kestro::sync
