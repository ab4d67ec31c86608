// Bucket entry operations: stat, delete, move, copy, change of MIME type and
// their batch forms, each one signed POST to the resource-management host.
#pragma once

#include <string>
#include <vector>

#include "vantokit/rpc.h"

namespace kestro::vantokit::rs {

using errors::Error;

struct Entry {
  std::string Hash;
  int64_t Fsize = 0;
  int64_t PutTime = 0;
  std::string MimeType;
  std::string Customer;
};

struct EntryPath {
  std::string Bucket, Key;
};
struct EntryPathPair {
  EntryPath Src, Dest;
};
struct BatchItemRet {
  std::string Error;
  int Code = 0;
};
struct BatchStatItemRet {
  Entry Data;
  std::string Error;
  int Code = 0;
};

std::string URIStat(const std::string& bucket, const std::string& key);
std::string URIDelete(const std::string& bucket, const std::string& key);
std::string URIMove(const std::string& b1, const std::string& k1, const std::string& b2,
                    const std::string& k2);
std::string URICopy(const std::string& b1, const std::string& k1, const std::string& b2,
                    const std::string& k2);
std::string URIChangeMime(const std::string& bucket, const std::string& key,
                          const std::string& mime);

// Checked decoding of the replies (see reply.h): a stat reply, and the
// items of a batch of `ops` stats.
Error DecodeEntry(const nlohmann::json& j, Entry* out);
Error DecodeBatchStat(const nlohmann::json& j, size_t ops, std::vector<BatchStatItemRet>* out);

class Client {
 public:
  // conn must sign its requests; rsHost is the base URL.
  Client(rpc::Client conn, std::string rsHost) : Conn(std::move(conn)), host_(std::move(rsHost)) {}
  Error Stat(const std::string& bucket, const std::string& key, Entry* entry);
  Error Delete(const std::string& bucket, const std::string& key);
  Error Move(const std::string& b1, const std::string& k1, const std::string& b2,
             const std::string& k2);
  Error Copy(const std::string& b1, const std::string& k1, const std::string& b2,
             const std::string& k2);
  Error ChangeMime(const std::string& bucket, const std::string& key, const std::string& mime);
  // One request for many operations; per-item results in *ret, also when
  // the error reports that some items failed.
  Error Batch(nlohmann::json* ret, const std::vector<std::string>& ops);
  Error BatchStat(const std::vector<EntryPath>& entries, std::vector<BatchStatItemRet>* ret);
  Error BatchDelete(const std::vector<EntryPath>& entries, std::vector<BatchItemRet>* ret);
  Error BatchMove(const std::vector<EntryPathPair>& entries, std::vector<BatchItemRet>* ret);
  Error BatchCopy(const std::vector<EntryPathPair>& entries, std::vector<BatchItemRet>* ret);

  rpc::Client Conn;

 private:
  Error batchItems(const std::vector<std::string>& ops, std::vector<BatchItemRet>* ret);
  std::string host_;
};

}  // namespace kestro::vantokit::rs
