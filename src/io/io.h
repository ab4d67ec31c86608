// Byte streams.
//
// Reader::Read fills up to n bytes and reports how many it gave; a call that
// gives 0 bytes without an error is the end of the stream, and a call that
// fails gives none (*got is 0 with an error: what it may have read is not
// the stream's). A Writer accepts
// all bytes or reports an error together with how many it took.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "errors/errors.h"

namespace kestro::io {

using errors::Error;

// What a copy keeps of a file besides its bytes.
struct FileMeta {
  uint32_t mode = 0;     // permission bits (and the file type bits)
  int64_t mtimeSec = 0;  // modification time
  int64_t mtimeNsec = 0;
  int64_t atimeSec = 0;  // access time
  int64_t atimeNsec = 0;
  // The change time: moves with every write and every setting of the
  // modification time, so a rewrite that puts the time back still shows.
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  int64_t size = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Error Read(char* p, size_t n, size_t* got) = 0;
  // The metadata of the file read, as it is now; false when the stream is
  // no file (or wraps one it does not tell of).
  virtual bool Meta(FileMeta*) { return false; }
  // Copies up to n bytes of the stream into the file `fd` at its offset
  // inside the kernel, as Read would give them: *got 0 without an error at
  // the end. False when this stream cannot be copied so (nothing was
  // copied, *err untouched): the caller reads it instead.
  virtual bool CopyInto(int fd, size_t n, size_t* got, Error* err) {
    (void)fd, (void)n, (void)got, (void)err;
    return false;
  }
};

class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

// A reader that can also read at independent offsets (a regular file).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Error ReadAt(char* p, size_t n, int64_t off, size_t* got) = 0;
  // The same read, to check bytes sent before (a resumed upload) rather
  // than to send them: a reader that caps or counts what is sent leaves
  // these out.
  virtual Error CheckAt(char* p, size_t n, int64_t off, size_t* got) {
    return ReadAt(p, n, off, got);
  }
  // What tells this version of the content from any other (for a file: its
  // device, inode, size, modification and change time; a change in place
  // that puts the modification time back still moves the change time);
  // "" when nothing does.
  virtual std::string Identity() { return ""; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(const char* p, size_t n, size_t* wrote) = 0;
};

struct CopyResult {
  int64_t n = 0;
  Error readErr;
  Error writeErr;
  Error err() const { return readErr ? readErr : writeErr; }
};

// Copies r to its end into w through a buffer of `bufSize` bytes.
CopyResult Copy(Writer& w, Reader& r, size_t bufSize = 256 * 1024);

// Copies r into the file `fd` (named `path` in messages): inside the kernel
// where r offers it (Reader::CopyInto) and the file systems take it, else
// through this thread's buffer. With `size` >= 0 it stops once that many
// bytes went, without the read that would find the end (the caller knows
// the file's size afterwards, and calls again for a rest); with -1, at the
// end.
CopyResult CopyToFile(int fd, const std::string& path, Reader& r, int64_t size = -1);

// Reads the regular file `path` whole into *out when it holds at most `cap`
// bytes. A FIFO, device, directory or link to one fails at once without
// waiting ("... is not a regular file"), so does a larger file ("... is
// larger than N bytes"), even one that grows while it is read.
Error ReadSmallFile(const std::string& path, size_t cap, std::string* out);

// Reads r to its end into a string (tests and small inputs only).
Error ReadAll(Reader& r, std::string* out);

// A reader over bytes held in memory.
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Error Read(char* p, size_t n, size_t* got) override;
  Error Close() override { return {}; }

 private:
  std::string s_;
  size_t off_ = 0;
};

// A writer into a string.
class StringWriter : public Writer {
 public:
  Error Write(const char* p, size_t n, size_t* wrote) override {
    s.append(p, n);
    *wrote = n;
    return {};
  }
  std::string s;
};

// A reader and reader-at over an open file descriptor, which it owns.
// Meta answers from the last look at the file while nothing was read
// since (a look taken by the opener can be handed in with Seen).
class FileReader : public ReadCloser, public ReaderAt {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Error Read(char* p, size_t n, size_t* got) override;
  Error ReadAt(char* p, size_t n, int64_t off, size_t* got) override;
  Error Close() override;
  std::string Identity() override;
  bool Meta(FileMeta* m) override;
  bool CopyInto(int fd, size_t n, size_t* got, Error* err) override;
  // The file as the opener just saw it (fstat), for Meta.
  void Seen(const struct stat& st);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
  FileMeta seen_;
  // seen_ is the file as it is since the last read (reads at offsets may
  // come from several threads at once).
  std::atomic<bool> fresh_{false};
};

// A writer onto a file descriptor it does not own.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error Write(const char* p, size_t n, size_t* wrote) override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace kestro::io
