#include "cli/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "cli/report.h"
#include "log/log.h"

namespace kestro::cli {

namespace {

// Bytes of the UTF-8 sequence starting with `c` (1 for a stray byte).
size_t SeqLen(unsigned char c) {
  // Continuation bytes (0x80 to 0xBF) land here along with ASCII, so a loop stepping by SeqLen
  // moves on even in broken UTF-8.
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

int ColsOf(unsigned char c) { return c < 0x80 ? 1 : 2; }

std::string Percent(int64_t done, int64_t total) {
  // An empty file or run counts as complete, which also keeps the division below from a zero
  // divisor.
  if (total <= 0) return "100%";
  // The division truncates, so 999 of 1000 gives 99% and 100% appears only once done reaches
  // total.
  return fmt::format("{}%", std::clamp<int64_t>(done * 100 / total, 0, 100));
}

int TerminalWidth() {
  struct winsize ws{};
  // A failed ioctl or a reported width below 20, such as 0, gives the default of 80.
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int Columns(std::string_view s) {
  int cols = 0;
  for (size_t i = 0; i < s.size(); i += SeqLen(static_cast<unsigned char>(s[i])))
    cols += ColsOf(static_cast<unsigned char>(s[i]));
  return cols;
}

std::string FitColumns(std::string_view s, int cols, bool keepEnd) {
  if (Columns(s) <= cols) return std::string(s);
  // There is no room for the dots and a character: cols 3 gives "...", and 0 or less gives an
  // empty text.
  if (cols < 4) return std::string(static_cast<size_t>(std::max(cols, 0)), '.');
  int room = cols - 3;
  // Whole characters only, from the end kept.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); i += SeqLen(static_cast<unsigned char>(s[i])))
    starts.push_back(i);
  if (keepEnd) {
    // Walks back from the last character while it fits; k ends as the first one kept. "abcdefgh"
    // in 6 columns has room for 3 and becomes "...fgh". A two-column character that would
    // overshoot is dropped, leaving the result one column short.
    size_t k = starts.size();
    int used = 0;
    while (k > 0) {
      int c = ColsOf(static_cast<unsigned char>(s[starts[k - 1]]));
      if (used + c > room) break;
      used += c;
      k--;
    }
    return "..." + std::string(s.substr(k < starts.size() ? starts[k] : s.size()));
  }
  size_t k = 0;
  int used = 0;
  while (k < starts.size()) {
    int c = ColsOf(static_cast<unsigned char>(s[starts[k]]));
    if (used + c > room) break;
    used += c;
    k++;
  }
  return std::string(s.substr(0, k < starts.size() ? starts[k] : s.size())) + "...";
}

std::string HumanDuration(double secs) {
  // Rounds before splitting into units, so 59.6 becomes "1m00s" and never "60s".
  auto s = static_cast<int64_t>(secs + 0.5);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

namespace {

// The first of `forms` (fullest first) that fits in `cols`, else the last
// one cut to fit.
std::string FirstThatFits(const std::vector<std::string>& forms, int cols) {
  for (auto& f : forms)
    if (Columns(f) <= cols) return f;
  return FitColumns(forms.back(), cols, false);
}

// A file in flight: its name, cut from the left to leave room for the
// figures after it. Figures go before the name is cut below `keepName`
// columns: the rate and time left first, then the size.
std::string InFlightLine(const sync::RunStats::TransferView& t, int cols) {
  const std::string pct = Percent(t.done, t.size);
  std::vector<std::string> tails;
  // A file long enough in flight to have a rate of its own: what this run
  // sent since its first byte (what an earlier run sent counts as done).
  if (t.seconds >= 1 && t.sent > 0 && t.done < t.size) {
    const double rate = double(t.sent) / t.seconds;
    tails.push_back(fmt::format("  {} of {}, {}/s, {} left", pct, HumanBytes(double(t.size)),
                                HumanBytes(rate), HumanDuration(double(t.size - t.done) / rate)));
  }
  // Not moving yet: its turn under the cap, or the destination, is to come.
  if (!t.Moving() && t.done < t.size)
    tails.push_back(fmt::format("  {} of {}, waiting", pct, HumanBytes(double(t.size))));
  tails.push_back(fmt::format("  {} of {}", pct, HumanBytes(double(t.size))));
  tails.push_back("  " + pct);
  const std::string name = log::Printable(t.key);
  const int keepName = std::min(Columns(name), 16);
  for (auto& tail : tails) {
    int room = cols - 3 - Columns(tail);
    if (room >= keepName) return " * " + FitColumns(name, room, true) + tail;
  }
  int room = cols - 3 - Columns(tails.back());
  if (room < 8) return FitColumns(" * " + name, cols, true);
  return " * " + FitColumns(name, room, true) + tails.back();
}

}  // namespace

std::vector<std::string> RenderProgress(const ProgressState& st, int width) {
  const int cols = std::max(width - 1, 10);
  std::vector<std::string> lines;
  if (st.check) {
    std::string files = fmt::format("{} / {} files", st.filesDone, st.filesTotal);
    files += st.walkDone ? ", " + Percent(st.filesDone, st.filesTotal) : " (still counting)";
    lines.push_back(FirstThatFits({"Checked:     " + files, files}, cols));
    std::string found = fmt::format("{} missing, {} differ", st.missing, st.differs);
    if (st.failed > 0) found += fmt::format(", {} failed", st.failed);
    lines.push_back(FirstThatFits({"Found:       " + found, found}, cols));
    return lines;
  }
  // When the line is narrow, the words go before the figures: the label,
  // then the words of the checked part, then the separators.
  const std::string done = HumanBytes(double(st.bytesDone)),
                    total = HumanBytes(double(st.bytesTotal)), rate = HumanBytes(st.rate);
  std::vector<std::string> figures;  // after the amounts
  if (st.walkDone) {
    figures.push_back(Percent(st.bytesDone, st.bytesTotal));
    figures.push_back(rate + "/s");
    int64_t left = st.bytesTotal - st.bytesDone;
    if (left > 0 && st.rate > 0) figures.push_back("ETA " + HumanDuration(double(left) / st.rate));
  } else {
    figures.push_back(rate + "/s");
  }
  auto join = [&](const std::string& sep) {
    std::string out;
    for (auto& f : figures) out += sep + f;
    return out;
  };
  const std::string amounts = fmt::format("{} / {}", done, total) +
                              (st.walkDone ? "" : " found so far");
  const std::string checked = HumanBytes(double(st.checkedBytes));
  std::vector<std::string> forms;
  if (st.checkedBytes > 0) {
    forms.push_back("Transferred: " + amounts + join(", ") + ", " + checked +
                    " checked (sent before)");
    forms.push_back("Transferred: " + amounts + join(", ") + ", " + checked + " checked");
    forms.push_back(amounts + join(", ") + ", " + checked + " checked");
  } else {
    forms.push_back("Transferred: " + amounts + join(", "));
  }
  forms.push_back(amounts + join(", "));
  forms.push_back(done + "/" + total + join(" "));
  lines.push_back(FirstThatFits(forms, cols));

  std::string files = fmt::format("{} / {}", st.filesDone, st.filesTotal);
  std::string more = st.failed > 0 ? fmt::format(", {} failed", st.failed) : "";
  std::string counting = st.walkDone ? "" : " (still counting)";
  const std::string at = st.width > 0 ? fmt::format(", {} at once", st.width) : "";
  lines.push_back(FirstThatFits({"Files:       " + files + more + at + counting,
                                 files + " files" + more + at + counting,
                                 files + " files" + more + at, files + " files" + more,
                                 files + more},
                                cols));
  for (auto& t : st.inFlight) lines.push_back(InFlightLine(t, cols));
  if (st.inFlightCount > st.inFlight.size())
    lines.push_back(FitColumns(
        fmt::format("   and {} more in flight", st.inFlightCount - st.inFlight.size()), cols,
        false));
  return lines;
}

Progress::Progress(sync::RunStats& stats, bool enabled, bool check)
    : stats_(stats), enabled_(enabled), check_(check) {
  if (!enabled_) return;
  terminal_ = ::isatty(2) == 1;
  // Every log record goes above the block: the block is cleared, the
  // record written and the block drawn again below it.
  log::Std().SetOutput([this](std::string_view rec) {
    std::lock_guard<std::mutex> g(mu_);
    if (shown_ > 0) {
      repaint(rec);
    } else {
      writeAll(rec);
    }
    return 0;
  });
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(mu_);
    auto lastPlain = std::chrono::steady_clock::now();
    while (!stop_) {
      cv_.wait_for(lk, std::chrono::milliseconds(250));
      if (stop_) break;
      if (terminal_) {
        repaint("");
      } else if (Since(lastPlain) >= 5) {
        writePlain();
        lastPlain = std::chrono::steady_clock::now();
      }
    }
    // The final state stays on screen.
    if (terminal_) {
      repaint("");
      writeAll("\n");
      shown_ = 0;
    } else {
      writePlain();
    }
  });
}

Progress::~Progress() {
  if (!enabled_) return;
  {
    // Setting stop_ under mu_ keeps the thread from missing it between its check and its wait.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined while the hook is still set, so records logged during the last draw still take their
  // turn on mu_. The hook captures this and must be replaced before the object goes.
  thread_.join();
  log::Std().SetOutput(nullptr);
}

void Progress::writeAll(std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the text; lost progress output does not stop the run.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Progress::writePlain() {
  auto lines = RenderProgress(State(), 1 << 20);
  std::string rest = lines[1].substr(lines[1].find_first_not_of(' ', 6));
  writeAll(lines[0] + (check_ ? "; found: " : "; files: ") + rest + "\n");
}

void Progress::repaint(std::string_view record) {
  // Back to the block's first row, then each row written over and cleared
  // to its end: the screen is never cleared from the block's top, which
  // some terminals would copy into their scroll-back at every redraw.
  std::string s = "\r";
  for (int i = 1; i < shown_; i++) s += "\033[A";
  int rows = 0;
  for (char c : record) {
    if (c == '\n') {
      s += "\033[K";
      rows++;
    }
    s += c;
  }
  if (!record.empty() && record.back() != '\n') {
    s += "\033[K\n";
    rows++;
  }
  auto lines = RenderProgress(State(), TerminalWidth());
  for (size_t i = 0; i < lines.size(); i++) s += (i ? "\033[K\n" : "") + lines[i];
  s += "\033[K";
  rows += static_cast<int>(lines.size());
  // Rows of a longer block before: cleared below the last row written.
  if (rows < shown_) s += "\033[J";
  writeAll(s);
  shown_ = static_cast<int>(lines.size());
}

ProgressState Progress::State() {
  ProgressState st;
  st.failed = stats_.failed.load();
  st.check = check_;
  st.missing = stats_.missing.load();
  st.differs = stats_.differs.load();
  st.filesDone = check_ ? stats_.unchanged + st.missing + st.differs + st.failed
                        : stats_.uploaded + stats_.deleted + stats_.moved + stats_.copied +
                              st.failed;
  st.filesTotal = std::max(stats_.queued.load(), st.filesDone);
  st.walkDone = stats_.walkDone.load();
  st.inFlight = stats_.InFlight(4, &st.inFlightCount);
  st.width = stats_.widthAuto.load() ? stats_.width.load() : 0;
  int64_t partial = 0;
  {
    // Every file in flight, not only the ones shown.
    for (auto& t : stats_.InFlight(SIZE_MAX)) partial += std::min(t.done, t.size);
  }
  // A file that ends leaves the files in flight a moment before its bytes
  // count as uploaded: the total shown never steps back for it.
  st.bytesDone = std::max(stats_.uploadedBytes + stats_.settledBytes + partial, shownBytes_);
  shownBytes_ = st.bytesDone;
  st.checkedBytes = stats_.checkedBytes.load();
  st.bytesTotal = std::max(stats_.plannedBytes.load(), st.bytesDone);
  // The rate over the last five seconds or so.
  double now = Since(stats_.start);
  int64_t sent = stats_.sentBytes.load();
  samples_.emplace_back(now, sent);
  while (samples_.size() > 2 && now - samples_.front().first > 5) samples_.pop_front();
  double span = now - samples_.front().first;
  st.rate = span > 0.2 ? double(sent - samples_.front().second) / span
                       : (now > 0 ? double(sent) / now : 0);
  return st;
}

}  // namespace kestro::cli
