// What kestrod tells of its task: the state a health check and a person
// see (syncing, idle, blocked, failing, with the reason), a snapshot of
// everything the status page shows (GET /status.json), and the page itself
// (GET /, with its script and style), which comes with the program and
// redraws itself from the snapshot every second while it is open.
//
// The page shows file names and error texts from outside; it only ever
// puts them in as text (never as markup), and its content security policy
// lets it load nothing but its own script, style and snapshot.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/statusserver.h"
#include "sync/syncer.h"

namespace kestro::daemon {

struct TaskState {
  enum Kind { Syncing, Idle, Blocked, Failing } kind = Idle;
  std::string reason;  // why blocked or failing; what is going on when syncing
  // Blocked: the kind of reason ("watch", "ignore_file", "max_delete").
  std::string blockedKind;
  sync::Backlog backlog;  // what is left to do (up to 100 keys named)
  // Failing: for how long, and whether anything ever succeeded.
  int64_t failingSeconds = 0;
  int64_t nextAttemptSeconds = -1;  // failing: the destination is asked again in this
  bool everSucceeded = false;
};
const char* Name(TaskState::Kind k);

// The task's state now. `watchFailure` is why the watch stopped, "" while
// it runs.
TaskState Assess(sync::Syncer& engine, const std::string& watchFailure);

// What the page shows of one task.
struct PageFacts {
  std::string task, source, dest;  // dest as described (secrets are hidden here)
  std::chrono::steady_clock::time_point started;
};
nlohmann::json StatusSnapshot(sync::Syncer& engine, sync::Reporter& reporter,
                              const PageFacts& facts, const TaskState& state);

// Serves the page at "/" and `snapshot()` at "/status.json".
void AddStatusPage(StatusServer& http, std::function<nlohmann::json()> snapshot);

// The page's text, kept apart from the routes (statuspage_assets.cc).
extern const char* const kStatusPageHtml;
extern const char* const kStatusPageCss;
extern const char* const kStatusPageJs;

}  // namespace kestro::daemon
