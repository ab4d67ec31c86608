// kestrod's status routes: /info and /query (the service's answers), and
// /healthz, /metrics, /status.json and the page (the engine's state, and
// whether the watch still sees the whole tree). Each answer is computed
// when it is asked for; nothing is cached.
#pragma once

#include <functional>
#include <string>

#include "daemon/statuspage.h"
#include "daemon/statusserver.h"
#include "service/kestrod.h"

namespace kestro::daemon {

// Why the watch cannot go on ("" while it can): asked by every route that
// tells the task's state, and by the supervision.
using WatchFailure = std::function<std::string()>;

// Adds every route for the first task of `svc` (whose engine is `engine`).
void AddRoutes(StatusServer& http, kestrod::Service& svc, sync::Syncer& engine,
               const PageFacts& facts, const WatchFailure& watchFailure);

// The Prometheus text of /metrics.
std::string Metrics(sync::Syncer& e, const TaskState& state);

}  // namespace kestro::daemon
