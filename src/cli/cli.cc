#include "cli/cli.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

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

Error DecodeString(const nlohmann::json& v, const char* key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return errors::New(std::string("json: cannot unmarshal ") + v.type_name() +
                       " into Go struct field Task." + key + " of type string");
  *out = v.get<std::string>();
  return {};
}

Error DecodeInt(const nlohmann::json& v, const char* key, int64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      return errors::New(std::string("json: cannot unmarshal number into Go struct field Task.") +
                         key + " of type int64");
    *out = v.get<int64_t>();
    return {};
  }
  return errors::New(std::string("json: cannot unmarshal ") +
                     (v.is_number() ? "number" : v.type_name()) + " into Go struct field Task." +
                     key + " of type int64");
}

}  // namespace

Error LoadFile(Task* conf, const std::string& confName) {
  std::ifstream f(confName, std::ios::binary);
  if (!f) return errors::MakePathError("open", confName, errno ? errno : ENOENT);
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return errors::MakePathError("read", confName, EIO);
  std::string text = trimComments(ss.str());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errors::New(e.what());
  }
  if (!j.is_object())
    return errors::New(std::string("json: cannot unmarshal ") + j.type_name() +
                       " into Go value of type Task");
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
      else if (lk == "deletable") err = DecodeInt(v, "deletable", &t.Deletable);
      else if (lk == "ignore_dir_structure")
        err = DecodeInt(v, "ignore_dir_structure", &t.IgnoreDirStructure);
      else if (lk == "debug_level") err = DecodeInt(v, "debug_level", &t.DebugLevel);
      if (err) return err;
    }
  }
  *conf = std::move(t);
  return {};
}

std::string UsageText() {
  return std::string(
             "\n"
             "Usage: kestro [--check-exist] <SyncTaskFile> \n"
             "\n"
             "--check-exist   If check-exist, kestro won't upload same files on dest again. \n"
             "\n"
             "SyncTaskFile is json format file. Here is an example:\n"
             "\n"
             "{\n"
             "\t\"src\": \"/home/your/sync_dir\",\n"
             "\t\"dest\": \"vanto:access_key=<AccessKey>&secret_key=<SecretKey>&bucket=<Bucket>"
             "&key_prefix=<KeyPrefix>&persistent_ops=<PersistentOps>&persistent_pipeline="
             "<PersistentPipeline>&persistent_notify_url=<PersistentNotifyUrl>&...\",\n"
             "\t\"deletable\": 0,\n"
             "\t\"debug_level\": 1\n"
             "}\n"
             "\n"
             "BuildVersion:\n"
             "  kestro v") +
         kVersion + "\n";
}

int ParseOptions(const std::string& prog, const std::vector<std::string>& argv, Options* opts,
                 std::string* err) {
  auto summary = [&](const std::string& msg) {
    *err = msg + "Usage of " + prog +
           ":\n  -check-exist\n    \twhether needs to check exist on dest \n";
    return 2;
  };
  size_t i = 0;
  for (; i < argv.size(); i++) {
    const std::string& a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return summary("bad flag syntax: " + a + "\n");
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") return summary("");
    if (name != "check-exist") return summary("flag provided but not defined: -" + name + "\n");
    if (!hasValue) {
      opts->checkExist = true;
      continue;
    }
    static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    bool ok = false;
    for (auto* t : kTrue)
      if (value == t) opts->checkExist = ok = true;
    for (auto* f : kFalse)
      if (value == f) opts->checkExist = false, ok = true;
    if (!ok)
      return summary("invalid boolean value \"" + value + "\" for -" + name +
                     ": parse error\n");
  }
  opts->args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return 0;
}

kestrod::KestroConfig ToKestroConfig(const Task& task, const std::string& stateDir,
                                     bool checkExist) {
  kestrod::KestroConfig cfg;
  cfg.Task = std::make_shared<kestrod::SyncTask>();
  cfg.Task->Src = task.SyncSrc;
  cfg.Task->Dest = task.SyncDest;
  cfg.Task->Deletable = task.Deletable;
  cfg.Task->IgnoreDirStructure = task.IgnoreDirStructure;
  cfg.RootDir = stateDir;
  cfg.CheckExist = checkExist;
  return cfg;
}

int PrepareTask(const std::string& path, Task* task) {
  if (Error err = LoadFile(task, path)) {
    errors::PlainInfo(err, "config.Load failed:", path).Detail(err).Warn();
    return 1;
  }
  log::SetOutputLevel(static_cast<int>(task->DebugLevel));
  if (task->SyncSrc.empty() || task->SyncDest.empty()) {
    log::Warn("Invalid conf: src or dest is not specified");
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  std::string configDir;
  if (Error err = GetConfigDir("kestro", &configDir)) {
    errors::PlainInfo(err, "GetConfigDir failed").Detail(err).Warn();
    return 255;
  }
  Options opts;
  std::string perr;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (ParseOptions(argc > 0 ? argv[0] : "kestro", args, &opts, &perr) != 0) {
    std::fputs(perr.c_str(), stderr);
    return 2;
  }
  if (opts.args.empty()) {
    std::fputs(UsageText().c_str(), stdout);
    std::fflush(stdout);
    return 1;
  }
  Task task;
  if (int st = PrepareTask(opts.args[0], &task)) return st;

  vantokit::conf::SetUser(std::string("kestro-") + kVersion);
  kestrod::KestroConfig cfg = ToKestroConfig(task, configDir, opts.checkExist);
  std::unique_ptr<kestrod::Service> svc;
  std::shared_ptr<service::Event> done;
  if (Error err = kestrod::OpenKestro(cfg, &svc, &done)) {
    errors::PlainInfo(err, "kestro.Open failed").Detail(err).Warn();
    return 1;
  }
  done->Recv();
  std::fputs("\nSync done!\n", stdout);
  std::fflush(stdout);
  svc->Close();
  return 0;
}

}  // namespace kestro::cli
