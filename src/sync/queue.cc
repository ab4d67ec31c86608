#include "sync/queue.h"

#include <algorithm>

#include "log/log.h"

namespace kestro::sync {

bool StringQueue::Pop(std::string* val) {
  if (q_.empty()) return false;
  *val = std::move(q_.front());
  q_.pop_front();
  return true;
}

void TaskQueue::Push(const std::string& task) {
  std::lock_guard<std::mutex> g(mutex_);
  pushLocked(task);
}

void TaskQueue::pushLocked(const std::string& task) {
  if (closed_) {
    // Only a late change notice can get here; the run that closed the
    // queue is ending and the next one finds the key again.
    log::Debug("Push value to closed mq");
    return;
  }
  if (auto it = delayedKeys_.find(task); it != delayedKeys_.end()) {
    delayed_.erase(it->second.at);
    delayedKeys_.erase(it);
  }
  if (tasks_.count(task) || again_.count(task)) return;
  mq_.Push(task);
  tasks_.insert(std::string_view(mq_.Back()));
  cond_.notify_one();
}

void TaskQueue::PushAfter(const std::string& task, Clock::time_point due) {
  bool sooner;
  {
    std::lock_guard<std::mutex> g(mutex_);
    sooner = pushAfterLocked(task, due);
  }
  if (sooner) cond_.notify_one();
}

void TaskQueue::PushAfterMany(const std::vector<std::string>& tasks, Clock::time_point due) {
  if (tasks.empty()) return;
  bool sooner = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const std::string& task : tasks) sooner |= pushAfterLocked(task, due);
  }
  if (sooner) cond_.notify_all();
}

bool TaskQueue::pushAfterLocked(const std::string& task, Clock::time_point due) {
  if (tasks_.count(task) || again_.count(task)) return false;
  const Clock::time_point now = Clock::now();
  DelayedMap::iterator at;
  if (auto it = delayedKeys_.find(task); it != delayedKeys_.end()) {
    it->second.asked = now;
    if (it->second.at->first <= due) return false;
    delayed_.erase(it->second.at);
    at = it->second.at = delayed_.emplace(due, task);
  } else {
    at = delayed_.emplace(due, task);
    delayedKeys_.emplace(task, Delay{at, now});
  }
  // Idle workers sleep until the soonest delayed key: only a key that comes
  // before every other one changes when they must wake.
  return at == delayed_.begin();
}

std::vector<std::string> TaskQueue::ForgetDelayed(const std::vector<std::string>& tasks,
                                                  Clock::time_point askedBefore) {
  std::vector<std::string> dropped;
  std::lock_guard<std::mutex> g(mutex_);
  for (const std::string& task : tasks) {
    auto it = delayedKeys_.find(task);
    if (it == delayedKeys_.end() || it->second.asked >= askedBefore || active_.count(task) ||
        tasks_.count(task) || again_.count(task))
      continue;
    delayed_.erase(it->second.at);
    delayedKeys_.erase(it);
    dropped.push_back(task);
  }
  // The end of a closed queue may have waited for them.
  if (!dropped.empty()) cond_.notify_all();
  return dropped;
}

void TaskQueue::PushWait(const std::string& task, size_t limit) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (!closed_ && mq_.Size() >= limit) {
    // Full: wait until a quarter of it has gone, so that the producer and
    // the workers do not take turns key by key.
    size_t resume = std::max<size_t>(1, limit - limit / 4);
    resumeBelow_ = pushWaiters_++ == 0 ? resume : std::max(resumeBelow_, resume);
    notFull_.wait(lk, [&] { return closed_ || mq_.Size() < resume; });
    pushWaiters_--;
  }
  pushLocked(task);
}

void TaskQueue::Schedule(Chore chore, Clock::time_point due) {
  std::lock_guard<std::mutex> g(mutex_);
  if (aborted_ || chore == Chore::None) return;
  auto& at = chores_[static_cast<size_t>(chore)];
  if (at && *at <= due) return;
  at = due;
  cond_.notify_one();
}

bool TaskQueue::ChorePending(Chore chore) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto i = static_cast<size_t>(chore);
  return chores_[i].has_value() || choreActive_[i];
}

bool TaskQueue::choresIdle() const {
  for (size_t i = 0; i < kChores; i++)
    if (chores_[i] || choreActive_[i]) return false;
  return true;
}

bool TaskQueue::Pop(std::string* task) {
  Work w;
  bool ok = Pop(&w);
  *task = std::move(w.key);
  return ok;
}

void TaskQueue::Done(const std::string& task) { Done(Work{task}); }

