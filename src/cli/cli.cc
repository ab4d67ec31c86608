#include "cli/cli.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/credentials.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "io/io.h"
#include "log/log.h"
#include "service/kestrod.h"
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
  // business: the directory and what it holds are the owner's alone.
  // Stores tighten their own files when opened.
  if (::chmod(dir.c_str(), 0700) != 0) log::Warnf("Cannot make {} private: {}", dir,
                                                   errors::SysMessage(errno));
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2) continue;
    if (st.type() == std::filesystem::file_type::directory) {
      ::chmod(it->path().c_str(), 0700);
    } else if (st.type() == std::filesystem::file_type::regular) {
      ::chmod(it->path().c_str(), 0600);
    }
  }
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
  std::filesystem::create_directories(d, ec);
  if (ec) return errors::MakePathError("mkdir", d, ec.value());
  if (!std::filesystem::is_directory(d, ec))
    return errors::MakePathError("mkdir", d, ENOTDIR);
  makePrivate(d);
  *dir = d;
  return {};
}

std::string trimCommentsLine(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  int quotes = 0;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
      out += c;
      out += line[i + 1];
      i++;
      continue;
    }
    if (c == '"') {
      quotes++;
    } else if (c == '#' && quotes % 2 == 0) {
      break;
    }
    out += c;
  }
  return out;
}

std::string trimComments(const std::string& data) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    out += trimCommentsLine(data.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What a value is, for messages: "a boolean (true)", "a text ("1")".
std::string Got(const nlohmann::json& v) {
  std::string shown = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return "a boolean (" + shown + ")";
    case nlohmann::json::value_t::string: return "a text (" + shown + ")";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_float: return "a fraction (" + shown + ")";
    default: return "a number (" + shown + ")";
  }
}

Error DecodeString(const nlohmann::json& v, const char* key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return errors::New(fmt::format("\"{}\" takes a text in double quotes, not {}", key, Got(v)));
  *out = v.get<std::string>();
  // A path or description cut at the NUL would name something else.
  if (out->find('\0') != std::string::npos)
    return errors::New(fmt::format("\"{}\" holds a NUL character; it takes a text without one",
                                   key));
  return {};
}

Error DecodeInt(const nlohmann::json& v, const char* key, int64_t* out,
                const char* accepts = "a whole number") {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
    *out = v.get<int64_t>();
    return {};
  }
  return errors::New(fmt::format("\"{}\" takes {}, not {}", key, accepts,
                                 v.is_number_integer() ? "a number that large" : Got(v)));
}

// One pattern or a list of them.
Error DecodePatterns(const nlohmann::json& v, const char* key, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  std::vector<nlohmann::json> items;
  if (v.is_array()) items.assign(v.begin(), v.end());
  else items.push_back(v);
  for (auto& item : items) {
    if (!item.is_string() || item.get<std::string>().empty() ||
        item.get<std::string>().find_first_of(std::string("\n\0", 2)) != std::string::npos)
      return errors::New(fmt::format(
          "\"{}\" takes a pattern or a list of patterns (texts of one line), not {}", key,
          Got(item)));
    out->push_back(item.get<std::string>());
  }
  return {};
}

Error DecodeRate(const nlohmann::json& v, const char* key, int64_t* out) {
  if (v.is_null()) return {};
  std::string text = v.is_string() ? v.get<std::string>()
                     : v.is_number() ? v.dump()
                                     : "";
  if (text.empty() || !ParseRate(text, out))
    return errors::New(fmt::format(
        "\"{}\" takes a rate such as \"500K\" or \"4M\" (bytes a second; 0 for none), not {}",
        key, Got(v)));
  return {};
}

// The decoder's complaint as a sentence: where, and what it found.
std::string SyntaxError(const std::string& what) {
  static const std::string kAt = "parse error at ";
  std::string where, why = what;
  if (auto at = what.find(kAt); at != std::string::npos) {
    auto colon = what.find(": ", at);
    where = what.substr(at + kAt.size(), colon - at - kAt.size());
    why = colon == std::string::npos ? "" : what.substr(colon + 2);
  }
  if (auto dash = why.find(" - "); dash != std::string::npos) why = why.substr(dash + 3);
  std::string hint;
  if (why.find("unexpected '}'") != std::string::npos ||
      why.find("unexpected ']'") != std::string::npos)
    hint = " (a comma after the last entry?)";
  else if (why.find("unexpected end of input") != std::string::npos)
    hint = " (a closing \"}\" or quote missing?)";
  else if (why.find("invalid literal") != std::string::npos)
    hint = " (a text without double quotes?)";
  else if (why.find("expected '}'") != std::string::npos)
    hint = " (a comma missing between two entries?)";
  return "the task file is not valid JSON" + (where.empty() ? "" : " at " + where) + ": " + why +
         hint;
}

