// A synchronous in-memory pipe: a write returns only when the reading side
// has taken all of its bytes (or closed). Either side can be closed with an
// error, which the other side then sees. One writer thread and one reader
// thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "io/io.h"

namespace kestro::io {

// The error of a write to a pipe whose reader closed without an error.
Error ErrClosedPipe();

class Pipe {
 public:
  class ReadEnd : public Reader {
   public:
    explicit ReadEnd(Pipe* p) : p_(p) {}
    Error Read(char* buf, size_t n, size_t* got) override { return p_->read(buf, n, got); }
    bool Meta(FileMeta* m) override {
      if (!p_->meta_) return false;
      *m = *p_->meta_;
      return true;
    }
   private:
    Pipe* p_;
  };
  class WriteEnd : public Writer {
   public:
    explicit WriteEnd(Pipe* p) : p_(p) {}
    Error Write(const char* buf, size_t n, size_t* wrote) override {
      return p_->write(buf, n, wrote);
    }
   private:
    Pipe* p_;
  };

  ReadEnd& reader() { return reader_; }
  // What the reading side tells of the file the bytes come from; set before
  // the reader starts.
  void SetMeta(const FileMeta& m) { meta_ = m; }
  WriteEnd& writer() { return writer_; }
  // Closes the writing side: readers see the end of data, or `err`.
  void CloseWrite(const Error& err = {});
  // Closes the reading side: writers fail with `err`, or ErrClosedPipe.
  void CloseRead(const Error& err = {});

 private:
  Error read(char* buf, size_t n, size_t* got);
  Error write(const char* buf, size_t n, size_t* wrote);

  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t len_ = 0;
  bool wclosed_ = false, rclosed_ = false;
  Error werr_, rerr_;
  std::optional<FileMeta> meta_;
  ReadEnd reader_{this};
  WriteEnd writer_{this};
};

// One member of the fan-out writer: remembers its first error and how many
// bytes it accepted.
struct OptimisticWriter {
  Writer* writer;
  Error err;
  int64_t written = 0;
};

// Writes every chunk to each healthy member in turn and always reports the
// whole chunk as written, so a failing member never stops the copy.
class OptimisticMultiWriter : public Writer {
 public:
  std::vector<OptimisticWriter> Writers;
  int64_t Fails = 0;
  Error Write(const char* p, size_t n, size_t* wrote) override;
};

}  // namespace kestro::io
