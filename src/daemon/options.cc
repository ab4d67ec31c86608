/*
 * Turns kestrod's argument words into a DaemonOptions, or into an exit status when the program
 * should end at once. The caller first runs HelpOrVersion over the whole line, then
 * ParseDaemonOptions, and in both -1 means carry on. The parser checks each word in option
 * position against the option table before it looks for a branch that handles it. Only after the
 * last word does it split the status address into host and port or mark it as a socket, so a
 * repeated --status counts by its last value.
 */
#include "daemon/options.h"

#include <cstdio>
#include <cstdlib>

namespace kestro::daemon {

const char* const kUsage =
    "Usage: kestrod [--status HOST:PORT|unix:PATH] [--status-mode MODE]\n"
    "               [--allow-host NAME] [-v|--verbose] [-q|--quiet]\n"
    "               [--log-file PATH] [--log-format text|json] [--bwlimit RATE]\n"
    "               <SyncTaskFile>\n"
    "       kestrod -h|--help | --version\n"
    "\n"
    "Syncs the task's source once, then every change as it happens, until\n"
    "SIGINT or SIGTERM; SIGHUP reopens the log file (after a rotation).\n"
    "Status on http://HOST:PORT (default\n"
    "127.0.0.1 on a free port): a page for a person at /, and /info,\n"
    "/query?key=K, /healthz, /metrics and /status.json for programs. It\n"
    "answers only to the address it listens on, localhost, 127.0.0.1 and [::1]\n"
    "as the Host, and to each NAME given with --allow-host. Every user of the\n"
    "machine can reach a TCP address (and ask /query whether a name exists in\n"
    "a tree that user cannot list): unix:PATH serves the same routes on a Unix\n"
    "socket only its owner may use, or those --status-mode lets in (octal,\n"
    "0600 by default; 0660 for the group).\n"
    "-v logs one level more than the task's \"debug_level\"; -q warnings and\n"
    "errors only, -qq errors only. --log-file appends the log to PATH (the\n"
    "console keeps warnings and errors), --log-format json writes one JSON\n"
    "object a line, --bwlimit caps the bytes sent a second (\"4M\", \"500K\").\n"
    "Task-file keys, in seconds: \"rescan_interval\" between full scans (3600;\n"
    "0 off); \"settle_time\" a changed file must be quiet before it is sent (1),\n"
    "\"settle_max\" the longest a changing file waits (60); \"delete_grace\" files\n"
    "must stop vanishing for this long before any is deleted (2).\n"
    "Exit status: 0 stopped by a signal, 1 task file, opening or status\n"
    "address failed, 2 bad option, 3 the source cannot be watched.\n";

std::vector<cli::OptionSpec> DaemonOptionTable() {
  using K = cli::OptionKind;
  // The completion generator reads this table too, and the argument text steers it: "PATH" offers
  // file names, lower-case words joined by "|" such as "text|json" are offered as words, and
  // anything else offers nothing. A new option needs its entry here and a branch in
  // ParseDaemonOptions, since being listed only gets it past Known.
  return {
      {"status", 0, K::Value, "HOST:PORT|unix:PATH", "where the status is served"},
      {"status-mode", 0, K::Value, "MODE", "who may use the status socket (octal)"},
      {"allow-host", 0, K::Value, "NAME", "a Host name the status answers to as well"},
      {"verbose", 'v', K::Count, nullptr, "log one level more (repeatable)"},
      {"quiet", 'q', K::Count, nullptr, "warnings and errors only (-qq: errors only)"},
      {"log-file", 0, K::Value, "PATH", "append the log to PATH"},
      {"log-format", 0, K::Value, "text|json", "json: one JSON object a line"},
      {"bwlimit", 0, K::Value, "RATE", "send at most RATE bytes a second"},
      {"help", 'h', K::Bool, nullptr, "this text"},
      {"version", 0, K::Bool, nullptr, "print the version"},
  };
}

namespace {
// Whether `a` (a word that starts with "-") names an option of the table,
// as "--name", "--name=value", "-name" or bundled short ones ("-vvq").
bool Known(const std::string& a) {
  const std::vector<cli::OptionSpec> table = DaemonOptionTable();
  std::string name = a.substr(a.starts_with("--") ? 2 : 1);
  // Cuts off a joined value, so "--log-file=/tmp/x" is looked up as "log-file"; without a "=" the
  // find gives npos and the name stays whole.
  name = name.substr(0, name.find('='));
  for (const cli::OptionSpec& o : table)
    if (name == o.name) return true;
  // Bundling is for single-dash words only. A bare "--" leaves an empty name and is refused here.
  if (a.starts_with("--") || name.empty()) return false;
  for (char c : name) {
    bool found = false;
    // Only Count options may be bundled, as they take no value: "-vvq" passes letter by letter,
    // while "-vh" fails at the "h", which is a Bool.
    for (const cli::OptionSpec& o : table)
      found = found || (o.shortName == c && o.kind == cli::OptionKind::Count);
    if (!found) return false;
  }
  return true;
}

int Usage(const char* msg) {
  // The usage follows the message directly, so each message has to bring its own newline; an empty
  // one prints the usage alone.
  std::fprintf(stderr, "%s%s", msg, kUsage);
  return 2;
}

}  // namespace

std::string TaskName(const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The length test keeps a file called just ".json" from losing its whole name. A path that ends
  // in "/" leaves nothing after the slash and becomes "default".
  if (name.size() > 5 && name.ends_with(".json")) name.resize(name.size() - 5);
  return name.empty() ? "default" : name;
}

int HelpOrVersion(int argc, char** argv) {
  // Looks at every word, whatever its position, so help and the version work without a task file
  // and even beside options the parser would refuse.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version" || a == "-version") {
      std::printf("kestrod v%s\n", cli::kVersion);
      return 0;
    }
  }
  return -1;
}