// A number of seconds (fractions allowed), from 0 to a day, as milliseconds.
Error DecodeSeconds(const nlohmann::json& v, const char* key, int64_t* ms) {
  if (v.is_null()) return {};
  if (!v.is_number())
    return errors::New(fmt::format("\"{}\" must be a number of seconds, not {}", key,
                                   v.type_name()));
  double secs = v.get<double>();
  if (!(secs >= 0 && secs <= 86400))
    return errors::New(fmt::format("\"{}\" must be from 0 to 86400 seconds, not {}", key,
                                   v.dump()));
  *ms = static_cast<int64_t>(secs * 1000 + 0.5);
  return {};
}

}  // namespace

Error LoadFile(Task* conf, const std::string& confName) {
  // A task is a few lines: a FIFO or /dev/zero must not hang the run or
  // fill its memory.
  std::string text;
  if (Error err = io::ReadSmallFile(confName, 1 << 20, &text)) return err;
  return DecodeTask(text, conf);
}

Error DecodeTask(const std::string& data, Task* conf) {
  std::string text = trimComments(data);
  nlohmann::json j;
  // A key given twice would silently take its last value.
  std::string twice;
  std::vector<std::string> keys;
  auto onEvent = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && twice.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) twice = k;
      keys.push_back(k);
    }
    return true;
  };
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return errors::New("the task file is empty: it must hold one JSON object, {...}");
  try {
    j = nlohmann::json::parse(text, onEvent);
  } catch (const nlohmann::json::exception& e) {
    return errors::New(SyntaxError(e.what()));
  }
  if (!twice.empty())
    return errors::New(fmt::format("\"{}\" is given twice; give each key once", twice));
  if (!j.is_object())
    return errors::New("the task file must hold one JSON object, {...}, not " + Got(j));
  Task t;
  // Exact key matches win over case-insensitive ones, as a later exact key
  // is applied after any folded key.
  for (int pass = 0; pass < 2; pass++) {
    for (auto& [k, v] : j.items()) {
      std::string lk = Lower(k);
      bool exact = lk == k;
      if ((pass == 0) == exact) continue;
      Error err;
      if (lk == "src") err = DecodeString(v, "src", &t.SyncSrc);
      else if (lk == "dest") err = DecodeString(v, "dest", &t.SyncDest);
      else if (lk == "deletable") err = DecodeInt(v, "deletable", &t.Deletable, "0 or 1");
      else if (lk == "ignore_dir_structure")
        err = DecodeInt(v, "ignore_dir_structure", &t.IgnoreDirStructure, "0 or 1");
      else if (lk == "debug_level")
        err = DecodeInt(v, "debug_level", &t.DebugLevel,
                        "a level from 0 to 3 (0 debug, 1 info, 2 warn, 3 error)");
      else if (lk == "exclude") err = DecodePatterns(v, "exclude", &t.Exclude);
      else if (lk == "include") err = DecodePatterns(v, "include", &t.Include);
      else if (lk == "bwlimit") err = DecodeRate(v, "bwlimit", &t.BwLimit);
      else if (lk == "max_delete") {
        err = DecodeInt(v, "max_delete", &t.MaxDelete, "a number of files (0 or more)");
        if (!err && !v.is_null() && t.MaxDelete < 0)
          err = errors::New(
              fmt::format("\"max_delete\" must be 0 or more, not {}", t.MaxDelete));
      }
      else if (lk == "rescan_interval")
        err = DecodeInt(v, "rescan_interval", &t.RescanInterval, "a number of seconds");
      else if (lk == "delete_grace") err = DecodeSeconds(v, "delete_grace", &t.DeleteGraceMs);
      else if (lk == "settle_time") err = DecodeSeconds(v, "settle_time", &t.SettleMs);
      else if (lk == "settle_max") err = DecodeSeconds(v, "settle_max", &t.SettleMaxMs);
      else if (lk == "transfers")
        err = DecodeInt(v, "transfers", &t.Transfers, "a number of files from 1 to 64");
      else if (lk == "credentials_file")
        err = DecodeString(v, "credentials_file", &t.CredentialsFile);
      else t.UnknownKeys.push_back(k);
      if (err) return err;
    }
  }
  if (t.Transfers < 1 || t.Transfers > kMaxTransfers)
    return errors::New(fmt::format("\"transfers\" must be from 1 to {}, not {}", kMaxTransfers,
                                   t.Transfers));
  *conf = std::move(t);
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
  cfg.Task->Transfers = task.Transfers;
  cfg.MaxDelete = task.MaxDelete;
  cfg.DeleteGrace = std::chrono::milliseconds(task.DeleteGraceMs);
  cfg.SettleTime = std::chrono::milliseconds(task.SettleMs);
  cfg.SettleMax = std::chrono::milliseconds(task.SettleMaxMs);
  for (auto& p : task.Exclude) cfg.Filters.push_back(p[0] == '!' ? "\\" + p : p);
  for (auto& p : task.Include) cfg.Filters.push_back("!" + p);
  cfg.BwLimit = task.BwLimit;
  cfg.RootDir = stateDir;
  cfg.CheckExist = checkExist;
  return cfg;
}

