#include "vantokit/resumable.h"

#include <libpsl.h>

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

// The process-wide pool of block threads: a thread is made when a block
// comes and none is idle, and stays for the next (never stopped). How many
// blocks run at once is the callers' to bound (see Put).
class Pool {
 public:
  static Pool& Get() {
    static Pool* p = new Pool;
    return *p;
  }
  void Queue(std::function<void()> task) {
    std::lock_guard<std::mutex> g(mu_);
    tasks_.push_back(std::move(task));
    // Every task waiting has an idle thread to wake, or a new one.
    if (idle_ >= tasks_.size())
      notEmpty_.notify_one();
    else
      std::thread([this] { work(); }).detach();
  }

 private:
  Pool() = default;
  void work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      while (tasks_.empty()) {
        idle_++;
        notEmpty_.wait(lk);
        idle_--;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      task();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
};

// Reads n bytes of f from off, computing their CRC-32 on the way, and the
// SHA-1 of the block so far followed by them.
class SectionReader : public io::Reader {
 public:
  // `check`: the bytes are read to compare them with what was sent before,
  // not to send them.
  SectionReader(io::ReaderAt& f, int64_t off, int64_t n, const etag::Sha1& before,
                bool check = false)
      : f_(f), off_(off), left_(n), sha_(before), check_(check) {}
  Error Read(char* p, size_t n, size_t* got) override {
    *got = 0;
    if (left_ <= 0) return {};
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    Error err = check_ ? f_.CheckAt(p, want, off_, got) : f_.ReadAt(p, want, off_, got);
    if (err) {
      *got = 0;  // neither counted in the checksum nor to be sent
      return err;
    }
    if (*got == 0) return ErrFileChanged();  // shorter than when the upload began
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(*got));
    if (verify_) sha_.Write(p, *got);
    off_ += static_cast<int64_t>(*got);
    left_ -= static_cast<int64_t>(*got);
    return {};
  }
  uint32_t Crc() const { return static_cast<uint32_t>(crc_); }
  const etag::Sha1& Sha() const { return sha_; }

 private:
  io::ReaderAt& f_;
  int64_t off_, left_;
  uLong crc_ = crc32(0, nullptr, 0);
  etag::Sha1 sha_;
  const bool check_;
  const bool verify_ = check_ || reply::Verifying();
};

// A block recorded as complete by an earlier run: whether the file still
// holds the bytes it was made of (then *sum is their SHA-1).
Error StillTheSame(io::ReaderAt& f, int64_t base, int blkSize, const BlkputRet& rec,
                   etag::Sha1* sum, bool* same) {
  *same = false;
  // A whole block, or the part of one the service confirmed (a run cut off
  // mid-block): its bytes are read again and must be those sent.
  if (rec.Offset == 0 || rec.Offset > static_cast<uint32_t>(blkSize) || rec.Sha1.empty())
    return {};
  SectionReader r(f, base, static_cast<int>(rec.Offset), etag::Sha1(), true);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    size_t got = 0;
    if (Error err = r.Read(buf.data(), buf.size(), &got)) return err;
    if (got == 0) break;
  }
  if (HexOf(r.Sha().Sum()) != rec.Sha1) return {};
  *sum = r.Sha();
  *same = true;
  return {};
}

}  // namespace

