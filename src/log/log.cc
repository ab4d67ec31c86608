#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

namespace kestro::log {
namespace {

constexpr std::array<std::string_view, 6> kLevels = {"[DEBUG]", "[INFO]",  "[WARN]",
                                                     "[ERROR]", "[PANIC]", "[FATAL]"};

// Appends `v` in decimal, zero-padded to at least `width` digits.
void Itoa(std::string& buf, uint64_t v, int width) {
  // Digits are filled in from the end of tmp. 7 with width 2 gives "07"; width 0 gives just the
  // digits, and the do loop still writes one for 0. The width must not exceed the 24 bytes of tmp.
  char tmp[24];
  int i = sizeof(tmp);
  do {
    tmp[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
    width--;
  } while (v != 0 || width > 0);
  buf.append(tmp + i, sizeof(tmp) - i);
}

// Returns 0 or the errno. A write may take only part of the bytes, so the loop goes on with the
// rest; one interrupted by a signal before it wrote anything is tried again.
int WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The local time of `secs`, worked out once a second (a record or two per
// file would otherwise each take the C library's time zone lock).
const struct tm& LocalTime(time_t secs) {
  // Both are per thread, so no lock is needed here. The returned reference holds until the same
  // thread asks for another second.
  static thread_local time_t last = -1;
  static thread_local struct tm tm;
  if (secs != last) {
    localtime_r(&secs, &tm);
    last = secs;
  }
  return tm;
}

}  // namespace

Logger::Logger(int fd, std::string prefix, int flag)
    : Logger([fd](std::string_view s) { return WriteAll(fd, s); }, std::move(prefix), flag) {
  // The delegated constructor leaves fd_ at -1, which would make emit treat this logger as one
  // with a sink.
  fd_ = fd;
}

Logger::Logger(std::function<int(std::string_view)> sink, std::string prefix, int flag)
    : prefix_(std::move(prefix)),
      flag_(flag),
      out_(std::move(sink)),
      clock_([] { return std::chrono::system_clock::now(); }) {}

namespace {

// The length of the C1 control at s[i] (2 for its UTF-8 form, 1 for a lone
// byte), 0 when there is none.
size_t C1At(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  if (c >= 0x80 && c <= 0x9F) {
    // A continuation byte of a longer sequence is text, not a control.
    size_t k = i;
    // Steps back over continuation bytes to the lead byte. In E6 97 A5, 0x97 is at i = 1 and k
    // stays 1; the lead E6 announces 3 bytes, more than the 2 reached so far would need to end it,
    // so 0x97 is text. After a blank the lead counts as length 0 and 0x97 is a control.
    while (k > 0 && i - k < 3 &&
           (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80)
      k--;
    unsigned char lead = k > 0 ? static_cast<unsigned char>(s[k - 1]) : 0;
    size_t len = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (k > 0 && len > i - k + 1) return 0;
    return 1;
  }
  return 0;
}

}  // namespace

size_t BidiControlAt(std::string_view s, size_t i, uint32_t* cp) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (at(0) == 0xD8 && at(1) == 0x9C) {
    *cp = 0x061C;
    return 2;
  }
  if (at(0) != 0xE2) return 0;
  unsigned char b = at(1), c = at(2);
  uint32_t v = 0x2000 | ((b & 0x3F) << 6) | (c & 0x3F);
  if ((b & 0xC0) != 0x80 || (c & 0xC0) != 0x80) return 0;
  if (v == 0x200E || v == 0x200F || (v >= 0x202A && v <= 0x202E) || (v >= 0x2066 && v <= 0x2069)) {
    *cp = v;
    return 3;
  }
  return 0;
}

std::string HideUserInfo(std::string_view s) {
  std::string out;
  size_t from = 0;
  for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 3)) {
    size_t start = at + 3;
    size_t end = start;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && s[end] != ' ' &&
           s[end] != '"' && s[end] != '\'' && s[end] != '\n' && s[end] != '&' && s[end] != ';')
      end++;
    size_t atSign = s.substr(start, end - start).rfind('@');
    if (atSign == std::string_view::npos || atSign == 0) continue;
    out.append(s.substr(from, start - from));
    out += "***";
    from = start + atSign;
  }
  if (from == 0) return std::string(s);
  out.append(s.substr(from));
  return out;
}

