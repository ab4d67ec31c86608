// The live progress block of a one-shot run on standard error: totals
// (files and bytes done of those found so far, percent, rate, time left)
// and the largest files in flight (each with its rate and time left once it
// has one), each line fitted to the terminal's width (words go before
// figures) and redrawn in place a few times a second. Log records are written
// above the block, never through it. When standard error is no terminal
// the totals come as a plain line every few seconds instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sync/stats.h"

namespace kestro::cli {

// What one redraw shows.
struct ProgressState {
  int64_t filesDone = 0, filesTotal = 0, failed = 0;
  int64_t bytesDone = 0, bytesTotal = 0;
  bool walkDone = false;  // the totals are final
  double rate = 0;        // bytes per second, recent
  int64_t checkedBytes = 0;  // of resumed uploads, checked rather than sent
  std::vector<sync::RunStats::TransferView> inFlight;  // largest first
  size_t inFlightCount = 0;                            // all of them
  int width = 0;  // files at once, when found by trying (0: pinned, not shown)
  // A check (--check) sends nothing: it counts files compared, and what it
  // found so far.
  bool check = false;
  int64_t missing = 0, differs = 0;
};

// The block's lines for a terminal `width` columns wide: none is wider
// than width - 1 columns, so that no line wraps.
std::vector<std::string> RenderProgress(const ProgressState& st, int width);

// `s` cut to at most `cols` columns; a cut name keeps its end and begins
// with "...". Characters outside ASCII count as two columns, so that a
// wide character never overflows the line.
std::string FitColumns(std::string_view s, int cols, bool keepEnd);

// How many columns `s` takes by FitColumns' count.
int Columns(std::string_view s);

// "4s", "2m05s", "1h02m".
std::string HumanDuration(double secs);

// While alive and enabled, draws the block for `stats` on standard error.
// The last state stays on screen when the run ends.
class Progress {
 public:
  Progress(sync::RunStats& stats, bool enabled, bool check = false);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  ProgressState State();

 private:
  // Draws the block again where it is, with `record` (whole log lines)
  // written above it first.
  void repaint(std::string_view record);
  void writePlain();  // the totals as one line, for a log file
  void writeAll(std::string_view s);

  sync::RunStats& stats_;
  bool enabled_;
  bool check_;
  bool terminal_ = false;
  std::mutex mu_;  // guards the screen between redraws and log records
  std::condition_variable cv_;
  bool stop_ = false;
  int shown_ = 0;  // lines of the block now on screen
  std::deque<std::pair<double, int64_t>> samples_;  // (seconds, bytes done) for the rate
  int64_t shownBytes_ = 0;  // the total last shown
  std::thread thread_;
};

}  // namespace kestro::cli
