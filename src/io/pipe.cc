/*
 * Passes bytes from a writing thread to a reading thread without storing them: write publishes the
 * caller's buffer through data_ and len_, and read copies from it. mu_ guards that state and cv_
 * wakes whichever side waits. The fan-out writer keeps a failed member's error and skips it from
 * then on.
 */
#include "io/pipe.h"

#include <cstring>

namespace kestro::io {

Error ErrClosedPipe() {
  static const Error e = errors::New("io: read/write on closed pipe");
  return e;
}

void Pipe::CloseWrite(const Error& err) {
  std::lock_guard<std::mutex> g(mu_);
  if (!wclosed_) {
    wclosed_ = true;
    werr_ = err;
  }
  cv_.notify_all();
}

void Pipe::CloseRead(const Error& err) {
  std::lock_guard<std::mutex> g(mu_);
  if (!rclosed_) {
    rclosed_ = true;
    rerr_ = err ? err : ErrClosedPipe();
  }
  cv_.notify_all();
}

Error Pipe::read(char* buf, size_t n, size_t* got) {
  *got = 0;
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return len_ > 0 || wclosed_ || rclosed_; });
  if (rclosed_) return ErrClosedPipe();
  if (len_ > 0) {
    size_t k = std::min(n, len_);
    std::memcpy(buf, data_, k);
    data_ += k;
    len_ -= k;
    *got = k;
    // A 10-byte write read in steps of 4 takes 4, 4 and 2; only the last wakes the writer.
    if (len_ == 0) cv_.notify_all();
    return {};
  }
  return werr_;  // end of data, or the writer's error
}

Error Pipe::write(const char* buf, size_t n, size_t* wrote) {
  *wrote = 0;
  std::unique_lock<std::mutex> lk(mu_);
  if (wclosed_) return ErrClosedPipe();
  if (rclosed_) return rerr_;
  // An empty write would leave len_ at 0, with nothing to wake the reader for.
  if (n == 0) return {};
  data_ = buf;
  len_ = n;
  cv_.notify_all();
  cv_.wait(lk, [&] { return len_ == 0 || rclosed_; });
  *wrote = n - len_;
  // Kept before the reset: a remainder means the reader closed early.
  size_t left = len_;
  data_ = nullptr;
  len_ = 0;
  if (left > 0) return rerr_;
  return {};
}

Error OptimisticMultiWriter::Write(const char* p, size_t n, size_t* wrote) {
  for (auto& w : Writers) {
    if (w.err) continue;
    size_t k = 0;
    Error err = w.writer->Write(p, n, &k);
    w.written += static_cast<int64_t>(k);
    if (err) {
      w.err = err;
      Fails++;
    }
  }
  *wrote = n;
  return {};
}

}  // namespace kestro::io
