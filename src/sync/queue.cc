#include "sync/queue.h"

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
  if (closed_) {
    log::Error("Push value to closed mq");
    return;
  }
  if (tasks_.count(task)) return;
  mq_.Push(task);
  tasks_.insert(std::string_view(mq_.Back()));
  cond_.notify_one();
}

void TaskQueue::PushWait(const std::string& task, size_t limit) {
  {
    std::unique_lock<std::mutex> lk(mutex_);
    notFull_.wait(lk, [&] { return closed_ || mq_.Size() < limit; });
  }
  Push(task);
}

bool TaskQueue::Pop(std::string* task) {
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    if (!mq_.Empty()) {
      tasks_.erase(std::string_view(*mq_.begin()));
      mq_.Pop(task);
      notFull_.notify_all();
      return true;
    }
    if (closed_) {
      task->clear();
      return false;
    }
    cond_.wait(lk);
  }
}

void TaskQueue::Close() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
  }
  cond_.notify_all();
  notFull_.notify_all();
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
  stat(StatInfo{mq_, tasks_});
}

void Reporter::Prepare() {
  std::lock_guard<std::mutex> g(mutex_);
  key_.clear();
}

void Reporter::Start(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  key_ = key;
}

std::string Reporter::Get() {
  std::lock_guard<std::mutex> g(mutex_);
  return key_;
}

}  // namespace kestro::sync
