#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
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

Error RaiseGeneration(leveldb::DB* db, const std::string& path);

// LevelDB's own notes of what it does (its "LOG" file): written at every
// opening, and of no use to anyone running kestro.
class NoNotes : public leveldb::Logger {
 public:
  void Logv(const char*, va_list) override {}
};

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
    if (Error err = beforeWrite()) return err;
    return written(db_->Delete(leveldb::WriteOptions(), key));
  }
  Error Get(const std::string& key, std::string* value) override {
    return FromStatus(db_->Get(leveldb::ReadOptions(), key, value));
  }
  Error Put(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> g(writeMu_);
    if (Error err = beforeWrite()) return err;
    return written(db_->Put(leveldb::WriteOptions(), key, value));
  }
  Error Rename(const std::string& oldKey, const std::string& newKey,
               const std::string& value) override {
    leveldb::WriteBatch batch;
    batch.Delete(oldKey);
    batch.Put(newKey, value);
    std::lock_guard<std::mutex> g(writeMu_);
    if (Error err = beforeWrite()) return err;
    return written(db_->Write(leveldb::WriteOptions(), &batch));
  }
  Error Apply(const std::vector<Change>& changes) override {
    if (changes.empty()) return {};
    leveldb::WriteBatch batch;
    for (const auto& [key, value] : changes) {
      if (value) batch.Put(key, *value);
      else batch.Delete(key);
    }
    std::lock_guard<std::mutex> g(writeMu_);
    if (Error err = beforeWrite()) return err;
    return written(db_->Write(leveldb::WriteOptions(), &batch));
  }
  Error ForEachKey(const std::function<void(const std::string&)>& fn) override {
    leveldb::ReadOptions ro;
    ro.fill_cache = false;
    ro.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    // The notes sort first: the records begin after them.
    for (it->Seek(leveldb::Slice("\x01", 1)); it->Valid(); it->Next()) fn(it->key().ToString());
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
  // Under writeMu_. The first write of a run raises the store's generation
  // first (see RaiseGeneration): a run that writes nothing leaves the store
  // as it found it, and one that writes can still be told from one whose
  // records were lost.
  Error beforeWrite() {
    if (broken_) return broken_;
    if (raised_) return {};
    if (Error err = RaiseGeneration(db_.get(), path_)) {
      broken_ = errors::New(
          fmt::format("the state store {} cannot be written: {}", path_, err.Message()));
      return broken_;
    }
    raised_ = true;
    return {};
  }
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
  Error broken_;         // under writeMu_
  bool raised_ = false;  // under writeMu_: this run's generation is written
  // Writers one at a time: the store would queue concurrent writers and
  // wake each through a condition variable of its own, which costs the
  // workers of a fast local sync more than waiting on one lock.
  std::mutex writeMu_;
};

}  // namespace

namespace {

// The store's generation: a number kept both as the store's record under
// the empty key (no file has that key) and in a small file beside the
// store's own, checked at every opening and raised before a run's first
// write. LevelDB takes a log whose first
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

// The generation the store's record holds, or an error when it is below
// the files' (records were lost).
Error StoredGeneration(leveldb::DB* db, const std::string& path, int64_t* stored) {
  std::string value;
  *stored = 0;
  leveldb::Status s = db->Get(leveldb::ReadOptions(), "", &value);
  if (s.ok()) {
    *stored = std::strtoll(value.c_str(), nullptr, 10);
  } else if (!s.IsNotFound()) {
    return errors::New(s.ToString());
  }
  int64_t known = FileGeneration(path);
  if (*stored < known)
    return errors::New(fmt::format("records of the last {} were lost",
                                   known - *stored == 1 ? "run" : "runs"));
  return {};
}

Error RaiseGeneration(leveldb::DB* db, const std::string& path) {
  int64_t stored = 0;
  if (Error err = StoredGeneration(db, path, &stored)) return err;
  int64_t next = std::max(stored, FileGeneration(path)) + 1;
  leveldb::WriteOptions sync;
  sync.sync = true;  // on disk before the file says so
  leveldb::Status s = db->Put(sync, "", std::to_string(next));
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

// Whether the store's newest log ends with a whole record. LevelDB drops a
// record cut off at the end of the log (a run killed while it wrote) as the
// tail of a crash; a log that goes on being written after such a tail
// holds the cut record in its middle, and would not open again. Records are
// laid out in blocks of 32 KiB, each with a 7-byte header (checksum,
// length, type); only the lengths and the types are looked at here.
bool LogEndsWhole(const std::string& path) {
  std::string newest;
  uint64_t newestNumber = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".log") || name.size() < 5) continue;
    char* end = nullptr;
    const uint64_t n = std::strtoull(name.c_str(), &end, 10);
    if (end != name.c_str() + name.size() - 4) continue;
    if (newest.empty() || n > newestNumber) newest = it->path().string(), newestNumber = n;
  }
  if (newest.empty()) return true;  // nothing to go on from: a new one is made
  std::ifstream in(newest, std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return false;
  constexpr size_t kBlock = 32768, kHeader = 7;
  size_t pos = 0;
  int lastType = 1;  // an empty log ends whole
  while (pos < log.size()) {
    const size_t left = kBlock - pos % kBlock;
    if (left < kHeader) {  // a block's trailer of zeros
      pos += left;
      continue;
    }
    if (pos + kHeader > log.size()) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(log.data() + pos);
    const size_t length = h[4] | (size_t(h[5]) << 8);
    lastType = h[6];
    if (lastType < 1 || lastType > 4 || pos + kHeader + length > log.size()) return false;
    pos += kHeader + length;
  }
  // A record in fragments ends with its last one (full 1, last 4).
  return pos == log.size() && (lastType == 1 || lastType == 4);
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
  // The log and the manifest of the last run go on being written instead
  // of being made into a table and a new manifest at every opening (with
  // five waits for the disk): a run with nothing to do writes nothing. Not
  // after a run killed in the middle of a record: that log is made into a
  // table, and a new one begun.
  opts.reuse_logs = LogEndsWhole(path);
  static NoNotes noNotes;
  opts.info_log = &noNotes;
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
  int64_t stored = 0;
  if (Error err = StoredGeneration(raw, path, &stored)) {
    delete raw;
    std::string why = err.Message();
    if (why.starts_with("records of")) return Damaged(path, why);
    return errors::New(fmt::format("the state store {} cannot be opened: {}", path, why));
  }
  // Private: the store is kestro's own (files made later during the run
  // follow the umask, inside this directory). Only what is not so yet is
  // changed: a run with nothing to do leaves the store as it was.
  auto makePrivate = [](const std::string& file, mode_t mode) {
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && (st.st_mode & 07777) != mode)
      ::chmod(file.c_str(), mode);
  };
  makePrivate(path, 0700);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) makePrivate(it->path(), 0600);
  *out = std::make_unique<LevelDB>(raw, path);
  return {};
}

}  // namespace kestro::db
