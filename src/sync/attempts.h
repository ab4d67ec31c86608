// The account of failed attempts of one run: how many times each failing
// key has failed, the streak of failures in a row that shows the
// destination itself is unusable, and the causes already told (repeats are
// counted, then told as one line). One lock, held only inside these calls;
// the usual run, which fails nothing, never takes it.
//
// What a failure means is decided apart, by Classify: a pure function of
// the error and of who failed (the destination, or the source and the
// state store), so that every caller reads an error's kind the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/errors.h"
#include "sync/repeat.h"

namespace kestro::sync {

// What a failed attempt says, beyond its key.
enum class Cause {
  Other,          // tried again after a back-off, then given up
  SourceMovedOn,  // the file changed or went under the transfer: no failure
  Editing,        // the file is being written: looked at again soon, quietly
  Unusable,       // credentials refused or destination unreachable: a streak
  RefusedAtSome,  // some members of a list refused the credentials: final
  RootChanged,    // a root is no longer the one held: the run stops
};
// destinationFault: the destination failed (not the source, not the store).
Cause Classify(const errors::Error& err, bool destinationFault);

class Attempts {
 public:
  // Failures in a row, with no success between them, that show the
  // destination itself is unusable.
  static constexpr int kUnusableAfter = 3;

  explicit Attempts(std::chrono::milliseconds repeatWindow) : repeats_(repeatWindow) {}

  // What to do after a failed attempt.
  struct Verdict {
    // The streak is long enough: with stopWhenUnusable the run stops (and
    // the key is not counted); else the workers pause.
    bool unusable = false;
    bool stop = false;
    int attempt = 0;       // this key's failures so far, this one included
    bool last = false;     // given up: no further attempt
    bool tell = false;     // logged in full (else only at debug level)
    // The file is being written: no fault of the destination, so looked
    // at again soon rather than backed off further each time.
    bool soon = false;
    int64_t failing = 0;   // keys failing now
  };
  // One failed attempt of `key` (`retry`: another attempt may help;
  // `maxAttempts` 0: never give up).
  Verdict Failed(const std::string& key, const errors::Error& err, Cause cause, bool retry,
                 int maxAttempts, bool stopWhenUnusable);
  // The key was done: its failures are no longer owed, and the streak ends
  // (`endsStreak`: the destination answered). Returns the keys failing now.
  int64_t Done(const std::string& key, bool endsStreak);
  // The failing keys a deletion of `deleted` may have stood in the way of:
  // a file at one of its directories, or files below it.
  std::vector<std::string> BlockedBy(const std::string& deleted);
  // The destination answers again: the streak ends; every failing key.
  std::vector<std::string> Back();
  // The summary lines of repeated causes whose window has passed.
  std::vector<std::string> Repeats(bool all);
  // Whether any attempt has failed yet (then the account is worth asking).
  bool AnyFailed() const { return anyFailed_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> counts_;
  int streak_ = 0;
  RepeatFilter repeats_;
  std::atomic<bool> anyFailed_{false};
};

}  // namespace kestro::sync
