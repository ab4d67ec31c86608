// Starts the real vanto-emu executable for a test and stops it at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::testsupport {

class EmuProcess {
 public:
  static constexpr const char* kAK = "test-ak";
  static constexpr const char* kSK = "test-sk";

  explicit EmuProcess(std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/kestro-emuroot-XXXXXX";
    root = mkdtemp(tmpl);
    int fds[2];
    if (pipe(fds) != 0) return;
    const char* dir = std::getenv("KESTRO_BIN_DIR");
    std::vector<std::string> args = {std::string(dir ? dir : ".") + "/bin/vanto-emu", "--root",
                                     root, "--account", std::string(kAK) + ":" + kSK};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const std::string prefix = "listening on ";
    if (line.starts_with(prefix)) url = line.substr(prefix.size());
  }
  ~EmuProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; i++) usleep(50 * 1000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    std::filesystem::remove_all(root);
  }
  // A destination description for `bucket` on this emulator.
  std::string Dest(const std::string& bucket, const std::string& more = "") const {
    return "vanto:access_key=" + std::string(kAK) + "&secret_key=" + kSK + "&bucket=" + bucket +
           "&rs_host=" + url + "&up_host=" + url + (more.empty() ? "" : "&" + more);
  }
  std::string url;
  std::string root;

 private:
  pid_t pid_ = -1;
};

}  // namespace kestro::testsupport
