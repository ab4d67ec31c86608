/*
 * Decides whether the copies of vanished files may be deleted, and keeps a watch's deletions back
 * until then. A key enters held_ unreleased; BeginRelease checks that the grace period has passed
 * since the newest one, and Release puts the count through MayDelete, then marks the waiting keys
 * released or sets paused_. Entries leave through Released, Forget or Drop. mu_ guards the state
 * these calls share.
 */
#include "sync/deletions.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestro::sync {

DeletionVerdict MayDelete(int64_t n, bool sourceEmpty, int64_t maxDelete,
                          const std::string& source, bool watch) {
  if (n <= 0) return {};
  if (watch) {
    if (maxDelete >= 0 && n > maxDelete)
      return {false, fmt::format(
                         "{} files vanished from the source at once, more than \"max_delete\" "
                         "({}): deletions are paused and nothing of them was deleted; restart "
                         "kestrod to carry out what is still true (with \"max_delete\" raised "
                         "in the task file if so many are meant to go)",
                         n, maxDelete)};
    return {};
  }
  // Tested before the plain limit, so that an empty source is named as the cause: with n = 3 and
  // maxDelete = 2 the user is told to pass 3, the smallest limit that gets through both tests.
  if (sourceEmpty && (maxDelete < 0 || maxDelete < n))
    return {false, fmt::format("The source {} is empty but {} files synced from it before are "
                               "recorded; nothing was deleted. If the source is meant to be "
                               "empty, run again with --max-delete {}",
                               source, n, n)};
  if (maxDelete >= 0 && n > maxDelete)
    return {false, fmt::format("{} files would be deleted, more than --max-delete {}: nothing "
                               "was deleted",
                               n, maxDelete)};
  return {};
}

std::optional<DeletionGuard::Clock::time_point> DeletionGuard::Hold(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  // Only a new key restarts the wait: a second notice for one already held changes neither its
  // flag nor lastGone_.
  if (held_.try_emplace(key, false).second) lastGone_ = Clock::now();
  if (releaseScheduled_ || !paused_.empty()) return std::nullopt;
  releaseScheduled_ = true;
  return lastGone_ + grace_;
}

bool DeletionGuard::Released(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = held_.find(key);
  if (it == held_.end() || !it->second) return false;
  // The entry goes with the answer, so the caller gets true once and must then do the deletion.
  held_.erase(it);
  return true;
}

void DeletionGuard::Drop(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  held_.erase(key);
}

bool DeletionGuard::Holds(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  return held_.count(key) > 0;
}

DeletionGuard::Step DeletionGuard::BeginRelease(Clock::time_point* at) {
  std::lock_guard<std::mutex> g(mu_);
  // Cleared first: after Idle or Ready the next Hold has to schedule a release of its own.
  releaseScheduled_ = false;
  if (held_.empty() || !paused_.empty()) return Step::Idle;
  if (Clock::now() - lastGone_ < grace_) {
    releaseScheduled_ = true;
    *at = lastGone_ + grace_;
    return Step::Later;
  }
  return Step::Ready;
}

std::vector<std::string> DeletionGuard::Release(const std::string& source) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t n = 0;
  // Keys released earlier but not yet carried out do not count against the limit.
  for (auto& [key, released] : held_) n += released ? 0 : 1;
  if (DeletionVerdict v = MayDelete(n, false, maxDelete_, source, true); !v.go) {
    // Nothing resets this, so later Hold calls schedule nothing and BeginRelease stays Idle.
    paused_ = v.reason;
    return {};
  }
  std::vector<std::string> due;
  for (auto& [key, released] : held_) {
    if (released) continue;
    released = true;
    due.push_back(key);
  }
  return due;
}

void DeletionGuard::Forget(const std::vector<std::string>& keys,
                           const std::function<void()>& first) {
  std::lock_guard<std::mutex> g(mu_);
  // Runs before the erase, so Held() cannot show the keys gone before they are counted elsewhere.
  // It must not call back into this guard: mu_ is not recursive.
  if (first) first();
  for (const std::string& key : keys) held_.erase(key);
}

int64_t DeletionGuard::Held() {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int64_t>(held_.size());
}

std::vector<std::string> DeletionGuard::HeldKeys(size_t limit) {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (limit == 0) return keys;
    keys.reserve(held_.size());
    for (auto& [key, released] : held_) keys.push_back(key);
  }
  // The map has no order, so the keys are all copied and sorted before the cut; sorting the copy
  // needs no lock.
  std::sort(keys.begin(), keys.end());
  if (keys.size() > limit) keys.resize(limit);
  return keys;
}

std::string DeletionGuard::Paused() {
  std::lock_guard<std::mutex> g(mu_);
  return paused_;
}

void DeletionGuard::AllowExtra(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> g(mu_);
  extra_.insert(keys.begin(), keys.end());
}

bool DeletionGuard::IsExtra(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  return extra_.count(key) > 0;
}

}  // namespace kestro::sync
