/*
 * Captures what a program writes to a pseudo-terminal as timed chunks, and replays such bytes into
 * rows of text. RunInPty forks the program, gathers the chunks and reaps it; All joins them for
 * callers that do not need the times. Screen keeps its cursor, pending wrap and half-read escape
 * sequence between calls to Feed, so a sequence split over two chunks is still understood.
 */
#include "terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestro::e2e {

std::string PtyResult::All() const {
  std::string s;
  for (auto& c : chunks) s += c.bytes;
  return s;
}

PtyResult RunInPty(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, int cols, int rows,
                   std::chrono::seconds timeout) {
  PtyResult r;
  struct winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> e, a;
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // execve does not search PATH, so argv[0] must be a path; if it fails, the parent sees status
    // 127.
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    struct pollfd p{master, POLLIN, 0};
    // Waits at most 100 ms, so that a silent program still meets the deadline check below.
    int n = poll(&p, 1, 100);
    if (n > 0) {
      ssize_t got = read(master, buf, sizeof buf);
      if (got > 0) {
        r.chunks.push_back({std::chrono::steady_clock::now(), std::string(buf, size_t(got))});
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // EIO: every process on the terminal has closed it
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void Screen::Feed(const std::string& bytes) {
  for (char c : bytes) {
    if (esc_ == 1) {  // after ESC: only CSI sequences matter here
      esc_ = c == '[' ? 2 : 0;
      escNum_ = 0;
      continue;
    }
    if (esc_ == 2) {
      // ESC[1;31m gathers 131, as the ';' is skipped; the number goes unused because 'm' has no
      // effect here.
      if (c >= '0' && c <= '9') {
        escNum_ = escNum_ * 10 + (c - '0');
      } else if (c >= 0x40 && c <= 0x7e) {
        if (c == 'A') {
          size_t up = static_cast<size_t>(escNum_ > 0 ? escNum_ : 1);
          row_ = row_ > up ? row_ - up : 0;
          pendingWrap_ = false;
        } else if (c == 'K') {
          // The min keeps resize from padding a line that ends left of the cursor.
          rows_[row_].resize(std::min(rows_[row_].size(), size_t(col_)));
        } else if (c == 'J') {
          rows_[row_].resize(std::min(rows_[row_].size(), size_t(col_)));
          for (size_t i = row_ + 1; i < rows_.size(); i++) rows_[i].clear();
        }
        esc_ = 0;
      }
      continue;
    }
    if (c == '\033') {
      esc_ = 1;
    } else if (c == '\r') {
      col_ = 0;
      pendingWrap_ = false;
    } else if (c == '\n') {
      row_++;
      if (row_ >= rows_.size()) rows_.emplace_back();
      pendingWrap_ = false;
    } else {
      put(c);
    }
  }
}

void Screen::put(char c) {
  // With 3 columns, "abc" leaves the cursor on the last column with the wrap pending. A following
  // "d" opens a new row, but a carriage return first would clear the wrap and let "d" overwrite
  // "a".
  if (pendingWrap_) {
    row_++;
    col_ = 0;
    if (row_ >= rows_.size()) rows_.emplace_back();
    pendingWrap_ = false;
  }
  std::string& line = rows_[row_];
  if (line.size() < size_t(col_)) line.resize(size_t(col_), ' ');
  if (line.size() == size_t(col_)) line += c;
  else line[size_t(col_)] = c;
  col_++;
  if (col_ == cols_) {
    col_ = cols_ - 1;
    pendingWrap_ = true;
  }
}

}  // namespace kestro::e2e
