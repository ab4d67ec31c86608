// The kestro command line: its options (one or two dashes, before or after
// the task file, bundled short flags), the short usage printed without a
// task file and the full usage of --help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::cli {

inline constexpr const char* kVersion = "3.0.20150529";

struct Options {
  bool checkExist = false;
  bool resync = false;
  bool dryRun = false;
  bool check = false;                 // compare only, list differences
  std::optional<bool> progress;       // unset: on when standard error is a terminal
  int verbosity = 0;                  // +1 per -v, -1 per -q
  // The logger's level for a task that logs at `taskLevel`: each -v one
  // level more than the task's; -q warnings and errors only, -qq errors
  // only, whatever the task's level (when -q outnumber -v).
  int LogLevel(int64_t taskLevel) const;
  // -qq: not even the summary.
  bool Silent() const { return verbosity <= -2; }
  std::string logFile;                // "": the console
  std::string logFormat = "text";     // "text" or "json"
  std::vector<std::string> filters;   // ignore-file lines, in order given
  std::string bwlimit;                // as given ("" none)
  bool deleteVanished = false;        // --delete, for SRC DEST
  bool help = false;
  bool version = false;
  int64_t maxDelete = -1;  // -1: not given
  std::vector<std::string> args;  // positional arguments
};

// One option, as the parser, the usage texts and the shell's completion
// know it.
enum class OptionKind { Bool, Count, Value };
struct OptionSpec {
  const char* name;   // long name
  char shortName;     // 0: none
  OptionKind kind;
  const char* arg;    // name of the value in the usage
  const char* usage;  // one line
};
// Every option the command takes: the parser takes no other.
std::vector<OptionSpec> OptionTable();

// Parses the command line (argv[0] excluded). Options may come before or
// after the task file; "--" ends them. Returns 0 on success; on an error
// writes the message and a line pointing at --help to `err` and returns 2.
int ParseOptions(const std::string& prog, const std::vector<std::string>& argv, Options* opts,
                 std::string* err);

// The short usage, printed when no task file is given.
std::string UsageText();
// The full usage of -h/--help: options, task-file keys, destinations, exit
// statuses. No line is wider than 80 columns.
std::string HelpText();

// A transfer rate: "500K", "4M", "1.5G", "800B"; a bare number is KiB.
// "0" is no limit. Returns false when `s` is none.
bool ParseRate(const std::string& s, int64_t* bytesPerSecond);

}  // namespace kestro::cli
