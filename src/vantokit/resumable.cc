#include "vantokit/resumable.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "etag/etag.h"
#include "log/log.h"
#include "vantokit/auth.h"
#include "vantokit/reply.h"

namespace kestro::vantokit::resumable {
namespace {

// The process-wide worker pool: started on first use, never stopped.
class Pool {
 public:
  static Pool& Get() {
    static Pool* p = new Pool(settings());
    return *p;
  }
  void Queue(std::function<void()> task) {
    std::unique_lock<std::mutex> lk(mu_);
    notFull_.wait(lk, [&] { return tasks_.size() < cap_; });
    tasks_.push_back(std::move(task));
    notEmpty_.notify_one();
  }

 private:
  explicit Pool(const Settings& s) : cap_(static_cast<size_t>(s.TaskQsize)) {
    for (int i = 0; i < s.Workers; i++) std::thread([this] { work(); }).detach();
  }
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lk(mu_);
        notEmpty_.wait(lk, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
        notFull_.notify_one();
      }
      task();
    }
  }
  size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::function<void()>> tasks_;
};

// Reads n bytes of f from off, computing their CRC-32 on the way.
class SectionReader : public io::Reader {
 public:
  SectionReader(io::ReaderAt& f, int64_t off, int64_t n) : f_(f), off_(off), left_(n) {}
  Error Read(char* p, size_t n, size_t* got) override {
    *got = 0;
    if (left_ <= 0) return {};
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    Error err = f_.ReadAt(p, want, off_, got);
    if (err) return err;
    if (*got == 0) return ErrFileChanged();  // shorter than when the upload began
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(*got));
    off_ += static_cast<int64_t>(*got);
    left_ -= static_cast<int64_t>(*got);
    return {};
  }
  uint32_t Crc() const { return static_cast<uint32_t>(crc_); }

 private:
  io::ReaderAt& f_;
  int64_t off_, left_;
  uLong crc_ = crc32(0, nullptr, 0);
};

}  // namespace

Error DecodeBlkput(const nlohmann::json& j, const std::string& what, BlkputRet* ret) {
  using reply::Need;
  BlkputRet r;
  int64_t crc = 0, offset = 0;
  if (Error err = reply::Object(j, what)) return err;
  if (Error err = reply::String(j, "ctx", Need::Required, what, &r.Ctx)) return err;
  if (r.Ctx.empty()) return reply::Bad(what, "empty \"ctx\"");
  if (Error err = reply::String(j, "checksum", Need::Optional, what, &r.Checksum)) return err;
  if (Error err = reply::Int(j, "crc32", Need::Required, 0, UINT32_MAX, what, &crc)) return err;
  if (Error err = reply::Int(j, "offset", Need::Required, 0, kBlockSize, what, &offset))
    return err;
  if (Error err = reply::String(j, "host", Need::Required, what, &r.Host)) return err;
  r.Crc32 = static_cast<uint32_t>(crc);
  r.Offset = static_cast<uint32_t>(offset);
  *ret = std::move(r);
  return {};
}

const Settings& settings() {
  static const Settings s;
  return s;
}

Error ErrInvalidPutProgress() {
  static const Error e = errors::New("invalid put progress");
  return e;
}
Error ErrPutFailed() {
  static const Error e = errors::New("resumable put failed");
  return e;
}
Error ErrUnmatchedChecksum() {
  static const Error e = errors::New("unmatched checksum");
  return e;
}


Error Mkblock(rpc::Client& c, const std::string& upHost, BlkputRet* ret, int blockSize,
              io::Reader& body, int size) {
  nlohmann::json j;
  Error err = c.CallWith(&j, upHost + "/mkblk/" + std::to_string(blockSize),
                         "application/octet-stream", body, size);
  return err ? err : DecodeBlkput(j, "make-block reply", ret);
}

Error Blockput(rpc::Client& c, BlkputRet* ret, io::Reader& body, int size) {
  nlohmann::json j;
  std::string url = ret->Host + "/bput/" + ret->Ctx + "/" + std::to_string(ret->Offset);
  Error err = c.CallWith(&j, url, "application/octet-stream", body, size);
  return err ? err : DecodeBlkput(j, "chunk reply", ret);
}

