// The engine's one count of what is left to do, for every view of it.
#include <algorithm>

#include "sync/syncer.h"

namespace kestro::sync {

namespace {
// The engine's own entries in the key queue (the release of held
// deletions, the batch of moves) are no keys of the source.
bool IsFileKey(const std::string& key) { return !key.empty() && key[0] != '/'; }
}  // namespace

Backlog Syncer::TakeStock(size_t listed) {
  Backlog b;
  b.scanning = stats_.scanning.load() || !stats_.walkDone.load();
  // Read in the order keys go from one place to the next: the queue (due,
  // delayed and in progress at once), the held deletions, the batches. A
  // key that moves on meanwhile is then counted twice, never missed (each
  // move adds a key to its next place before taking it from the last).
  taskQ_.StopWorld([&](const StatInfo& info) {
    for (const std::string& k : info.Active) b.active += IsFileKey(k) ? 1 : 0;
    for (const std::string& k : info.Queue) {
      if (!IsFileKey(k)) continue;
      b.due++;
      if (b.keys.size() < listed) b.keys.push_back(k);
    }
    std::vector<std::pair<Clock::time_point, const std::string*>> later;
    for (auto& [key, it] : info.Delayed)
      if (IsFileKey(key)) later.emplace_back(it->first, &key);
    b.later = static_cast<int64_t>(later.size());
    if (b.keys.size() < listed) {
      std::sort(later.begin(), later.end());
      for (size_t i = 0; i < later.size() && b.keys.size() < listed; i++)
        b.keys.push_back(*later[i].second);
    }
  });
  {
    std::lock_guard<std::mutex> g(graceMu_);
    b.held = static_cast<int64_t>(graced_.size());
    std::vector<std::string> held;
    if (b.keys.size() < listed)
      for (auto& [key, released] : graced_) held.push_back(key);
    std::sort(held.begin(), held.end());
    for (size_t i = 0; i < held.size() && b.keys.size() < listed; i++) b.keys.push_back(held[i]);
  }
  {
    std::lock_guard<std::mutex> g(renameMu_);
    b.inBatch = static_cast<int64_t>(bulkPending_.size()) + inBatch_.load();
  }
  return b;
}

}  // namespace kestro::sync
