// What the command shows and logs: the console for a person (words, one
// line for a run-stopping error) or in the log's own form, the log file and
// its reopening after a rotation, and faults of the task file told at every
// level. Set up on the main thread before any other starts.
#pragma once

#include <string>

#include "errors/errors.h"

namespace kestro::cli {

using errors::Error;

// The console is a person's from now on: records in words, from the level
// PersonLevel gives for `verbosity` (the count of -v less that of -q); a
// run-stopping error is one line there, its record goes to the log file.
void ForPerson(int verbosity);
int PersonLevel(int verbosity);
// A fault of the task file: logged, and told on standard error too when the
// level hides warnings.
void TellTaskFault(const std::string& msg);

// Logs a run-stopping error as the record the log keeps, and tells it on
// standard error in one line (`hint`, or the error in words).
void ShowFatal(const Error& err, const std::string& what, const std::string& arg,
               const std::string& hint = "");
// The opening of a task failed: its record, and a last line that says why
// in words (an unknown kind of destination named, for one).
void ShowOpenFailed(const Error& err, const std::string& dest);

// Sends the log to `logFile` (appended; "" keeps the console) in `format`
// ("text" or "json"). 0, or 1 with the reason told.
int OpenLog(const std::string& logFile, const std::string& format);
// Opens the log file anew (after a rotation moved it away) and writes there
// from now on; when it cannot be opened, the one open goes on.
void ReopenLog(const std::string& logFile);

}  // namespace kestro::cli
