// Uploads: form upload, and the block protocol (make-block, chunks,
// make-file).
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "reply.h"
#include "server.h"
#include "util.h"

namespace vantoemu {

using nlohmann::json;

// Streams the form through two callbacks, one at the start of each part and one for its bytes. The
// file goes to disk while its digest, CRC and size are built up, and the reply is chosen only
// after the reader returns.
void Emulator::handleForm(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
  if (fault("form", req, res)) return;
  if (!req.is_multipart_form_data()) {
    // The body is still unread here, so the connection cannot carry another request.
    res.set_header("Connection", "close");
    return Fail(res, 400, "multipart/form-data expected");
  }
  std::map<std::string, std::string> fields;
  std::string current;
  bool haveFile = false, rejected = false;
  int rejectCode = 0;
  std::string rejectMsg;
  int fd = -1;
  std::string id, path, mime;
  kestro::etag::Digest digest;
  uLong crc = crc32(0, nullptr, 0);
  int64_t size = 0;
  Token tok;
  // Returns false so a callback can return its result directly, which stops the reader. The
  // refusal is only remembered; res is filled after the descriptor is closed and the partial file
  // removed.
  auto reject = [&](int code, const std::string& msg) {
    rejected = true;
    rejectCode = code;
    rejectMsg = msg;
    return false;
  };
  // Token failures fill res themselves; keep what they said.
  auto rejectedBy = [&](bool ok) {
    // json::parse throws on text that is not JSON, so both checks must leave a JSON body in res
    // when they fail.
    if (!ok) reject(res.status, json::parse(res.body).value("error", "bad token"));
    return ok;
  };
  bool ok = reader(
      [&](const httplib::MultipartFormData& part) {
        current = part.name;
        if (part.name != "file") {
          if (fields.count(part.name)) return reject(400, "duplicate field " + part.name);
          // Creates the entry even if no bytes follow, so an empty field still counts as present
          // and a second part of that name is caught as a duplicate.
          fields[part.name];
          return true;
        }
        if (haveFile) return reject(400, "duplicate file");
        haveFile = true;
        // The credential and the key precede the file in a correct form.
        if (!fields.count("token")) return reject(401, "no token");
        if (!rejectedBy(checkToken(fields["token"], &tok, res))) return false;
        std::string key = fields.count("key") ? fields["key"] : tok.key;
        if (!rejectedBy(keyAllowed(tok, tok.bucket, key, res))) return false;
        mime = part.content_type;
        path = store_.NewDataFile(&id);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return reject(500, "cannot store");
        return true;
      },
      [&](const char* data, size_t len) {
        if (current == "file") {
          // size doubles as the write offset, so it moves on only after the write: pieces of 4096
          // and 100 bytes go to offsets 0 and 4096, leaving 4196.
          if (!PWriteAll(fd, data, len, size)) return reject(500, "cannot store");
          digest.Write(data, len);
          crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len));
          size += static_cast<int64_t>(len);
          return true;
        }
        std::string& v = fields[current];
        // A field can arrive in several pieces, so the limit covers the total: 65000 bytes held
        // plus 536 more fit, plus 537 do not.
        if (v.size() + len > 65536) return reject(400, "field too long");
        v.append(data, len);
        return true;
      });
  if (fd >= 0) ::close(fd);
  // path stays empty until a file part passes its checks. Returns before Commit must call this;
  // Commit itself disposes of the data file when it refuses an existing key.
  auto drop = [&] {
    if (!path.empty()) ::unlink(path.c_str());
  };
  if (!ok || rejected) {
    drop();
    res.set_header("Connection", "close");
    // The reader also returns false for a refusal made in a callback, so rejected separates that
    // from a body that failed to parse.
    if (rejected) return Fail(res, rejectCode, rejectMsg);
    return Fail(res, 400, "malformed multipart body");
  }
  if (!haveFile) {
    drop();
    return Fail(res, 400, "no file");
  }
  if (fields.count("crc32")) {
    uint64_t want;
    // A value above 32 bits is a malformed field (400), not a mismatch (406).
    if (!ParseUint(fields["crc32"], &want) || want > 0xFFFFFFFFu) {
      drop();
      return Fail(res, 400, "bad crc32");
    }
    if (want != crc) {
      drop();
      return Fail(res, 406, "crc32 not match");
    }
  }
  std::string key = fields.count("key") ? fields["key"] : tok.key;
  Object o{id, size, kestro::etag::EtagText(size, digest.Sum()), NowHns(),
           mime.empty() ? "application/octet-stream" : mime};
  int code = store_.Commit(tok.bucket, key, o, tok.insertOnly);
  if (code != kOK) return Fail(res, code, "file exists");
  // Comes after Commit, so the object is already stored when the normal reply is skipped.
  if (loseReply("form", res)) return;
  Reply(res, {{"hash", o.hash}, {"key", key}});
}

