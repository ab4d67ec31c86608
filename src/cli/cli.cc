#include "cli/cli.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/credentials.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "log/log.h"
#include "service/kestrod.h"
#include "stg/stg.h"
#include "vantokit/conf.h"

namespace kestro::cli {

Error ErrHomeNotFound() {
  static const Error e = errors::New("$HOME not found");
  return e;
}

std::string getEnv(const std::vector<std::string>& names) {
  std::string v;
  for (auto& n : names) {
    const char* e = std::getenv(n.c_str());
    if (e) v += e;
  }
  return v;
}

static void makePrivate(const std::string& dir) {
  // The names of the user's files, buckets and hosts are no one else's
  // business. The state directory is made private when it is ours: a real
  // directory of this user. A link to a directory elsewhere (shared,
  // perhaps) is the user's choice, and so are files in it that kestro did
  // not make: only what kestro makes there (stores, their progress, locks)
  // is tightened, by what makes it.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) == 0)
    return;
  if (::chmod(dir.c_str(), 0700) != 0)
    log::Warnf("Cannot make {} private: {}", dir, errors::SysMessage(errno));
}

Error GetConfigDir(const std::string& app, std::string* dir) {
  static const std::vector<std::vector<std::string>> homeEnvNames = {{"HOME"},
                                                                     {"HOMEDRIVE", "HOMEPATH"}};
  std::string home;
  for (auto& group : homeEnvNames) {
    home = getEnv(group);
    if (!home.empty()) break;
  }
  if (home.empty()) return ErrHomeNotFound();
  std::string d = home + "/." + app;
  std::error_code ec;
  // Made private from the start; the parents are the user's.
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
    std::filesystem::create_directories(home, ec);
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
      return errors::MakePathError("mkdir", d, errno);
  }
  if (!std::filesystem::is_directory(d, ec))
    return errors::MakePathError("mkdir", d, ENOTDIR);
  makePrivate(d);
  *dir = d;
  return {};
}

kestrod::KestroConfig ToKestroConfig(const Task& task, const std::string& stateDir,
                                     bool checkExist) {
  kestrod::KestroConfig cfg;
  cfg.Task = std::make_shared<kestrod::SyncTask>();
  cfg.Task->Src = task.SyncSrc;
  cfg.Task->Dest = task.SyncDest;
  cfg.Task->Deletable = task.Deletable;
  cfg.Task->IgnoreDirStructure = task.IgnoreDirStructure;
  cfg.Transfers = static_cast<int>(task.Transfers);
  cfg.TransfersCeiling = static_cast<int>(task.MaxTransfers);
  cfg.Keys = task.Keys;
  cfg.MaxDelete = task.MaxDelete;
  cfg.DeleteGrace = std::chrono::milliseconds(task.DeleteGraceMs);
  cfg.SettleTime = std::chrono::milliseconds(task.SettleMs);
  cfg.SettleMax = std::chrono::milliseconds(task.SettleMaxMs);
  for (auto& p : task.Exclude) cfg.Filters.push_back(p[0] == '!' ? "\\" + p : p);
  for (auto& p : task.Include) cfg.Filters.push_back("!" + p);
  cfg.BwLimit = task.BwLimit;
  cfg.RootDir = stateDir;
  cfg.CheckExist = checkExist;
  if (const char* d = std::getenv("KESTRO_RETRY_DELAY_MS")) {
    // Tests: the first delay, and at most 64 times that (a test that
    // injects faults for minutes would otherwise wait minutes for a key
    // that failed a few times in a row).
    if (long ms = std::atol(d); ms > 0) {
      cfg.Retry.First = std::chrono::milliseconds(ms);
      cfg.Retry.Max = std::chrono::milliseconds(ms * 64);
    }
  }
  return cfg;
}

std::string MissingSource(const std::string& desc) {
  std::unique_ptr<proto::Source> src;
  if (stg::OpenSource(desc, &src)) return "";  // told when the task opens
  std::string root = src->LocalRoot();
  src->Close();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat st;
  if (root.empty() || ::stat(root.c_str(), &st) == 0) {
    if (!root.empty() && !S_ISDIR(st.st_mode))
      return "the source " + log::Printable(root) + " is not a directory";
    return "";
  }
  if (errno == ENOENT) return "the source " + log::Printable(root) + " does not exist";
  return "";
}

