// What kestrod tells of its task: the state a health check and a person
// see (syncing, idle, blocked, failing, with the reason), a snapshot of
// everything the status page shows (GET /status.json), with each text the
// page shows already worded, and the page itself (GET /, with its script
// and style): served drawn from the snapshot of the moment it is asked for
// (statuspage_html.cc), then redrawn by its script from a new snapshot
// every second while it is open.
//
// The page shows file names and error texts from outside; it only ever
// puts them in as text (never as markup), and its content security policy
// lets it load nothing but its own script, style and snapshot.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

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
  std::string task, source;
  std::vector<std::string> dests;  // as a person names them (no secret)
  std::time_t started = 0;         // when kestrod started (Unix seconds)
};
nlohmann::json StatusSnapshot(sync::Syncer& engine, sync::Reporter& reporter,
                              const PageFacts& facts, const TaskState& state);

// "5 s", "2 min 5 s", "3 h 20 min", "2 d 4 h".
std::string Span(int64_t secs);

// The page drawn from `snapshot` (what the script then redraws).
std::string RenderStatusPage(const nlohmann::json& snapshot);

// Serves the page at "/" and `snapshot()` at "/status.json".
void AddStatusPage(StatusServer& http, std::function<nlohmann::json()> snapshot);

// The page's style and script, kept apart from the routes
// (statuspage_assets.cc).
extern const char* const kStatusPageCss;
extern const char* const kStatusPageJs;

}  // namespace kestro::daemon
