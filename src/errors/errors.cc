/*
 * Builds the error values and turns chains of them into text. A record holds a root cause in err
 * and the received error in why; following why from record to record leads down to the first
 * failure. Detail and the ErrorDetail methods call each other to print that chain, while
 * Innermost, NumberOf and Explain walk it to find one failure, one number or one sentence.
 */
#include "errors/errors.h"

#include <cstring>

#include "log/log.h"

namespace kestro::errors {
namespace {

class PlainError : public ErrorBase {
 public:
  explicit PlainError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class ErrnoError : public ErrorBase {
 public:
  explicit ErrnoError(int num, std::string msg = "") : num_(num), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_.empty() ? SysMessage(num_) : msg_; }
  int Errno() const override { return num_; }

 private:
  int num_;
  std::string msg_;
};

// Keeps what follows the last "/src/": "/work/src/db/db.cc" becomes "db/db.cc".
std::string ShortPath(const std::string& file) {
  auto pos = file.rfind("/src/");
  return pos == std::string::npos ? file : file.substr(pos + 5);
}

}  // namespace

std::string Error::Message() const { return rep_ ? rep_->Message() : "<nil>"; }

int Error::Errno() const { return rep_ ? rep_->Errno() : 0; }

bool operator==(const Error& a, const Error& b) {
  if (a.rep_ == b.rep_) return true;
  if (!a.rep_ || !b.rep_) return false;
  int na = a.rep_->Errno(), nb = b.rep_->Errno();
  // Plain errors, path errors and records all report 0, so without the test for 0 any two of them
  // would be equal.
  return na != 0 && na == nb;
}

Error Coded(int num, std::string msg) {
  return Error(std::make_shared<ErrnoError>(num, std::move(msg)));
}

Error New(std::string msg) { return Error(std::make_shared<PlainError>(std::move(msg))); }

Error Errno(int num) { return Error(std::make_shared<ErrnoError>(num)); }

std::string SysMessage(int num) {
  const char* d = strerrordesc_np(num);
  if (d == nullptr) return "errno " + std::to_string(num);
  std::string s(d);
  // A capital second letter marks an abbreviation, which keeps its case; "No such file or
  // directory" gets a small n.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string PathError::Message() const {
  return op_ + " " + log::Printable(path_) + ": " + SysMessage(num_);
}

Error MakePathError(std::string op, std::string path, int num) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), num));
}

Error Bare(const Error& err) {
  // A path error's own Errno() is 0, so the number has to come from Num().
  if (auto* p = err.As<PathError>()) return Errno(p->Num());
  return err;
}

// Info and PlainInfo pass their error through here, so wrapping a record takes over its root cause
// instead of nesting the record.
Error Err(const Error& err) {
  if (!err) return err;
  Error c = err.get()->Cause();
  return c ? c : err;
}

std::string Detail(const Error& err) {
  if (err && err.get()->HasDetail()) return err.get()->ErrorDetail();
  return " ==> " + err.Message();
}

std::string RecordBase::LogMessage() const {
  std::string m = Method();
  if (m.empty()) return ErrorDetail();
  return m + " failed:\n" + ErrorDetail();
}

std::string ErrorInfo::ErrorDetail() const {
  std::string s = fmt::format(" ==> {}:{}: {} ~ ", ShortPath(file), line, err.Message());
  for (size_t i = 0; i < cmd.size(); i++) {
    if (i > 0) s += ' ';
    s += cmd[i].text;
  }
  if (why) {
    s += '\n';
    s += Detail(why);
  }
  return s;
}

std::string ErrorInfo::Method() const {
  if (cmd.empty() || !cmd[0].is_text) return "";
  const std::string& t = cmd[0].text;
  auto pos = t.find(' ');
  // A space at index 0 or 1 does not end the word: "open file" gives "open", but "a file" stays
  // whole.
  return pos != std::string::npos && pos > 1 ? t.substr(0, pos) : t;
}

std::string PlainErrorInfo::ErrorDetail() const {
  std::string s = " ==> " + err.Message() + " ~ ";
  for (size_t i = 0; i < cmd.size(); i++) {
    // A space goes only between two values that are both not text: "n=", 3, 4 prints as "n=3 4".
    if (i > 0 && !cmd[i - 1].is_text && !cmd[i].is_text) s += ' ';
    s += cmd[i].text;
  }
  if (why) {
    s += '\n';
    s += Detail(why);
  }
  return s;
}

std::string PlainErrorInfo::Method() const {
  if (cmd.empty() || !cmd[0].is_text) return "";
  return cmd[0].text;
}

void LogRecord(const RecordBase& r, int level, std::string_view reqId,
               const std::source_location& where) {
  log::Std().Output(reqId, level, where, r.LogMessage());
}

}  // namespace kestro::errors

namespace kestro::errors {

Error Innermost(const Error& err) {
  Error e = err;
  while (auto* r = e.As<RecordBase>()) {
    if (!r->why) return r->err;
    e = r->why;
  }
  return e;
}

int NumberOf(const Error& err) {
  // The outer record's cause outranks the deeper failure: cause 5 over a reason numbered 2 gives
  // 5, and a cause without a number gives 2.
  if (int n = Bare(Err(err)).Errno()) return n;
  return Bare(Innermost(err)).Errno();
}

std::string Explain(const Error& err) {
  std::string words;
  Error e = err;
  while (auto* r = e.As<RecordBase>()) {
    // The deepest record that says something in words: not the name of a
    // step that failed ("x.Open failed").
    std::string text;
    for (auto& c : r->cmd)
      if (c.is_text) text += (text.empty() ? "" : " ") + c.text;
    // Deeper words replace earlier ones, but a step name does not: "cannot sync" above "x.Open
    // failed" stays "cannot sync".
    if (!text.empty() && !text.ends_with("failed") && !text.ends_with("failed:")) words = text;
    if (!r->why) break;
    e = r->why;
  }
  return words.empty() ? Innermost(err).Message() : words;
}

}  // namespace kestro::errors
