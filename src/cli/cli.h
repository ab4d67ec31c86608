// The kestro command's front end: the state directory, loading a task for
// a run (the file, then home-relative paths and credentials), and the
// one-shot run with its progress, interruption and report.
#pragma once

#include <string>
#include <vector>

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

// The console is a person's from now on: records in words, from the level
// PersonLevel gives for `verbosity` (the count of -v less that of -q); a
// run-stopping error is one line there, its record goes to the log file.
void ForPerson(int verbosity);
int PersonLevel(int verbosity);
// A fault of the task file: logged, and told on standard error too when the
// level hides warnings.
void TellTaskFault(const std::string& msg);
// Why a local source cannot be synced at all, in one sentence ("the source
// /x does not exist"); "" when it can, or is no local directory.
std::string MissingSource(const std::string& desc);

// Logs a run-stopping error as the record the log keeps, and tells it on
// standard error too when the task logs only errors.
void ShowFatal(const Error& err, const std::string& what, const std::string& arg,
               const std::string& hint = "");
// Sends the log to `logFile` (appended; "" keeps the console) in `format`
// ("text" or "json"). 0, or kExitUsage with the reason told.
int OpenLog(const std::string& logFile, const std::string& format);
// Opens the log file anew (after a rotation moved it away) and writes there
// from now on; when it cannot be opened, the one open goes on.
void ReopenLog(const std::string& logFile);

// The opening of a task failed: its record, and a last line that says why
// in words (an unknown kind of destination named, for one).
void ShowOpenFailed(const Error& err, const std::string& dest);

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