std::string ExpandHome(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  std::string out;
  size_t start = 0;
  // Each member of a fan-out ("a;b"), bare or as "local:base=...".
  for (;;) {
    size_t end = path.find(';', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    static const std::string kBase = "local:base=";
    size_t at = part.starts_with(kBase) ? kBase.size() : 0;
    if (part.compare(at, 2, "~/") == 0) part = part.substr(0, at) + home + part.substr(at + 1);
    out += part;
    if (end == std::string::npos) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

int PrepareTask(const std::string& path, Task* task) {
  if (Error err = LoadFile(task, path)) {
    errors::PlainInfo(err, "config.Load failed:", path).Detail(err).Warn();
    return 1;
  }
  task->SyncSrc = ExpandHome(task->SyncSrc);
  task->SyncDest = ExpandHome(task->SyncDest);
  task->CredentialsFile = ExpandHome(task->CredentialsFile);
  log::SetOutputLevel(static_cast<int>(task->DebugLevel));
  for (auto& k : task->UnknownKeys)
    log::Warnf("Unknown key \"{}\" in the task file {} is ignored", k, path);
  if (task->SyncSrc.empty() || task->SyncDest.empty()) {
    log::Warn("Invalid conf: src or dest is not specified");
    return 1;
  }
  if (Error err = LoadCredentials(task->CredentialsFile)) {
    log::Error(err.Message());
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  std::string configDir;
  if (Error err = GetConfigDir("kestro", &configDir)) {
    errors::PlainInfo(err, "GetConfigDir failed").Detail(err).Warn();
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
  if (opts.args.size() > 1) {
    std::fprintf(stderr, "unexpected argument \"%s\": kestro takes one task file (see --help)\n",
                 opts.args[1].c_str());
    return kExitOption;
  }
  if (opts.logFormat == "json") log::Std().SetJSON(true);
  if (!opts.logFile.empty()) {
    int fd = ::open(opts.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "cannot open the log file %s: %s\n", opts.logFile.c_str(),
                   errors::SysMessage(errno).c_str());
      return kExitUsage;
    }
    log::Std().SetFile(fd);  // open until the process ends
  }
  Task task;
  if (int st = PrepareTask(opts.args[0], &task)) return st;
  log::SetOutputLevel(
      static_cast<int>(std::clamp<int64_t>(task.DebugLevel - opts.verbosity, 0, 3)));

  vantokit::conf::SetUser(std::string("kestro-") + kVersion);
  kestrod::KestroConfig cfg = ToKestroConfig(task, configDir, opts.checkExist);
  if (opts.maxDelete >= 0) cfg.MaxDelete = opts.maxDelete;
  cfg.Filters.insert(cfg.Filters.end(), opts.filters.begin(), opts.filters.end());
  if (!opts.bwlimit.empty()) ParseRate(opts.bwlimit, &cfg.BwLimit);
  cfg.DryRun = opts.dryRun || opts.check;
  cfg.Resync = opts.resync || opts.check;
  if (opts.check) {
    // Only what exists is compared: a check lists what the destination
    // lacks or holds otherwise, and deletes nothing.
    cfg.Check = true;
    cfg.Task->Deletable = 0;
  }
  cfg.DryRunOut = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  if (const char* d = std::getenv("KESTRO_RETRY_DELAY_MS")) {  // tests
    if (long ms = std::atol(d); ms > 0) cfg.Retry.First = std::chrono::milliseconds(ms);
  }
  // Ctrl-C is taken by a thread of its own (below); every other thread,
  // started from here on, leaves it to that one.
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  pthread_sigmask(SIG_BLOCK, &intr, nullptr);
  std::unique_ptr<kestrod::Service> svc;
  std::shared_ptr<service::Event> done;
  if (Error err = kestrod::OpenKestro(cfg, &svc, &done)) {
    errors::PlainInfo(err, "kestro.Open failed").Detail(err).Warn();
    return kExitUsage;
  }
  sync::Syncer& engine = svc->tasks[0]->syncer->Engine();
  std::atomic<bool> interrupted{false}, finished{false};
  std::thread onInterrupt([&] {
    // The first Ctrl-C lets the files in flight finish and sends no more;
    // the second ends the process at once.
    const struct timespec tick{0, 100 * 1000 * 1000};
    while (!finished) {
      if (sigtimedwait(&intr, nullptr, &tick) != SIGINT) continue;
      if (interrupted.exchange(true)) {
        static const char kNow[] = "\nSync stopped by the user at once\n";
        ssize_t w = ::write(1, kNow, sizeof kNow - 1);
        (void)w;
        ::_exit(kExitInterrupted);
      }
      log::Warn("Stopping: the files in flight are finished, no other is sent (Ctrl-C again to "
                "stop at once)");
      engine.Stop();
    }
  });
  {
    Progress progress(engine.Stats(), opts.progress.value_or(::isatty(2) == 1));
    done->Recv();
  }
  finished = true;
  onInterrupt.join();
  RunReport report =
      MakeReport(engine.Stats(), engine.Result(), cfg.DryRun, opts.check, interrupted);
  std::fputs((report.summary + report.lastLine + "\n").c_str(), stdout);
  std::fflush(stdout);
  svc->Close();
  return report.status;
}

}  // namespace kestro::cli
