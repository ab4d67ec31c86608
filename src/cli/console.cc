#include "cli/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/report.h"
#include "log/log.h"
#include "pathutil/pathutil.h"
#include "pathutil/trust.h"
#include "stg/stg.h"

namespace kestro::cli {

namespace {
// The console is a person's (see ForPerson): set once, before any thread.
bool forPerson = false;
}  // namespace

void ForPerson(int verbosity) {
  forPerson = true;
  log::Std().SetForPerson(PersonLevel(verbosity));
}

int PersonLevel(int verbosity) {
  if (verbosity <= -2) return log::LevelError;
  if (verbosity <= 1) return log::LevelWarn;  // -v: a line a file, by the engine
  return verbosity == 2 ? log::LevelInfo : log::LevelDebug;
}

void TellTaskFault(const std::string& msg) {
  log::Warn(msg);
  // A fault of the task file is the user's to mend, whatever the level the
  // task logs at (a "deleteable" at level 3 would silently keep deletion
  // off).
  if (log::Std().Level.load() > log::LevelWarn)
    std::fprintf(stderr, "%s: warning: %s\n", program_invocation_short_name,
                 log::Printable(msg).c_str());
}

void ShowFatal(const Error& err, const std::string& what, const std::string& arg,
               const std::string& hint) {
  // A person reads the last line alone; the record is for the log file.
  log::Logger::FileOnly() = forPerson;
  (arg.empty() ? errors::PlainInfo(err, what) : errors::PlainInfo(err, what, arg))
      .Detail(err)
      .Warn();
  log::Logger::FileOnly() = false;
  // A run that stops is always told, whatever level the task logs at, and
  // in one line a person reads first: the last one.
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
               log::Printable(hint.empty() ? errors::Explain(err) : hint).c_str());
}

namespace {
// The log file opened for appending, -1 with *why when it cannot be.
int OpenLogFile(const std::string& logFile, std::string* why) {
  // A link another user planted where the log goes (a shared directory)
  // would have it appended to any file this user may write.
  std::string abs;
  Error refused = pathutil::CleanPath(logFile, &abs);
  if (!refused) refused = pathutil::CheckLinksTrusted(abs);
  if (refused) {
    *why = refused.Message();
    return -1;
  }
  int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A link of the user's own (checked above) is followed, as named.
  if (fd < 0 && errno == ELOOP)
    fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) *why = errors::SysMessage(errno);
  return fd;
}
}  // namespace

int OpenLog(const std::string& logFile, const std::string& format) {
  if (format == "json") log::Std().SetJSON(true);
  if (logFile.empty()) return 0;
  std::string why;
  int fd = OpenLogFile(logFile, &why);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open the log file %s: %s\n", logFile.c_str(), why.c_str());
    return kExitUsage;
  }
  log::Std().SetFile(fd);  // open until the process ends, or reopened
  return 0;
}

void ReopenLog(const std::string& logFile) {
  if (logFile.empty()) return;
  std::string why;
  int fd = OpenLogFile(logFile, &why);
  if (fd < 0) {
    // The old file goes on taking the log: nothing is lost meanwhile.
    log::Errorf("Cannot reopen the log file {}: {}; still writing to the one open", logFile, why);
    return;
  }
  int old = log::Std().SetFile(fd);
  if (old >= 0) ::close(old);
  log::Info("Reopened the log file", logFile);
}

void ShowOpenFailed(const Error& err, const std::string& dest) {
  ShowFatal(err, "kestro.Open failed", "", stg::UnknownDestKind(dest));
}

}  // namespace kestro::cli
