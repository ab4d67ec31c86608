/*
 * Starts the built programs as child processes for the tests, collects what they print, and offers
 * the small file and text helpers that judge the result. Start sends a child's output to files in
 * a fresh temporary directory, so a test can read them while the child still runs; Wait reaps the
 * child, reads both files and removes that directory. Run is the two in a row. Eventually does the
 * polling, and the listing helpers turn errors into short or empty results, since the trees they
 * look at change underneath them.
 */
#include "process.h"

#include "testsupport/emu_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <chrono>
#include <thread>

namespace kestro::e2e {

namespace fs = std::filesystem;

std::string Bin(const std::string& name) { return testsupport::ProgramPath(name); }

bool ProgramsSanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  const char* s = std::getenv("KESTRO_PROGRAMS_SANITIZED");
  return s != nullptr && *s != '\0';
#endif
}

std::string TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/kestro-e2e-" + tag + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable copy with its null
  // byte. The directory stays until the caller removes it.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  return buf.data();
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  // By blocks: the test code is built without optimizing, where a
  // character-by-character read takes seconds for 100 MiB.
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that is missing reads as "", the same as an empty one, which lets callers poll for
  // output that is not there yet.
  if (fd < 0) return out;
  char buf[1 << 16];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(dir, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc) ||
        it->path().filename().string().starts_with(".kestro-tmp-"))
      continue;
    out.push_back(it->path().string().substr(dir.size() + 1));
  }
  return out;
}

int Count(const std::string& h, const std::string& n) {
  int c = 0;
  // Stepping one character on counts overlapping matches too: "aa" is found twice in "aaa".
  for (size_t p = h.find(n); p != std::string::npos; p = h.find(n, p + 1)) c++;
  return c;
}

std::string LastLine(const std::string& out) {
  std::string s = out;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

bool SyncDone(const std::string& out) {
  return out.ends_with("\n\nSync done!\n") && out.find("Files checked: ") != std::string::npos;
}

std::string SummaryField(const std::string& out, const std::string& name) {
  auto p = out.find("\n" + name + ":");
  if (p == std::string::npos) return "";
  // p is at the line feed, so name.size() + 2 passes it, the name and the colon: for "Uploaded"
  // that is p + 10, where the padding starts.
  auto start = out.find_first_not_of(' ', p + name.size() + 2);
  return out.substr(start, out.find('\n', start) - start);
}

std::map<std::string, std::string> WithSanitizerOptions(std::map<std::string, std::string> env) {
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = std::getenv(name);
    if (v && !env.count(name)) env[name] = v;
  }
  return env;
}

Proc Start(const std::vector<std::string>& argv,
           const std::map<std::string, std::string>& givenEnv) {
  Proc p;
  std::map<std::string, std::string> env = WithSanitizerOptions(givenEnv);
  std::string dir = TempDir("proc");
  p.outPath = dir + "/out";
  p.errPath = dir + "/err";
  std::vector<std::string> envStr;
  for (auto& [k, v] : env) envStr.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Pointers are taken once envStr is complete; a later push_back could move the strings and leave
  // them dangling.
  for (auto& e : envStr) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  p.pid = fork();
  if (p.pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  return p;
}

Result Proc::Wait() {
  Result r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  fs::remove_all(fs::path(outPath).parent_path());
  return r;
}

Result Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return Start(argv, env).Wait();
}

bool Eventually(const std::function<bool()>& cond, int secs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asked once more after the deadline, so a condition that came true during the last sleep
  // counts, and secs = 0 still asks once.
  return cond();
}

bool CopyingInto(int pid, const std::string& dir) {
  std::error_code ec;
  // With the slash, files below dst.old are not taken for files below dst.
  const std::string below = dir + "/";
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    if (lec || !target.starts_with(below)) continue;
    std::string name = target.substr(target.rfind('/') + 1);
    if (name.starts_with(".kestro-tmp-") || (name.starts_with("#") && name.ends_with(" (deleted)")))
      return true;
  }
  return false;
}

}  // namespace kestro::e2e
