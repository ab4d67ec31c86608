// kestrod: runs one sync task in watch mode (a startup scan, then every
// change as it happens) and answers status queries over HTTP until SIGINT
// or SIGTERM (SIGHUP reopens the log file). It exits 3 when the watch cannot run (a missing or
// unreadable source, a root that vanished), so a supervisor sees it.
#include <httplib.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/statuspage.h"
#include "cli/statusserver.h"
#include "drivers/drivers.h"
#include "log/log.h"
#include "service/kestrod.h"
#include "vantokit/conf.h"

namespace kestro {
namespace {

constexpr const char* kUsage =
    "Usage: kestrod [--status HOST:PORT|unix:PATH] [--status-mode MODE]\n"
    "               [--allow-host NAME] [-v] [-q] [--log-file PATH]\n"
    "               [--log-format text|json] [--bwlimit RATE] <SyncTaskFile>\n"
    "\n"
    "Syncs the task's source once, then every change as it happens, until\n"
    "SIGINT or SIGTERM; SIGHUP reopens the log file (after a rotation).\n"
    "Status on http://HOST:PORT (default\n"
    "127.0.0.1 on a free port): a page for a person at /, and /info,\n"
    "/query?key=K, /healthz, /metrics and /status.json for programs. It\n"
    "answers only to the address it listens on, localhost, 127.0.0.1 and [::1]\n"
    "as the Host, and to each NAME given with --allow-host. Every user of the\n"
    "machine can reach a TCP address (and ask /query whether a name exists in\n"
    "a tree that user cannot list): unix:PATH serves the same routes on a Unix\n"
    "socket only its owner may use, or those --status-mode lets in (octal,\n"
    "0600 by default; 0660 for the group).\n"
    "-v logs one level more than the task's \"debug_level\"; -q warnings and\n"
    "errors only, -qq errors only. --log-file appends the log to PATH (the\n"
    "console keeps warnings and errors), --log-format json writes one JSON\n"
    "object a line, --bwlimit caps the bytes sent a second (\"4M\", \"500K\").\n"
    "Task-file keys, in seconds: \"rescan_interval\" between full scans (3600;\n"
    "0 off); \"settle_time\" a changed file must be quiet before it is sent (1),\n"
    "\"settle_max\" the longest a changing file waits (60); \"delete_grace\" files\n"
    "must stop vanishing for this long before any is deleted (2).\n"
    "Exit status: 0 stopped by a signal, 1 task file, opening or status\n"
    "address failed, 2 bad option, 3 the source cannot be watched.\n";

// Returns 2 so that callers can write "return Usage(...)". The message needs its own newline,
// since the usage follows it directly; "" prints the usage alone.
int Usage(const char* msg) {
  std::fprintf(stderr, "%s%s", msg, kUsage);
  return 2;
}

// A task name that no task has (the only error of the status queries):
// 404, with a sentence that names the tasks this kestrod runs.
void ReplyError(httplib::Response& res, const errors::Error& err, const std::string& name,
                const kestrod::Service& svc) {
  res.status = 404;
  std::string tasks;
  for (auto& t : svc.tasks) tasks += (tasks.empty() ? "\"" : ", \"") + t->Name + "\"";
  std::string why = err == errors::Errno(2)
                        ? fmt::format("no task is named \"{}\": this kestrod runs {}",
                                      log::Printable(name), tasks)
                        : err.Message();
  nlohmann::json j = {{"error", why}};
  res.set_content(j.dump(), "application/json");
}

// How long the destination may fail without a success before /healthz
// says so.
constexpr int64_t kUnhealthyAfterSec = 180;

std::string Metrics(sync::Syncer& e, const cli::TaskState& state) {
  sync::RunStats& st = e.Stats();
  const sync::Backlog b = e.TakeStock(0);
  size_t sending = 0;
  st.InFlight(0, &sending);
  std::string out;
  auto add = [&](const char* name, const char* type, const char* help, int64_t v) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, v);
  };
  add("kestro_uploaded_files_total", "counter", "Files uploaded.", st.uploaded.load());
  add("kestro_uploaded_bytes_total", "counter", "Bytes of the files uploaded.",
      st.uploadedBytes.load());
  add("kestro_sent_bytes_total", "counter",
      "Bytes read from the source for uploads, finished or not.", st.sentBytes.load());
  add("kestro_moved_files_total", "counter",
      "Renamed files moved or copied at the destination instead of sent again.",
      st.moved.load());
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
  add("kestro_waiting_keys", "gauge",
      "Keys waiting in all: queued, settling, in back-off, held and in batches.", b.Waiting());
  add("kestro_files_in_flight", "gauge", "Files being sent now.",
      static_cast<int64_t>(sending));
  add("kestro_scanning", "gauge", "1 while a scan of the source runs (or the first is to come).",
      b.scanning ? 1 : 0);
  // One series for each kind of block, 1 for the one in force.
  out += "# HELP kestro_blocked 1 while nothing (or no deletion) goes through until someone "
         "acts, by the kind of reason.\n# TYPE kestro_blocked gauge\n";
  for (const char* kind : {"watch", "ignore_file", "max_delete"})
    out += fmt::format("kestro_blocked{{kind=\"{}\"}} {}\n", kind,
                       state.kind == cli::TaskState::Blocked && state.blockedKind == kind ? 1 : 0);
  out += fmt::format("# HELP kestro_build_info The program's version.\n# TYPE kestro_build_info "
                     "gauge\nkestro_build_info{{version=\"{}\"}} 1\n",
                     cli::kVersion);
  add("kestro_last_success_timestamp_seconds", "gauge",
      "When a transfer last succeeded (Unix time, 0 never).", st.lastSuccessUnix.load());
  add("kestro_rescans_total", "counter", "Full scans after the first.", st.rescans.load());
  return out;
}

