#include "etag/etag.h"
#include "log/log.h"
#include "sync/syncer.h"

namespace kestro::sync {

// With flattening, "a/x.txt" and "b/x.txt" both become "x.txt", so different source keys can share
// one destination name.
std::string keyOf(const std::string& key, bool ignoreDirStructure) {
  if (!ignoreDirStructure) return key;
  auto pos = key.rfind('/');
  return pos == std::string::npos ? key : key.substr(pos + 1);
}

namespace {

// Counts the bytes the destination reads, for the progress line, and
// gives up once the file is known to have changed.
class CountingReader : public io::Reader {
 public:
  CountingReader(io::Reader& r, std::atomic<int64_t>& n, RunStats::Transfer& file,
                 const std::atomic<bool>* changed, RateLimit* limit)
      : file_(file), r_(r), n_(n), changed_(changed), limit_(limit) {}
  Error Read(char* p, size_t n, size_t* got) override {
    if (Error err = check(got)) return err;
    Error err = r_.Read(p, n, got);
    if (!err && !count(*got)) err = proto::ErrInterrupted();  // not sent: the run stops
    if (err) *got = 0;
    return err;
  }
  bool Meta(io::FileMeta* m) override { return r_.Meta(m); }
  bool CopyInto(int fd, size_t n, size_t* got, Error* err) override {
    if (Error cerr = check(got)) {
      *err = cerr;
      return true;
    }
    if (!r_.CopyInto(fd, n, got, err)) return false;
    if (!*err && !count(*got)) *err = proto::ErrInterrupted();  // the run stops
    if (*err) *got = 0;
    return true;
  }

 protected:
  Error check(size_t* got) const {
    if (changed_ == nullptr || !changed_->load(std::memory_order_relaxed)) return {};
    *got = 0;
    return proto::ErrFileEditing();
  }
  // False when the run stops while the bytes wait for the cap.
  bool count(size_t got) {
    if (limit_ && !limit_->Take(static_cast<int64_t>(got))) return false;
    n_ += static_cast<int64_t>(got);
    file_.Sent(static_cast<int64_t>(got));
    return true;
  }
  RunStats::Transfer& file_;

 private:
  io::Reader& r_;
  std::atomic<int64_t>& n_;
  const std::atomic<bool>* changed_;
  RateLimit* limit_;
};

// The same for a stream that can also be read at offsets, which a
// destination may use to send blocks in parallel.
class CountingReaderAt : public CountingReader, public io::ReaderAt {
 public:
  CountingReaderAt(io::Reader& r, io::ReaderAt& at, std::atomic<int64_t>& n,
                   RunStats::Transfer& file, const std::atomic<bool>* changed,
                   RateLimit* limit)
      : CountingReader(r, n, file, changed, limit), at_(at) {}
  Error ReadAt(char* p, size_t n, int64_t off, size_t* got) override {
    if (Error err = check(got)) return err;
    Error err = at_.ReadAt(p, n, off, got);
    if (!err && !count(*got)) err = proto::ErrInterrupted();  // not sent: the run stops
    if (err) *got = 0;
    return err;
  }
  // Bytes sent before, read again to check them: at disk speed, and not
  // counted as sent (the cap is for bytes sent).
  Error CheckAt(char* p, size_t n, int64_t off, size_t* got) override {
    if (Error err = check(got)) return err;
    Error err = at_.CheckAt(p, n, off, got);
    if (err) return err;
    // The destination holds these already: done, though not sent now.
    if (checked_) *checked_ += static_cast<int64_t>(*got);
    file_.done += static_cast<int64_t>(*got);
    return err;
  }
  std::string Identity() override { return at_.Identity(); }
  std::atomic<int64_t>* checked_ = nullptr;

