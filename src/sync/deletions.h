// Whether deletions of vanished files may go, in one place.
//
// MayDelete answers it for a set of vanished files at once, with a verdict
// and the reason told to the user: an empty source (an unmounted disk, a
// wrong path) empties nothing unless an explicit limit covers every file,
// and more than max_delete delete nothing.
//
// DeletionGuard holds the deletions of a watch: each vanished file waits
// until no file has vanished for the grace period (a tree being removed,
// or the root with it, goes file by file), and then they are released
// together, or, too many at once, paused until a restart. The caller
// checks that the root is still the tree it watched between BeginRelease
// and Release. One lock, held only inside these calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestro::sync {

struct DeletionVerdict {
  bool go = true;
  std::string reason;  // why not, for the user ("" when they go)
};
// `n` vanished files (recorded, gone from the source); `sourceEmpty`: the
// walk saw nothing at all; `maxDelete` -1: no limit; `watch`: a watch's
// release (whose root is checked apart) rather than a one-shot run.
DeletionVerdict MayDelete(int64_t n, bool sourceEmpty, int64_t maxDelete,
                          const std::string& source, bool watch);

class DeletionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  DeletionGuard(std::chrono::milliseconds grace, int64_t maxDelete)
      : grace_(grace), maxDelete_(maxDelete) {}

  // Holds the deletion of `key`. Returns when the release is to run, if
  // none is scheduled yet.
  std::optional<Clock::time_point> Hold(const std::string& key);
  // Whether the deletion of `key` was released; then it is carried out
  // now, and no longer held.
  bool Released(const std::string& key);
  // Nothing is held for `key` any more (it came back, or its record went).
  void Drop(const std::string& key);
  // Whether the deletion of `key` is held, or released and not yet done.
  bool Holds(const std::string& key);

  enum class Step { Idle, Later, Ready };
  // The release is due: Idle when nothing is held (or deletions are
  // paused), Later (*at: when to look again) while files still vanish,
  // Ready when the root is to be checked and Release called.
  Step BeginRelease(Clock::time_point* at);
  // Releases every held deletion not yet released, and returns them; none,
  // and Paused() set, when there are more than max_delete.
  std::vector<std::string> Release(const std::string& source);
  // Released keys carried out by a batch: no longer held. `first` runs
  // under the lock before they go (the batch counts them from then on).
  void Forget(const std::vector<std::string>& keys, const std::function<void()>& first);

  // A mirror's run: files the destination holds and the source does not,
  // which no record shows to be the run's, and whose deletion the scan
  // allowed.
  void AllowExtra(const std::vector<std::string>& keys);
  bool IsExtra(const std::string& key);

  int64_t Held();
  // Up to `limit` held keys, in key order.
  std::vector<std::string> HeldKeys(size_t limit);
  // Why deletions are paused until a restart, "" when not.
  std::string Paused();

 private:
  const std::chrono::milliseconds grace_;
  const int64_t maxDelete_;
  std::mutex mu_;
  // Held deletions (true: released, to be carried out).
  std::unordered_map<std::string, bool> held_;
  Clock::time_point lastGone_;
  bool releaseScheduled_ = false;
  std::unordered_set<std::string> extra_;
  std::string paused_;
};

}  // namespace kestro::sync