namespace {

struct Origin {
  std::string scheme, host, port;
};

// "http(s)://host[:port][/]", nothing else (no user, path or query).
bool ParseOrigin(const std::string& url, Origin* o) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  o->scheme = url.substr(0, colon);
  if (o->scheme != "http" && o->scheme != "https") return false;
  std::string rest = url.substr(colon + 3);
  if (rest.ends_with('/')) rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@\\ ") != std::string::npos) return false;
  for (unsigned char c : rest)
    if (c < 0x21 || c >= 0x7f) return false;
  auto pc = rest.rfind(':');
  if (pc != std::string::npos && rest.find(']') == std::string::npos) {
    o->host = rest.substr(0, pc);
    o->port = rest.substr(pc + 1);
  } else {
    o->host = rest;
    o->port = "";
  }
  if (o->port.empty()) o->port = o->scheme == "https" ? "443" : "80";
  for (auto& c : o->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !o->host.empty();
}

// The domain whose hosts may take an upload meant for `host`: the host's
// parent ("up.example.com" -> "example.com") when that parent is still
// the owner's (at or below its registrable domain in the public suffix
// list: "up.co.uk" has none, "co.uk" belongs to no one); "" for an address
// or a name with no registrable part, which accept only themselves.
std::string ParentDomain(const std::string& host) {
  if (host.find_first_not_of("0123456789.") == std::string::npos ||
      host.find(':') != std::string::npos)
    return "";
  auto dot = host.find('.');
  if (dot == std::string::npos) return "";
  std::string parent = host.substr(dot + 1);
  // The list the system keeps up to date, else the one built in.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p ? p : psl_builtin();
  }();
  if (psl == nullptr) return "";
  const char* owner = psl_registrable_domain(psl, host.c_str());
  if (owner == nullptr) return "";
  std::string reg = owner;
  return parent == reg || parent.ends_with("." + reg) ? parent : "";
}

}  // namespace

Error CheckUploadHost(const std::string& host, const std::string& upHost) {
  // The next chunk, and the upload token with it, goes to this host: only
  // to the configured upload host or a sibling of it, never downgraded.
  Origin got, want;
  if (ParseOrigin(host, &got) && ParseOrigin(upHost, &want) &&
      (want.scheme == "http" || got.scheme == "https")) {
    if (got.host == want.host && got.port == want.port) return {};
    std::string parent = ParentDomain(want.host);
    if (!parent.empty() && got.host.ends_with("." + parent)) return {};
  }
  return reply::Bad("block reply",
                    fmt::format("\"host\" {:.80} is not the upload host {} or one of its domain",
                                nlohmann::json(host).dump(-1, ' ', true,
                                                          nlohmann::json::error_handler_t::replace),
                                upHost));
}

