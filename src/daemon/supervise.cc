#include "daemon/supervise.h"

#include <malloc.h>

#include <chrono>
#include <ctime>

#include "cli/cli.h"
#include "cli/report.h"
#include "log/log.h"

namespace kestro::daemon {

int Supervise(sync::Syncer& engine, const sigset_t& signals, const std::string& logFile,
              int64_t rescanIntervalSec, const WatchFailure& watchFailure) {
  int exitStatus = 0;
  auto nextRescan = std::chrono::steady_clock::now() + std::chrono::seconds(rescanIntervalSec);
  bool wasBusy = true;
  for (;;) {
    timespec tick{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGHUP) {
      // As logrotate's postrotate sends it: the log starts anew, the watch
      // goes on.
      cli::ReopenLog(logFile);
    } else if (sig > 0) {
      log::Info("Quitting on signal", sig);
      break;
    }
    engine.CheckRoot();
    // Back to idle after work: what the work took (a rename of a large
    // tree holds its notes and listings while it runs) goes back to the
    // system, not only to the allocator.
    const bool busy = !engine.TakeStock(0).Idle();
    if (wasBusy && !busy) malloc_trim(0);
    wasBusy = busy;
    if (std::string why = watchFailure(); !why.empty()) {
      log::Error("Stopping:", why);
      exitStatus = cli::kExitSource;
      break;
    }
    // While the destination fails: one cheap request now and then, and
    // everything waiting goes as soon as it answers.
    engine.Probe();
    if (rescanIntervalSec > 0 && std::chrono::steady_clock::now() >= nextRescan) {
      engine.requestRescan();
      nextRescan = std::chrono::steady_clock::now() + std::chrono::seconds(rescanIntervalSec);
    }
  }
  return exitStatus;
}

}  // namespace kestro::daemon
