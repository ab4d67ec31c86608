// Error values that travel between modules.
//
// An Error is a cheap, immutable, shareable handle; a default-constructed
// Error means "no error". Three kinds exist:
//   - bare operating-system errors (Errno), compared by number, the only kind
//     whose identity other modules rely on (ErrNoSuchEntry and friends);
//   - path errors of file operations ("open /x: no such file or directory"),
//     which keep the number but compare unequal to the bare value;
//   - records (ErrorInfo, PlainErrorInfo) that keep a root cause, the
//     operation with its arguments and the received error as the reason, so a
//     failure prints as a chain of " ==> " lines, newest first.
// Records are written only by Detail() right after creation and are
// read-only afterwards, so they may be passed between threads freely.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace kestro::errors {

class ErrorBase;

class Error {
 public:
  Error() = default;
  Error(std::shared_ptr<const ErrorBase> rep) : rep_(std::move(rep)) {}  // NOLINT

  explicit operator bool() const { return rep_ != nullptr; }
  // The message; "<nil>" for no error.
  std::string Message() const;
  // The number of a bare system error, 0 for every other error.
  int Errno() const;
  const ErrorBase* get() const { return rep_.get(); }
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(rep_.get());
  }

  // Bare system errors are equal when their numbers are; any other error
  // only equals itself.
  friend bool operator==(const Error& a, const Error& b);

 private:
  std::shared_ptr<const ErrorBase> rep_;
};

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The error this one stands for, or no error.
  virtual Error Cause() const { return {}; }
  virtual bool HasDetail() const { return false; }
  virtual std::string ErrorDetail() const { return {}; }
  virtual int Errno() const { return 0; }
};

// A plain error with a fixed message.
Error New(std::string msg);
// A bare system error; its message is the usual lower-case system text.
Error Errno(int num);
// An error equal to Errno(num) with a message of its own, for a kind of
// failure that borrows a number but not its system text.
Error Coded(int num, std::string msg);
// The lower-case system text of an error number ("no such file or directory").
std::string SysMessage(int num);

// An error of a file operation that names the operation and the path.
class PathError : public ErrorBase {
 public:
  PathError(std::string op, std::string path, int num)
      : op_(std::move(op)), path_(std::move(path)), num_(num) {}
  std::string Message() const override;
  int Num() const { return num_; }

 private:
  std::string op_, path_;
  int num_;
};
Error MakePathError(std::string op, std::string path, int num);
// A path error's bare number as an Errno; every other error unchanged.
Error Bare(const Error& err);

// One value of a record's command, in its default text form.
struct CmdValue {
  std::string text;
  bool is_text;

  CmdValue(const char* s) : text(s), is_text(true) {}  // NOLINT
  CmdValue(std::string s) : text(std::move(s)), is_text(true) {}  // NOLINT
  CmdValue(std::string_view s) : text(s), is_text(true) {}  // NOLINT
  CmdValue(const Error& e) : text(e.Message()), is_text(false) {}  // NOLINT
  CmdValue(bool b) : text(b ? "true" : "false"), is_text(false) {}  // NOLINT
  template <class T>
    requires std::is_arithmetic_v<T>
  CmdValue(T v) : text(fmt::format("{}", v)), is_text(false) {}  // NOLINT
  // Any other value: the caller gives its text form and says it is not text.
  static CmdValue Value(std::string s) { return CmdValue(std::move(s), false); }

 private:
  CmdValue(std::string s, bool t) : text(std::move(s)), is_text(t) {}
};

// Fields shared by both record kinds.
class RecordBase : public ErrorBase {
 public:
  Error err;  // root cause
  Error why;  // received error, may be a record
  std::vector<CmdValue> cmd;

  std::string Message() const override { return err.Message(); }
  Error Cause() const override { return err; }
  bool HasDetail() const override { return true; }
  // The operation word, or "" when there is none.
  virtual std::string Method() const = 0;
  std::string LogMessage() const;
};

