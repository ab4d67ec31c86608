// How a one-shot run is told to its user: the summary block and the last
// line on standard output, the exit status, and the progress line on
// standard error while the run goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sync/syncer.h"

namespace kestro::cli {

// Exit statuses of a run.
enum ExitStatus : int {
  kExitOK = 0,
  kExitUsage = 1,
  kExitOption = 2,
  kExitSource = 3,
  kExitPartial = 4,
  kExitStopped = 5,
  kExitHeldBack = 6,
  kExitNoHome = 255,
};

struct RunReport {
  std::string summary;   // several lines, each ending in "\n"
  std::string lastLine;  // "\nSync done!" exactly when status is 0
  int status = 0;
};

// Reads the counts and the outcome of a finished run.
RunReport MakeReport(sync::RunStats& stats, const sync::Outcome& outcome, bool dryRun);

// "1.5 MiB", "312 B".
std::string HumanBytes(double n);

// While alive and enabled, redraws one status line on standard error a few
// times a second (files done/total, bytes, rate, the large file in
// progress) and keeps log records from being drawn over it. The last state
// is left on its own line when the run ends.
class Progress {
 public:
  Progress(sync::RunStats& stats, bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::string Line();

 private:
  void Draw(bool clear);

  sync::RunStats& stats_;
  bool enabled_;
  std::mutex mu_;  // guards the terminal line between redraws and log records
  std::condition_variable cv_;
  bool stop_ = false;
  bool shown_ = false;
  std::thread thread_;
};

}  // namespace kestro::cli