bool TaskQueue::Pop(Work* work) {
  std::unique_lock<std::mutex> lk(mutex_);
  work->chore = Chore::None;
  std::string* task = &work->key;
  for (;;) {
    if (aborted_) {
      task->clear();
      return false;
    }
    // A chore that is due, and not running already, goes first: it is
    // the engine's own and short.
    std::optional<Clock::time_point> nextChore;
    for (size_t i = 0; i < kChores; i++) {
      if (!chores_[i] || choreActive_[i]) continue;
      if (*chores_[i] <= Clock::now()) {
        chores_[i].reset();
        choreActive_[i] = true;
        task->clear();
        work->chore = static_cast<Chore>(i);
        return true;
      }
      if (!nextChore || *chores_[i] < *nextChore) nextChore = chores_[i];
    }
    while (!mq_.Empty()) {
      tasks_.erase(std::string_view(*mq_.begin()));
      mq_.Pop(task);
      if (pushWaiters_ > 0 && mq_.Size() < resumeBelow_) notFull_.notify_all();
      if (active_.count(*task)) {  // another worker has it: after that one
        again_.insert(*task);
        continue;
      }
      active_.insert(*task);
      return true;
    }
    while (!delayed_.empty() && delayed_.begin()->first <= Clock::now()) {
      *task = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      delayedKeys_.erase(*task);
      if (active_.count(*task)) {
        again_.insert(*task);
        continue;
      }
      active_.insert(*task);
      return true;
    }
    if (closed_ && delayed_.empty() && active_.empty() && choresIdle()) {
      task->clear();
      return false;
    }
    // A copy: the entry may be gone by the time the wait ends.
    std::optional<Clock::time_point> due = nextChore;
    if (!delayed_.empty() && (!due || delayed_.begin()->first < *due))
      due = delayed_.begin()->first;
    if (due) {
      cond_.wait_until(lk, *due);
    } else {
      cond_.wait(lk);
    }
  }
}

void TaskQueue::Done(const Work& work) {
  if (work.chore != Chore::None) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      choreActive_[static_cast<size_t>(work.chore)] = false;
    }
    // Its next turn, or the end of the queue, may have waited for it.
    cond_.notify_all();
    return;
  }
  const std::string& task = work.key;
  bool queued = false, ends = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    active_.erase(task);
    // Queued again while in progress: its turn comes now, also after Close
    // (it was queued before).
    if (again_.erase(task) && !aborted_ && !tasks_.count(task)) {
      mq_.Push(task);
      tasks_.insert(std::string_view(mq_.Back()));
      queued = true;
    }
    // Idle workers wait for the last key in progress to end the queue.
    ends = closed_ && active_.empty() && choresIdle();
  }
  if (ends) {
    cond_.notify_all();
  } else if (queued) {
    cond_.notify_one();
  }
}

int64_t TaskQueue::Active() {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int64_t>(active_.size());
}

void TaskQueue::Abort() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
    aborted_ = true;
    again_.clear();
    tasks_.clear();
    while (!mq_.Empty()) {
      std::string k;
      mq_.Pop(&k);
    }
    delayed_.clear();
    delayedKeys_.clear();
    for (auto& c : chores_) c.reset();
  }
  cond_.notify_all();
  notFull_.notify_all();
}

int64_t TaskQueue::Delayed() {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int64_t>(delayed_.size());
}

void TaskQueue::Close() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
  }
  cond_.notify_all();
  notFull_.notify_all();
}

void TaskQueue::Wake() {
  // Under the lock: a worker between its look at the queue and its wait
  // would miss a wake-up sent meanwhile.
  { std::lock_guard<std::mutex> g(mutex_); }
  cond_.notify_all();
}

bool TaskQueue::Has(const std::string& task) {
  std::lock_guard<std::mutex> g(mutex_);
  return tasks_.count(task) > 0;
}

int64_t TaskQueue::Len() {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int64_t>(tasks_.size());
}

void TaskQueue::StopWorld(const std::function<void(const StatInfo&)>& stat) {
  std::lock_guard<std::mutex> g(mutex_);
  stat(StatInfo{mq_, tasks_, delayedKeys_, active_});
}

void Reporter::Start(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  keys_.insert(key);
}

void Reporter::Finish(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

std::vector<std::string> Reporter::Doing() {
  std::lock_guard<std::mutex> g(mutex_);
  return {keys_.begin(), keys_.end()};
}

bool Reporter::IsDoing(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  return keys_.empty() ? key.empty() : keys_.count(key) > 0;
}

}  // namespace kestro::sync
