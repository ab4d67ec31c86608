// The destination's content etags of walked keys, asked for by batches a
// chunk at a time ahead of the workers (a run that compares files with the
// destination's copies), and kept until the worker of each key takes its
// own. The chunk being filled belongs to the scan (one thread); what is
// kept is shared with the workers under its own lock.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/proto.h"

namespace kestro::sync {

class WalkedEtags {
 public:
  // The scan's side: adds a walked key; true when the chunk is full (then
  // TakeChunk, ask, Keep, and hand the keys on).
  bool Add(const std::string& key) {
    chunk_.push_back(key);
    return chunk_.size() >= proto::kBatchMax;
  }
  std::vector<std::string> TakeChunk() { return std::move(chunk_); }
  // The answers of one batch, by destination key.
  void Keep(const std::vector<std::string>& destKeys, const std::vector<std::string>& etags) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < destKeys.size() && i < etags.size(); i++) etags_[destKeys[i]] = etags[i];
  }
  // The worker's side: the etag kept for destKey, taken; false when none
  // was kept or its batch could not say (then it is asked on its own).
  bool Take(const std::string& destKey, std::string* etag) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = etags_.find(destKey);
    if (it == etags_.end()) return false;
    *etag = std::move(it->second);
    etags_.erase(it);
    return *etag != proto::Destination::kEtagUnknown;
  }

 private:
  std::vector<std::string> chunk_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> etags_;
};

}  // namespace kestro::sync
