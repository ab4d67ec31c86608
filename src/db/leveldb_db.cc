#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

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
  LevelDB(leveldb::DB* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~LevelDB() override { Close(); }

  Error Close() override {
    db_.reset();
    return {};
  }
  Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> g(writeMu_);
    if (broken_) return broken_;
    return written(db_->Delete(leveldb::WriteOptions(), key));
  }
  Error Get(const std::string& key, std::string* value) override {
    return FromStatus(db_->Get(leveldb::ReadOptions(), key, value));
  }
  Error Put(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> g(writeMu_);
    if (broken_) return broken_;
    return written(db_->Put(leveldb::WriteOptions(), key, value));
  }
  Error Rename(const std::string& oldKey, const std::string& newKey,
               const std::string& value) override {
    leveldb::WriteBatch batch;
    batch.Delete(oldKey);
    batch.Put(newKey, value);
    std::lock_guard<std::mutex> g(writeMu_);
    if (broken_) return broken_;
    return written(db_->Write(leveldb::WriteOptions(), &batch));
  }
  Error ForEachKey(const std::function<void(const std::string&)>& fn) override {
    leveldb::ReadOptions ro;
    ro.fill_cache = false;
    ro.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next())
      if (!it->key().empty()) fn(it->key().ToString());
    return named(it->status());
  }
  Error ForEachKeyWithPrefix(const std::string& prefix,
                             const std::function<void(const std::string&)>& fn) override {
    leveldb::ReadOptions ro;
    ro.fill_cache = false;
    ro.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
      if (!it->key().empty()) fn(it->key().ToString());
    return named(it->status());
  }

 private:
  // A write that failed (a full or read-only disk) may have left half a
  // record at the end of the store's log. Writing on would put good records
  // after it, and the store would then no longer open; stopping here keeps
  // the damage at the end, where opening drops it as the tail of a crash.
  Error written(const leveldb::Status& s) {
    if (s.ok()) return {};
    broken_ = errors::New(fmt::format("the state store {} cannot be written: {}", path_,
                                      s.ToString()));
    return broken_;
  }
  Error named(const leveldb::Status& s) {
    if (s.ok()) return {};
    return errors::New(fmt::format("the state store {} cannot be read: {}", path_, s.ToString()));
  }

  std::unique_ptr<leveldb::DB> db_;
  std::string path_;
  Error broken_;  // under writeMu_
  // Writers one at a time: the store would queue concurrent writers and
  // wake each through a condition variable of its own, which costs the
  // workers of a fast local sync more than waiting on one lock.
  std::mutex writeMu_;
};

}  // namespace

namespace {

// The store's generation: a number kept both as the store's record under
// the empty key (no file has that key) and in a small file beside the
// store's own, raised at every opening. LevelDB takes a log whose first
// record is unreadable for the tail of a crash and drops it silently; a
// record generation below the file's then shows that records were lost.
constexpr const char* kGenerationFile = "/KESTRO-GENERATION";

// The same number beside the store's directory, where losing or emptying
// the directory cannot take it along.
std::string BesideFile(const std::string& path) { return path + ".generation"; }

int64_t ReadGeneration(const std::string& file) {
  std::ifstream in(file);
  int64_t g = 0;
  return in >> g ? g : 0;
}

int64_t FileGeneration(const std::string& path) {
  return std::max(ReadGeneration(path + kGenerationFile), ReadGeneration(BesideFile(path)));
}

Error WriteGeneration(const std::string& file, int64_t next) {
  std::string tmp = file + ".tmp";
  // Made afresh by this process: never through a link or into a file that
  // another user left where the store lives.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::New("cannot write " + tmp + ": " + errors::SysMessage(errno));
  const std::string text = std::to_string(next) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) return errors::New("cannot write " + tmp);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return errors::New("cannot write " + file);
  return {};
}

// What another user made where the store lives (a state directory that is
// a link into a shared directory, say) is not this user's store: its
// records could be anyone's, and so could what a write through it reaches.
Error CheckOwner(const std::string& path, const std::string& what) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return {};
  return errors::New(fmt::format(
      "the {} {} belongs to another user (uid {}): kestro keeps its state only in what this "
      "user owns; remove it, or set HOME to a directory of your own",
      what, path, st.st_uid));
}

