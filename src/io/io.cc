/*
 * Moves bytes between readers, writers and file descriptors. CopyToFile first asks the reader to
 * copy inside the kernel and, where that is not possible, continues with the same buffered loop
 * that Copy uses, carrying the byte count over. FileReader keeps the last metadata it saw together
 * with a flag: its reads and kernel copies clear the flag, and Meta looks at the file again when
 * it is cleared. The system calls that move data are repeated when a signal interrupts them, and
 * other failures are returned as errors carrying the path.
 */
#include "io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace kestro::io {

namespace {
// Through `buf` until the end, or until *res holds `size` bytes (-1: no
// such bound).
void CopyThrough(Writer& w, Reader& r, char* buf, size_t bufSize, int64_t size, CopyResult* res) {
  for (;;) {
    const size_t want =
        size < 0 ? bufSize : std::min<size_t>(bufSize, static_cast<size_t>(size - res->n));
    if (want == 0) return;
    size_t got = 0;
    Error err = r.Read(buf, want, &got);
    // Bytes are written out before the read error is looked at, and if the write fails as well,
    // the write error alone is recorded.
    if (got > 0) {
      size_t wrote = 0;
      Error werr = w.Write(buf, got, &wrote);
      res->n += static_cast<int64_t>(wrote);
      if (werr) {
        res->writeErr = werr;
        return;
      }
    }
    if (err) {
      res->readErr = err;
      return;
    }
    if (got == 0) return;
  }
}
}  // namespace

// `bufSize` must be above zero: with 0 the loop ends at once, having copied nothing and reported
// no error.
CopyResult Copy(Writer& w, Reader& r, size_t bufSize) {
  CopyResult res;
  std::unique_ptr<char[]> buf(new char[bufSize]);
  CopyThrough(w, r, buf.get(), bufSize, -1, &res);
  return res;
}

CopyResult CopyToFile(int fd, const std::string& path, Reader& r, int64_t size) {
  CopyResult res;
  bool kernel = true;
  constexpr size_t kChunk = 8 << 20;  // a check for a change and a count between chunks
  while (kernel && (size < 0 || res.n < size)) {
    const size_t want = size < 0 ? kChunk : std::min<size_t>(kChunk, size - res.n);
    size_t got = 0;
    Error err;
    if (!r.CopyInto(fd, want, &got, &err)) {
      // Bytes from earlier chunks stay counted in res.n, and the buffered loop below takes up the
      // stream from there.
      kernel = false;
      break;
    }
    if (err) {
      int num = errors::Bare(err).Errno();
      // Across file systems, or one that cannot: nothing of this chunk
      // went, and a buffer carries the rest.
      if (num == EXDEV || num == EINVAL || num == EOPNOTSUPP || num == ENOSYS) {
        kernel = false;
        break;
      }
      // The copy's side: no room, or nowhere to write.
      if (num == ENOSPC || num == EDQUOT || num == EFBIG || num == EROFS || num == EBADF)
        res.writeErr = errors::MakePathError("write", path, num);
      else
        res.readErr = err;
      return res;
    }
    res.n += static_cast<int64_t>(got);
    // The source ended, possibly before `size` bytes; the caller sees that from res.n, not from an
    // error.
    if (got == 0) return res;
  }
  // Still set only when the requested size was reached, which includes a size of 0.
  if (kernel) return res;
  // Through a buffer of this thread's: small files cost no allocation.
  constexpr size_t kBuf = 256 * 1024;
  // Shared by the calls made on one thread, so r.Read must not itself call CopyToFile: the inner
  // copy would overwrite bytes the outer one has yet to write.
  thread_local std::unique_ptr<char[]> buf(new char[kBuf]);
  FdWriter w(fd, path);
  CopyThrough(w, r, buf.get(), kBuf, size, &res);
  return res;
}

// *out is set on failure too, and then holds what arrived before the error.
Error ReadAll(Reader& r, std::string* out) {
  StringWriter w;
  auto res = Copy(w, r, 64 * 1024);
  *out = std::move(w.s);
  return res.err();
}

Error StringReader::Read(char* p, size_t n, size_t* got) {
  // At the end this is 0, which is how the end of the stream is reported.
  size_t k = std::min(n, s_.size() - off_);
  std::memcpy(p, s_.data() + off_, k);
  off_ += k;
  *got = k;
  return {};
}

FileReader::~FileReader() {
  // Close sets fd_ to -1, so a descriptor that was closed explicitly is not closed a second time.
  if (fd_ >= 0) ::close(fd_);
}

Error FileReader::Read(char* p, size_t n, size_t* got) {
  *got = 0;
  fresh_.store(false, std::memory_order_relaxed);
  for (;;) {
    // One successful call is enough: it may give fewer than n bytes, and 0 is the end.
    ssize_t k = ::read(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errors::MakePathError("read", path_, errno);
    }
    *got = static_cast<size_t>(k);
    return {};
  }
}

