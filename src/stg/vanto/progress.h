// Progress of block uploads kept across runs, so that an upload cut off by
// a crash, a kill or a lost network goes on from its last finished block,
// and one cut off by a stop from its last chunk the service confirmed.
//
// One small JSON file per object key in a directory of the task's own,
// apart from the state store: the key, the identity of the file version
// being sent (device, inode, size, modification and change time), and the
// contexts of the blocks the service accepted, in full or up to an offset,
// with the SHA-1 of what it holds of each, against which the file is read
// again before a block is trusted.
// Progress for another version of the file is never used. Files are
// replaced by rename, so a crash leaves the old progress or the new one.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vantokit/resumable.h"

namespace kestro::vanto {

class UploadProgress {
 public:
  explicit UploadProgress(std::string dir);
  // The finished blocks recorded for this version of `key` (other entries
  // left empty); how many there are. *blocks must have the block count.
  int Load(const std::string& key, const std::string& identity, int64_t fsize,
           std::vector<vantokit::resumable::BlkputRet>* blocks);
  // Records the finished blocks among `blocks`.
  void Save(const std::string& key, const std::string& identity, int64_t fsize,
            const std::vector<vantokit::resumable::BlkputRet>& blocks);
  void Forget(const std::string& key);
  // Load's reading of a progress file's text.
  static int Parse(const std::string& text, const std::string& key, const std::string& identity,
                   int64_t fsize, std::vector<vantokit::resumable::BlkputRet>* blocks);
  const std::string& Dir() const { return dir_; }

 private:
  std::string pathOf(const std::string& key) const;
  // Once per run: progress untouched for longer than the service keeps
  // contexts is of no use.
  void sweepOnce();

  std::string dir_;
  std::mutex mu_;
  bool swept_ = false;
};

}  // namespace kestro::vanto
