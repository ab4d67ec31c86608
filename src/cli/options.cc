#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "ignore/ignore.h"

namespace kestro::cli {

namespace {

using Kind = OptionKind;
using Opt = OptionSpec;

// Every option the command takes; the summaries below list them all.
const Opt kOpts[] = {
    {"check-exist", 0, Kind::Bool, nullptr, "whether needs to check exist on dest "},
    {"resync", 0, Kind::Bool, nullptr, "compare every file with the destination, trust no record"},
    {"dry-run", 'n', Kind::Bool, nullptr, "show what would be uploaded and deleted, change nothing"},
    {"check", 0, Kind::Bool, nullptr, "list files that differ at the destination, change nothing"},
    {"max-delete", 0, Kind::Value, "N", "delete nothing when more than N files would be deleted"},
    {"exclude", 0, Kind::Value, "PATTERN", "skip what matches, as a line of .kesignore would"},
    {"include", 0, Kind::Value, "PATTERN", "sync what matches even if excluded"},
    {"exclude-from", 0, Kind::Value, "FILE", "exclusion lines from FILE (.kesignore syntax)"},
    {"bwlimit", 0, Kind::Value, "RATE", "send at most RATE bytes a second (500K, 4M)"},
    {"progress", 'P', Kind::Bool, nullptr, "show progress on standard error"},
    {"no-progress", 0, Kind::Bool, nullptr, "show no progress"},
    {"verbose", 'v', Kind::Count, nullptr, "log one level more (repeatable)"},
    {"quiet", 'q', Kind::Count, nullptr, "warnings and errors only (-qq: errors only)"},
    {"log-file", 0, Kind::Value, "PATH", "append the log to PATH; the console keeps warnings"},
    {"log-format", 0, Kind::Value, "text|json", "json: one JSON object a line"},
    {"delete", 0, Kind::Bool, nullptr, "with SRC DEST: delete what DEST holds beyond SRC"},
    {"help", 'h', Kind::Bool, nullptr, "full usage"},
    {"version", 0, Kind::Bool, nullptr, "print the version"},
};

// An option's name as a person writes it: "-v", "--max-delete".
std::string Dashed(const std::string& name) {
  return (name.size() == 1 ? "-" : "--") + name;
}

// Takes exactly the spellings listed, so "yes", "on" and "" are refused. On failure *out keeps its
// old value.
bool ParseBool(const std::string& value, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma expression stores the result and then returns true; the false spellings below also
  // return true, because they were understood.
  for (auto* t : kTrue)
    if (value == t) return *out = true, true;
  for (auto* f : kFalse)
    if (value == f) return *out = false, true;
  return false;
}

// Gets the name without dashes, so "-n" and "--n" both find dry-run. Long names must be complete.
// The result points into the constant table and is null for an unknown name.
const Opt* Find(const std::string& name) {
  for (const Opt& o : kOpts) {
    if (name == o.name) return &o;
    if (name.size() == 1 && o.shortName == name[0]) return &o;
  }
  return nullptr;
}

// Applies one option; returns "" or the error's first line.
std::string Apply(const Opt& o, const std::string& shown, bool hasValue, const std::string& value,
                  Options* opts) {
  std::string_view n = o.name;
  if (o.kind == Kind::Count) {
    int step = n == "verbose" ? 1 : -1;
    if (!hasValue) {
      opts->verbosity += step;
      return "";
    }
    bool b = false;
    if (!ParseBool(value, &b))
      return "invalid boolean value \"" + value + "\" for " + Dashed(shown) + ": parse error";
    if (b) opts->verbosity += step;
    return "";
  }
  if (o.kind == Kind::Bool) {
    bool b = true;
    if (hasValue && !ParseBool(value, &b))
      return "invalid boolean value \"" + value + "\" for " + Dashed(shown) + ": parse error";
    if (n == "check-exist") opts->checkExist = b;
    else if (n == "resync") opts->resync = b;
    else if (n == "dry-run") opts->dryRun = b;
    else if (n == "check") opts->check = b;
    else if (n == "progress") opts->progress = b;
    else if (n == "no-progress") opts->progress = !b;
    else if (n == "delete") opts->deleteVanished = b;
    else if (n == "help") opts->help = b;
    else if (n == "version") opts->version = b;
    return "";
  }
  if (n == "max-delete") {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || v < 0)
      return "invalid value \"" + value + "\" for " + Dashed(shown) + ": a number of files (0 or more)";
    opts->maxDelete = v;
  } else if (n == "exclude" || n == "include") {
    if (value.empty()) return "invalid value \"\" for " + Dashed(shown) + ": a pattern";
    if (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos)
      return "invalid value for " + Dashed(shown) + ": a pattern is one line";
    // A pattern starting with "!" or "#" would mean another rule.
    std::string line = value;
    if (line[0] == '!' || line[0] == '#') line = "\\" + line;
    opts->filters.push_back(n == "include" ? "!" + line : line);
  } else if (n == "exclude-from") {
    std::vector<std::string> lines;
    if (errors::Error err = ignore::ReadFileLines(value, 0, &lines))
      return "cannot read " + Dashed(shown) + " " + value + ": " + err.Message();
    for (auto& l : ignore::PatternLines(lines)) opts->filters.push_back(l);
  } else if (n == "bwlimit") {
    int64_t rate = 0;
    if (!ParseRate(value, &rate))
      return "invalid value \"" + value + "\" for " + Dashed(shown) +
             ": a rate such as 500K or 4M (bytes a second; 0 for none)";
    opts->bwlimit = value;
  } else if (n == "log-file") {
    if (value.empty()) return "invalid value \"\" for " + Dashed(shown) + ": a file name";
    opts->logFile = value;
  } else if (n == "log-format") {
    if (value != "text" && value != "json")
      return "invalid value \"" + value + "\" for " + Dashed(shown) + ": text or json";
    opts->logFormat = value;
  }
  return "";
}

}  // namespace