std::string FileReader::Identity() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return "";
  // The separators keep neighbouring numbers from running together. Nanoseconds are not padded (5
  // ns gives ".5"), so the text is fit for comparing, not for reading back as a time.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

Error ReadSmallFile(const std::string& path, size_t cap, std::string* out) {
  // O_NONBLOCK lets the open of a FIFO return without a writer, so that the file type can be
  // checked at all.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::MakePathError("open", path, errno);
  // Owns the descriptor from here on, so each return below closes it.
  FileReader f(fd, path);
  struct stat st;
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return errors::MakePathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return errors::New(path + " is not a regular file");
  auto tooLarge = [&] { return errors::New(fmt::format("{} is larger than {} bytes", path, cap)); };
  if (static_cast<uint64_t>(st.st_size) > cap) return tooLarge();
  // Sized by the file, read to its end: it may have grown since.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    size_t got = 0;
    if (Error err = f.ReadAt(text.data() + have, text.size() - have, static_cast<int64_t>(have),
                             &got))
      return err;
    have += got;
    if (have > cap) return tooLarge();
    // ReadAt stops short only at the end of the file, so a spare byte left over proves the end was
    // reached. A file of 10 bytes gets a buffer of 11 and is done in one round; if it has grown to
    // 11 or more, the buffer is full and the loop goes on.
    if (have < text.size()) break;
    // One byte beyond the cap is enough to notice an excess. As `have` is at most `cap` here, the
    // buffer does grow.
    text.resize(std::min(text.size() * 2, cap + 1));
  }
  text.resize(have);
  *out = std::move(text);
  return {};
}

// Only the flag is atomic. seen_ is a plain struct, so calls of Seen and Meta must not overlap.
void FileReader::Seen(const struct stat& st) {
  seen_.mode = st.st_mode;
  seen_.mtimeSec = st.st_mtim.tv_sec;
  seen_.mtimeNsec = st.st_mtim.tv_nsec;
  seen_.atimeSec = st.st_atim.tv_sec;
  seen_.atimeNsec = st.st_atim.tv_nsec;
  seen_.ctimeSec = st.st_ctim.tv_sec;
  seen_.ctimeNsec = st.st_ctim.tv_nsec;
  seen_.size = st.st_size;
  fresh_.store(true, std::memory_order_relaxed);
}

bool FileReader::Meta(FileMeta* m) {
  if (!fresh_.load(std::memory_order_relaxed)) {
    // Reading moves the access time: looked at again after a read.
    struct stat st;
    // On failure *m is left as it was.
    if (::fstat(fd_, &st) != 0) return false;
    Seen(st);
  }
  *m = seen_;
  return true;
}

bool FileReader::CopyInto(int fd, size_t n, size_t* got, Error* err) {
  *got = 0;
  fresh_.store(false, std::memory_order_relaxed);
  for (;;) {
    // The null offsets make the kernel use and advance the offsets of both files, so the next
    // call, or a plain Read after it, continues where this one stopped.
    ssize_t k = ::copy_file_range(fd_, nullptr, fd, nullptr, n, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      *err = errors::MakePathError("copy", path_, errno);
      // True even on failure: it says that the kernel copy was tried, and *err tells how it went.
      return true;
    }
    *got = static_cast<size_t>(k);
    return true;
  }
}

// Repeats short reads until n bytes are there, so fewer without an error means the end of the
// file. pread leaves the file offset alone, so reads at offsets do not disturb Read or each other.
Error FileReader::ReadAt(char* p, size_t n, int64_t off, size_t* got) {
  *got = 0;
  fresh_.store(false, std::memory_order_relaxed);
  while (*got < n) {
    ssize_t k = ::pread(fd_, p + *got, n - *got, off + static_cast<int64_t>(*got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return errors::MakePathError("read", path_, errno);
    }
    if (k == 0) break;
    *got += static_cast<size_t>(k);
  }
  return {};
}

Error FileReader::Close() {
  if (fd_ < 0) return errors::MakePathError("close", path_, EBADF);
  int rc = ::close(fd_);
  // Cleared even when close reports an error: Linux has released the number by then, and closing
  // it again could hit a file opened since.
  fd_ = -1;
  return rc == 0 ? Error() : errors::MakePathError("close", path_, errno);
}

Error FdWriter::Write(const char* p, size_t n, size_t* wrote) {
  *wrote = 0;
  while (*wrote < n) {
    // The kernel may take part of the data, so the rest is offered again. After an error *wrote
    // still counts what was taken, which CopyThrough adds to its total.
    ssize_t k = ::write(fd_, p + *wrote, n - *wrote);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errors::MakePathError("write", path_, errno);
    }
    *wrote += static_cast<size_t>(k);
  }
  return {};
}

}  // namespace kestro::io
