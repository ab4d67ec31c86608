// How a one-shot run is told to its user: the summary block and the last
// line on standard output, and the exit status.
#pragma once

#include <string>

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
  kExitDiffers = 7,       // --check found differences
  kExitInterrupted = 130, // stopped by the user (SIGINT)
  kExitNoHome = 255,
};

struct RunReport {
  std::string summary;   // several lines, each ending in "\n"
  std::string lastLine;  // "\nSync done!" exactly when status is 0 (a check: "\nCheck done: ...")
  int status = 0;
};

// Reads the counts and the outcome of a finished run.
// A check (compare only) counts equal, missing and differing files instead.
// `interrupted`: the user stopped the run.
RunReport MakeReport(sync::RunStats& stats, const sync::Outcome& outcome, bool dryRun,
                     bool check = false, bool interrupted = false);

// "1.5 MiB", "312 B".
std::string HumanBytes(double n);

}  // namespace kestro::cli