Error NextGeneration(leveldb::DB* db, const std::string& path) {
  std::string value;
  int64_t stored = 0;
  leveldb::Status s = db->Get(leveldb::ReadOptions(), "", &value);
  if (s.ok()) {
    stored = std::strtoll(value.c_str(), nullptr, 10);
  } else if (!s.IsNotFound()) {
    return errors::New(s.ToString());
  }
  int64_t known = FileGeneration(path);
  if (stored < known)
    return errors::New(fmt::format("records of the last {} were lost",
                                   known - stored == 1 ? "run" : "runs"));
  int64_t next = std::max(stored, known) + 1;
  leveldb::WriteOptions sync;
  sync.sync = true;  // on disk before the file says so
  s = db->Put(sync, "", std::to_string(next));
  if (!s.ok()) return errors::New(s.ToString());
  if (Error err = WriteGeneration(path + kGenerationFile, next)) return err;
  return WriteGeneration(BesideFile(path), next);
}

// Reads every record once, checking each block: damage anywhere stops the
// run before anything is sent or deleted on the strength of a look-up that
// missed the damaged part.
Error VerifyAll(leveldb::DB* db) {
  leveldb::ReadOptions ro;
  ro.fill_cache = false;
  ro.verify_checksums = true;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
  }
  if (!it->status().ok()) return errors::New(it->status().ToString());
  return {};
}

Error Damaged(const std::string& path, const std::string& why) {
  return errors::New(fmt::format(
      "the state store {} is damaged ({}). Move it aside (mv {} {}.damaged) and run again with "
      "--resync, which compares every file with the destination and records it anew",
      path, why, path, path));
}

Error Lost(const std::string& path, const std::string& why) {
  return errors::New(fmt::format(
      "the state store {} is {}, but it existed (generation {} in {}). Its records are lost: "
      "put the store back if you have it, or run again with --resync, which compares every file "
      "with the destination and records it anew",
      path, why, ReadGeneration(BesideFile(path)), BesideFile(path)));
}

}  // namespace

Error OpenFile(const std::string& path, std::unique_ptr<DB>* out, bool afresh) {
  for (const auto& [file, what] :
       {std::pair<std::string, const char*>{path, "state store"},
        {path + kGenerationFile, "state store's generation file"},
        {BesideFile(path), "state store's generation file"}})
    if (Error err = CheckOwner(file, what)) return err;
  if (!afresh && ReadGeneration(BesideFile(path)) > 0) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Lost(path, "gone");
    if (::stat((path + "/CURRENT").c_str(), &st) != 0)
      return Lost(path, "missing its CURRENT file");
  }
  if (afresh && ReadGeneration(BesideFile(path)) > 0) {
    struct stat st;
    // Starting anew: the old numbers say nothing of the new store.
    if (::stat((path + "/CURRENT").c_str(), &st) != 0) {
      ::unlink(BesideFile(path).c_str());
      ::unlink((path + kGenerationFile).c_str());
    }
  }
  leveldb::Options opts;
  opts.create_if_missing = true;
  // Point reads and writes of short values: a small memtable and cache keep
  // the process small whatever the number of keys.
  opts.write_buffer_size = 1 << 20;
  opts.block_cache = Cache();
  // Damage is an error, not records silently dropped: a store that lost
  // records would forget files it must delete at the destination.
  opts.paranoid_checks = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(opts, path, &raw);
  if (!s.ok()) {
    std::string text = s.ToString();
    // The store's lock is taken by flock: "lock <path>/LOCK: ...".
    if (s.IsIOError() && text.find("lock " + path) != std::string::npos)
      return errors::New("another kestro run is using this task's state store " + path +
                         " (" + text + ")");
    if (s.IsCorruption()) return Damaged(path, text);
    return errors::New(fmt::format("the state store {} cannot be opened: {}", path, text));
  }
  if (Error err = VerifyAll(raw)) {
    delete raw;
    return Damaged(path, err.Message());
  }
  if (Error err = NextGeneration(raw, path)) {
    delete raw;
    std::string why = err.Message();
    if (why.starts_with("records of")) return Damaged(path, why);
    return errors::New(fmt::format("the state store {} cannot be opened: {}", path, why));
  }
  // Private: the store is kestro's own (files made later during the run
  // follow the umask, inside this directory).
  ::chmod(path.c_str(), 0700);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0600);
  *out = std::make_unique<LevelDB>(raw, path);
  return {};
}

}  // namespace kestro::db