int Run(int argc, char** argv) {
  // A few allocator arenas, not one for each thread that ever ran: a
  // daemon's threads come and go with its work (hashing for a rename's
  // proofs, say), and memory freed in dozens of arenas stays resident.
  mallopt(M_ARENA_MAX, 4);
  // Signals are taken by this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // As many descriptors as the system lets this process have: a watch of a
  // large tree and the status service's clients must not run short of
  // them (systemd's default soft limit is 1,024).
  if (struct rlimit lim; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::string status = "127.0.0.1:0", taskPath;
  mode_t socketMode = 0600;
  cli::StatusServerOptions serverOpts;
  cli::Options logOpts;  // -v, -q, --log-file, --log-format, --bwlimit
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version" || a == "-version") {
      std::printf("kestrod v%s\n", cli::kVersion);
      return 0;
    }
  }
  // Under systemd the journal stamps every line itself.
  if (std::getenv("JOURNAL_STREAM") != nullptr && !::isatty(2))
    log::Std().SetFlags(log::Std().Flags() &
                        ~(log::FlagDate | log::FlagTime | log::FlagMicroseconds));
  std::string configDir;
  if (errors::Error err = cli::GetConfigDir("kestro", &configDir)) {
    cli::ShowFatal(err, "GetConfigDir failed", "");
    return 255;
  }
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--status" || a == "-status") {
      if (i + 1 >= argc) return Usage("--status needs HOST:PORT\n");
      status = argv[++i];
    } else if (a.starts_with("--status=")) {
      status = a.substr(9);
    } else if (a == "--status-mode" || a.starts_with("--status-mode=")) {
      std::string value;
      if (a.find('=') != std::string::npos) value = a.substr(a.find('=') + 1);
      else if (i + 1 < argc) value = argv[++i];
      char* end = nullptr;
      long m = std::strtol(value.c_str(), &end, 8);
      if (value.empty() || *end != '\0' || m < 0 || m > 0777)
        return Usage(("--status-mode " + value + ": permission bits in octal, such as 0660\n").c_str());
      socketMode = static_cast<mode_t>(m);
    } else if (a == "--allow-host") {
      if (i + 1 >= argc) return Usage("--allow-host needs a NAME\n");
      serverOpts.allow.push_back(argv[++i]);
    } else if (a == "--verbose" || a == "--quiet" ||
               (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
                a.find_first_not_of("vq", 1) == std::string::npos)) {
      if (a == "--verbose") logOpts.verbosity++;
      else if (a == "--quiet") logOpts.verbosity--;
      else
        for (char c : a.substr(1)) logOpts.verbosity += c == 'v' ? 1 : -1;
    } else if (a == "--log-file" || a == "--log-format" || a == "--bwlimit" ||
               a.starts_with("--log-file=") || a.starts_with("--log-format=") ||
               a.starts_with("--bwlimit=")) {
      std::string name = a.substr(0, a.find('=')), value;
      if (a.find('=') != std::string::npos) {
        value = a.substr(a.find('=') + 1);
      } else {
        if (i + 1 >= argc) return Usage((name + " needs a value\n").c_str());
        value = argv[++i];
      }
      int64_t rate = 0;
      if (name == "--log-file") {
        logOpts.logFile = value;
      } else if (name == "--log-format") {
        if (value != "text" && value != "json")
          return Usage(("--log-format " + value + ": text or json\n").c_str());
        logOpts.logFormat = value;
      } else if (!cli::ParseRate(value, &rate)) {
        return Usage(("--bwlimit " + value + ": a rate such as 500K or 4M\n").c_str());
      } else {
        logOpts.bwlimit = value;
      }
    } else if (a.starts_with("-")) {
      return Usage(("unknown option " + a + "\n").c_str());
    } else if (taskPath.empty()) {
      taskPath = a;
    } else {
      return Usage(("unexpected argument " + a + "\n").c_str());
    }
  }
  if (taskPath.empty()) return Usage("");
  const bool onSocket = status.starts_with("unix:");
  if (onSocket && status.size() == 5) return Usage("--status unix:PATH needs a PATH\n");
  auto colon = onSocket ? status.size() : status.rfind(':');
  if (colon == std::string::npos) return Usage("--status needs HOST:PORT or unix:PATH\n");
  std::string host = onSocket ? "" : status.substr(0, colon);
  std::string portText = onSocket ? "0" : status.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(portText.c_str()) > 65535)
    return Usage(("--status " + status + ": the port is a number from 0 to 65535\n").c_str());
  int port = std::atoi(portText.c_str());

  if (int st = cli::OpenLog(logOpts.logFile, logOpts.logFormat)) return st;
  cli::Task task;
  if (int st = cli::PrepareTask(taskPath, &task)) return st;
  log::SetOutputLevel(logOpts.LogLevel(task.DebugLevel));
  vantokit::conf::SetUser(std::string("kestrod-") + cli::kVersion);
  kestrod::KestroConfig cfg = cli::ToKestroConfig(task, configDir, false);
  if (!logOpts.bwlimit.empty()) cli::ParseRate(logOpts.bwlimit, &cfg.BwLimit);
  if (const char* w = std::getenv("KESTRO_REPEAT_WINDOW_MS")) {  // tests
    if (long ms = std::atol(w); ms > 0) cfg.Retry.RepeatWindow = std::chrono::milliseconds(ms);
  }

  // The status address first: a second kestrod, or one pointed at a port
  // in use, must fail instead of sharing it.
  serverOpts.listenHost = host;
  serverOpts.unixSocket = onSocket;
  cli::StatusServer http(serverOpts);
  int bound = 0;
  if (std::string why = onSocket ? http.ListenUnix(status.substr(5), socketMode)
                                 : http.ListenTcp(host, port, &bound);
      !why.empty()) {
    log::Errorf("cannot listen on {}: {}", status, why);
    return 1;
  }
  std::mutex failMu;
  std::string watchError;
  std::unique_ptr<kestrod::Service> svc;
  if (errors::Error err = kestrod::OpenKestroWatch(cfg, &svc, [&](const errors::Error& e) {
        // Told once, by the stop below.
        std::lock_guard<std::mutex> g(failMu);
        watchError = proto::Describe(errors::Innermost(e));
      })) {
    cli::ShowOpenFailed(err, cfg.Task->Dest);
    return 1;
  }
  sync::Syncer& engine = svc->tasks[0]->syncer->Engine();
  auto watchFailure = [&]() -> std::string {
    {
      std::lock_guard<std::mutex> g(failMu);
      if (!watchError.empty()) return "watch failed: " + watchError;
    }
    if (std::string blind = engine.Src().Blind(); !blind.empty()) return "watch failed: " + blind;
    if (errors::Error e = engine.Result().SourceFailed) return e.Message();
    if (errors::Error e = engine.Result().RootChanged) return e.Message();
    return "";
  };

  http.Get("/info", [&](const httplib::Request& req, httplib::Response& res) {
    api::InfoRet ret;
    if (errors::Error err = svc->WspInfo({req.get_param_value("name")}, &ret))
      return ReplyError(res, err, req.get_param_value("name"), *svc);
    res.set_content(api::ToJson(ret), "application/json");
  });
  http.Get("/query", [&](const httplib::Request& req, httplib::Response& res) {
    api::QueryRet ret;
    // No key at all is a malformed query; an empty one names no file
    // (status "404", as the service answers).
    if (!req.has_param("key")) {
      res.status = 400;
      res.set_content(nlohmann::json{{"error", "a query names a key: /query?key=PATH"}}.dump(),
                      "application/json");
      return;
    }
    if (errors::Error err =
            svc->WspQuery({req.get_param_value("name"), req.get_param_value("key")}, &ret))
      return ReplyError(res, err, req.get_param_value("name"), *svc);
    res.set_content(api::ToJson(ret), "application/json");
  });
  http.Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    // Blocked, or failing with nothing ever through: unhealthy at once.
    // Else a while of failures is allowed for (a network that comes and
    // goes).
    cli::TaskState state = cli::Assess(engine, watchFailure());
    bool unhealthy = state.kind == cli::TaskState::Blocked ||
                     (state.kind == cli::TaskState::Failing &&
                      (!state.everSucceeded || state.failingSeconds > kUnhealthyAfterSec));
    res.status = unhealthy ? 503 : 200;
    res.set_content((unhealthy ? log::Printable(state.reason) : "ok") + "\n", "text/plain");
  });
  const cli::PageFacts facts{svc->tasks[0]->Name, cfg.Task->Src, cfg.Task->Dest,
                             std::chrono::steady_clock::now()};
  cli::AddStatusPage(http, [&] {
    return cli::StatusSnapshot(engine, svc->tasks[0]->reporter, facts,
                               cli::Assess(engine, watchFailure()));
  });
  http.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Metrics(engine, cli::Assess(engine, watchFailure())),
                    "text/plain; version=0.0.4");
  });
  std::thread server([&] { http.Serve(); });
  if (onSocket) std::cout << "status on " << status << std::endl;
  else std::cout << "status on http://" << host << ":" << bound << std::endl;

  int exitStatus = 0;
  auto nextRescan = std::chrono::steady_clock::now() + std::chrono::seconds(task.RescanInterval);
  bool wasBusy = true;
  for (;;) {
    timespec tick{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGHUP) {
      // As logrotate's postrotate sends it: the log starts anew, the watch
      // goes on.
      cli::ReopenLog(logOpts.logFile);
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
    if (task.RescanInterval > 0 && std::chrono::steady_clock::now() >= nextRescan) {
      engine.requestRescan();
      nextRescan = std::chrono::steady_clock::now() + std::chrono::seconds(task.RescanInterval);
    }
  }
  int64_t left = engine.TakeStock(0).Waiting();
  // The transfers in flight are cut off where they stand (the blocks the
  // service confirmed are kept for the next start): a stop takes moments
  // at any link speed.
  engine.Interrupt();
  svc->QuitSignal();
  svc->Close();
  if (left > 0) log::Infof("{} queued keys were left for the next start", left);
  http.Stop();
  server.join();
  return exitStatus;
}

}  // namespace
}  // namespace kestro

int main(int argc, char** argv) {
  kestro::drivers::Register();
  return kestro::Run(argc, argv);
}