// The context is the block's id and generation, as in "id.2", and matches only until the next
// accepted chunk raises the generation. The checksum covers the whole block so far, while crc
// covers just the latest chunk. Under badcrc the XOR with a nonzero constant guarantees a wrong
// value.
void Emulator::blockReply(httplib::Response& res, const std::string& id, const Block& b,
                          uint32_t crc, bool badcrc) {
  auto sum = b.sha.Sum();
  Reply(res, {{"ctx", id + "." + std::to_string(b.gen)},
              {"checksum", B64(std::string(reinterpret_cast<const char*>(sum.data()), sum.size()))},
              {"crc32", badcrc ? (crc ^ 0x5a5a5a5au) : crc},
              {"offset", b.offset},
              {"host", opts_.upUrl}});
}

// Starts a block with its first chunk. The size in the URL is that of the whole block, so the
// chunk may be shorter. The block enters blocks_ only once its bytes are written, so a failed
// request leaves no context behind.
void Emulator::handleMkblk(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  bool badcrc = false;
  if (fault("mkblk", req, res, true, &badcrc)) return;
  res.set_header("Connection", "close");  // replaced below on success
  std::string auth = req.get_header_value("Authorization");
  Token tok;
  if (!auth.starts_with("UpToken ")) return Fail(res, 401, "bad token");
  if (!checkToken(auth.substr(8), &tok, res)) return;
  uint64_t size;
  if (!ParseUint(req.matches[1], &size) || size == 0 || size > kBlockSize)
    return Fail(res, 400, "bad block size");
  auto b = std::make_shared<Block>();
  b->size = static_cast<int64_t>(size);
  b->bucket = tok.bucket;
  std::string id;
  // Only the fresh id is wanted; the returned path is ignored and the bytes go to a temporary file
  // named after the id.
  store_.NewDataFile(&id);
  b->path = store_.TempPath("blk-" + id);
  int fd = ::open(b->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(res, 500, "cannot store");
  uLong crc = crc32(0, nullptr, 0);
  int64_t got = 0;
  bool tooLong = false;
  GatheredWriter w(fd, 0);
  bool ok = reader([&](const char* data, size_t len) {
    // The comma expression records the reason and yields false, which stops the reader. In a block
    // of 100 with 90 received, 10 more bytes fit and 11 do not.
    if (got + static_cast<int64_t>(len) > b->size) return tooLong = true, false;
    if (!w.Write(data, len)) return false;
    b->sha.Write(data, len);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len));
    got += static_cast<int64_t>(len);
    return true;
  });
  // The writer may still hold bytes, so they must be flushed before the descriptor closes and
  // before the chunk counts as stored.
  if (ok && !w.Flush()) ok = false;
  ::close(fd);
  if (!ok || got == 0) {
    ::unlink(b->path.c_str());
    return Fail(res, 400, tooLong ? "chunk past the block" : "bad chunk body");
  }
  b->offset = got;
  {
    std::lock_guard<std::mutex> g(mu_);
    b->used = std::chrono::steady_clock::now();
    blocks_[id] = b;
  }
  // The body was read to its end, so the connection can be kept.
  res.headers.erase("Connection");
  blockReply(res, id, *b, static_cast<uint32_t>(crc), badcrc);
}