namespace {

void Escape(std::string_view s, bool keepLines, std::string* out) {
  out->reserve(out->size() + s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (keepLines && (c == '\n' || c == '\t')) {
      *out += static_cast<char>(c);
      // A line from outside may not pass for a record of its own.
      if (c == '\n' && i + 1 < s.size() && s[i + 1] != ' ' && s[i + 1] != '\t' &&
          s[i + 1] != '\n')
        *out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      *out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (uint32_t cp = 0; size_t b = BidiControlAt(s, i, &cp)) {
      *out += fmt::format("\\u{:04x}", cp);
      i += b - 1;
    } else if (size_t n = C1At(s, i); n == 2) {
      *out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      i++;
    } else if (n == 1) {
      *out += fmt::format("\\x{:02x}", c);
    } else {
      *out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  Escape(s, false, &out);
  return out;
}

std::string SafeRecord(std::string_view s) {
  std::string out;
  Escape(s, true, &out);
  return out;
}

// The last separator counts: "/work/src/a/src/sync/loop.cc" gives "sync/loop.cc" as a module path
// and "loop.cc" otherwise. A path without the separator comes back whole.
std::string ShortFile(std::string_view file, bool module) {
  std::string_view sep = module ? "/src/" : "/";
  auto pos = file.rfind(sep);
  if (pos == std::string_view::npos) return std::string(file);
  return std::string(file.substr(pos + sep.size()));
}

int Logger::Output(std::string_view reqId, int lvl, const std::source_location& where,
                   std::string_view s) {
  if (lvl < Level.load(std::memory_order_relaxed) || lvl < 0 || lvl > 5) return 0;
  std::chrono::system_clock::time_point now;
  if (ownClock_.load(std::memory_order_acquire)) {
    Clock clock;
    {
      std::lock_guard<std::mutex> g(mu_);
      clock = clock_;
    }
    now = clock();
  } else {
    now = std::chrono::system_clock::now();
  }
  // The record is put together in this thread's buffer under the lock
  // (prefix and flags may change), and written to a descriptor after it:
  // one write a record keeps records whole, and workers logging at once
  // need not wait for each other's writes.
  static thread_local std::string buf, forPerson;
  std::unique_lock<std::mutex> lk(mu_);
  levelStats_[lvl]++;
  buf.clear();
  if (json_) {
    jsonRecord(&buf, now, lvl, where, s);
    return emit(lk, lvl, buf, nullptr);
  }
  const std::string* person = nullptr;
  if (personLevel_ >= 0 && lvl >= personLevel_ && !FileOnly()) {
    forPerson.clear();
    if (lvl >= LevelWarn) forPerson += lvl == LevelWarn ? "warning: " : "error: ";
    Escape(s.find("://") == std::string_view::npos ? s : HideUserInfo(s), true, &forPerson);
    while (forPerson.ends_with("\n\n")) forPerson.pop_back();
    if (!forPerson.ends_with('\n')) forPerson += '\n';
    person = &forPerson;
  }
  if (personLevel_ >= 0 && file_ < 0) return person ? emit(lk, lvl, *person, person) : 0;
  buf += prefix_;
  if (flag_ & (FlagDate | FlagTime | FlagMicroseconds)) {
    const struct tm& tm = LocalTime(std::chrono::system_clock::to_time_t(now));
    if (flag_ & FlagDate) {
      Itoa(buf, tm.tm_year + 1900, 4);
      buf += '/';
      Itoa(buf, tm.tm_mon + 1, 2);
      buf += '/';
      Itoa(buf, tm.tm_mday, 2);
      buf += ' ';
    }
    if (flag_ & (FlagTime | FlagMicroseconds)) {
      Itoa(buf, tm.tm_hour, 2);
      buf += ':';
      Itoa(buf, tm.tm_min, 2);
      buf += ':';
      Itoa(buf, tm.tm_sec, 2);
      if (flag_ & FlagMicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                      .count() %
                  1000000;
        if (us < 0) us += 1000000;
        buf += '.';
        Itoa(buf, static_cast<uint64_t>(us), 6);
      }
      buf += ' ';
    }
  }
  if (!reqId.empty()) {
    buf += '[';
    buf += reqId;
    buf += ']';
  }
  if (flag_ & FlagLevel) buf += kLevels[lvl];
  if (flag_ & (FlagLongFile | FlagShortFile)) {
    const char* f = where.file_name();
    std::string file = (f && *f) ? f : "???";
    unsigned line = (f && *f) ? where.line() : 0;
    if (flag_ & FlagShortFile) file = ShortFile(file, flag_ & FlagModule);
    buf += ' ';
    buf += file;
    buf += ':';
    Itoa(buf, line, 0);
    buf += ": ";
  }
  Escape(s.find("://") == std::string_view::npos ? s : HideUserInfo(s), true, &buf);
  if (!s.empty() && s.back() != '\n') buf += '\n';
  return emit(lk, lvl, buf, person);
}

int Logger::emit(std::unique_lock<std::mutex>& lk, int lvl, const std::string& full,
                 const std::string* person) {
  const std::string* rec = &full;
  if (file_ >= 0 && rec != person) {
    int err = WriteAll(file_, full);
    if (personLevel_ >= 0 && !person) return err;
    if (personLevel_ < 0 && (lvl < LevelWarn || FileOnly())) return err;
  }
  if (person) rec = person;
  // A pipe takes a write of up to PIPE_BUF bytes whole whatever other
  // writers do; a longer record is written under the lock.
  if (fd_ < 0 || rec->size() > PIPE_BUF) return out_(*rec);
  int fd = fd_;
  lk.unlock();
  return WriteAll(fd, *rec);
}

void Logger::jsonRecord(std::string* out, std::chrono::system_clock::time_point now, int lvl,
                        const std::source_location& where, std::string_view s) {
  static constexpr std::array<std::string_view, 6> kNames = {"debug", "info",  "warn",
                                                             "error", "panic", "fatal"};
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  if (us < 0) us += 1000000;
  struct tm tm;
  gmtime_r(&secs, &tm);
  std::string msg = HideUserInfo(s);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  // Failures are logged as "what failed: \ndetail": the detail is the error.
  std::string error;
  if (auto cut = msg.find(": \n"); cut != std::string::npos && lvl >= LevelWarn) {
    error = msg.substr(cut + 3);
    msg.resize(cut);
  }
  const char* f = where.file_name();
  *out += fmt::format(R"({{"time":"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z","level":"{}",)",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, us, kNames[lvl]);
  *out += R"("message":")" + JSONEscape(msg) + "\"";
  if (f && *f)
    *out += R"(,"where":")" + JSONEscape(ShortFile(f, true)) + ":" +
            std::to_string(where.line()) + "\"";
  const Fields& tf = ThreadFields();
  if (!tf.key.empty()) *out += R"(,"key":")" + JSONEscape(tf.key) + "\"";
  if (tf.bytes >= 0) *out += R"(,"bytes":)" + std::to_string(tf.bytes);
  if (!error.empty()) *out += R"(,"error":")" + JSONEscape(error) + "\"";
  *out += "}\n";
}

