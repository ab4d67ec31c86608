// The kestro command's front end: state directory, the one boolean option,
// the task file (JSON with "#" comments) and the one-shot run.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "errors/errors.h"
#include "service/kestrod.h"

namespace kestro::cli {

using errors::Error;


// The most files a task may send at once.
inline constexpr int64_t kMaxTransfers = 64;

struct Task {
  std::string SyncSrc;
  std::string SyncDest;
  int64_t Deletable = 0;
  int64_t IgnoreDirStructure = 0;
  int64_t DebugLevel = 0;
  int64_t MaxDelete = -1;  // "max_delete"; -1 when absent (no limit)
  int64_t RescanInterval = 3600;  // "rescan_interval" (seconds; 0 off), watch mode
  // Watch mode, in milliseconds (the task file gives seconds):
  int64_t DeleteGraceMs = 2000;  // "delete_grace": deletions wait for this quiet
  int64_t SettleMs = 1000;       // "settle_time": a changed file is sent after this quiet
  int64_t SettleMaxMs = 60000;   // "settle_max": or this long after its first change
  int64_t Transfers = 4;  // "transfers": files sent at once, 1 to 64
  std::string CredentialsFile;  // "credentials_file": keys of a bucket destination
  std::vector<std::string> Exclude, Include;  // "exclude", "include": patterns
  int64_t BwLimit = 0;  // "bwlimit": bytes a second, 0 none
  std::vector<std::string> UnknownKeys;  // keys the loader did not know
};

// "$HOME not found"
Error ErrHomeNotFound();
// home + "/." + app, created with its parents.
Error GetConfigDir(const std::string& app, std::string* dir);
std::string getEnv(const std::vector<std::string>& names);

// Removes "#" comments outside JSON strings, line by line.
std::string trimComments(const std::string& data);
std::string trimCommentsLine(const std::string& line);
// Reads, trims and decodes the task file; keys match without regard to case.
Error LoadFile(Task* conf, const std::string& confName);
// Trims and decodes the text of a task file.
Error DecodeTask(const std::string& data, Task* conf);

// A leading "~/" of a path (or of each ";"-joined destination, bare or
// after "local:base=") as $HOME; anything else as it is.
std::string ExpandHome(const std::string& path);

// Loads and validates the task file, setting the log level from it; returns
// 0, or the exit status after writing the warning.
int PrepareTask(const std::string& path, Task* task);

// The service's view of a loaded task.
kestrod::KestroConfig ToKestroConfig(const Task& task, const std::string& stateDir,
                                     bool checkExist);

// The whole command; returns the exit status.
int Main(int argc, char** argv);

}  // namespace kestro::cli