int PrepareTask(const std::string& path, Task* task) {
  if (Error err = LoadFile(task, path)) {
    std::error_code ec;
    ShowFatal(err, "config.Load failed:", path,
              std::filesystem::is_directory(path, ec)
                  ? path + " is a directory: give SRC DEST, or a task file"
                  : path + ": " + errors::Innermost(err).Message());
    return 1;
  }
  task->SyncSrc = ExpandHome(task->SyncSrc);
  task->SyncDest = ExpandHome(task->SyncDest);
  task->CredentialsFile = ExpandHome(task->CredentialsFile);
  log::SetOutputLevel(static_cast<int>(task->DebugLevel));
  for (auto& k : task->UnknownKeys)
    TellTaskFault(fmt::format("Unknown key \"{}\" in the task file {} is ignored", k, path));
  struct stat st;
  if (stg::CarriesSecretKey(task->SyncDest) && ::stat(path.c_str(), &st) == 0 &&
      (st.st_mode & 0077) != 0)
    TellTaskFault(fmt::format(
        "The task file {} holds a secret_key and others may read it (permissions {:04o}): "
        "chmod 600 {}, or move the keys to a \"credentials_file\"",
        log::Printable(path), st.st_mode & 07777, log::Printable(path)));
  if (task->SyncSrc.empty() || task->SyncDest.empty()) {
    log::Warn("Invalid conf: src or dest is not specified");
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name,
                 log::Printable(path).c_str(),
                 task->SyncSrc.empty() && task->SyncDest.empty()
                     ? "\"src\" and \"dest\" are missing: which directory to sync, and where to"
                     : task->SyncSrc.empty() ? "\"src\" is missing: which directory to sync"
                                             : "\"dest\" is missing: where to sync to");
    return 1;
  }
  if (Error err = LoadCredentials(task->CredentialsFile, &task->Keys)) {
    log::Error(err.Message());
    return 1;
  }
  return 0;
}

