/*
 * Keeps one entry per key under a single lock: Changed opens or extends a pending change, Begin
 * hands it to an attempt, and End drops the entry unless another change came meanwhile.
 */
#include "sync/settle.h"

#include <algorithm>

namespace kestro::sync {

Settler::Clock::time_point Settler::Changed(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = keys_[key];
  // Only the first pending change sets `first`; later ones move `last` alone, so the longest wait
  // is not pushed back.
  if (!s.pending) {
    s.pending = true;
    s.first = now;
  }
  s.last = now;
  if (s.changed) s.changed->store(true, std::memory_order_relaxed);
  return dueOf(s);
}

bool Settler::Wait(const std::string& key, Clock::time_point* due, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end() || !it->second.pending) return false;
  *due = dueOf(it->second);
  return now < *due;
}

std::shared_ptr<const std::atomic<bool>> Settler::Begin(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = keys_[key];
  s.pending = false;
  // A new flag for each attempt; the returned pointer keeps it alive after End lets go of it.
  s.changed = std::make_shared<std::atomic<bool>>(false);
  return s.changed;
}

void Settler::End(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  if (it->second.pending) {
    it->second.changed.reset();
  } else {
    keys_.erase(it);
  }
}

void Settler::Forget(const std::string& key, Clock::time_point before) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = keys_.find(key);
  // A change seen exactly at `before` is kept.
  if (it != keys_.end() && it->second.pending && !it->second.changed && it->second.last < before)
    keys_.erase(it);
}

size_t Settler::Size() {
  std::lock_guard<std::mutex> g(mu_);
  return keys_.size();
}

}  // namespace kestro::sync
