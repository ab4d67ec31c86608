/*
 * Turns the sync engine's counters and backlog into what health checks and people read. Assess
 * settles one TaskState, StatusSnapshot joins it with counters read at that moment into one JSON
 * object, and AddStatusPage adds routes that call the snapshot function they were given on each
 * request for the page or its JSON. The object carries raw values for programs and, under "shown",
 * finished texts for the page, so most wording is settled here. Counters are read one after
 * another, not under a common lock, so two figures in one snapshot can come from slightly
 * different moments.
 */
#include "daemon/statuspage.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "cli/options.h"
#include "cli/report.h"
#include "log/log.h"
#include "stg/stg.h"

namespace kestro::daemon {

// These words are also the "state" value in the JSON and the class names the stylesheet colours
// the badge by, so a changed word has to change there too. The return after the switch covers a
// value outside the enum; with no default case, compilers that warn about unhandled enumerators
// can point at a new Kind left out here.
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
// Files(1) gives "1 file"; other counts, 0 included, take the plural.
std::string Files(int64_t n) { return fmt::format("{} file{}", n, n == 1 ? "" : "s"); }
}  // namespace

// Decides in a fixed order where the first match returns: blocked, failing, idle, syncing. A task
// that is both blocked and failing therefore reads as blocked, with failingSeconds left at 0 and
// nextAttemptSeconds at -1. The backlog and everSucceeded are filled in before the first return,
// so the caller has them whatever the kind.
TaskState Assess(sync::Syncer& engine, const std::string& watchFailure) {
  TaskState s;
  sync::RunStats& st = engine.Stats();
  s.everSucceeded = st.lastSuccessUnix.load() != 0;
  s.backlog = engine.TakeStock(100);
  const sync::Backlog& b = s.backlog;
  // Blocked: nothing (or no deletion) goes through until someone acts.
  std::string why = watchFailure, kind = "watch";
  // The comma puts both assignments under the one if, so `kind` changes even when the call returns
  // "". That is harmless, because `kind` is read only once `why` has a text, and by then it names
  // the source that gave it. With a watch failure set, neither engine call is made.
  if (why.empty()) why = engine.Src().Blocked(), kind = "ignore_file";
  if (why.empty()) why = engine.DeletionsPaused(), kind = "max_delete";
  if (!why.empty()) {
    s.kind = TaskState::Blocked;
    s.reason = why;
    s.blockedKind = kind;
    return s;
  }
  // Loaded once into `since`, so the test and the subtraction use the same value even if the
  // engine clears it meanwhile. 0 means not failing.
  if (int64_t since = st.failingSinceNs.load(); since != 0) {
    s.kind = TaskState::Failing;
    // Whole seconds, cut and not rounded: 1.9 s counts as 1. The division takes the steady clock's
    // ticks for nanoseconds, as they are in libstdc++ and libc++.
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
      // Rounded up, so a wait not yet over does not read as 0: 2,100,000,000 ns left plus
      // 999,999,999 makes 3,099,999,999, which gives 3 s. A moment already past gives 0, which
      // stays distinct from the default -1 for no known attempt.
      s.nextAttemptSeconds = std::max<int64_t>(0, (at - now + 999999999) / 1000000000);
      s.reason += fmt::format("; next attempt in {} s", s.nextAttemptSeconds);
    }
    return s;
  }
  size_t sending = 0;
  // The returned list is dropped; only the count put in `sending` matters here.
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
  // The larger of the two counts is shown, not their sum: 3 sending, 5 active and 1 due read "5
  // files in flight, 1 file queued".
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

