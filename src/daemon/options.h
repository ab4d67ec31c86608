// kestrod's command line: the status address and its access, the log
// options it shares with kestro (-v, -q, --log-file, --log-format,
// --bwlimit), and the task file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace kestro::daemon {

extern const char* const kUsage;

struct DaemonOptions {
  std::string status = "127.0.0.1:0";  // HOST:PORT or unix:PATH, as given
  mode_t socketMode = 0600;
  std::vector<std::string> allow;  // --allow-host names
  cli::Options log;                // -v, -q, --log-file, --log-format, --bwlimit
  std::string taskPath;
  // Of `status`:
  bool onSocket = false;
  std::string host;  // "" on a socket
  int port = 0;
};

// Every option kestrod takes, for its usage and the shell's completion:
// the parser refuses any other.
std::vector<cli::OptionSpec> DaemonOptionTable();

// The name of the task in the file `path`: the file's name without its
// directory and its ".json" ("photos" for /etc/kestro/photos.json).
std::string TaskName(const std::string& path);

// -h or --version anywhere: prints it and returns 0; else -1.
int HelpOrVersion(int argc, char** argv);
// Parses the options; -1 when they are good, else the exit status (2,
// with the usage printed).
int ParseDaemonOptions(int argc, char** argv, DaemonOptions* o);

}  // namespace kestro::daemon
