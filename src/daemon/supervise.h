// kestrod's supervision of a running watch: every 200 ms it looks at the
// roots, gives memory back after work, asks a failing destination again,
// starts the periodic rescan, and stops when the watch can no longer see
// the whole tree. SIGHUP reopens the log file; SIGINT and SIGTERM end it.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

#include "daemon/routes.h"
#include "sync/syncer.h"

namespace kestro::daemon {

// Runs until a signal of `signals` (blocked in every thread) other than
// SIGHUP, or a watch failure; returns the exit status (0 for a signal).
int Supervise(sync::Syncer& engine, const sigset_t& signals, const std::string& logFile,
              int64_t rescanIntervalSec, const WatchFailure& watchFailure);

}  // namespace kestro::daemon
