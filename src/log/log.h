// The leveled logger.
//
// One record per call: a header (date, time with microseconds, optional
// request id, level tag, source position of the logging statement) and the
// message, assembled under the logger's lock in a reused buffer and handed to
// the output in a single write (made after the lock is let go when the output
// is a file descriptor and the record fits in PIPE_BUF, so that it cannot be
// torn; a sink is called under the lock). Std() writes to standard error and
// is shared by the whole process; any thread may log at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestro::log {

enum Level : int {
  LevelDebug = 0,
  LevelInfo = 1,
  LevelWarn = 2,
  LevelError = 3,
  LevelPanic = 4,
  LevelFatal = 5,
};

enum Flag : int {
  FlagDate = 1,
  FlagTime = 2,
  FlagMicroseconds = 4,
  FlagLongFile = 8,
  FlagShortFile = 16,
  FlagModule = 32,
  FlagLevel = 64,
  FlagStd = FlagDate | FlagTime | FlagMicroseconds | FlagShortFile | FlagModule | FlagLevel,
};

// A format or first message text together with the call site that wrote it.
struct Where {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Where(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
};

namespace detail {
// Default text form of one value: text as is, numbers in decimal, anything
// else through its formatter.
template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", v);
  }
}
template <class T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

// Line join: blanks between the values, one newline at the end.
template <class... A>
std::string LineJoin(std::string_view first, const A&... rest) {
  std::string s(first);
  ((s += ' ', s += Text(rest)), ...);
  s += '\n';
  return s;
}

// Plain join: a blank only between two neighbours that are both non-text.
template <class... A>
std::string PlainJoin(const A&... v) {
  std::string s;
  bool prevText = true, first = true;
  auto add = [&](const auto& x) {
    bool isText = IsText<std::decay_t<decltype(x)>>;
    if (!first && !prevText && !isText) s += ' ';
    s += Text(x);
    prevText = isText;
    first = false;
  };
  (add(v), ...);
  return s;
}
}  // namespace detail

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Writes records to the file descriptor `fd`; the logger never closes it.
  Logger(int fd, std::string prefix, int flag);
  // Writes records through `sink` (tests); the sink receives whole records.
  Logger(std::function<int(std::string_view)> sink, std::string prefix, int flag);

  // Writes one record; returns 0 or the errno of the failed write.
  int Output(std::string_view reqId, int lvl, const std::source_location& where,
             std::string_view s);

  template <class... A>
  void Printf(Where f, const A&... a) {
    Output("", LevelInfo, f.loc, Format(f.text, a...));
  }
  template <class... A>
  void Debugf(Where f, const A&... a) {
    if (Level > LevelDebug) return;
    Output("", LevelDebug, f.loc, Format(f.text, a...));
  }
  template <class... A>
  void Debug(Where first, const A&... rest) {
    if (Level > LevelDebug) return;
    Output("", LevelDebug, first.loc, detail::LineJoin(first.text, rest...));
  }
  template <class... A>
  void Infof(Where f, const A&... a) {
    if (Level > LevelInfo) return;
    Output("", LevelInfo, f.loc, Format(f.text, a...));
  }
  template <class... A>
  void Info(Where first, const A&... rest) {
    if (Level > LevelInfo) return;
    Output("", LevelInfo, first.loc, detail::LineJoin(first.text, rest...));
  }
  template <class... A>
  void Warnf(Where f, const A&... a) {
    Output("", LevelWarn, f.loc, Format(f.text, a...));
  }
  template <class... A>
  void Warn(Where first, const A&... rest) {
    Output("", LevelWarn, first.loc, detail::LineJoin(first.text, rest...));
  }
  template <class... A>
  void Errorf(Where f, const A&... a) {
    Output("", LevelError, f.loc, Format(f.text, a...));
  }
  // A failed attempt: an error when it was the last, a warning while
  // another is to come.
  template <class... A>
  void Failedf(bool last, Where f, const A&... a) {
    Output("", last ? LevelError : LevelWarn, f.loc, Format(f.text, a...));
  }
  template <class... A>
  void Error(Where first, const A&... rest) {
    Output("", LevelError, first.loc, detail::LineJoin(first.text, rest...));
  }
  // Writes the record, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatalf(Where f, const A&... a) {
    Output("", LevelFatal, f.loc, Format(f.text, a...));
    std::exit(1);
  }

  int Flags();
  void SetFlags(int flag);
  std::string Prefix();
  void SetPrefix(std::string prefix);
  void SetOutputLevel(int lvl);
  // A copy of the six per-level counters.
  std::vector<int64_t> Stat();
  // Replaces the output; null restores standard error.
  void SetOutput(std::function<int(std::string_view)> sink);
  // Replaces the wall clock (tests); null restores the system clock.
  void SetClock(Clock clock);
  // Records as one JSON object a line (time, level, message, where, and
  // key, bytes and error when known) instead of text.
  void SetJSON(bool on);
  // Writes every record to `fd` as well (a log file, never closed here);
  // the output then receives only warnings and worse. -1 ends that. The
  // descriptor used before, which no record is written to any more once
  // this returns (the caller may close it).
  int SetFile(int fd);
  // The console's records are for a person from `level` up: the message
  // alone, a warning or an error after "warning: " or "error: ", without
  // date, time or source position; below `level` none reaches the console
  // (the log file, when set, still takes every record in the full form).
  // -1: the full form, as before.
  void SetForPerson(int level);
  // One line for the person at the console, whatever the level (a file's
  // name at -v): through the console's output, never to the log file.
  void Tell(std::string_view line);
  // While set on a thread, its records go to the log file only (a record
  // the caller tells the person in words of its own).
  static bool& FileOnly();

  // The minimum level written. Read without the lock by the pre-checks.
  std::atomic<int> Level{LevelInfo};

 private:
  template <class... A>
  static std::string Format(std::string_view f, const A&... a) {
    return fmt::vformat(f, fmt::make_format_args(a...));
  }

  // Writes `full` to the log file and to the console (unless `person`, a
  // person's form of it, goes there instead).
  int emit(std::unique_lock<std::mutex>& lk, int lvl, const std::string& full,
           const std::string* person);
  void jsonRecord(std::string* out, std::chrono::system_clock::time_point now, int lvl,
                  const std::source_location& where, std::string_view s);

  std::mutex mu_;
  std::string prefix_;
  int flag_;
  std::function<int(std::string_view)> out_;
  // The descriptor out_ writes to, written without the lock; -1 for a sink.
  int fd_ = -1;
  std::array<int64_t, 6> levelStats_{};
  bool json_ = false;
  int file_ = -1;
  int personLevel_ = -1;
  Clock clock_;
  // Whether clock_ replaces the system clock (read without the lock).
  std::atomic<bool> ownClock_{false};
};