// Multiplies the number by its unit in powers of 1024: "1.5G" is 1.5 * 1073741824 = 1610612736
// bytes, "500K" and "500" are both 512000, "800B" is 800. On failure *out is left unchanged.
bool ParseRate(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // Written as !(v >= 0) rather than v < 0 so that "nan" is refused too, since every comparison
  // with it is false. The word "inf" parses without an error and needs its own test.
  if (end == s.c_str() || errno != 0 || !(v >= 0) || std::isinf(v)) return false;
  // Whatever strtod did not use is the unit, and it must match in full: "4MB" and "4 M" are
  // refused.
  std::string unit(end);
  double mul = 1024;
  if (unit.empty() || unit == "K" || unit == "k" || unit == "KiB") mul = 1024;
  else if (unit == "B" || unit == "b") mul = 1;
  else if (unit == "M" || unit == "m" || unit == "MiB") mul = 1024.0 * 1024;
  else if (unit == "G" || unit == "g" || unit == "GiB") mul = 1024.0 * 1024 * 1024;
  else return false;
  double bytes = v * mul;
  // Keeps the conversion to int64_t in range; converting a double that does not fit is undefined.
  if (bytes > 1e15) return false;
  // "0.5B" would be cut to 0, which means no limit, so a tiny rate becomes 1 byte a second
  // instead.
  if (bytes > 0 && bytes < 1) bytes = 1;
  *out = static_cast<int64_t>(bytes);
  return true;
}

std::vector<OptionSpec> OptionTable() { return {std::begin(kOpts), std::end(kOpts)}; }

int ParseOptions(const std::string& prog, const std::vector<std::string>& argv, Options* opts,
                 std::string* err) {
  // The reason, and where to look: the whole list would push the reason
  // off a small screen.
  (void)prog;
  auto summary = [&](const std::string& msg) {
    *err = "kestro: " + msg + "\nTry 'kestro --help' for the options.\n";
    return 2;
  };
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& a = argv[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      opts->args.push_back(a);
      continue;
    }
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        optionsEnded = true;
        continue;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return summary("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Opt* o = Find(name);
    if (o == nullptr && dashes == 1 && !hasValue && name.size() > 1) {
      // Bundled short flags: "-nP", "-vv".
      bool all = true;
      for (char c : name) {
        const Opt* s = Find(std::string(1, c));
        if (s == nullptr || s->kind == Kind::Value) all = false;
      }
      if (all) {
        for (char c : name)
          if (std::string e = Apply(*Find(std::string(1, c)), std::string(1, c), false, "", opts);
              !e.empty())
            return summary(e);
        continue;
      }
    }
    if (o == nullptr) return summary("unknown option " + a);
    if (o->kind == Kind::Value && !hasValue) {
      if (i + 1 >= argv.size()) return summary(Dashed(name) + " needs a value");
      value = argv[++i];
      hasValue = true;
    }
    if (std::string e = Apply(*o, name, hasValue, value, opts); !e.empty()) return summary(e);
  }
  return 0;
}