// Appends a chunk to a block. Hash, offset and generation change only after the whole chunk is
// written, so after a failed body the same context and offset can be tried again, overwriting the
// partial bytes.
void Emulator::handleBput(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
  bool badcrc = false;
  if (fault("bput", req, res, true, &badcrc, true)) return;
  res.set_header("Connection", "close");
  std::string auth = req.get_header_value("Authorization");
  Token tok;
  if (!auth.starts_with("UpToken ")) return Fail(res, 401, "bad token");
  if (!checkToken(auth.substr(8), &tok, res)) return;
  std::string ctx = req.matches[1];
  auto dot = ctx.rfind('.');
  std::shared_ptr<Block> b;
  std::string id = dot == std::string::npos ? "" : ctx.substr(0, dot);
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = blocks_.find(id);
    // The shared pointer keeps the Block alive after mu_ is released, even if handleMkfile erases
    // it from the map.
    if (it != blocks_.end()) b = it->second;
  }
  if (!b) return Fail(res, 701, "invalid ctx");
  // One chunk of a block at a time: a late retry waits and then finds its
  // context stale.
  std::lock_guard<std::mutex> blockLock(b->mu);
  if (ctx.substr(dot + 1) != std::to_string(b->gen)) return Fail(res, 701, "invalid ctx");
  if (b->bucket != tok.bucket) return Fail(res, 403, "ctx of another bucket");
  uint64_t offset;
  if (!ParseUint(req.matches[2], &offset) || static_cast<int64_t>(offset) != b->offset)
    return Fail(res, 400, "offset mismatch");
  // Without O_TRUNC the earlier chunks survive, and without O_CREAT a file already unlinked by
  // handleMkfile is reported as a stale context.
  int fd = ::open(b->path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(res, 701, "invalid ctx");
  // Hashes into a copy, since bytes of a chunk that fails midway could not be taken back out of
  // b->sha.
  kestro::etag::Sha1 sha(b->sha);
  uLong crc = crc32(0, nullptr, 0);
  int64_t got = 0;
  bool tooLong = false;
  GatheredWriter w(fd, b->offset);
  bool ok = reader([&](const char* data, size_t len) {
    if (b->offset + got + static_cast<int64_t>(len) > b->size) return tooLong = true, false;
    if (!w.Write(data, len)) return false;
    sha.Write(data, len);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len));
    got += static_cast<int64_t>(len);
    return true;
  });
  if (ok && !w.Flush()) ok = false;
  ::close(fd);
  if (!ok || got == 0) return Fail(res, 400, tooLong ? "chunk past the block" : "bad chunk body");
  {
    // handleMkfile reads generation and offset under mu_ alone, so they change under it. The order
    // is b->mu, then mu_; taking b->mu while holding mu_ could deadlock.
    std::lock_guard<std::mutex> g(mu_);
    if (ctx.substr(dot + 1) != std::to_string(b->gen)) return Fail(res, 701, "invalid ctx");
    b->sha = sha;
    b->offset += got;
    b->gen++;
    b->used = std::chrono::steady_clock::now();
  }
  res.headers.erase("Connection");
  blockReply(res, id, *b, static_cast<uint32_t>(crc), badcrc);
}