int PrepareOneOff(const std::string& src, const std::string& dest, bool deleteVanished,
                  Task* task) {
  // What a task file of these two keys would give; the log at info level,
  // as the examples have it.
  task->SyncSrc = ExpandHome(src);
  task->SyncDest = ExpandHome(dest);
  task->Deletable = deleteVanished ? 1 : 0;
  task->DebugLevel = 1;
  log::SetOutputLevel(static_cast<int>(task->DebugLevel));
  for (const auto& [what, value] : {std::pair{"SRC", src}, std::pair{"DEST", dest}}) {
    if (!value.empty()) continue;
    std::fprintf(stderr, "%s: %s is empty\n", program_invocation_short_name, what);
    return 1;
  }
  if (Error err = LoadCredentials("", &task->Keys)) {
    log::Error(err.Message());
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  std::string configDir;
  if (Error err = GetConfigDir("kestro", &configDir)) {
    ShowFatal(err, "GetConfigDir failed", "");
    return kExitNoHome;
  }
  Options opts;
  std::string perr;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string prog = argc > 0 ? argv[0] : "kestro";
  if (ParseOptions(prog, args, &opts, &perr) != 0) {
    std::fputs(perr.c_str(), stderr);
    return kExitOption;
  }
  if (opts.help) {
    std::fputs(HelpText().c_str(), stdout);
    return kExitOK;
  }
  if (opts.version) {
    std::printf("kestro v%s\n", kVersion);
    return kExitOK;
  }
  if (opts.args.empty()) {
    std::fputs(UsageText().c_str(), stdout);
    std::fflush(stdout);
    return kExitUsage;
  }
  // Two arguments are SRC DEST, unless the first is a file: then the
  // second is one too many after a task file.
  struct stat first;
  const bool firstIsFile = opts.args.size() == 2 && ::stat(opts.args[0].c_str(), &first) == 0 &&
                           !S_ISDIR(first.st_mode);
  if (opts.args.size() > 2 || firstIsFile) {
    std::fprintf(stderr,
                 "unexpected argument \"%s\": kestro takes one task file, or SRC DEST with SRC "
                 "a directory (see --help)\n",
                 opts.args[firstIsFile ? 1 : 2].c_str());
    return kExitOption;
  }
  const bool oneOff = opts.args.size() == 2;
  if (opts.deleteVanished && !oneOff) {
    std::fputs("--delete goes with SRC DEST; a task file says \"deletable\": 1 instead\n", stderr);
    return kExitOption;
  }
  if (oneOff && (stg::CarriesSecretKey(opts.args[0]) || stg::CarriesSecretKey(opts.args[1]))) {
    std::fputs("kestro: a secret_key on the command line can be read by every user of this "
               "machine (ps, /proc/PID/cmdline) for the whole run; leave it out and set "
               "KESTRO_ACCESS_KEY and KESTRO_SECRET_KEY in the environment, or write a task file "
               "that names a \"credentials_file\" (mode 600)\n",
               stderr);
    return kExitOption;
  }
  if (int st = OpenLog(opts.logFile, opts.logFormat)) return st;
  // SRC DEST, or a terminal, is a person at the console: words without the
  // log's dates and source positions, a line a file at most (-v). The log
  // keeps its form in a file, in JSON, and where no one watches.
  const bool person = opts.logFormat != "json" && (oneOff || ::isatty(2) == 1);
  if (person) ForPerson(opts.verbosity);
  Task task;
  if (int st = oneOff ? PrepareOneOff(opts.args[0], opts.args[1], opts.deleteVanished, &task)
                      : PrepareTask(opts.args[0], &task))
    return st;
  const int logLevel = opts.LogLevel(task.DebugLevel);
  if (!person)
    log::SetOutputLevel(logLevel);
  else if (opts.logFile.empty())
    log::SetOutputLevel(PersonLevel(opts.verbosity));
  else
    log::SetOutputLevel(std::min(logLevel, PersonLevel(opts.verbosity)));
  if (person) {
    if (std::string why = MissingSource(task.SyncSrc); !why.empty()) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
      return kExitSource;
    }
  }

  vantokit::conf::SetUser(std::string("kestro-") + kVersion);
  kestrod::KestroConfig cfg = ToKestroConfig(task, configDir, opts.checkExist);
  if (opts.maxDelete >= 0) cfg.MaxDelete = opts.maxDelete;
  cfg.Filters.insert(cfg.Filters.end(), opts.filters.begin(), opts.filters.end());
  if (!opts.bwlimit.empty()) ParseRate(opts.bwlimit, &cfg.BwLimit);
  // SRC DEST names a mirror: what the destination holds beyond the source
  // is the run's too (where the destination can list it).
  cfg.Mirror = oneOff;
  cfg.DryRun = opts.dryRun || opts.check;
  cfg.Resync = opts.resync || opts.check;
  if (opts.check) {
    // Only what exists is compared: a check lists what the destination
    // lacks or holds otherwise, and deletes nothing.
    cfg.Check = true;
    cfg.Task->Deletable = 0;
  }
  if (person && opts.verbosity == 1)
    cfg.FileOut = [](const std::string& line) { log::Std().Tell(line); };
  cfg.DryRunOut = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  // Ctrl-C is taken by a thread of its own (below); every other thread,
  // started from here on, leaves it to that one. SIGUSR1 is the run's end,
  // sent to that thread by this one: the run ends when its work does, not
  // at the next tick of a clock.
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  sigaddset(&intr, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &intr, nullptr);
  std::unique_ptr<kestrod::Service> svc;
  std::shared_ptr<service::Event> done;
  if (Error err = kestrod::OpenKestro(cfg, &svc, &done)) {
    ShowOpenFailed(err, cfg.Task->Dest);
    return kExitUsage;
  }
  sync::Syncer& engine = svc->tasks[0]->syncer->Engine();
  std::atomic<bool> interrupted{false}, finished{false};
  std::thread onInterrupt([&] {
    // The first Ctrl-C cuts the transfers in flight off (what the
    // destination confirmed is kept) and sends no more; the second ends the
    // process at once.
    while (!finished) {
      int sig = 0;
      if (sigwait(&intr, &sig) != 0 || sig != SIGINT) continue;
      if (interrupted.exchange(true)) {
        static const char kNow[] = "\nSync stopped by the user at once\n";
        ssize_t w = ::write(1, kNow, sizeof kNow - 1);
        (void)w;
        ::_exit(kExitInterrupted);
      }
      log::Warn("Stopping: the transfers in flight are cut off where they stand, what the "
                "destination confirmed of them is kept for the next run, no other file is sent "
                "(Ctrl-C again to stop at once)");
      engine.Interrupt();
    }
  });
  {
    Progress progress(engine.Stats(), opts.progress.value_or(::isatty(2) == 1), opts.check);
    done->Recv();
  }
  finished = true;
  pthread_kill(onInterrupt.native_handle(), SIGUSR1);
  onInterrupt.join();
  RunReport report =
      MakeReport(engine.Stats(), engine.Result(), cfg.DryRun, opts.check, interrupted);
  // Where a file went and where not, member by member, once any failed.
  const std::vector<std::string> tally = engine.Dest().Tally();
  for (size_t i = 0; i < tally.size(); i++)
    report.summary += fmt::format("{:<15}{}\n", i == 0 ? "Destinations:" : "", tally[i]);
  std::fputs(((opts.Silent() ? "" : report.summary) + report.lastLine + "\n").c_str(), stdout);
  std::fflush(stdout);
  svc->Close();
  return report.status;
}

}  // namespace kestro::cli
