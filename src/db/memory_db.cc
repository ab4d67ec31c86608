/*
 * Keeps a whole store in one ordered map in memory, so its records end with the object. Each
 * operation holds the one mutex for its full change, and other threads therefore see a rename or a
 * batch as a single step. The two walks copy the matching keys under that mutex and release it
 * before they call back.
 */
#include <map>
#include <mutex>

#include "db/db.h"

namespace kestro::db {
namespace {

class MemoryDB : public DB {
 public:
  // The map is left alone: records stay readable until the object is destroyed.
  Error Close() override { return {}; }
  Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> g(mu_);
    kv_.erase(key);
    return {};
  }
  Error Get(const std::string& key, std::string* value) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = kv_.find(key);
    if (it == kv_.end()) return ErrNotFound();
    *value = it->second;
    return {};
  }
  Error Put(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> g(mu_);
    kv_[key] = value;
    return {};
  }
  Error Rename(const std::string& oldKey, const std::string& newKey,
               const std::string& value) override {
    std::lock_guard<std::mutex> g(mu_);
    // Erasing comes first so that a rename onto the same key keeps the new value.
    kv_.erase(oldKey);
    kv_[newKey] = value;
    return {};
  }
  Error Apply(const std::vector<Change>& changes) override {
    std::lock_guard<std::mutex> g(mu_);
    // Applied in order: for a key listed twice, the later change wins.
    for (const auto& [key, value] : changes) {
      if (value) kv_[key] = *value;
      else kv_.erase(key);
    }
    return {};
  }
  Error ForEachKey(const std::function<void(const std::string&)>& fn) override {
    std::vector<std::string> keys;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The notes (the empty key, and keys that begin with a NUL) sort first.
      for (auto it = kv_.lower_bound(std::string(1, '\x01')); it != kv_.end(); ++it)
        keys.push_back(it->first);
    }
    // Called without the lock, so fn may use this store; a listed key may be gone by then.
    for (auto& k : keys) fn(k);
    return {};
  }
  Error ForEachKeyWithPrefix(const std::string& prefix,
                             const std::function<void(const std::string&)>& fn) override {
    std::vector<std::string> keys;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto it = kv_.lower_bound(prefix); it != kv_.end() && it->first.starts_with(prefix);
           ++it)
        keys.push_back(it->first);
    }
    for (auto& k : keys) fn(k);
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> kv_;
};

}  // namespace

std::unique_ptr<DB> NewMemory() { return std::make_unique<MemoryDB>(); }

}  // namespace kestro::db
