// The options of a run beyond what a task is (its source, its destination,
// deletion, flattened keys, check-exist): how many files go at once, how a
// failure is tried again, what a dry run or a check does, the guards on
// deletions, how long a watched file settles, the cap on bytes and the
// patterns after the ignore file. Each default is written here once; every
// layer that carries a run (kestrod's task, the service's task, the engine)
// embeds this struct and hands it on whole, so a new option is one field
// here and the code that reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestro::sync {

// How a failed key is tried again: after First, then each delay four times
// the one before (at most Max), each with up to a quarter of jitter.
struct RetryPolicy {
  // Four: at the error rates of a poor network, one run is then almost
  // always enough for thousands of files. 0: never give up (watch mode).
  int MaxAttempts = 4;
  std::chrono::milliseconds First{1000};
  std::chrono::milliseconds Max{std::chrono::minutes(5)};
  // Failed attempts with the same cause within this window are logged once,
  // then told as a count.
  std::chrono::milliseconds RepeatWindow{std::chrono::minutes(1)};
  std::chrono::milliseconds Delay(int failures) const;
};

struct Options {
  // Keys worked on at once. A number pins it; 1: strictly one after
  // another, in queue order (always so with IgnoreDirStructure, where keys
  // may share a destination, and for a dry run, whose list follows the
  // scan). kAutoWidth finds the destination's pace by trying, between 1
  // and TransfersCeiling (sync/width.h). kDefaultWidth: auto where a
  // service sets the pace (a bucket); where the machine does, kPlainWidth,
  // but no more than the cores the process may run on (and at least 2):
  // more copies than cores only contend for the directories and the store.
  static constexpr int kDefaultWidth = 0, kAutoWidth = -1, kPlainWidth = 4;
  int Transfers = kDefaultWidth;
  int TransfersCeiling = 64;
  // Trust no record of the state base: every file is compared with the
  // destination's copy (content etag), sent when it differs, and recorded
  // again. Mends a destination changed behind the tool's back.
  bool Resync = false;
  // Decide as usual but change nothing: no write to the destination or the
  // state store; each upload or deletion that would be made is told to
  // DryRunOut as "would upload KEY (SIZE)" or "would delete KEY".
  bool DryRun = false;
  std::function<void(const std::string&)> DryRunOut;
  // For a person's -v: one line for each file once its copy is recorded:
  // "KEY" sent, "KEY (already there)", "OLD -> KEY" moved, "OLD => KEY"
  // copied, "deleted KEY".
  std::function<void(const std::string&)> FileOut;
  // With DryRun and Resync: compare each file with the destination's copy
  // and tell DryRunOut "missing KEY" or "differs KEY"; nothing else.
  bool Check = false;
  // The destination is to be a mirror of the source (the SRC DEST form):
  // where it can list what it holds, a file there that the source does
  // not hold (and does not exclude) is deleted like a vanished one (with
  // deletion on), or told to DryRunOut as "extra KEY" by a check. Off, only
  // the files the state store records are the run's to delete.
  bool Mirror = false;
  // More vanished files than this and none is deleted; -1: no limit.
  int64_t MaxDelete = -1;
  RetryPolicy Retry;
  // A few failures in a row that show the destination refuses the
  // credentials or cannot be reached end the run (one-shot mode).
  bool StopWhenUnusable = true;
  // Watch mode: vanished files are deleted at the destination only once no
  // file has vanished for this long, and only if the source root is still
  // the watched directory then. More than MaxDelete of them at once pause
  // deletion until a restart.
  std::chrono::milliseconds DeleteGrace{0};
  // Watch mode: a changed file is sent once it has not changed for
  // SettleTime, or SettleMax after its first unsent change (0: at once).
  std::chrono::milliseconds SettleTime{0};
  std::chrono::milliseconds SettleMax{std::chrono::seconds(60)};
  // Bytes sent per second over all transfers; 0: no cap.
  int64_t BwLimit = 0;
  // Patterns applied after the source's ignore file (--exclude and the
  // like); the source is opened with them.
  std::vector<std::string> Filters;
};

}  // namespace kestro::sync
