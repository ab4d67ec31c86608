// Watch mode: when a changed file is sent. A file is sent once it has
// settled, that is once no change came for the quiet time; a file that
// keeps changing is sent anyway once the longest wait has passed since its
// first unsent change, so it is sent at most about once per that wait. A
// change that comes while the file is being sent raises the attempt's flag,
// and the transfer gives up: it would store a file already out of date.
//
// Thread-safe: the change feed calls Changed, the loop's workers call
// Wait, Begin and End. A key is kept only while it has an unsent change or
// an attempt in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestro::sync {

class Settler {
 public:
  using Clock = std::chrono::steady_clock;
  Settler(std::chrono::milliseconds quiet, std::chrono::milliseconds longest)
      : quiet_(quiet), longest_(longest) {}
  bool Enabled() const { return quiet_.count() > 0; }
  // A change of `key` was seen at `now`: the time the key is due.
  Clock::time_point Changed(const std::string& key, Clock::time_point now = Clock::now());
  // Whether the loop, about to work on `key` at `now`, must wait until *due.
  bool Wait(const std::string& key, Clock::time_point* due, Clock::time_point now = Clock::now());
  // An attempt on `key` starts: the flag is raised by the next change.
  std::shared_ptr<const std::atomic<bool>> Begin(const std::string& key);
  // The attempt has ended (however it ended).
  void End(const std::string& key);
  // The change of `key` seen last came before `before`, and the caller has
  // seen to the key since: it no longer waits (an attempt in progress, or
  // a later change, keeps it).
  void Forget(const std::string& key, Clock::time_point before);
  // Keys with an unsent change or an attempt in progress.
  size_t Size();

 private:
  struct State {
    bool pending = false;  // a change not yet taken by an attempt
    Clock::time_point first, last;  // of the pending changes
    std::shared_ptr<std::atomic<bool>> changed;  // the attempt in progress
  };
  Clock::time_point dueOf(const State& s) const {
    return std::min(s.last + quiet_, s.first + longest_);
  }
  std::chrono::milliseconds quiet_, longest_;
  std::mutex mu_;
  std::unordered_map<std::string, State> keys_;
};

}  // namespace kestro::sync
