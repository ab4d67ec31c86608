#include "daemon/statuspage.h"

#include <ctime>

#include <fmt/format.h>

#include "cli/options.h"
#include "log/log.h"
#include "stg/stg.h"

namespace kestro::daemon {

const char* Name(TaskState::Kind k) {
  switch (k) {
    case TaskState::Syncing: return "syncing";
    case TaskState::Idle: return "idle";
    case TaskState::Blocked: return "blocked";
    case TaskState::Failing: return "failing";
  }
  return "idle";
}

namespace {
std::string Files(int64_t n) { return fmt::format("{} file{}", n, n == 1 ? "" : "s"); }
}  // namespace

TaskState Assess(sync::Syncer& engine, const std::string& watchFailure) {
  TaskState s;
  sync::RunStats& st = engine.Stats();
  s.everSucceeded = st.lastSuccessUnix.load() != 0;
  s.backlog = engine.TakeStock(100);
  const sync::Backlog& b = s.backlog;
  // Blocked: nothing (or no deletion) goes through until someone acts.
  std::string why = watchFailure, kind = "watch";
  if (why.empty()) why = engine.Src().Blocked(), kind = "ignore_file";
  if (why.empty()) why = engine.DeletionsPaused(), kind = "max_delete";
  if (!why.empty()) {
    s.kind = TaskState::Blocked;
    s.reason = why;
    s.blockedKind = kind;
    return s;
  }
  if (int64_t since = st.failingSinceNs.load(); since != 0) {
    s.kind = TaskState::Failing;
    s.failingSeconds =
        (std::chrono::steady_clock::now().time_since_epoch().count() - since) / 1000000000;
    s.reason = s.everSucceeded
                   ? fmt::format("destination failing for {} s: {}", s.failingSeconds,
                                 st.LastError())
                   : fmt::format("destination failing since the start ({} s), nothing has "
                                 "succeeded: {}",
                                 s.failingSeconds, st.LastError());
    if (int64_t at = engine.NextProbeNs(); at != 0) {
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      s.nextAttemptSeconds = std::max<int64_t>(0, (at - now + 999999999) / 1000000000);
      s.reason += fmt::format("; next attempt in {} s", s.nextAttemptSeconds);
    }
    return s;
  }
  size_t sending = 0;
  st.InFlight(0, &sending);
  // Idle only when nothing at all is left: queued, in progress, settling,
  // held, in a batch, or a scan to come.
  if (b.Idle() && sending == 0) {
    s.kind = TaskState::Idle;
    return s;
  }
  s.kind = TaskState::Syncing;
  std::vector<std::string> parts;
  if (b.scanning) parts.push_back("scanning the source");
  if (sending > 0 || b.active > 0 || b.due > 0)
    parts.push_back(fmt::format("{} in flight, {} queued",
                                Files(std::max<int64_t>(static_cast<int64_t>(sending), b.active)),
                                Files(b.due)));
  if (b.later > 0)
    parts.push_back(fmt::format("{} waiting to settle or for another attempt", Files(b.later)));
  if (b.held > 0)
    parts.push_back(fmt::format("{} held for \"delete_grace\"",
                                b.held == 1 ? std::string("1 deletion")
                                            : fmt::format("{} deletions", b.held)));
  if (b.inBatch > 0) parts.push_back(fmt::format("{} going by batches", Files(b.inBatch)));
  for (size_t i = 0; i < parts.size(); i++) s.reason += (i ? "; " : "") + parts[i];
  return s;
}

nlohmann::json StatusSnapshot(sync::Syncer& engine, sync::Reporter& reporter,
                              const PageFacts& facts, const TaskState& state) {
  using nlohmann::json;
  sync::RunStats& st = engine.Stats();
  // Texts from outside (names, errors) with their control characters
  // escaped; bytes that are not UTF-8 are replaced when the JSON is written.
  auto text = [](const std::string& s) { return log::Printable(s); };
  json dests = json::array();
  const std::string shown = stg::Redact(facts.dest);
  for (size_t start = 0; start <= shown.size();) {
    size_t end = shown.find(';', start);
    if (end == std::string::npos) end = shown.size();
    if (end > start) dests.push_back(text(shown.substr(start, end - start)));
    start = end + 1;
  }
  size_t count = 0;
  json inFlight = json::array();
  for (auto& t : st.InFlight(20, &count))
    inFlight.push_back(
        {{"key", text(t.key)}, {"size", t.size}, {"done", t.done}, {"sent", t.sent},
         {"seconds", t.seconds}});
  json doing = json::array();
  for (auto& k : reporter.Doing()) doing.push_back(text(k));
  json waiting = json::array();
  for (auto& k : state.backlog.keys) waiting.push_back(text(k));
  json failures = json::array();
  for (auto& f : st.RecentFailures())
    failures.push_back({{"time", f.unix}, {"what", text(f.what)}, {"times", f.times}});
  return {
      {"task", text(facts.task)},
      {"source", text(facts.source)},
      {"destinations", dests},
      {"version", cli::kVersion},
      {"now", static_cast<int64_t>(std::time(nullptr))},
      {"uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - facts.started)
                             .count()},
      {"state", Name(state.kind)},
      // While the destination fails: when it is asked again (Unix time).
      {"next_attempt", state.nextAttemptSeconds < 0
                           ? nlohmann::json(nullptr)
                           : nlohmann::json(static_cast<int64_t>(std::time(nullptr)) +
                                            state.nextAttemptSeconds)},
      {"reason", text(state.reason)},
      {"in_flight", inFlight},
      {"in_flight_count", count},
      {"doing", doing},
      {"queued", state.backlog.due},
      {"delayed", state.backlog.later},
      {"held", state.backlog.held},
      {"in_batch", state.backlog.inBatch},
      {"waiting_count", state.backlog.Waiting()},
      {"waiting", waiting},
      {"counts",
       {{"uploaded", st.uploaded.load()},
        {"uploaded_bytes", st.uploadedBytes.load()},
        {"moved", st.moved.load()},
        {"deleted", st.deleted.load()},
        {"failed_attempts", st.attemptFailures.load()},
        {"failing_keys", st.failingKeys.load()},
        {"checked", st.checked.load()},
        {"rescans", st.rescans.load()}}},
      {"failures", failures},
      {"scanning", st.scanning.load()},
      {"last_scan", st.lastScanUnix.load()},
      {"last_success", st.lastSuccessUnix.load()},
  };
}

void AddStatusPage(StatusServer& http, std::function<nlohmann::json()> snapshot) {
  // Its own script, style and snapshot only; no frames, no guessing types.
  auto guard = [](httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; "
                   "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
  };
  http.Get("/", [guard](const httplib::Request&, httplib::Response& res) {
    guard(res);
    res.set_content(kStatusPageHtml, "text/html; charset=utf-8");
  });
  http.Get("/status.css", [guard](const httplib::Request&, httplib::Response& res) {
    guard(res);
    res.set_content(kStatusPageCss, "text/css; charset=utf-8");
  });
  http.Get("/status.js", [guard](const httplib::Request&, httplib::Response& res) {
    guard(res);
    res.set_content(kStatusPageJs, "text/javascript; charset=utf-8");
  });
  http.Get("/status.json", [guard, snapshot](const httplib::Request&, httplib::Response& res) {
    guard(res);
    res.set_content(snapshot().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
}

}  // namespace kestro::daemon