Fields& ThreadFields() {
  static thread_local Fields f;
  return f;
}

std::string JSONEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c == '\n') {
      out += "\\n";
      i++;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
      i++;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
    } else if (uint32_t bidi = 0; size_t b = BidiControlAt(s, i, &bidi)) {
      // Never raw in a file a person may read: it turns the line around.
      out += fmt::format("\\u{:04x}", bidi);
      i += b;
    } else {
      // A whole, shortest-form UTF-8 sequence is kept; any other byte is
      // written as text.
      size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      bool ok = len > 0 && i + len <= s.size();
      uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; ok && k < len; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                 (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
        ok = false;
      if (ok) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        out += fmt::format("\\\\x{:02x}", c);
        i++;
      }
    }
  }
  return out;
}

int Logger::Flags() {
  std::lock_guard<std::mutex> g(mu_);
  return flag_;
}
void Logger::SetFlags(int flag) {
  std::lock_guard<std::mutex> g(mu_);
  flag_ = flag;
}
std::string Logger::Prefix() {
  std::lock_guard<std::mutex> g(mu_);
  return prefix_;
}
void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> g(mu_);
  prefix_ = std::move(prefix);
}
void Logger::SetOutputLevel(int lvl) {
  std::lock_guard<std::mutex> g(mu_);
  Level.store(lvl);
}
std::vector<int64_t> Logger::Stat() {
  std::lock_guard<std::mutex> g(mu_);
  return {levelStats_.begin(), levelStats_.end()};
}
void Logger::SetOutput(std::function<int(std::string_view)> sink) {
  std::lock_guard<std::mutex> g(mu_);
  fd_ = sink ? -1 : 2;
  out_ = sink ? std::move(sink) : [](std::string_view s) { return WriteAll(2, s); };
}
void Logger::SetJSON(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  json_ = on;
}
void Logger::SetForPerson(int level) {
  std::lock_guard<std::mutex> g(mu_);
  personLevel_ = level;
}
void Logger::Tell(std::string_view line) {
  std::string rec;
  Escape(line, true, &rec);
  if (!rec.ends_with('\n')) rec += '\n';
  std::unique_lock<std::mutex> lk(mu_);
  if (fd_ < 0 || rec.size() > PIPE_BUF) {
    out_(rec);
    return;
  }
  int fd = fd_;
  lk.unlock();
  WriteAll(fd, rec);
}
bool& Logger::FileOnly() {
  static thread_local bool only = false;
  return only;
}
int Logger::SetFile(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  return std::exchange(file_, fd);
}
void Logger::SetClock(Clock clock) {
  std::lock_guard<std::mutex> g(mu_);
  ownClock_.store(static_cast<bool>(clock), std::memory_order_release);
  clock_ = std::move(clock);
}

Logger& Std() {
  // Never deleted, so destructors that run at process exit can still log.
  static Logger* std_logger = new Logger(2, "", FlagStd);
  return *std_logger;
}

}  // namespace kestro::log