// Joins finished blocks into one object. The body lists their latest contexts, separated by
// commas, in object order.
void Emulator::handleMkfile(const httplib::Request& req, httplib::Response& res) {
  if (fault("mkfile", req, res)) return;
  std::string auth = req.get_header_value("Authorization");
  Token tok;
  if (!auth.starts_with("UpToken ")) return Fail(res, 401, "bad token");
  if (!checkToken(auth.substr(8), &tok, res)) return;
  uint64_t fsize;
  if (!ParseUint(req.matches[1], &fsize)) return Fail(res, 400, "bad fsize");
  std::string mime = "application/octet-stream", key = tok.key;
  bool haveKey = tok.hasKey;
  // The path holds name/value pairs with Base64 values: "/key/Zm9v" sets the key to "foo". A last
  // name without a value is ignored, and so are unknown names, though their values must still
  // decode.
  auto segs = Split(req.matches[2].str().empty() ? "" : req.matches[2].str().substr(1), '/');
  for (size_t i = 0; i + 1 < segs.size(); i += 2) {
    std::string v;
    if (!B64Decode(segs[i + 1], &v)) return Fail(res, 400, "bad base64 in " + segs[i]);
    if (segs[i] == "mimeType") mime = v;
    // haveKey is separate from key, so an explicitly empty key still counts as given.
    if (segs[i] == "key") key = v, haveKey = true;
  }
  if (!haveKey) return Fail(res, 400, "no key");
  if (!keyAllowed(tok, tok.bucket, key, res)) return;
  if (req.body.empty()) return Fail(res, 400, "no ctx");
  std::vector<std::shared_ptr<Block>> blocks;
  std::vector<std::string> ids;
  {
    // One lock spans all the checks, so the contexts are judged against a single state of blocks_.
    std::lock_guard<std::mutex> g(mu_);
    for (auto& ctx : Split(req.body, ',')) {
      auto dot = ctx.rfind('.');
      auto it = dot == std::string::npos ? blocks_.end() : blocks_.find(ctx.substr(0, dot));
      if (it == blocks_.end() || ctx.substr(dot + 1) != std::to_string(it->second->gen))
        return Fail(res, 701, "invalid ctx");
      if (it->second->offset != it->second->size) return Fail(res, 400, "incomplete block");
      if (it->second->bucket != tok.bucket) return Fail(res, 403, "ctx of another bucket");
      blocks.push_back(it->second);
      ids.push_back(it->first);
    }
  }
  int64_t total = 0;
  for (size_t i = 0; i < blocks.size(); i++) {
    // Sizes of kBlockSize, kBlockSize, 10 pass; kBlockSize, 10, kBlockSize fail at the second.
    if (i + 1 < blocks.size() && blocks[i]->size != kBlockSize)
      return Fail(res, 400, "only the last block may be short");
    total += blocks[i]->size;
  }
  if (total != static_cast<int64_t>(fsize)) return Fail(res, 400, "fsize mismatch");
  // The object is its blocks' files, linked in order into a directory of
  // its own: assembling it copies nothing.
  std::string id;
  std::string dir = store_.NewDataDir(&id);
  if (dir.empty()) return Fail(res, 500, "cannot store");
  kestro::etag::Sha1 fold;
  std::array<unsigned char, 20> single{};
  for (size_t i = 0; i < blocks.size(); i++) {
    auto d = blocks[i]->sha.Sum();
    single = d;
    fold.Write(d.data(), d.size());
    char name[32];
    // Zero padding makes name order equal block order: "000002" sorts before "000010", where "2"
    // would sort after "10".
    std::snprintf(name, sizeof name, "/%06zu", i);
    // Hard links need both paths on one filesystem. On failure only the new directory goes; the
    // blocks stay registered.
    if (::link(blocks[i]->path.c_str(), (dir + name).c_str()) != 0) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return Fail(res, 500, "cannot store");
    }
  }
  // One block uses its own SHA-1; several use the SHA-1 of their concatenated digests.
  std::string hash = blocks.size() == 1 ? kestro::etag::EtagText(total, single)
                                        : kestro::etag::EtagText(total, fold.Sum());
  Object o{id, total, hash, NowHns(), mime};
  int code = store_.Commit(tok.bucket, key, o, tok.insertOnly);
  {
    std::lock_guard<std::mutex> g(mu_);
    // The contexts are spent even if Commit refused, so repeating the request gives 701.
    for (auto& i : ids) blocks_.erase(i);
  }
  // Removes just the temporary names; the object's links keep the bytes.
  for (auto& b : blocks) ::unlink(b->path.c_str());
  if (code != kOK) return Fail(res, code, "file exists");
  if (loseReply("mkfile", res)) return;
  Reply(res, {{"hash", hash}, {"key", key}});
}


}  // namespace vantoemu
