// A kestrod process started by a test; its status address comes from its
// first output line, its log goes to a file.
#pragma once

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "process.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {

// The machine's inotify queue size is lowered by a few tests for a moment
// (WithTinyEventQueue) under an exclusive lock of this file; every kestrod
// a test starts takes it shared while it opens its watcher, so that none
// gets the lowered queue by chance, in this run of the suite or another.
inline constexpr const char* kKnobLock = "/tmp/kestro-tests-inotify-knob.lock";
// Set while this process holds the lock exclusively (its own kestrod must
// not wait for it).
inline bool knobHeldHere = false;

// Holds kKnobLock (`how`: LOCK_SH or LOCK_EX) while alive.
class KnobLock {
 public:
  explicit KnobLock(int how) {
    if (knobHeldHere) return;
    fd_ = open(kKnobLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      fchmod(fd_, 0666);
      while (flock(fd_, how) != 0 && errno == EINTR) {
      }
    }
  }
  ~KnobLock() {
    if (fd_ >= 0) close(fd_);  // and with it the lock
  }
  KnobLock(const KnobLock&) = delete;
  KnobLock& operator=(const KnobLock&) = delete;

 private:
  int fd_ = -1;
};

// Runs `start`, which starts kestrod and waits until it has synced once (so
// its watcher is open), while a new watcher's kernel event queue holds only
// 16 events; the limit is put back right after. "" when done, else why it
// cannot be done here (it needs root).
inline std::string WithTinyEventQueue(const std::function<void()>& start) {
  if (geteuid() != 0) return "needs root to lower max_queued_events";
  const char* knob = "/proc/sys/fs/inotify/max_queued_events";
  // The knob is the machine's: no other kestrod may open its watcher
  // meanwhile, and another run of the suite must neither restore it under
  // us nor take our 16 for the value to restore.
  KnobLock exclusive(LOCK_EX);
  const std::string old = ReadFile(knob);
  {
    std::ofstream f(knob);
    f << 16;
    if (!f) return std::string("cannot write ") + knob;
  }
  knobHeldHere = true;
  start();
  knobHeldHere = false;
  std::ofstream(knob) << old;
  return "";
}

// A running kestrod; its status address comes from its first output line.
class Kestrod {
 public:
  // `args` come before the task file.
  Kestrod(const std::string& home, const std::string& task,
          std::map<std::string, std::string> env0 = {}, std::vector<std::string> args = {}) {
    KnobLock shared(LOCK_SH);  // until its watcher is open (its first line)
    env0["HOME"] = home;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    errPath = home + "/kestrod.err";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      std::vector<std::string> env;
      for (auto& [k, v] : WithSanitizerOptions(env0)) env.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string bin = Bin("kestrod");
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(const_cast<char*>(task.c_str()));
      argv.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line = testsupport::ReadFirstLine(fds[0]);
    EXPECT_TRUE(line.starts_with("status on http://127.0.0.1:")) << line << ReadFile(errPath);
    port = std::stoi(line.substr(line.rfind(':') + 1));
    // The first line comes once the status server listens, which may be
    // before the watcher is open (it opens beside the destination's
    // check): the lock is held on until the first scan, which starts only
    // once the watcher is open, has ended (or for at most half a minute).
    auto held = std::make_shared<KnobLock>(LOCK_SH);
    holder_ = std::thread([this, held] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!stopping_ && std::chrono::steady_clock::now() < end) {
        nlohmann::json s = Get("/status.json");
        if (s.is_object() && s.value("last_scan", int64_t{0}) > 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Kestrod() {
    if (pid_ > 0) Stop();
    releaseLock();
  }
  int Stop(int sig = SIGTERM) {
    releaseLock();
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The exit status once it ends by itself within `secs`; -2 if it did not.
  int WaitExit(int secs) {
    for (int i = 0; i < secs * 20; i++) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      usleep(50 * 1000);
    }
    return -2;
  }
  std::string Text(const std::string& path) {
    httplib::Client cl("127.0.0.1", port);
    auto r = cl.Get(path.c_str());
    return r ? std::to_string(r->status) + " " + r->body : "";
  }
  nlohmann::json Get(const std::string& path) {
    httplib::Client cl("127.0.0.1", port);
    auto r = cl.Get(path.c_str());
    if (!r) return nlohmann::json();
    return nlohmann::json::parse(r->body);
  }
  // Sends a signal (SIGSTOP, SIGCONT) without waiting.
  void Signal(int sig) {
    if (sig == SIGSTOP) releaseLock();  // its status would not answer
    kill(pid_, sig);
    // kill returns before every thread has stopped: on a busy machine one
    // may still read an event or two, and a test that changes the tree
    // "while kestrod is held" would race it.
    if (sig == SIGSTOP) {
      EXPECT_TRUE(waitStopped()) << "kestrod did not stop";
    }
  }
  pid_t Pid() const { return pid_; }
  int port = 0;
  std::string errPath;

 private:
  // Whether every thread of the process is stopped, within a few seconds.
  bool waitStopped() {
    for (int i = 0; i < 500; i++) {
      bool all = true, any = false;
      std::error_code ec;
      for (auto& t : std::filesystem::directory_iterator(
               "/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::ifstream in(t.path() / "stat");
        std::string line;
        std::getline(in, line);
        // The state follows the command's closing parenthesis.
        const size_t paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 >= line.size()) continue;
        any = true;
        const char state = line[paren + 2];
        if (state != 'T' && state != 't') all = false;
      }
      if (any && all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void releaseLock() {
    stopping_ = true;
    if (holder_.joinable()) holder_.join();
  }
  pid_t pid_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread holder_;
};

}  // namespace kestro::e2e
