// Starts the real vanto-emu executable for a test and stops it at the end.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::testsupport {

// The first line a started child writes to `fd` (its announcement), without
// the line feed; closes fd.
inline std::string ReadFirstLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  close(fd);
  return line;
}

// Path of a built program: in KESTRO_PROGRAMS_DIR when set (the programs
// of another build, such as a sanitizer's), else in KESTRO_BIN_DIR/bin.
inline std::string ProgramPath(const std::string& name) {
  if (const char* dir = std::getenv("KESTRO_PROGRAMS_DIR"); dir && *dir)
    return std::string(dir) + "/" + name;
  const char* binDir = std::getenv("KESTRO_BIN_DIR");
  return std::string(binDir ? binDir : ".") + "/bin/" + name;
}

class EmuProcess {
 public:
  static constexpr const char* kAK = "test-ak";
  static constexpr const char* kSK = "test-sk";

  // Serves `dir` when given (kept afterwards), else a fresh temporary root.
  explicit EmuProcess(std::vector<std::string> extra = {}, std::string dir = "")
      : ownsRoot_(dir.empty()) {
    if (ownsRoot_) {
      char tmpl[] = "/tmp/kestro-emuroot-XXXXXX";
      root = mkdtemp(tmpl);
    } else {
      root = dir;
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args = {ProgramPath("vanto-emu"), "--root", root, "--account",
                                     std::string(kAK) + ":" + kSK};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test: an orphan would hold the test's output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line = ReadFirstLine(fds[0]);
    const std::string prefix = "listening on ";
    if (line.starts_with(prefix)) url = line.substr(prefix.size());
  }
  ~EmuProcess() {
    Stop();
    if (ownsRoot_) std::filesystem::remove_all(root);
  }
  // Sends SIGTERM and returns the exit status (-1 when it had to be killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && (done = waitpid(pid_, &st, WNOHANG)) == 0; i++)
      usleep(50 * 1000);
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      st = -1;
    }
    pid_ = -1;
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // SIGKILL, as a crash would: nothing is flushed or cleaned up.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  int Port() const { return std::stoi(url.substr(url.rfind(':') + 1)); }
  // A destination description for `bucket` on this emulator.
  std::string Dest(const std::string& bucket, const std::string& more = "") const {
    return "vanto:access_key=" + std::string(kAK) + "&secret_key=" + kSK + "&bucket=" + bucket +
           "&rs_host=" + url + "&up_host=" + url + (more.empty() ? "" : "&" + more);
  }
  std::string url;
  std::string root;

 private:
  bool ownsRoot_;
  pid_t pid_ = -1;
};

}  // namespace kestro::testsupport
