// In-memory storages for unit tests of decision logic, and a log capture.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "db/db.h"
#include "log/log.h"
#include "proto/proto.h"

namespace kestro::testsupport {

using errors::Error;

// A source whose entries live in memory. Errors can be planted per key.
class FakeSource : public proto::Source {
 public:
  // The etag is kept apart from the content: Stat and Walk report it while Open hands out the
  // content, so a test can make the two disagree.
  struct File {
    std::string content;
    std::string etag;
  };
  // Held by the methods around the maps and the counter, but Walk reads walkErr and
  // walkEntryErrors without it: set those before the walk starts.
  std::mutex mu;
  std::map<std::string, File> files;
  // Looked up before `files`, so a planted error also wins for a key that does not exist, and it
  // stays until the test removes it.
  std::map<std::string, Error> statErrors, openErrors;
  std::vector<std::string> walkOrder;  // when empty: map order
  Error walkErr;
  std::vector<Error> walkEntryErrors;  // reported through the callback
  int opens = 0;

  // The default etag is derived from the length, not the bytes: to show "abc" changing to "xyz",
  // pass an explicit etag.
  void Add(const std::string& key, const std::string& content, const std::string& etag = "") {
    std::lock_guard<std::mutex> g(mu);
    files[key] = {content, etag.empty() ? proto::EtagOf(content.size(), 1) : etag};
  }
  Error Close() override { return {}; }
  std::string DisplayBase() override { return "src/"; }
  std::string Eigen() override { return "src"; }
  int Features() override { return 0; }
  Error Open(const std::string& key, std::unique_ptr<io::ReadCloser>* reader, int64_t* fsize,
             std::string* mime) override {
    std::lock_guard<std::mutex> g(mu);
    opens++;
    if (auto it = openErrors.find(key); it != openErrors.end()) return it->second;
    auto it = files.find(key);
    // A missing file gives a path error with ENOENT here, while Stat gives ErrNoSuchEntry.
    if (it == files.end()) return errors::MakePathError("open", key, ENOENT);
    *reader = std::make_unique<io::StringReader>(it->second.content);
    *fsize = static_cast<int64_t>(it->second.content.size());
    *mime = "text/plain";
    return {};
  }
  bool rootGone = false;  // Stat("") of the root fails as if it were deleted
  Error Stat(const std::string& key, proto::Entry* e) override {
    std::lock_guard<std::mutex> g(mu);
    // The empty key is the root, answered before statErrors is consulted; success leaves *e
    // untouched.
    if (key.empty()) return rootGone ? proto::ErrNoSuchEntry() : Error();
    if (auto it = statErrors.find(key); it != statErrors.end()) return it->second;
    auto it = files.find(key);
    if (it == files.end()) return proto::ErrNoSuchEntry();
    *e = {key, it->second.etag};
    return {};
  }
  Error Walk(const proto::WalkFunc& fn) override {
    // Entries are copied under the lock and reported without it, so the callback may call Open or
    // Stat on this source; the mutex is not recursive.
    std::vector<proto::Entry> entries;
    {
      std::lock_guard<std::mutex> g(mu);
      if (walkOrder.empty()) {
        for (auto& [k, f] : files) entries.push_back({k, f.etag});
      } else {
        for (auto& k : walkOrder) entries.push_back({k, files[k].etag});
      }
    }
    for (auto& e : walkEntryErrors) fn(nullptr, e);
    for (auto& e : entries) fn(&e, {});
    // Returned only after the entries were reported, like a walk that breaks off late.
    return walkErr;
  }
  Error Watch(bool, proto::NotifyFunc, std::unique_ptr<proto::Watcher>*) override {
    return errors::Errno(ENOSYS);
  }
};

// A destination in memory with plantable failures.
class FakeDest : public proto::Destination {
 public:
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::map<std::string, std::string> ketags;  // key -> etag reported
  Error putErr, deleteErr;
  int puts = 0, deletes = 0;
  bool failImmediately = false;  // fail Put before reading anything
  bool moveRefusesTaken = false;  // a move onto a key held is refused (as a bucket does)
  int failFirstPuts = 0;         // that many puts fail with EIO, then putErr applies
  std::map<std::string, Error> putErrors;  // per key, before putErr
  // Called by Put after reading and before storing, without the lock.
  std::function<void(const std::string& key)> onPut;
  std::vector<std::string> ops;  // "put KEY" and "delete KEY", in order