Error ResumableBlockput(rpc::Client& c, const std::string& upHost, BlkputRet* ret,
                        io::ReaderAt& f, int blkIdx, int blkSize, const PutExtra& extra) {
  const int chunkSize = extra.ChunkSize;
  const int tries = std::max(1, extra.TryTimes);
  const int64_t base = static_cast<int64_t>(blkIdx) * kBlockSize;
  // A chunk whose reply shows a wrong CRC, or no progress, uses up one of
  // that chunk's attempts. The service then holds bytes we cannot vouch
  // for, so the block is begun again with make-block.
  std::map<uint32_t, int> badReplies;
  auto badReply = [&](uint32_t off, const Error& why) {
    *ret = BlkputRet();
    return ++badReplies[off] >= tries ? why : Error();
  };
  for (;;) {
    if (ret->Ctx.empty()) {
      int n = std::min(chunkSize, blkSize);
      SectionReader body(f, base, n);
      if (Error err = Mkblock(c, upHost, ret, blkSize, body, n)) return err;
      if (body.Crc() != ret->Crc32 || ret->Offset != static_cast<uint32_t>(n)) {
        log::Warn("ResumableBlockput: invalid checksum, retry");
        if (Error err = badReply(0, ErrUnmatchedChecksum())) return err;
        continue;
      }
      if (extra.Notify) extra.Notify(blkIdx, blkSize, *ret);
    }
    bool again = false;
    while (!again && ret->Offset < static_cast<uint32_t>(blkSize)) {
      const uint32_t off = ret->Offset;
      int n = std::min(chunkSize, blkSize - static_cast<int>(off));
      for (int attempt = 0;; attempt++) {
        SectionReader body(f, base + off, n);
        Error err = Blockput(c, ret, body, n);
        if (!err) {
          if (body.Crc() == ret->Crc32 && ret->Offset == off + static_cast<uint32_t>(n)) break;
          Error why = ErrUnmatchedChecksum();
          if (body.Crc() == ret->Crc32) {
            why = errors::New(fmt::format("chunk reply at offset {}, expected {}", ret->Offset,
                                          off + static_cast<uint32_t>(n)));
            log::Warn("ResumableBlockput: no progress -", why.Message());
          } else {
            log::Warn("ResumableBlockput: invalid checksum, retry");
          }
          if (Error e = badReply(off, why)) return e;
          again = true;
          break;
        }
        if (rpc::CodeOf(err) == 701) {
          ret->Ctx.clear();
          log::Warn("ResumableBlockput: invalid ctx, please retry");
          return err;
        }
        log::Warn("ResumableBlockput: bput failed -", err.Message());
        if (err == ErrFileChanged() || attempt + 1 >= tries) return err;
        log::Info("ResumableBlockput retrying ...");
      }
      if (!again && extra.Notify) extra.Notify(blkIdx, blkSize, *ret);
    }
    if (!again) return {};
  }
}

Error Mkfile(rpc::Client& c, const std::string& upHost, nlohmann::json* ret,
             const std::string& key, int64_t fsize, const PutExtra& extra,
             const std::vector<BlkputRet>& blocks) {
  std::string url = upHost + "/mkfile/" + std::to_string(fsize);
  if (!extra.MimeType.empty()) url += "/mimeType/" + etag::Base64Url(extra.MimeType);
  url += "/key/" + etag::Base64Url(key);
  for (auto& [k, v] : extra.Params) url += "/" + k + "/" + etag::Base64Url(v);
  std::string body;
  body.reserve(blocks.size() * 176);
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i > 0) body += ',';
    body += blocks[i].Ctx;
  }
  io::StringReader r(body);
  return c.CallWith(ret, url, "application/octet-stream", r, static_cast<int64_t>(body.size()));
}

Error Put(const std::string& upHost, nlohmann::json* ret, const std::string& uptoken,
          const std::string& key, io::ReaderAt& f, int64_t fsize, const PutExtra* extraIn) {
  Pool& pool = Pool::Get();
  PutExtra extra = extraIn ? *extraIn : PutExtra();
  int64_t blockCnt = (fsize + kBlockSize - 1) / kBlockSize;
  std::vector<BlkputRet> own;
  std::vector<BlkputRet>* progress = extra.Progresses;
  if (progress == nullptr) {
    own.resize(static_cast<size_t>(blockCnt));
    progress = &own;
  } else if (static_cast<int64_t>(progress->size()) != blockCnt) {
    return ErrInvalidPutProgress();
  }
  if (extra.ChunkSize == 0) extra.ChunkSize = settings().ChunkSize;
  if (extra.TryTimes == 0) extra.TryTimes = settings().TryTimes;

  rpc::Client client(
      std::make_shared<auth::UpTokenTransport>(uptoken, rpc::PlatformTransport()));
  std::mutex mu;
  std::condition_variable cv;
  int64_t finished = 0;
  std::atomic<int> failures{0};
  Error firstErr;
  for (int64_t i = 0; i < blockCnt; i++) {
    int blkSize = static_cast<int>(i + 1 == blockCnt ? fsize - i * kBlockSize : kBlockSize);
    int idx = static_cast<int>(i);
    pool.Queue([&, idx, blkSize] {
      BlkputRet& rec = (*progress)[static_cast<size_t>(idx)];
      Error err;
      for (int attempt = 0; attempt < std::max(1, extra.TryTimes); attempt++) {
        err = ResumableBlockput(client, upHost, &rec, f, idx, blkSize, extra);
        if (!err || err == ErrFileChanged()) break;
        if (attempt + 1 < std::max(1, extra.TryTimes)) log::Info("resumable.Put retrying ...");
      }
      if (err) {
        log::Warn("resumable.Put", idx, "failed:", err.Message());
        if (extra.NotifyErr) extra.NotifyErr(idx, blkSize, err);
        failures.fetch_add(1);
      }
      std::lock_guard<std::mutex> g(mu);
      if (err && !firstErr) firstErr = err;
      finished++;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return finished == blockCnt; });
  }
  if (failures.load() > 0) {
    if (firstErr == ErrFileChanged()) return firstErr;
    // The first block's failure stays the reason, so a caller can tell a
    // refused token from a flaky network.
    return errors::Info(ErrPutFailed(), "resumable.Put", key).Detail(firstErr);
  }
  // A file that grew during the upload would be stored cut short.
  char probe;
  size_t got = 0;
  if (!f.ReadAt(&probe, 1, fsize, &got) && got > 0) return ErrFileChanged();
  return Mkfile(client, upHost, ret, key, fsize, extra, *progress);
}

}  // namespace kestro::vantokit::resumable
