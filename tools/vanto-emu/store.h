// The emulator's persistent buckets.
//
// Object bytes live under <root>/data with generated names: a file for a
// form upload, a directory of its blocks' files, in order, for a block
// upload (assembled without copying a byte). Keys are arbitrary bytes and
// never become paths. The index (bucket, key -> object
// record) is an append-only journal, <root>/index.log, replayed at start-up,
// so a restarted emulator serves the same objects; a record torn by a crash
// is skipped, and files of uploads that a crash cut off are removed at
// start-up. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantoemu {

struct Object {
  std::string id;  // data file (or directory of parts) name
  int64_t fsize = 0;
  std::string hash;
  int64_t putTime = 0;  // 100-ns units since the epoch
  std::string mimeType;
};

// Service status codes.
enum Code { kOK = 200, kNoSuchEntry = 612, kEntryExists = 614 };

class Store {
 public:
  // Opens or creates the store under `root`; false with a message on failure.
  bool Open(const std::string& root, std::string* err);

  // A fresh data file path for an object being written, and its id.
  std::string NewDataFile(std::string* id);
  // A fresh directory for the parts of an object being assembled, and its
  // id; "" when it cannot be made.
  std::string NewDataDir(std::string* id);
  std::string DataPath(const std::string& id) const { return root_ + "/data/" + id; }
  std::string TempPath(const std::string& name) const { return root_ + "/tmp/" + name; }

  std::optional<Object> Get(const std::string& bucket, const std::string& key);
  std::vector<std::pair<std::string, Object>> List(const std::string& bucket);
  // Stores the object (its data file already written); with insertOnly an
  // existing key gives kEntryExists and the data file is removed.
  int Commit(const std::string& bucket, const std::string& key, Object obj, bool insertOnly);
  int Delete(const std::string& bucket, const std::string& key);
  int Move(const std::string& b1, const std::string& k1, const std::string& b2,
           const std::string& k2);
  int Copy(const std::string& b1, const std::string& k1, const std::string& b2,
           const std::string& k2);
  int ChangeMime(const std::string& bucket, const std::string& key, const std::string& mime);
  // The badcopy fault: the object's bytes are no longer what it was stored
  // with (its hash, as a stat tells it, differs).
  int Damage(const std::string& bucket, const std::string& key);
  // While a thread holds a Batch, it holds the store: its operations are
  // applied one after another with no other thread's between them, and
  // their records wait in memory and reach the journal in one write when
  // the batch ends. A reply leaves only after that.
  class Batch {
   public:
    explicit Batch(Store& s);
    ~Batch();

   private:
    Store& s_;
  };

 private:
  // The store's lock, or none where the thread's batch holds it already.
  std::unique_lock<std::mutex> lock();
  void journal(const std::string& line);
  void flushLocked();
  std::string pending_;  // records not yet written, guarded by mu_
  void removeOrphans();
  // Removes an object's bytes: its file, or its directory of parts.
  void removeData(const std::string& id);
  void put(const std::string& bucket, const std::string& key, const Object& obj);
  void erase(const std::string& bucket, const std::string& key);

  std::mutex mu_;
  std::string root_;
  int log_ = -1;
  uint64_t seq_ = 0;
  std::map<std::string, std::map<std::string, Object>> buckets_;
};

}  // namespace vantoemu