  Error Close() override { return {}; }
  Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> g(mu);
    deletes++;
    ops.push_back("delete " + key);
    if (deleteErr) return deleteErr;
    if (objects.erase(key) == 0) return proto::ErrNoSuchEntry();
    return {};
  }
  std::string DisplayBase() override { return "dest/"; }
  std::string Eigen() override { return "dest"; }
  int Features() override { return 0; }
  Error Move(const std::string& src, const std::string& dest) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = objects.find(src);
    if (it == objects.end()) return proto::ErrNoSuchEntry();
    if (moveRefusesTaken && src != dest && objects.count(dest)) return proto::ErrEntryExists();
    objects[dest] = it->second;
    objects.erase(src);
    return {};
  }
  Error Put(const std::string& key, io::Reader& r, int64_t, const std::string&) override {
    {
      std::lock_guard<std::mutex> g(mu);
      puts++;
      if (failImmediately && putErr) return putErr;
    }
    std::string data;
    Error err = io::ReadAll(r, &data);
    if (onPut) onPut(key);
    std::lock_guard<std::mutex> g(mu);
    if (err) return err;
    if (puts <= failFirstPuts) return errors::Errno(EIO);
    if (auto it = putErrors.find(key); it != putErrors.end()) return it->second;
    if (putErr) return putErr;
    ops.push_back("put " + key);
    objects[key] = data;
    return {};
  }
  std::string Ketag(const std::string& key) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = ketags.find(key);
    return it == ketags.end() ? "" : it->second;
  }
};

// A state store in memory; Get fails for the keys in getErrors, a write
// with what writeFault returns for it (value "" for a delete).
class FakeDB : public db::DB {
 public:
  std::mutex mu;
  std::map<std::string, std::string> kv;
  std::map<std::string, Error> getErrors;
  std::function<Error(const std::string& key, const std::string& value)> writeFault;
  Error Close() override { return {}; }
  Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> g(mu);
    if (writeFault)
      if (Error err = writeFault(key, "")) return err;
    kv.erase(key);
    return {};
  }
  Error Get(const std::string& key, std::string* value) override {
    std::lock_guard<std::mutex> g(mu);
    if (auto it = getErrors.find(key); it != getErrors.end()) return it->second;
    auto it = kv.find(key);
    if (it == kv.end()) return db::ErrNotFound();
    *value = it->second;
    return {};
  }
  Error Put(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> g(mu);
    if (writeFault)
      if (Error err = writeFault(key, value)) return err;
    kv[key] = value;
    return {};
  }
  Error Rename(const std::string& oldKey, const std::string& newKey,
               const std::string& value) override {
    std::lock_guard<std::mutex> g(mu);
    if (writeFault)
      if (Error err = writeFault(newKey, value)) return err;
    kv.erase(oldKey);
    kv[newKey] = value;
    return {};
  }
  Error Apply(const std::vector<Change>& changes) override {
    std::lock_guard<std::mutex> g(mu);
    if (writeFault)
      for (const auto& [key, value] : changes)
        if (Error err = writeFault(key, value.value_or(""))) return err;
    for (const auto& [key, value] : changes) {
      if (value) kv[key] = *value;
      else kv.erase(key);
    }
    return {};
  }
  Error ForEachKey(const std::function<void(const std::string&)>& fn) override {
    std::map<std::string, std::string> copy;
    {
      std::lock_guard<std::mutex> g(mu);
      copy = kv;
    }
    // The engine's notes (keys from a NUL byte) are no records.
    for (auto& [k, v] : copy)
      if (!k.empty() && k[0] != '\0') fn(k);
    return {};
  }
  Error ForEachKeyWithPrefix(const std::string& prefix,
                             const std::function<void(const std::string&)>& fn) override {
    return ForEachKey([&](const std::string& k) {
      if (k.starts_with(prefix)) fn(k);
    });
  }
};

// Captures the standard logger's records for the life of the object.
class LogCapture {
 public:
  LogCapture() : saved_level_(log::Std().Level.load()) {
    log::Std().SetOutputLevel(log::LevelDebug);
    // The callback holds `this`, so it must not stay installed after the object is gone; the
    // destructor replaces it before the members are destroyed.
    log::Std().SetOutput([this](std::string_view s) {
      std::lock_guard<std::mutex> g(mu_);
      text_ += s;
      return 0;
    });
  }
  ~LogCapture() {
    log::Std().SetOutput(nullptr);
    log::Std().SetOutputLevel(saved_level_);
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  int Count(std::string_view needle) {
    std::string t = Text();
    int n = 0;
    // Steps by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) n++;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int saved_level_;
};

}  // namespace kestro::testsupport
