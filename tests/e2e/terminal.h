// Running a built executable under a pseudo-terminal of a given size, and
// a small model of the terminal to see what its screen would show.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kestro::e2e {

struct PtyChunk {
  std::chrono::steady_clock::time_point at;
  std::string bytes;
};

struct PtyResult {
  int status = -1;              // exit status, -1 when killed by a signal
  std::vector<PtyChunk> chunks;  // everything written to the terminal, as read
  std::string All() const;
};

// Runs `argv` with the environment `env` on a new terminal `cols` wide
// (standard input, output and error all on it) and collects its output
// until it exits or `timeout` passes (then it is killed).
PtyResult RunInPty(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, int cols, int rows,
                   std::chrono::seconds timeout = std::chrono::seconds(300));

// A terminal `cols` wide that wraps long lines, as xterm does, and obeys
// carriage return, line feed, cursor up (ESC[nA), erase line (ESC[K) and
// erase below (ESC[J). It keeps every line ever shown (no scrolling off).
class Screen {
 public:
  explicit Screen(int cols) : cols_(cols) { rows_.emplace_back(); }
  void Feed(const std::string& bytes);
  const std::vector<std::string>& Rows() const { return rows_; }

 private:
  void put(char c);
  int cols_;
  std::vector<std::string> rows_;
  size_t row_ = 0;
  int col_ = 0;
  bool pendingWrap_ = false;
  int esc_ = 0;  // 1 after ESC, 2 inside "ESC [" until its final byte
  int escNum_ = 0;
};

}  // namespace kestro::e2e
