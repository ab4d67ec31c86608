// The task queue: a first-in, first-out queue of keys that holds each key at
// most once while it waits. Producers are the startup scan, the change feed
// and the sync loop's retries; the loop's workers consume. A key that Pop
// hands out is in progress until Done: no other worker gets it meanwhile,
// and if it is queued again in that time it is handed out once more after
// Done. Pop blocks while the queue is open and empty and reports the end
// once it is closed, drained and nothing is in progress (a key in progress
// may still queue others).
//
// A key that failed comes back after a delay (PushAfter): it waits apart
// until it is due, also after Close, so a run that has finished scanning
// still retries its failures before it ends. Abort drops every waiting and
// delayed key and ends Pop at once. Every operation takes the queue's lock;
// StopWorld runs a callback with that lock held (the callback must not call
// the queue).
//
// Chores are the engine's own work beside the keys (the release of held
// deletions, the batch of watched moves): scheduled for a time, each at
// most once (the earlier time stands), and handed out like a key, never to
// two workers at once; scheduled again while one runs, it comes once more
// after Done. They are no keys: StopWorld's snapshot, Len, Delayed and
// Active count keys only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <unordered_map>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kestro::sync {

// Waiting keys in arrival order.
class StringQueue {
 public:
  void Push(std::string val) { q_.push_back(std::move(val)); }
  bool Pop(std::string* val);
  // The oldest value, "" when empty.
  std::string Top() const { return q_.empty() ? std::string() : q_.front(); }
  bool Empty() const { return q_.empty(); }
  size_t Size() const { return q_.size(); }
  // Oldest first.
  std::deque<std::string>::const_iterator begin() const { return q_.begin(); }
  std::deque<std::string>::const_iterator end() const { return q_.end(); }
  const std::string& Back() const { return q_.back(); }

 private:
  std::deque<std::string> q_;
};

// The set of waiting keys. Views point into the queue's own strings, whose
// addresses a deque keeps stable until they are popped.
using KeySet = std::unordered_set<std::string_view>;

using Clock = std::chrono::steady_clock;
using DelayedMap = std::multimap<Clock::time_point, std::string>;

// A delayed key: where it sits in the schedule, and when it was last
// queued (a push that found it waiting already counts too).
struct Delay {
  DelayedMap::iterator at;
  Clock::time_point asked;
};

// A snapshot valid only during a StopWorld callback.
struct StatInfo {
  const StringQueue& Queue;
  const KeySet& Tasks;
  // Keys waiting for a later attempt, and where they sit in the schedule.
  const std::unordered_map<std::string, Delay>& Delayed;
  // Keys in progress.
  const std::unordered_set<std::string>& Active;
};

// The engine's own work, which no key names.
enum class Chore { None = -1, ReleaseDeletions = 0, BulkMoves = 1 };
constexpr size_t kChores = 2;

// What Pop hands a worker: a key, or a chore (then `key` is empty).
struct Work {
  std::string key;
  Chore chore = Chore::None;
};

class TaskQueue {
 public:
  using Clock = sync::Clock;

  // Schedules a chore for `due` (see above). Works after Close too.
  void Schedule(Chore chore, Clock::time_point due);
  // Whether a chore is scheduled or running.
  bool ChorePending(Chore chore);

  // Queues a key now. A key waiting for a delayed retry is queued at once
  // instead (a new change deserves a new attempt). After Close the key is
  // dropped.
  void Push(const std::string& task);
  // Queues a key once `due` has come, unless it is already waiting. Works
  // after Close too: Pop does not report the end while delayed keys remain.
  void PushAfter(const std::string& task, Clock::time_point due);
  // PushAfter for many keys, under one taking of the lock.
  void PushAfterMany(const std::vector<std::string>& tasks, Clock::time_point due);
  // Push for a producer that can wait: blocks while `limit` keys are
  // waiting and the queue is open (then until a quarter of them has gone).
  // Keeps a scan of a huge tree from holding every key in memory at once;
  // the loop's re-queues never wait.
  void PushWait(const std::string& task, size_t limit);
  bool Pop(Work* work);
  // The worker has finished with what Pop gave it.
  void Done(const Work& work);
  // Keys only, for a queue that is given no chore.
  bool Pop(std::string* task);
  void Done(const std::string& task);
  void Close();
  // Closes the queue and forgets every key, waiting or delayed.
  void Abort();
  // Drops each of `tasks` that waits delayed and was last queued before
  // `askedBefore` (none waiting now, in progress or due again): the caller
  // has since seen to it, so its turn would find nothing to do. A key queued
  // at or after that time stays. The keys dropped.
  std::vector<std::string> ForgetDelayed(const std::vector<std::string>& tasks,
                                         Clock::time_point askedBefore);
  // Wakes every worker waiting in Pop, to look at the queue again.
  void Wake();
  bool Has(const std::string& task);
  int64_t Len();
  // Keys waiting for a delayed retry.
  int64_t Delayed();
  // Keys in progress.
  int64_t Active();
  void StopWorld(const std::function<void(const StatInfo&)>& stat);

 private:
  KeySet tasks_;
  StringQueue mq_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::condition_variable notFull_;
  bool closed_ = false;
  bool aborted_ = false;
  // Keys handed out and not yet done, and those of them due again.
  std::unordered_set<std::string> active_, again_;
  // Delayed keys by due time, and each delayed key's entry there.
  DelayedMap delayed_;
  std::unordered_map<std::string, Delay> delayedKeys_;
  // Producers blocked in PushWait, and the length below which the first of
  // them may go on.
  size_t pushWaiters_ = 0, resumeBelow_ = 0;
  // Each chore's time when scheduled, and whether it runs now.
  std::array<std::optional<Clock::time_point>, kChores> chores_;
  std::array<bool, kChores> choreActive_{};
  bool choresIdle() const;
  void pushLocked(const std::string& task);
  // Whether the key is now the soonest delayed one.
  bool pushAfterLocked(const std::string& task, Clock::time_point due);
};

// What the loop's workers are working on, for status queries.
class IReporter {
 public:
  virtual ~IReporter() = default;
  virtual void Start(const std::string& key) = 0;
  virtual void Finish(const std::string& key) = 0;
};

class Reporter : public IReporter {
 public:
  void Start(const std::string& key) override;
  void Finish(const std::string& key) override;
  // The keys in progress, in key order.
  std::vector<std::string> Doing();
  // Whether `key` is in progress; "" counts as in progress while no key is.
  bool IsDoing(const std::string& key);

 private:
  std::multiset<std::string> keys_;
  std::mutex mutex_;
};

}  // namespace kestro::sync