std::string UsageText() {
  return std::string(
             "\n"
             "Usage: kestro [--check-exist] <SyncTaskFile> \n"
             "\n"
             "--check-exist   If check-exist, kestro won't upload same files on dest again. \n"
             "--resync        Compare every file with the destination, trust no record. \n"
             "-n, --dry-run   Show what would be uploaded and deleted, change nothing. \n"
             "--check         List what differs at the destination, change nothing. \n"
             "--max-delete N  Delete nothing when more than N files would be deleted. \n"
             "--exclude PATTERN, --include PATTERN, --exclude-from FILE \n"
             "                Filters with the syntax of .kesignore, applied after it. \n"
             "--bwlimit RATE  Send at most RATE bytes a second (500K, 4M). \n"
             "-P, --progress, --no-progress \n"
             "                Progress on standard error (default: when it is a terminal). \n"
             "-v, --verbose, -q, --quiet \n"
             "                Log one level more or less than the task's \"debug_level\". \n"
             "--delete        With SRC DEST (no task file): make a local DEST a mirror. \n"
             "--log-file PATH, --log-format text|json \n"
             "                Append the log to PATH (the console keeps warnings); JSON lines. \n"
             "-h, --help      Full usage.    --version  The version. \n"
             "\n"
             "SyncTaskFile is json format file. Without \"debug_level\" the log level is 0\n"
             "(debug, the most); 1 info, 2 warn, 3 error. Here is an example:\n"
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

std::string HelpText() {
  return std::string(
             "\n"
             "Usage: kestro [options] <SyncTaskFile>\n"
             "       kestro [options] [--delete] SRC DEST\n"
             "\n"
             "Mirrors the source directory of the task into its destination(s), once.\n"
             "SRC DEST runs one without a task file: DEST is a directory path or a\n"
             "description (vanto:..., local:...); the keys of a bucket come from the\n"
             "environment or a credentials file, as for a task.\n"
             "\n"
             "Options (before or after the task file; one or two dashes; short ones may be\n"
             "bundled, as in -nP):\n"
             "  --check-exist     skip an upload when the destination already holds the same\n"
             "                    content (by content etag)\n"
             "  --resync          trust no record of earlier runs: compare every file with the\n"
             "                    destination (content etag; size and content for a\n"
             "                    directory), send what differs and record it all again; for\n"
             "                    a destination changed behind kestro's back\n"
             "  -n, --dry-run     walk and compare as usual, print \"would upload KEY (SIZE)\"\n"
             "                    and \"would delete KEY\", change nothing\n"
             "  --check           compare every file with the destination as --resync does,\n"
             "                    change nothing, print \"missing KEY\" and \"differs KEY\"\n"
             "                    (with SRC DEST at a local DEST also \"extra KEY\" for what\n"
             "                    DEST holds and SRC does not); exit 0 when all are equal,\n"
             "                    7 when not\n"
             "  --max-delete N    if more than N files would be deleted, delete none (exit 6)\n"
             "  --exclude PATTERN skip what matches PATTERN (the syntax of .kesignore lines)\n"
             "  --include PATTERN sync what matches PATTERN even if excluded\n"
             "  --exclude-from FILE\n"
             "                    lines of FILE as exclusions; all filters apply after the\n"
             "                    ignore file, and may be repeated\n"
             "  --bwlimit RATE    send at most RATE bytes a second over all transfers:\n"
             "                    500K, 4M, 1.5G; a bare number is KiB; 0 is no limit\n"
             "  -P, --progress    totals, rate, time left and the largest files in flight on\n"
             "                    standard error (default: on when it is a terminal)\n"
             "  --no-progress     none of that (also --progress=false)\n"
             "  -v, --verbose     log one level more than the task's \"debug_level\"\n"
             "  -q, --quiet       warnings and errors only; -qq errors only, and no summary\n"
             "  --log-file PATH   append the log to PATH; the console then shows only\n"
             "                    warnings and errors\n"
             "  --log-format F    text (default) or json: one object a line with time,\n"
             "                    level, message, key, bytes and error\n"
             "  --delete          with SRC DEST: make a local DEST a mirror, deleting what it\n"
             "                    holds that SRC does not (files SRC excludes are kept);\n"
             "                    at a bucket, which kestro cannot list, only what earlier\n"
             "                    runs sent and has vanished from SRC (a task file's\n"
             "                    \"deletable\": 1); guarded by --max-delete, and nothing is\n"
             "                    deleted when SRC is empty or could not all be read\n"
             "  -h, --help        this text\n"
             "  --version         the version\n"
             "\n"
             "SyncTaskFile is a JSON file; \"#\" starts a comment outside strings:\n"
             "\n"
             "{\n"
             "  \"src\": \"~/sync_dir\",        # or \"local:base=DIR&symlink=keep|skip|follow\"\n"
             "  \"dest\": \"vanto:access_key=<AK>&secret_key=<SK>&bucket=<Bucket>\",\n"
             "  \"deletable\": 0,             # 1: delete at the destination what vanished\n"
             "  \"ignore_dir_structure\": 0,  # 1: the destination key is the file name only\n"
             "  \"max_delete\": 100,          # like --max-delete (the option wins)\n"
             "  \"transfers\": \"auto\",        # files at once: \"auto\" finds the service's pace\n"
             "                              # (a bucket's default; up to \"max_transfers\", 64),\n"
             "                              # or 1 to 128 (1: one by one; a directory's is 4)\n"
             "  \"exclude\": [\"*.tmp\"],       # like --exclude, and \"include\" like --include\n"
             "  \"bwlimit\": \"4M\",            # like --bwlimit (the option wins)\n"
             "  \"credentials_file\": \"/etc/kestro/photos.keys\",  # keys of a bucket whose\n"
             "                              # description names none (mode 0600)\n"
             "  \"debug_level\": 1            # 0 debug (the default), 1 info, 2 warn, 3 error\n"
             "}\n"
             "\n"
             "A leading \"~/\" in src, dest and credentials_file is the home directory; other\n"
             "relative paths are relative to the working directory.\n"
             "\n"
             "Destinations (several joined by \";\"):\n"
             "  /path or local:base=/path        a local directory\n"
             "  vanto:access_key=AK&secret_key=SK&bucket=B[&key_prefix=P][&threshold=BYTES]\n"
             "       [&rs_host=URL][&up_host=URL]   a bucket of the object-storage service\n"
             "\n"
             "Ignore rules: .kesignore (or .kesignore.txt) at the top of the source.\n"
             "State: one store per task under $HOME/.kestro.\n"
             "\n"
             "Exit status:\n"
             "  0  every file found was synced or was already up to date\n"
             "  1  usage, task file or opening failed\n"
             "  2  bad option\n"
             "  3  the source root is missing, not a directory or cannot be read\n"
             "  4  partial: some files failed after their retries, or part of the tree could\n"
             "     not be read (then nothing was deleted)\n"
             "  5  stopped early: the destination refused the credentials or could not be\n"
             "     reached\n"
             "  6  deletions held back (--max-delete, or an empty source with recorded files)\n"
             "  7  --check found differences\n"
             "  130 stopped by the user (Ctrl-C)\n"
             "  255 no home directory\n"
             "\n"
             "BuildVersion:\n"
             "  kestro v") +
         kVersion + "\n";
}

int Options::LogLevel(int64_t taskLevel) const {
  if (verbosity <= -2) return 3;  // errors
  // Warnings and errors, or the task's own level when it is quieter.
  if (verbosity == -1) return static_cast<int>(std::clamp<int64_t>(taskLevel, 2, 3));
  return static_cast<int>(std::clamp<int64_t>(taskLevel - verbosity, 0, 3));
}

}  // namespace kestro::cli
