#include <leveldb/cache.h>
#include <leveldb/db.h>

#include <mutex>

#include "db/db.h"

namespace kestro::db {
namespace {

// One small block cache for every store of the process.
leveldb::Cache* Cache() {
  static leveldb::Cache* c = leveldb::NewLRUCache(2 << 20);
  return c;
}

Error FromStatus(const leveldb::Status& s) {
  if (s.ok()) return {};
  if (s.IsNotFound()) return ErrNotFound();
  return errors::New(s.ToString());
}

class LevelDB : public DB {
 public:
  explicit LevelDB(leveldb::DB* db) : db_(db) {}
  ~LevelDB() override { Close(); }

  Error Close() override {
    db_.reset();
    return {};
  }
  Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> g(writeMu_);
    return FromStatus(db_->Delete(leveldb::WriteOptions(), key));
  }
  Error Get(const std::string& key, std::string* value) override {
    return FromStatus(db_->Get(leveldb::ReadOptions(), key, value));
  }
  Error Put(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> g(writeMu_);
    return FromStatus(db_->Put(leveldb::WriteOptions(), key, value));
  }
  Error ForEachKey(const std::function<void(const std::string&)>& fn) override {
    leveldb::ReadOptions ro;
    ro.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) fn(it->key().ToString());
    return FromStatus(it->status());
  }
  Error ForEachKeyWithPrefix(const std::string& prefix,
                             const std::function<void(const std::string&)>& fn) override {
    leveldb::ReadOptions ro;
    ro.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
      fn(it->key().ToString());
    return FromStatus(it->status());
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
  // Writers one at a time: the store would queue concurrent writers and
  // wake each through a condition variable of its own, which costs the
  // workers of a fast local sync more than waiting on one lock.
  std::mutex writeMu_;
};

}  // namespace

Error OpenFile(const std::string& path, std::unique_ptr<DB>* out) {
  leveldb::Options opts;
  opts.create_if_missing = true;
  // Point reads and writes of short values: a small memtable and cache keep
  // the process small whatever the number of keys.
  opts.write_buffer_size = 1 << 20;
  opts.block_cache = Cache();
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(opts, path, &raw);
  if (!s.ok()) {
    std::string text = s.ToString();
    if (s.IsIOError() && text.find("/LOCK") != std::string::npos)
      return errors::New("another kestro run is using this task's state store " + path +
                         " (" + text + ")");
    return errors::New(text);
  }
  *out = std::make_unique<LevelDB>(raw);
  return {};
}

}  // namespace kestro::db