 private:
  io::ReaderAt& at_;
};

}  // namespace

Error putFile(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
              const std::string& destKey, PutInfo* info) {
  log::Info("Putting", log::Printable(srcKey));
  std::unique_ptr<io::ReadCloser> reader;
  int64_t fsize = 0;
  std::string mime;
  if (Error err = src.Open(srcKey, &reader, &fsize, &mime)) {
    if (info) info->sourceFailed = true;
    return err;
  }
  if (info) info->fsize = fsize;
  log::Debugf("Open {}: fsize: {} mime: {}\n", log::Printable(srcKey), fsize, mime);
  if (info && info->beforeSend) {
    if (Error err = info->beforeSend()) {
      reader->Close();
      return err;
    }
  }
  // The file as it is before any byte goes: if it is written while being
  // read, what went out may be neither the old content nor the new, even
  // when the writer puts size and modification time back.
  io::FileMeta before;
  const bool watched = reader->Meta(&before);
  Error err;
  if (info && info->stats) {
    auto transfer = info->stats->BeginTransfer(srcKey, fsize);
    const std::atomic<bool>* changed = info->changed.get();
    if (auto* at = dynamic_cast<io::ReaderAt*>(reader.get())) {
      CountingReaderAt counted(*reader, *at, info->stats->sentBytes, *transfer, changed,
                               info->limit);
      counted.checked_ = &info->stats->checkedBytes;
      err = dest.PutTelling(destKey, counted, fsize, mime, &info->etag);
    } else {
      CountingReader counted(*reader, info->stats->sentBytes, *transfer, changed,
                             info->limit);
      err = dest.PutTelling(destKey, counted, fsize, mime, &info->etag);
    }
    info->stats->EndTransfer(transfer);
    info->sent = transfer->sent.load();
    // However the destination words the failure, the cause was the change.
    if (err && changed && changed->load()) {
      reader->Close();
      return proto::ErrFileEditing();
    }
  } else {
    std::string etag;
    err = dest.PutTelling(destKey, *reader, fsize, mime, info ? &info->etag : &etag);
  }
  io::FileMeta after;
  if (!err && watched && reader->Meta(&after) &&
      (after.ctimeSec != before.ctimeSec || after.ctimeNsec != before.ctimeNsec ||
       after.size != before.size)) {
    reader->Close();
    return proto::ErrFileEditing();
  }
  reader->Close();
  if (err) return errors::Info(err, "putFile: dest.Put failed", log::Printable(srcKey)).Detail(err);
  return {};
}

Error deleteFile(proto::Destination& dest, const std::string& key) {
  log::Info("Deleting", log::Printable(key));
  Error err = dest.Delete(key);
  // A missing copy is the wanted result already, so repeating a deletion does no harm.
  if (!err || err == proto::ErrNoSuchEntry()) return {};
  return errors::Info(err, "deleteFile: dest.Delete failed", log::Printable(key)).Detail(err);
}

bool hasSameFileOnDest(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
                       const std::string& destKey, const std::string* known) {
  // A known etag saves the request to the destination.
  std::string destKetag = known ? *known : dest.Ketag(destKey);
  // Must come before the comparison: calSrcKetag returns an empty string on failure, and two empty
  // etags would pass for the same file. It also spares hashing the source when there is no copy.
  if (destKetag.empty()) return false;
  uint32_t mode = 0;
  // The left side fills mode before the right side reads it. Mode 0 means unknown, and then
  // content alone decides.
  return destKetag == calSrcKetag(src, srcKey, &mode) &&
         (mode == 0 || dest.SameMode(destKey, mode));
}

// Reads the whole file to hash it. If it cannot be opened, *mode is left untouched, so callers set
// it beforehand.
std::string calSrcKetag(proto::Source& src, const std::string& srcKey, uint32_t* mode) {
  std::unique_ptr<io::ReadCloser> reader;
  int64_t fsize = 0;
  std::string mime;
  if (src.Open(srcKey, &reader, &fsize, &mime)) return "";
  std::string etag;
  Error err = etag::KetagOf(*reader, &etag);
  io::FileMeta meta;
  if (mode) *mode = reader->Meta(&meta) ? meta.mode : 0;
  reader->Close();
  return err ? "" : etag;
}

}  // namespace kestro::sync