class ErrorInfo : public RecordBase {
 public:
  std::string file = "???";
  int line = 0;
  std::string ErrorDetail() const override;
  std::string Method() const override;
};

class PlainErrorInfo : public RecordBase {
 public:
  std::string ErrorDetail() const override;
  std::string Method() const override;
};

// A freshly made record: attach the reason with Detail, then use it as an
// Error. The logging operations write LogMessage() to the standard logger.
template <class R>
class Record {
 public:
  explicit Record(std::shared_ptr<R> rep) : rep_(std::move(rep)) {}
  Record& Detail(const Error& why) {
    rep_->why = why;
    return *this;
  }
  operator Error() const { return Error(rep_); }  // NOLINT
  const R& operator*() const { return *rep_; }
  const R* operator->() const { return rep_.get(); }
  std::string ErrorDetail() const { return rep_->ErrorDetail(); }
  std::string LogMessage() const { return rep_->LogMessage(); }
  const Record& Warn(std::source_location where = std::source_location::current()) const {
    return Log(2, "", where);
  }
  const Record& LogWarn(std::string_view reqId,
                        std::source_location where = std::source_location::current()) const {
    return Log(2, reqId, where);
  }
  const Record& LogError(std::string_view reqId,
                         std::source_location where = std::source_location::current()) const {
    return Log(3, reqId, where);
  }
  const Record& Log(int level, std::string_view reqId,
                    std::source_location where = std::source_location::current()) const;

 private:
  std::shared_ptr<R> rep_;
};

// An error captured together with the call site that wraps it.
struct At {
  Error err;
  std::source_location loc;
  template <class E>
    requires std::is_convertible_v<const E&, Error>
  At(const E& e, std::source_location l = std::source_location::current())  // NOLINT
      : err(e), loc(l) {}
};

// The cause of an error: one level of Cause(), or the error itself.
Error Err(const Error& err);
// The detail text of any error.
std::string Detail(const Error& err);
// The failure at the bottom of a chain of records (following each record's
// reason), or the error itself when it is no record.
Error Innermost(const Error& err);
// The number an error stands for, however it was wrapped: its cause's (a
// record's root cause, a path error's number), else its innermost
// failure's; 0 when neither has one. The one way to ask what kind of
// failure an error is (proto's IsNoSuchEntry and friends ask it).
int NumberOf(const Error& err);
// What a person reads of an error: the words of the deepest record that
// explains it (not one that only names a step that failed), else the
// message of the innermost failure.
std::string Explain(const Error& err);

template <class... Args>
Record<ErrorInfo> Info(At at, Args&&... cmd) {
  auto r = std::make_shared<ErrorInfo>();
  r->err = Err(at.err);
  r->cmd = {CmdValue(std::forward<Args>(cmd))...};
  r->file = at.loc.file_name() ? at.loc.file_name() : "???";
  r->line = static_cast<int>(at.loc.line());
  return Record<ErrorInfo>(std::move(r));
}

template <class... Args>
Record<PlainErrorInfo> PlainInfo(const Error& err, Args&&... cmd) {
  auto r = std::make_shared<PlainErrorInfo>();
  r->err = Err(err);
  r->cmd = {CmdValue(std::forward<Args>(cmd))...};
  return Record<PlainErrorInfo>(std::move(r));
}

// Writes a record's LogMessage() to the standard logger.
void LogRecord(const RecordBase& r, int level, std::string_view reqId,
               const std::source_location& where);

template <class R>
const Record<R>& Record<R>::Log(int level, std::string_view reqId,
                                std::source_location where) const {
  LogRecord(*rep_, level, reqId, where);
  return *this;
}

// Common bare errors.
inline Error EINVALError() { return Errno(22); }

}  // namespace kestro::errors

template <>
struct fmt::formatter<kestro::errors::Error> : fmt::formatter<std::string> {
  auto format(const kestro::errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
