/*
 * Answers the status queries of a running kestrod from the live sync engine and service. AddRoutes
 * registers the handlers: task and key queries go to the service and come back as JSON, while
 * health, metrics and the status page are worked out from the engine on request. Those three share
 * one judgement, Assess, fed with a fresh call of watchFailure, so they follow the same rules
 * about what counts as blocked or failing. The handlers keep references to the service and engine,
 * which must therefore outlive the serving thread.
 */
#include "daemon/routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "log/log.h"

namespace kestro::daemon {

namespace {

// A task name that no task has (the only error of the status queries):
// 404, with a sentence that names the tasks this kestrod runs.
void ReplyError(httplib::Response& res, const errors::Error& err, const std::string& name,
                const kestrod::Service& svc) {
  res.status = 404;
  std::string tasks;
  // Gives a quoted list with commas between the names, such as "photos", "docs".
  for (auto& t : svc.tasks) tasks += (tasks.empty() ? "\"" : ", \"") + t->Name + "\"";
  std::string why = err == errors::Errno(2)
                        ? fmt::format("no task is named \"{}\": this kestrod runs {}",
                                      log::Printable(name), tasks)
                        : err.Message();
  // The sentence holds quotation marks of its own, so the JSON library builds the body and escapes
  // them.
  nlohmann::json j = {{"error", why}};
  res.set_content(j.dump(), "application/json");
}

// How long the destination may fail without a success before /healthz
// says so.
constexpr int64_t kUnhealthyAfterSec = 180;

}  // namespace

std::string Metrics(sync::Syncer& e, const TaskState& state) {
  sync::RunStats& st = e.Stats();
  // Taken once, so the queue gauges below describe the same moment. The counters are read one by
  // one while transfers go on and may be slightly newer.
  const sync::Backlog b = e.TakeStock(0);
  size_t sending = 0;
  st.InFlight(0, &sending);
  std::string out;
  // Writes one metric without labels as its three lines; for a value of 2 the last is
  // "kestro_rescans_total 2". Metrics with labels are written out by hand further down, because
  // their label belongs in the sample line but not in the HELP and TYPE lines.
  auto add = [&](const char* name, const char* type, const char* help, int64_t v) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, v);
  };
  add("kestro_uploaded_files_total", "counter", "Files uploaded.", st.uploaded.load());
  add("kestro_uploaded_bytes_total", "counter",
      "Sizes of the files uploaded (what an earlier run had sent of one included).",
      st.uploadedBytes.load());
  add("kestro_sent_bytes_total", "counter",
      "Bytes sent to the destination for uploads, finished, cut off or failed (not what an "
      "earlier run had sent and was checked).",
      st.sentBytes.load());
  add("kestro_moved_files_total", "counter",
      "Renamed files moved or copied at the destination instead of sent again.",
      st.moved.load());
  add("kestro_copied_files_total", "counter",
      "New files whose content the destination held, copied there instead of sent.",
      st.copied.load());
  add("kestro_deleted_files_total", "counter", "Files deleted at the destination.",
      st.deleted.load());
  add("kestro_failures_total", "counter", "Failed transfer attempts.",
      st.attemptFailures.load());
  add("kestro_source_changed_total", "counter",
      "Transfers given up because the file changed or vanished while it was read.",
      st.sourceChanged.load());
  add("kestro_queue_length", "gauge", "Keys queued, due now.", b.due);
  add("kestro_backoff_keys", "gauge", "Keys waiting to settle or for another attempt.", b.later);
  add("kestro_deletions_held", "gauge",
      "Deletions held (for \"delete_grace\", or paused by \"max_delete\").", b.held);
  add("kestro_batched_keys", "gauge", "Moves and deletions waiting in a batch.", b.inBatch);
  // This already includes the keys of the waiting gauges above; adding them to it would count keys
  // twice.
  add("kestro_waiting_keys", "gauge",
      "Keys waiting in all: queued, settling, in back-off, held and in batches.", b.Waiting());
  add("kestro_files_in_flight", "gauge", "Files being sent now.",
      static_cast<int64_t>(sending));
  add("kestro_scanning", "gauge", "1 while a scan of the source runs (or the first is to come).",
      b.scanning ? 1 : 0);
  // One series for each kind of block, 1 for the one in force.
  out += "# HELP kestro_blocked 1 while nothing (or no deletion) goes through until someone "
         "acts, by the kind of reason.\n# TYPE kestro_blocked gauge\n";
  // Every kind is written each time, with 0 when it is not in force, so a series does not vanish
  // when a block ends. Blocked by "max_delete" gives 0, 0 and 1. A new kind of block has to be
  // added to this list to show up. The doubled braces are fmt's escape for literal ones.
  for (const char* kind : {"watch", "ignore_file", "max_delete"})
    out += fmt::format("kestro_blocked{{kind=\"{}\"}} {}\n", kind,
                       state.kind == TaskState::Blocked && state.blockedKind == kind ? 1 : 0);
  // The value is a constant 1 and the label carries the version, the usual Prometheus way to
  // expose a text.
  out += fmt::format("# HELP kestro_build_info The program's version.\n# TYPE kestro_build_info "
                     "gauge\nkestro_build_info{{version=\"{}\"}} 1\n",
                     cli::kVersion);
  add("kestro_last_success_timestamp_seconds", "gauge",
      "When a transfer last succeeded (Unix time, 0 never).", st.lastSuccessUnix.load());
  add("kestro_rescans_total", "counter", "Full scans after the first.", st.rescans.load());
  return out;
}