Error DecodeBlkput(const nlohmann::json& j, const std::string& what, BlkputRet* ret) {
  using reply::Need;
  BlkputRet r;
  int64_t crc = 0, offset = 0;
  if (Error err = reply::Object(j, what)) return err;
  if (Error err = reply::String(j, "ctx", Need::Required, what, &r.Ctx)) return err;
  if (r.Ctx.empty()) return reply::Bad(what, "empty \"ctx\"");
  // It goes into the next request's path as it is.
  static constexpr const char* kCtxChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=.:";
  if (r.Ctx.size() > 4096 || r.Ctx.find_first_not_of(kCtxChars) != std::string::npos)
    return reply::Bad(what, "\"ctx\" holds characters no context has");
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

std::string HexOf(const std::array<unsigned char, 20>& sum) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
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

Error ErrStopped() {
  static const Error e = errors::New("stopped before its last blocks");
  return e;
}


Error Mkblock(rpc::Client& c, const std::string& upHost, BlkputRet* ret, int blockSize,
              io::Reader& body, int size) {
  nlohmann::json j;
  BlkputRet r;
  Error err = c.CallWith(&j, upHost + "/mkblk/" + std::to_string(blockSize),
                         "application/octet-stream", body, size);
  if (!err) err = DecodeBlkput(j, "make-block reply", &r);
  if (!err) err = CheckUploadHost(r.Host, upHost);
  if (!err) *ret = std::move(r);
  return err;
}

Error Blockput(rpc::Client& c, const std::string& upHost, BlkputRet* ret, io::Reader& body,
               int size) {
  nlohmann::json j;
  BlkputRet r;
  std::string url = ret->Host + "/bput/" + ret->Ctx + "/" + std::to_string(ret->Offset);
  Error err = c.CallWith(&j, url, "application/octet-stream", body, size);
  if (!err) err = DecodeBlkput(j, "chunk reply", &r);
  if (!err) err = CheckUploadHost(r.Host, upHost);
  if (!err) *ret = std::move(r);
  return err;
}

Error ResumableBlockput(rpc::Client& c, const std::string& upHost, BlkputRet* ret,
                        io::ReaderAt& f, int blkIdx, int blkSize, const PutExtra& extra,
                        etag::Sha1* sum) {
  const int chunkSize = extra.ChunkSize;
  const int tries = std::max(1, extra.TryTimes);
  const int64_t base = static_cast<int64_t>(blkIdx) * kBlockSize;
  if (!ret->Ctx.empty() && sum->Len() != ret->Offset) {
    // Progress of an earlier run: the file may have been changed in place
    // since (same size, time put back), and the service would assemble old
    // bytes with new ones.
    bool same = false;
    if (Error err = StillTheSame(f, base, blkSize, *ret, sum, &same)) return err;
    if (!same) {
      log::Infof("Block {} differs from the one sent before; sending it again", blkIdx);
      *ret = BlkputRet();
      sum->Reset();
    }
  }
  // A chunk whose reply shows a wrong CRC, or no progress, uses up one of
  // that chunk's attempts. The service then holds bytes we cannot vouch
  // for, so the block is begun again with make-block.
  std::map<uint32_t, int> badReplies;
  auto badReply = [&](uint32_t off, const Error& why) {
    *ret = BlkputRet();
    sum->Reset();
    return ++badReplies[off] >= tries ? why : Error();
  };
  auto accepted = [&] {
    // The SHA-1 of what the service holds of the block so far: a block cut
    // off half-way can be checked and gone on with too.
    ret->Sha1 = HexOf(sum->Sum());
    if (extra.Notify) extra.Notify(blkIdx, blkSize, *ret);
  };
  for (;;) {
    if (ret->Ctx.empty()) {
      int n = std::min(chunkSize, blkSize);
      SectionReader body(f, base, n, etag::Sha1());
      if (Error err = Mkblock(c, upHost, ret, blkSize, body, n)) return err;
      if (body.Crc() != ret->Crc32 || ret->Offset != static_cast<uint32_t>(n)) {
        log::Warn("ResumableBlockput: invalid checksum, retry");
        if (Error err = badReply(0, ErrUnmatchedChecksum())) return err;
        continue;
      }
      *sum = body.Sha();
      accepted();
    }
    bool again = false;
    while (!again && ret->Offset < static_cast<uint32_t>(blkSize)) {
      const uint32_t off = ret->Offset;
      int n = std::min(chunkSize, blkSize - static_cast<int>(off));
      for (int attempt = 0;; attempt++) {
        SectionReader body(f, base + off, n, *sum);
        Error err = Blockput(c, upHost, ret, body, n);
        if (!err) {
          if (body.Crc() == ret->Crc32 && ret->Offset == off + static_cast<uint32_t>(n)) {
            *sum = body.Sha();
            break;
          }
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
        // Told by the caller once, not each attempt of each chunk (an
        // outage would fill the log).
        log::Debug("ResumableBlockput: bput failed -", err.Message());
        // Cut off by a stop: no other attempt (it would be cut off too,
        // after its head had gone).
        if (err == ErrFileChanged() || err == rpc::ErrCanceled() || attempt + 1 >= tries)
          return err;
        log::Debug("ResumableBlockput retrying ...");
      }
      if (!again) accepted();
    }
    if (!again) return {};
  }
}

Error Mkfile(rpc::Client& c, const std::string& upHost, nlohmann::json* ret,
             const std::string& key, int64_t fsize, const PutExtra& extra,
             const std::vector<BlkputRet>& blocks, const std::string& etag) {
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
  nlohmann::json reply;
  if (Error err =
          c.CallWith(&reply, url, "application/octet-stream", r, static_cast<int64_t>(body.size())))
    return err;
  if (Error err = reply::Uploaded(reply, "make-file reply", etag)) return err;
  if (ret) *ret = std::move(reply);
  return {};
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
  client.SetCancel(extra.Stop);
  std::mutex mu;
  std::condition_variable cv;
  int64_t finished = 0;
  std::atomic<int> failures{0};
  Error firstErr;
  // Each block's SHA-1 over the bytes the service accepted.
  std::vector<etag::Sha1> sums(static_cast<size_t>(blockCnt));
  // The block that holds the transfer's own request, and how many run.
  bool ownBusy = false;
  int running = 0;
  const int most = std::max(1, settings().Workers);
  auto runBlock = [&](int idx, int blkSize, bool own) {
    BlkputRet& rec = (*progress)[static_cast<size_t>(idx)];
    Error err;
    bool stopped = extra.Stop && extra.Stop->load();
    if (stopped) err = ErrStopped();
    for (int attempt = 0; !stopped && attempt < std::max(1, extra.TryTimes); attempt++) {
      err = ResumableBlockput(client, upHost, &rec, f, idx, blkSize, extra,
                              &sums[static_cast<size_t>(idx)]);
      if (!err || err == ErrFileChanged()) break;
      if (extra.Busy && rpc::IsBusy(err)) extra.Busy();
      // Cut off by a stop: what the service confirmed of it is kept.
      if (extra.Stop && extra.Stop->load()) {
        stopped = true;
        break;
      }
      if (attempt + 1 < std::max(1, extra.TryTimes)) log::Debug("resumable.Put retrying ...");
    }
    if (err && !stopped) {
      log::Debug("resumable.Put", idx, "failed:", err.Message());
      if (extra.NotifyErr) extra.NotifyErr(idx, blkSize, err);
      failures.fetch_add(1);
    }
    if (stopped) failures.fetch_add(1);
    if (!own && extra.GiveBack) extra.GiveBack();
    std::lock_guard<std::mutex> g(mu);
    if (err && !stopped && !firstErr) firstErr = err;
    if (own) ownBusy = false;
    running--;
    finished++;
    cv.notify_all();
  };
  {
    // The first block takes the transfer's own request; each further one
    // at once needs a request of the shared budget (without one, up to
    // Workers run). A request the budget frees elsewhere wakes no one
    // here, so the wait for one is short.
    std::unique_lock<std::mutex> lk(mu);
    for (int64_t i = 0; i < blockCnt;) {
      const bool own = !ownBusy;
      if (!own && !(running < most && (!extra.TakeMore || extra.TakeMore()))) {
        cv.wait_for(lk, std::chrono::milliseconds(extra.TakeMore ? 10 : 1000));
        continue;
      }
      if (own) ownBusy = true;
      running++;
      int blkSize = static_cast<int>(i + 1 == blockCnt ? fsize - i * kBlockSize : kBlockSize);
      int idx = static_cast<int>(i);
      pool.Queue([&runBlock, idx, blkSize, own] { runBlock(idx, blkSize, own); });
      i++;
    }
    cv.wait(lk, [&] { return finished == blockCnt; });
  }
  if (failures.load() > 0) {
    if (!firstErr) return ErrStopped();  // only blocks not begun
    if (firstErr == ErrFileChanged()) return firstErr;
    // The first block's failure stays the reason, so a caller can tell a
    // refused token from a flaky network.
    return errors::Info(ErrPutFailed(), "resumable.Put", key).Detail(firstErr);
  }
  // A file that grew during the upload would be stored cut short.
  char probe;
  size_t got = 0;
  if (!f.ReadAt(&probe, 1, fsize, &got) && got > 0) return ErrFileChanged();
  // The content etag of what was sent, folded from the block digests.
  std::string sent;
  if (blockCnt == 1) {
    sent = etag::EtagText(fsize, sums[0].Sum());
  } else {
    etag::Sha1 fold;
    for (auto& s : sums) {
      auto d = s.Sum();
      fold.Write(d.data(), d.size());
    }
    sent = etag::EtagText(fsize, fold.Sum());
  }
  return Mkfile(client, upHost, ret, key, fsize, extra, *progress, sent);
}

}  // namespace kestro::vantokit::resumable
