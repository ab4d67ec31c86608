// Resumable block upload: the file is cut into 4 MiB blocks, each opened by
// a make-block request carrying its first chunk and continued by chunk
// uploads; a make-file request assembles the blocks. Block tasks run on a
// process-wide pool of four workers (queue of 16), read the file at their
// own offsets, check the service's CRC-32 of every chunk and retry.
//
// A chunk whose reply shows a CRC mismatch, or an offset that is not the
// chunk's end, uses up one of that chunk's attempts; the service then holds
// bytes we cannot vouch for, so the block is begun again with make-block.
// Replies are decoded with checks: a malformed one fails the attempt.
//
// Every block's SHA-1 is taken from the bytes as they are sent; a block
// handed in as already complete (resumed from an earlier run) is read again
// and must match the SHA-1 recorded with it, else it is sent again. The
// make-file reply's "hash" must equal the content etag folded from those
// block digests: the upload succeeds only when the service stored exactly
// the bytes read.
// A file whose size changes under the upload fails with ErrFileChanged
// before make-file, so a cut or padded object is never assembled.
#pragma once

#include <atomic>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "etag/etag.h"
#include "vantokit/rpc.h"

namespace kestro::vantokit::resumable {

using errors::Error;

constexpr int64_t kBlockSize = 4 * 1024 * 1024;

struct Settings {
  int Workers = 4;  // blocks of one file at once
  int ChunkSize = 256 * 1024;
  int TryTimes = 3;
};
const Settings& settings();

struct BlkputRet {
  std::string Ctx;
  std::string Checksum;
  uint32_t Crc32 = 0;
  uint32_t Offset = 0;
  std::string Host;
  // Hex SHA-1 of the block's bytes, set by the client once the block is
  // complete; kept with resumed progress, never sent or received.
  std::string Sha1;
};

struct PutExtra {
  std::map<std::string, std::string> Params;
  std::string MimeType;
  int ChunkSize = 0;
  int TryTimes = 0;
  std::vector<BlkputRet>* Progresses = nullptr;
  std::function<void(int, int, const BlkputRet&)> Notify;
  std::function<void(int, int, const Error&)> NotifyErr;
  // Once set, no block is begun: the blocks in flight finish, and Put
  // fails with ErrStopped (the progress of the finished ones stays).
  const std::atomic<bool>* Stop = nullptr;
  // A budget of requests shared with other transfers: the first block runs
  // on the transfer's own request, each further one at once only while
  // TakeMore grants one, given back by GiveBack when it ends (at most
  // Workers at once either way). Unset: Workers at once. Busy is told of
  // every attempt the service refused as too busy or let time out.
  std::function<bool()> TakeMore;
  std::function<void()> GiveBack;
  std::function<void()> Busy;
};

Error ErrInvalidPutProgress();
Error ErrPutFailed();
Error ErrUnmatchedChecksum();
Error ErrStopped();
using rpc::ErrFileChanged;

// Uploads fsize bytes of f (read at offsets, concurrently) as `key`.
Error Put(const std::string& upHost, nlohmann::json* ret, const std::string& uptoken,
          const std::string& key, io::ReaderAt& f, int64_t fsize, const PutExtra* extra);

// Checked decoding of a make-block or chunk reply (`what` names it in the
// error); *ret changes only when the reply is sound. A "ctx" may hold only
// the characters of URL-safe Base64 and ".", ":" (it goes into a path).
Error DecodeBlkput(const nlohmann::json& j, const std::string& what, BlkputRet* ret);

// The steps, for tests.
Error Mkblock(rpc::Client& c, const std::string& upHost, BlkputRet* ret, int blockSize,
              io::Reader& body, int size);
Error Blockput(rpc::Client& c, const std::string& upHost, BlkputRet* ret, io::Reader& body,
               int size);
// A reply's "host" is followed only when it is http(s) and names `upHost`
// (same host and port) or a host of its parent domain, never from https
// down to http: the chunks and the upload token go there.
Error CheckUploadHost(const std::string& host, const std::string& upHost);
// *sum is the SHA-1 of the block's bytes the service accepted so far; a
// record whose offset it does not cover is checked against the file first.
Error ResumableBlockput(rpc::Client& c, const std::string& upHost, BlkputRet* ret,
                        io::ReaderAt& f, int blkIdx, int blkSize, const PutExtra& extra,
                        etag::Sha1* sum);
// Hex text of a digest.
std::string HexOf(const std::array<unsigned char, 20>& sum);
// Sends make-file; succeeds only when the reply's "hash" is `etag`.
Error Mkfile(rpc::Client& c, const std::string& upHost, nlohmann::json* ret,
             const std::string& key, int64_t fsize, const PutExtra& extra,
             const std::vector<BlkputRet>& blocks, const std::string& etag);

}  // namespace kestro::vantokit::resumable
