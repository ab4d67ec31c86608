#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "etag/etag.h"
#include "util.h"

namespace vantoemu {

bool Store::Open(const std::string& root, std::string* err) {
  root_ = root;
  // The root comes first because mkdir makes one level only. Directories left from an earlier run
  // are accepted.
  for (const std::string& d : {root, root + "/data", root + "/tmp"}) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      *err = "mkdir " + d + ": " + std::strerror(errno);
      return false;
    }
  }
  std::ifstream in(root + "/index.log");
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    n++;
    try {
      auto j = nlohmann::json::parse(line);
      std::string bucket, key;
      if (!B64Decode(j.at("b").get<std::string>(), &bucket) ||
          !B64Decode(j.at("k").get<std::string>(), &key))
        continue;
      std::string op = j.at("op");
      if (op == "put") {
        // A missing or mistyped field throws here, and the record is skipped like an unreadable
        // one.
        Object o{j.at("id"), j.at("fsize"), j.at("hash"), j.at("putTime"), j.at("mime")};
        buckets_[bucket][key] = o;
      } else if (op == "del") {
        buckets_[bucket].erase(key);
      }
    } catch (const std::exception&) {
      // A torn last line after a crash: skip it.
    }
  }
  (void)n;
  // Opened after the replay; O_APPEND puts each new record behind those just read.
  log_ = ::open((root + "/index.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_ < 0) {
    *err = "open index.log: " + std::string(std::strerror(errno));
    return false;
  }
  // A crash can cut the last record short. End that fragment, so the next
  // record starts a line of its own instead of joining the unreadable one.
  struct stat st;
  char last = '\n';
  if (::fstat(log_, &st) == 0 && st.st_size > 0 &&
      ::pread(log_, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    std::fprintf(stderr, "vanto-emu: index.log ends in a torn record; it is skipped\n");
    // An empty record is just the newline that closes the fragment.
    journal("");
  }
  // Only after the replay: before it the index is empty, and every data file would look unused.
  removeOrphans();
  return true;
}

void Store::removeOrphans() {
  // Uploads cut off by a crash: block files (their contexts died with the
  // process) and data files that no record names.
  std::set<std::string> live;
  for (auto& [bucket, objects] : buckets_)
    for (auto& [key, o] : objects) live.insert(o.id);
  size_t removed = 0;
  std::error_code ec;
  for (const char* sub : {"/tmp", "/data"}) {
    // The error_code forms end the scan on a failure instead of throwing, so a directory that
    // can't be read doesn't prevent the start.
    for (auto it = std::filesystem::directory_iterator(root_ + sub, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (std::string(sub) == "/data" && live.count(it->path().filename().string())) continue;
      std::error_code rec;
      if (std::filesystem::remove_all(it->path(), rec) > 0) removed++;
    }
  }
  if (removed > 0) std::fprintf(stderr, "vanto-emu: removed %zu files of unfinished uploads\n", removed);
}

std::string Store::NewDataFile(std::string* id) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto g = lock();
  *id = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
        std::to_string(++seq_) + "-" + std::to_string(rng() % 1000000);
  return DataPath(*id);
}

// An empty string means the directory could not be made.
std::string Store::NewDataDir(std::string* id) {
  std::string path = NewDataFile(id);
  return ::mkdir(path.c_str(), 0755) == 0 ? path : std::string();
}

// An object's data is one file or a directory of parts. unlink refuses a directory with EISDIR or
// EPERM, depending on the system, and only then is the tree removed; a file already gone is
// ignored.
void Store::removeData(const std::string& id) {
  if (::unlink(DataPath(id).c_str()) == 0 || (errno != EISDIR && errno != EPERM)) return;
  std::error_code ec;
  std::filesystem::remove_all(DataPath(id), ec);
}

namespace {
// Whether the thread's operations are those of a batch request, which
// holds the store's lock from its first operation to its last.
thread_local bool inBatch = false;
}  // namespace

std::unique_lock<std::mutex> Store::lock() {
  return inBatch ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(mu_);
}

// One lock for the whole batch: batches in flight together took it in
// turns a thousand times each, and the hand-offs cost more than the work.
Store::Batch::Batch(Store& s) : s_(s) {
  s_.mu_.lock();
  inBatch = true;
}

Store::Batch::~Batch() {
  s_.flushLocked();
  inBatch = false;
  s_.mu_.unlock();
}

void Store::journal(const std::string& line) {
  // Under mu_, so the records keep the order the operations were applied
  // in. One write for what waits: a crash tears at most the last record.
  pending_ += line;
  pending_ += '\n';
  if (!inBatch) flushLocked();
}

void Store::flushLocked() {
  if (pending_.empty()) return;
  if (::write(log_, pending_.data(), pending_.size()) != static_cast<ssize_t>(pending_.size())) {
    // The journal is the emulator's only state; losing it silently would
    // serve stale objects after a restart.
    std::perror("vanto-emu: index.log write");
    std::abort();
  }
  pending_.clear();
}

namespace {
// A text as a JSON string. Most of a record is base64 or digits; only the
// MIME type may hold what needs escaping.
std::string Quoted(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return nlohmann::json(s).dump();
  return '"' + s + '"';
}
}  // namespace

void Store::put(const std::string& bucket, const std::string& key, const Object& o) {
  // Written by hand: a batch of a thousand records is made under the lock,
  // and a JSON object for each made the other requests wait.
  std::string line = "{\"b\":\"" + kestro::etag::Base64Url(bucket) + "\",\"fsize\":" +
                     std::to_string(o.fsize) + ",\"hash\":" + Quoted(o.hash) +
                     ",\"id\":" + Quoted(o.id) + ",\"k\":\"" + kestro::etag::Base64Url(key) +
                     "\",\"mime\":" + Quoted(o.mimeType) + ",\"op\":\"put\",\"putTime\":" +
                     std::to_string(o.putTime) + "}";
  journal(line);
  buckets_[bucket][key] = o;
}

void Store::erase(const std::string& bucket, const std::string& key) {
  journal("{\"b\":\"" + kestro::etag::Base64Url(bucket) + "\",\"k\":\"" +
          kestro::etag::Base64Url(key) + "\",\"op\":\"del\"}");
  buckets_[bucket].erase(key);
}

std::optional<Object> Store::Get(const std::string& bucket, const std::string& key) {
  auto g = lock();
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto it = b->second.find(key);
  if (it == b->second.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Object>> Store::List(const std::string& bucket) {
  auto g = lock();
  std::vector<std::pair<std::string, Object>> out;
  auto b = buckets_.find(bucket);
  if (b != buckets_.end())
    for (auto& kv : b->second) out.push_back(kv);
  return out;
}

int Store::Commit(const std::string& bucket, const std::string& key, Object obj,
                  bool insertOnly) {
  std::string old;
  {
    auto g = lock();
    auto& b = buckets_[bucket];
    auto it = b.find(key);
    if (it != b.end()) {
      if (insertOnly) {
        removeData(obj.id);
        return kEntryExists;
      }
      old = it->second.id;
    }
    put(bucket, key, obj);
  }
  if (!old.empty()) removeData(old);
  return kOK;
}

int Store::Delete(const std::string& bucket, const std::string& key) {
  std::string id;
  {
    auto g = lock();
    auto& b = buckets_[bucket];
    auto it = b.find(key);
    if (it == b.end()) return kNoSuchEntry;
    id = it->second.id;
    erase(bucket, key);
  }
  removeData(id);
  return kOK;
}

int Store::Move(const std::string& b1, const std::string& k1, const std::string& b2,
                const std::string& k2) {
  auto g = lock();
  auto& src = buckets_[b1];
  auto it = src.find(k1);
  if (it == src.end()) return kNoSuchEntry;
  if (b1 == b2 && k1 == k2) return kOK;
  if (buckets_[b2].count(k2)) return kEntryExists;
  Object o = it->second;
  put(b2, k2, o);
  erase(b1, k1);
  return kOK;
}

int Store::Copy(const std::string& b1, const std::string& k1, const std::string& b2,
                const std::string& k2) {
  std::string newId;
  std::string newPath = NewDataFile(&newId);
  auto g = lock();
  auto& src = buckets_[b1];
  auto it = src.find(k1);
  if (it == src.end()) return kNoSuchEntry;
  if (buckets_[b2].count(k2)) return kEntryExists;
  Object o = it->second;
  // The copy shares the bytes: links to the file, or to each part.
  const std::string from = DataPath(o.id);
  struct stat st;
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    if (::mkdir(newPath.c_str(), 0755) != 0) return 599;
    for (auto& part : std::filesystem::directory_iterator(from, ec)) {
      if (::link(part.path().c_str(), (newPath + "/" + part.path().filename().string()).c_str()) != 0) {
        std::filesystem::remove_all(newPath, ec);
        return 599;
      }
    }
    if (ec) {
      std::filesystem::remove_all(newPath, ec);
      return 599;
    }
  } else if (::link(from.c_str(), newPath.c_str()) != 0) {
    return 599;
  }
  o.id = newId;
  put(b2, k2, o);
  return kOK;
}

int Store::Damage(const std::string& bucket, const std::string& key) {
  auto g = lock();
  auto& b = buckets_[bucket];
  auto it = b.find(key);
  if (it == b.end()) return kNoSuchEntry;
  Object o = it->second;
  // The hash of other bytes of the same size: a copy that went wrong.
  o.hash = o.hash.empty() || o.hash.back() == 'A' ? o.hash + "B" : o.hash + "A";
  put(bucket, key, o);
  return kOK;
}

int Store::ChangeMime(const std::string& bucket, const std::string& key,
                      const std::string& mime) {
  auto g = lock();
  auto& b = buckets_[bucket];
  auto it = b.find(key);
  if (it == b.end()) return kNoSuchEntry;
  Object o = it->second;
  o.mimeType = mime;
  put(bucket, key, o);
  return kOK;
}

}  // namespace vantoemu
