// Running the built executables from tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro::e2e {

struct Result {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Runs `argv` with exactly the environment `env` (no inherited variables),
// standard input closed, and waits for it.
Result Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// A started process whose output goes to files.
struct Proc {
  int pid = -1;
  std::string outPath, errPath;
  Result Wait();
};
Proc Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// env plus the sanitizer settings of this process, so that a sanitized
// child reports like its parent.
std::map<std::string, std::string> WithSanitizerOptions(std::map<std::string, std::string> env);

// Polls cond every 50 ms for up to `secs` seconds; its last answer.
bool Eventually(const std::function<bool()>& cond, int secs = 10);

// Path of a built executable ("kestro"): in KESTRO_PROGRAMS_DIR when set
// (the programs of another build, such as a sanitizer's), else in
// KESTRO_BIN_DIR/bin.
std::string Bin(const std::string& name);
// Whether the programs run are a sanitizer's build (this one, or another
// named by KESTRO_PROGRAMS_SANITIZED): several times slower, and with
// shadow memory in their footprint.
bool ProgramsSanitized();
std::string TempDir(const std::string& tag);
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
int Count(const std::string& haystack, const std::string& needle);
// The regular files below `dir`, as paths relative to it, listed while a
// program may be writing there: entries that vanish under the listing and
// copies' temporary files are left out, and nothing throws.
std::vector<std::string> ListFiles(const std::string& dir);
// Whether process `pid` holds a copy's temporary file open below `dir`: an
// unnamed one ("#inode (deleted)" in /proc) or a named ".kestro-tmp-" one.
// A copy in flight, whichever the file system offers.
bool CopyingInto(int pid, const std::string& dir);
// The last line of a run's standard output (without its line feed).
std::string LastLine(const std::string& out);
// Whether the output ends like a run that did all its work: the summary,
// then an empty line and "Sync done!".
bool SyncDone(const std::string& out);
// The value of one summary line ("Uploaded:      2 (2 B)" -> "2 (2 B)"), ""
// when the summary has no such line.
std::string SummaryField(const std::string& out, const std::string& name);

}  // namespace kestro::e2e
