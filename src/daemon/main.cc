// kestrod: runs one sync task in watch mode (a startup scan, then every
// change as it happens) and answers status queries over HTTP until SIGINT
// or SIGTERM (SIGHUP reopens the log file). It exits 3 when the watch
// cannot run (a missing or unreadable source, a root that vanished), so a
// supervisor sees it. The options are daemon/options.h's, the routes
// daemon/routes.h's and the supervision daemon/supervise.h's.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>

#include "cli/cli.h"
#include "cli/options.h"
#include "daemon/options.h"
#include "daemon/routes.h"
#include "daemon/supervise.h"
#include "drivers/drivers.h"
#include "log/log.h"
#include "service/kestrod.h"
#include "vantokit/conf.h"

namespace kestro {
namespace {

int Run(int argc, char** argv) {
  // Before anything: the first scan may end within the second.
  const std::time_t started = std::time(nullptr);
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

  if (int st = daemon::HelpOrVersion(argc, argv); st >= 0) return st;
  // Under systemd the journal stamps every line itself.
  if (std::getenv("JOURNAL_STREAM") != nullptr && !::isatty(2))
    log::Std().SetFlags(log::Std().Flags() &
                        ~(log::FlagDate | log::FlagTime | log::FlagMicroseconds));
  std::string configDir;
  if (errors::Error err = cli::GetConfigDir("kestro", &configDir)) {
    cli::ShowFatal(err, "GetConfigDir failed", "");
    return 255;
  }
  daemon::DaemonOptions o;
  if (int st = daemon::ParseDaemonOptions(argc, argv, &o); st >= 0) return st;

  if (int st = cli::OpenLog(o.log.logFile, o.log.logFormat)) return st;
  cli::Task task;
  if (int st = cli::PrepareTask(o.taskPath, &task)) return st;
  log::SetOutputLevel(o.log.LogLevel(task.DebugLevel));
  vantokit::conf::SetUser(std::string("kestrod-") + cli::kVersion);
  kestrod::KestroConfig cfg = cli::ToKestroConfig(task, configDir, false);
  // The task is named by its file ("photos" for photos.json): the page's
  // title and the name the status queries take.
  cfg.Task->Name = daemon::TaskName(o.taskPath);
  if (!o.log.bwlimit.empty()) cli::ParseRate(o.log.bwlimit, &cfg.BwLimit);
  if (const char* w = std::getenv("KESTRO_REPEAT_WINDOW_MS")) {  // tests
    if (long ms = std::atol(w); ms > 0) cfg.Retry.RepeatWindow = std::chrono::milliseconds(ms);
  }

  // The status address first: a second kestrod, or one pointed at a port
  // in use, must fail instead of sharing it.
  daemon::StatusServerOptions serverOpts;
  serverOpts.allow = o.allow;
  serverOpts.listenHost = o.host;
  serverOpts.unixSocket = o.onSocket;
  daemon::StatusServer http(serverOpts);
  int bound = 0;
  if (std::string why = o.onSocket ? http.ListenUnix(o.status.substr(5), o.socketMode)
                                   : http.ListenTcp(o.host, o.port, &bound);
      !why.empty()) {
    log::Errorf("cannot listen on {}: {}", o.status, why);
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
  const daemon::WatchFailure watchFailure = [&]() -> std::string {
    {
      std::lock_guard<std::mutex> g(failMu);
      if (!watchError.empty()) return "watch failed: " + watchError;
    }
    if (std::string blind = engine.Src().Blind(); !blind.empty()) return "watch failed: " + blind;
    if (errors::Error e = engine.Result().SourceFailed) return e.Message();
    if (errors::Error e = engine.Result().RootChanged) return e.Message();
    return "";
  };
  daemon::AddRoutes(http, *svc, engine,
                    {svc->tasks[0]->Name, cfg.Task->Src, engine.Dest().Shown(), started},
                    watchFailure);
  std::thread server([&] { http.Serve(); });
  if (o.onSocket) std::cout << "status on " << o.status << std::endl;
  else std::cout << "status on http://" << o.host << ":" << bound << std::endl;

  const int exitStatus =
      daemon::Supervise(engine, set, o.log.logFile, task.RescanInterval, watchFailure);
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