namespace {

// "2027-01-02 06:30:00 (5 s ago)"; "not yet" for 0.
std::string When(int64_t unix, int64_t now) {
  if (unix == 0) return "not yet";
  std::time_t t = static_cast<std::time_t>(unix);
  struct tm tm;
  // localtime_r fills the caller's own struct, where localtime would share one among the server's
  // worker threads. The time is in the host's local zone.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{} ({} ago)", buf, Span(now - unix));
}

// Gives the time of day without a date, so an entry from yesterday shows only its hour.
std::string Clock(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Shows two units at most and cuts the smaller one: 3725 s gives "1 h 2 min" and 90000 s gives "1
// d 1 h". A negative span, as after the wall clock was set back, counts as 0 s.
std::string Span(int64_t secs) {
  const int64_t s = std::max<int64_t>(0, secs);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

// `state` should be fresh from Assess: its wait for the next attempt is relative and is added to
// the present time here, so an old state would push the announced attempt later by its age.
nlohmann::json StatusSnapshot(sync::Syncer& engine, sync::Reporter& reporter,
                              const PageFacts& facts, const TaskState& state) {
  using nlohmann::json;
  sync::RunStats& st = engine.Stats();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Texts from outside (names, errors) with their control characters
  // escaped; bytes that are not UTF-8 are replaced when the JSON is written.
  auto text = [](const std::string& s) { return log::Printable(s); };
  auto bytes = [](int64_t n) { return cli::HumanBytes(static_cast<double>(n)); };
  json dests = json::array();
  for (const std::string& d : facts.dests) dests.push_back(text(d));
  size_t count = 0;
  json inFlight = json::array();
  for (auto& t : st.InFlight(20, &count)) {
    // A size of 0 counts as 100% and so never divides by zero; a `done` beyond the size stays at
    // 100.
    const double pct = t.size > 0 ? std::min(100.0, 100.0 * double(t.done) / double(t.size)) : 100;
    // From its first byte, of what this run sent (what an earlier run had
    // sent counts as done, not as this run's pace).
    const double rate = t.seconds > 0.5 ? double(t.sent) / t.seconds : 0;
    // The rate stays 0 for the first half second, and then the rate text is empty if the transfer
    // is moving, "waiting" if not, with no time left shown. Otherwise the time left is rounded to
    // the nearest second: 7,000 bytes to go at 2,000 a second is 3.5, plus 0.5 and cut gives "4
    // s".
    inFlight.push_back({{"key", text(t.key)},
                        {"size", t.size},
                        {"done", t.done},
                        {"sent", t.sent},
                        {"seconds", t.seconds},
                        {"pct", pct},
                        {"progress", fmt::format("{} of {} ({:.0f}%)", bytes(t.done),
                                                 bytes(t.size), pct)},
                        {"rate", rate > 0 ? bytes(static_cast<int64_t>(rate)) + "/s"
                                 : t.Moving() ? ""
                                              : "waiting"},
                        {"left", rate > 0 ? Span(static_cast<int64_t>(
                                                double(t.size - t.done) / rate + 0.5))
                                          : ""}});
  }
  json doing = json::array();
  std::string others;
  for (auto& k : reporter.Doing()) {
    doing.push_back(text(k));
    bool live = false;
    // Both sides are compared escaped, since the key in `inFlight` has already been through
    // text(). Only the entries listed above are searched, so a file in flight that did not get
    // onto that list is named among the others.
    for (auto& f : inFlight) live = live || f["key"] == text(k);
    if (!live) others += (others.empty() ? "" : ", ") + text(k);
  }
  json waiting = json::array();
  for (auto& k : state.backlog.keys) waiting.push_back(text(k));
  json failures = json::array();
  for (auto& f : st.RecentFailures()) {
    json keys = json::array();
    std::string forKeys;
    for (auto& k : f.keys) {
      keys.push_back(text(k));
      forKeys += (forKeys.empty() ? "" : ", ") + text(k);
    }
    // `keys` can hold fewer names than `keyCount`: 3 names for 10 keys end in "and 7 more".
    if (f.keyCount > static_cast<int64_t>(f.keys.size()))
      forKeys += fmt::format(" and {} more", f.keyCount - static_cast<int64_t>(f.keys.size()));
    std::string line = Clock(f.unix) + "  " + text(f.what);
    // The brackets hold the repeat count, the keys, or both: "timeout" seen 3 times for a and b
    // gives "06:30:00  timeout  (3 times; a, b)". A single failure with no key gets none.
    if (f.times > 1 || !forKeys.empty()) {
      line += "  (";
      if (f.times > 1) line += fmt::format("{} times", f.times);
      if (!forKeys.empty()) line += (f.times > 1 ? "; " : "") + forKeys;
      line += ")";
    }
    failures.push_back({{"time", f.unix},
                        {"what", text(f.what)},
                        {"times", f.times},
                        {"keys", keys},
                        {"key_count", f.keyCount},
                        {"line", line}});
  }
  const sync::Backlog& b = state.backlog;
  // Made absolute once, so "next_attempt" and the clock time in the shown reason agree. -1 means
  // no attempt is known and becomes null in the JSON.
  const int64_t nextAttempt = state.nextAttemptSeconds < 0 ? -1 : now + state.nextAttemptSeconds;
  // Loaded once, because the shown text and the raw counts both use these figures and have to
  // match.
  const int64_t failing = st.failingKeys.load(), attempts = st.attemptFailures.load();
  const std::string task = text(facts.task);
  // Every text the page shows, worded once here: the page served and the
  // page redrawn by its script read the same.
  json shown = {
      {"title", "kestrod " + task + ": " + Name(state.kind)},
      {"reason", text(state.reason) +
                     (nextAttempt < 0 ? "" : " (next attempt at " + Clock(nextAttempt) + ")")},
      {"uploaded", fmt::format("{}, {}", Files(st.uploaded.load()), bytes(st.uploadedBytes))},
      {"moved", std::to_string(st.moved.load())},
      {"deleted", std::to_string(st.deleted.load())},
      {"queued", std::to_string(b.due)},
      {"delayed", fmt::format("{} (settling or due for another attempt)", b.later)},
      {"failed", failing > 0 ? fmt::format("{}; {} not through yet", attempts, Files(failing))
                             : std::to_string(attempts)},
      {"held", std::to_string(b.held)},
      {"in_batch", std::to_string(b.inBatch)},
      {"width", fmt::format("{} at once{}", st.width.load(),
                            st.widthAuto.load() ? ", the service's pace found by trying" : "")},
      {"flight_none", inFlight.empty() ? "Nothing is being sent." : ""},
      {"flight_count", count > inFlight.size()
                           ? fmt::format("({} of {} shown)", inFlight.size(), count)
                           : ""},
      {"doing", others.empty() ? "" : "Also at work on: " + others},
      {"waiting_count", b.Waiting() > static_cast<int64_t>(waiting.size())
                            ? fmt::format("({} of {} shown)", waiting.size(), b.Waiting())
                        : b.Waiting() > 0 ? fmt::format("({})", b.Waiting())
                                          : ""},
      {"waiting_none", b.Waiting() > 0 ? "" : "Nothing waits."},
      {"failures_none", failures.empty() ? "None." : ""},
      {"last_scan", st.scanning.load() ? "running now" : When(st.lastScanUnix.load(), now)},
      {"last_success", When(st.lastSuccessUnix.load(), now)},
      {"version", std::string("v") + cli::kVersion},
      {"uptime", Span(now - facts.started)},
      {"now_clock", Clock(now)},
  };
  // The page's script and RenderStatusPage both read task, state, source, destinations, in_flight,
  // waiting, failures and shown by these names, so renaming one means changing both.
  return {
      {"task", task},
      {"source", text(facts.source)},
      {"destinations", dests},
      {"version", cli::kVersion},
      {"now", now},
      {"uptime_seconds", now - facts.started},
      {"state", Name(state.kind)},
      // While the destination fails: when it is asked again (Unix time).
      {"next_attempt", nextAttempt < 0 ? nlohmann::json(nullptr) : nlohmann::json(nextAttempt)},
      {"reason", text(state.reason)},
      {"in_flight", inFlight},
      {"in_flight_count", count},
      // Files worked on at once now, and whether that is found by trying.
      {"width", st.width.load()},
      {"width_auto", st.widthAuto.load()},
      {"doing", doing},
      {"queued", b.due},
      {"delayed", b.later},
      {"held", b.held},
      {"in_batch", b.inBatch},
      {"waiting_count", b.Waiting()},
      {"waiting", waiting},
      {"counts",
       {{"uploaded", st.uploaded.load()},
        {"uploaded_bytes", st.uploadedBytes.load()},
        {"moved", st.moved.load()},
        {"copied", st.copied.load()},
        {"deleted", st.deleted.load()},
        {"failed_attempts", attempts},
        {"failing_keys", failing},
        {"checked", st.checked.load()},
        {"rescans", st.rescans.load()}}},
      {"failures", failures},
      {"scanning", st.scanning.load()},
      {"last_scan", st.lastScanUnix.load()},
      {"last_success", st.lastSuccessUnix.load()},
      {"shown", shown},
  };
}

// `snapshot` is copied into two handlers that run on the server's worker threads. It can be called
// by several at once, and whatever it refers to has to outlive the server's work.
void AddStatusPage(StatusServer& http, std::function<nlohmann::json()> snapshot) {
  // Its own script, style and snapshot only; no frames, no guessing types.
  auto guard = [](httplib::Response& res) {
    // Starts from 'none' and opens each kind of content to the page's own origin; connect-src is
    // what lets the script fetch /status.json.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; "
                   "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
  };
  http.Get("/", [guard, snapshot](const httplib::Request&, httplib::Response& res) {
    guard(res);
    // Drawn as it stands now: a page read before its script runs, or
    // without it, shows the state, not "loading".
    res.set_content(RenderStatusPage(snapshot()), "text/html; charset=utf-8");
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
    // -1 writes the JSON on a single line. The library's default error handler would throw on a
    // file name that is not valid UTF-8, and the whole answer would be lost.
    res.set_content(snapshot().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
}

}  // namespace kestro::daemon