int ParseDaemonOptions(int argc, char** argv, DaemonOptions* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Values taken with argv[++i] below never come through here, so a value may itself start with
    // "-". A lone "-" skips this test and is refused by the last option branch.
    if (a.size() > 1 && a[0] == '-' && !Known(a))
      return Usage(("unknown option " + a + "\n").c_str());
    if (a == "--status" || a == "-status") {
      if (i + 1 >= argc) return Usage("--status needs HOST:PORT\n");
      o->status = argv[++i];
    } else if (a.starts_with("--status=")) {
      o->status = a.substr(9);
    } else if (a == "--status-mode" || a.starts_with("--status-mode=")) {
      std::string value;
      // With no word left the value stays empty and gets the same error as a malformed mode.
      if (a.find('=') != std::string::npos) value = a.substr(a.find('=') + 1);
      else if (i + 1 < argc) value = argv[++i];
      char* end = nullptr;
      long m = std::strtol(value.c_str(), &end, 8);
      // strtol stops at the first character that is not octal, so "0680" leaves "80" behind and is
      // refused. An empty string also leaves end at the terminator, hence its own test. The upper
      // limit keeps the mode to the nine permission bits.
      if (value.empty() || *end != '\0' || m < 0 || m > 0777)
        return Usage(("--status-mode " + value + ": permission bits in octal, such as 0660\n").c_str());
      o->socketMode = static_cast<mode_t>(m);
    } else if (a == "--allow-host") {
      if (i + 1 >= argc) return Usage("--allow-host needs a NAME\n");
      o->allow.push_back(argv[++i]);
    } else if (a == "--verbose" || a == "--quiet" ||
               (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
                a.find_first_not_of("vq", 1) == std::string::npos)) {
      if (a == "--verbose") o->log.verbosity++;
      else if (a == "--quiet") o->log.verbosity--;
      else
        for (char c : a.substr(1)) o->log.verbosity += c == 'v' ? 1 : -1;
    } else if (a == "--log-file" || a == "--log-format" || a == "--bwlimit" ||
               a.starts_with("--log-file=") || a.starts_with("--log-format=") ||
               a.starts_with("--bwlimit=")) {
      std::string name = a.substr(0, a.find('=')), value;
      if (a.find('=') != std::string::npos) {
        value = a.substr(a.find('=') + 1);
      } else {
        if (i + 1 >= argc) return Usage((name + " needs a value\n").c_str());
        value = argv[++i];
      }
      // Parsed only to refuse a bad rate while the usage can still be printed. The text is what
      // gets stored, and main parses it again into the sync configuration.
      int64_t rate = 0;
      if (name == "--log-file") {
        o->log.logFile = value;
      } else if (name == "--log-format") {
        if (value != "text" && value != "json")
          return Usage(("--log-format " + value + ": text or json\n").c_str());
        o->log.logFormat = value;
      } else if (!cli::ParseRate(value, &rate)) {
        return Usage(("--bwlimit " + value + ": a rate such as 500K or 4M\n").c_str());
      } else {
        o->log.bwlimit = value;
      }
    } else if (a.starts_with("-")) {
      return Usage(("unknown option " + a + "\n").c_str());
    } else if (o->taskPath.empty()) {
      o->taskPath = a;
    } else {
      return Usage(("unexpected argument " + a + "\n").c_str());
    }
  }
  if (o->taskPath.empty()) return Usage("");
  const std::string& status = o->status;
  o->onSocket = status.starts_with("unix:");
  if (o->onSocket && status.size() == 5) return Usage("--status unix:PATH needs a PATH\n");
  // A socket path has no port, so colon is set to the text's length merely to pass the npos test.
  // For TCP the last colon splits, which keeps an IPv6 host whole: "[::1]:8080" gives "[::1]" and
  // "8080".
  auto colon = o->onSocket ? status.size() : status.rfind(':');
  if (colon == std::string::npos) return Usage("--status needs HOST:PORT or unix:PATH\n");
  o->host = o->onSocket ? "" : status.substr(0, colon);
  std::string portText = o->onSocket ? "0" : status.substr(colon + 1);
  // At most five digits reach atoi, so it cannot overflow; "70000" gets through the first two
  // tests and fails the range. Signs and spaces are refused as non-digits.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(portText.c_str()) > 65535)
    return Usage(("--status " + status + ": the port is a number from 0 to 65535\n").c_str());
  o->port = std::atoi(portText.c_str());
  return -1;
}

}  // namespace kestro::daemon
