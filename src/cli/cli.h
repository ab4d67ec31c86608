// The kestro command's front end: the state directory, loading a task for
// a run (the file, then home-relative paths and credentials), and the
// one-shot run with its progress, interruption and report. What it shows
// and logs is console.h's.
#pragma once

#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/task.h"
#include "errors/errors.h"
#include "service/kestrod.h"

namespace kestro::cli {

using errors::Error;

// "$HOME not found"
Error ErrHomeNotFound();
// home + "/." + app, created with its parents.
Error GetConfigDir(const std::string& app, std::string* dir);
std::string getEnv(const std::vector<std::string>& names);

// Why a local source cannot be synced at all, in one sentence ("the source
// /x does not exist"); "" when it can, or is no local directory.
std::string MissingSource(const std::string& desc);

// Loads and validates the task file, setting the log level from it; returns
// 0, or the exit status after writing the warning.
int PrepareTask(const std::string& path, Task* task);
// The same for a run without a task file: `kestro [--delete] SRC DEST`.
int PrepareOneOff(const std::string& src, const std::string& dest, bool deleteVanished,
                  Task* task);

// The service's view of a loaded task.
kestrod::KestroConfig ToKestroConfig(const Task& task, const std::string& stateDir,
                                     bool checkExist);

// The whole command; returns the exit status.
int Main(int argc, char** argv);

}  // namespace kestro::cli
