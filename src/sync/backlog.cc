// The engine's one count of what is left to do, for every view of it.
#include <algorithm>

#include "sync/syncer.h"

namespace kestro::sync {

Backlog Syncer::TakeStock(size_t listed) {
  Backlog b;
  b.scanning = stats_.scanning.load() || !stats_.walkDone.load();
  // Read in the order keys go from one place to the next: the queue (due,
  // delayed and in progress at once), the held deletions, the batches. A
  // key that moves on meanwhile is then counted twice, never missed (each
  // move adds a key to its next place before taking it from the last).
  taskQ_.StopWorld([&](const StatInfo& info) {
    b.active = static_cast<int64_t>(info.Active.size());
    for (const std::string& k : info.Queue) {
      b.due++;
      if (b.keys.size() < listed) b.keys.push_back(k);
    }
    std::vector<std::pair<Clock::time_point, const std::string*>> later;
    for (auto& [key, d] : info.Delayed) later.emplace_back(d.at->first, &key);
    b.later = static_cast<int64_t>(later.size());
    if (b.keys.size() < listed) {
      std::sort(later.begin(), later.end());
      for (size_t i = 0; i < later.size() && b.keys.size() < listed; i++)
        b.keys.push_back(*later[i].second);
    }
  });
  b.held = guard_.Held();
  for (std::string& key : guard_.HeldKeys(listed - b.keys.size())) b.keys.push_back(std::move(key));
  // Claimed names enter the batch count before they leave the claim: read
  // in that order, a name may count twice but is never missed.
  b.inBatch = renames_.Claimed();
  b.inBatch += inBatch_.load();
  return b;
}

}  // namespace kestro::sync