// What this thread's records are about, for the JSON form: set while a key
// is worked on (WithKey), with the bytes sent once known (-1 unknown).
struct Fields {
  std::string key;
  int64_t bytes = -1;
};
Fields& ThreadFields();
class WithKey {
 public:
  explicit WithKey(std::string key) : prev_(ThreadFields()) {
    ThreadFields() = {std::move(key), -1};
  }
  ~WithKey() { ThreadFields() = std::move(prev_); }
  WithKey(const WithKey&) = delete;
  WithKey& operator=(const WithKey&) = delete;

 private:
  Fields prev_;
};

// `s` as the inside of a JSON string: quotes, backslashes and control
// characters escaped, and bytes that are no UTF-8 written as the text
// "\xNN", so that the line stays valid JSON.
std::string JSONEscape(std::string_view s);

// The part of `file` after the last "/src/" (module) or "/" (otherwise).
std::string ShortFile(std::string_view file, bool module);

// A name from outside (a file name, a key) fit for one line of output:
// control characters and DEL as \xNN, C1 controls (U+0080 to U+009F) and
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) as \uNNNN, lone bytes 0x80 to 0x9F as \xNN, so that a
// name can neither forge a line, move the terminal's cursor, nor turn the
// rest of a line around. Other text is returned unchanged.
std::string Printable(std::string_view s);

// The length of the bidirectional control at s[i] (its code point in *cp),
// 0 when there is none.
size_t BidiControlAt(std::string_view s, size_t i, uint32_t* cp);

// `s` with the user-info of every URL in it ("http://user:password@host")
// shown as "***" ("http://***@host"): an endpoint may carry a password.
std::string HideUserInfo(std::string_view s);

// A whole text record made safe for a terminal or a log file: what
// Printable escapes, except that line feeds and tabs stay; a line after a
// line feed that does not start with a blank is indented by one, so that
// no text from outside can begin a line that reads as a record. Every text
// record passes through here, whatever wrote it.
std::string SafeRecord(std::string_view s);

// The standard logger on standard error.
Logger& Std();

inline void SetOutputLevel(int lvl) { Std().SetOutputLevel(lvl); }
template <class... A>
void Debugf(Where f, const A&... a) {
  Std().Debugf(f, a...);
}
template <class... A>
void Debug(Where f, const A&... a) {
  Std().Debug(f, a...);
}
template <class... A>
void Infof(Where f, const A&... a) {
  Std().Infof(f, a...);
}
template <class... A>
void Info(Where f, const A&... a) {
  Std().Info(f, a...);
}
template <class... A>
void Warnf(Where f, const A&... a) {
  Std().Warnf(f, a...);
}
template <class... A>
void Warn(Where f, const A&... a) {
  Std().Warn(f, a...);
}
template <class... A>
void Errorf(Where f, const A&... a) {
  Std().Errorf(f, a...);
}
template <class... A>
void Failedf(bool last, Where f, const A&... a) {
  Std().Failedf(last, f, a...);
}
template <class... A>
void Error(Where f, const A&... a) {
  Std().Error(f, a...);
}

}  // namespace kestro::log