void AddRoutes(StatusServer& http, kestrod::Service& svc, sync::Syncer& engine,
               const PageFacts& facts, const WatchFailure& watchFailure) {
  // The handlers run on the server's side while main supervises the engine. They copy facts and
  // watchFailure, but hold svc and engine by reference, and main joins the serving thread before
  // either goes away.
  http.Get("/info", [&svc](const httplib::Request& req, httplib::Response& res) {
    api::InfoRet ret;
    if (errors::Error err = svc.WspInfo({req.get_param_value("name")}, &ret))
      return ReplyError(res, err, req.get_param_value("name"), svc);
    res.set_content(api::ToJson(ret), "application/json");
  });
  http.Get("/query", [&svc](const httplib::Request& req, httplib::Response& res) {
    api::QueryRet ret;
    // No key at all is a malformed query; an empty one names no file
    // (status "404", as the service answers).
    if (!req.has_param("key")) {
      // Has to be settled before the service is asked, since get_param_value gives an empty string
      // both for a missing key and for an empty one.
      res.status = 400;
      res.set_content(nlohmann::json{{"error", "a query names a key: /query?key=PATH"}}.dump(),
                      "application/json");
      return;
    }
    if (errors::Error err =
            svc.WspQuery({req.get_param_value("name"), req.get_param_value("key")}, &ret))
      return ReplyError(res, err, req.get_param_value("name"), svc);
    res.set_content(api::ToJson(ret), "application/json");
  });
  http.Get("/healthz", [&svc, &engine, watchFailure](const httplib::Request&, httplib::Response& res) {
    // Blocked, or failing with nothing ever through: unhealthy at once.
    // Else a while of failures is allowed for (a network that comes and
    // goes).
    TaskState state = Assess(engine, watchFailure());
    // With an earlier success, 180 seconds of failures still answer 200 and 181 answer 503.
    // Without one, the first failing assessment is already a 503, so a wrong destination shows at
    // once.
    bool unhealthy = state.kind == TaskState::Blocked ||
                     (state.kind == TaskState::Failing &&
                      (!state.everSucceeded || state.failingSeconds > kUnhealthyAfterSec));
    res.status = unhealthy ? 503 : 200;
    res.set_content((unhealthy ? log::Printable(state.reason) : "ok") + "\n", "text/plain");
  });
  // Hands over a function instead of a finished snapshot, so that the state can be assessed anew
  // whenever the page asks. It reports on the first task only, the same one main took the engine
  // from.
  AddStatusPage(http, [&svc, &engine, facts, watchFailure] {
    return StatusSnapshot(engine, svc.tasks[0]->reporter, facts, Assess(engine, watchFailure()));
  });
  http.Get("/metrics", [&svc, &engine, watchFailure](const httplib::Request&, httplib::Response& res) {
    // The version in the content type is that of the Prometheus text format, not of kestrod.
    res.set_content(Metrics(engine, Assess(engine, watchFailure())),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace kestro::daemon
