// The task's state store: source key -> change fingerprint.
//
// Keys that begin with a NUL byte are the engine's own notes beside the
// records (no source key does: a path holds no NUL), as is the empty key:
// Get, Put and Delete take them, ForEachKey never hands them out.
//
// DB is safe for concurrent use (the scan reads while the loop writes).
// Get returns ErrNotFound (the bare "no such file or directory") for an
// absent key; other failures are the store's own errors, naming the store.
// Writes are not forced to disk one by one. After a write failed (a full or
// read-only disk) every later write fails with the same error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace kestro::db {

using errors::Error;

inline Error ErrNotFound() { return errors::Errno(2); }

class DB {
 public:
  virtual ~DB() = default;
  virtual Error Close() = 0;
  virtual Error Delete(const std::string& key) = 0;
  virtual Error Get(const std::string& key, std::string* value) = 0;
  virtual Error Put(const std::string& key, const std::string& value) = 0;
  // Removes oldKey and writes newKey with value, both or neither.
  virtual Error Rename(const std::string& oldKey, const std::string& newKey,
                       const std::string& value) = 0;
  // Many writes at once, all or none: each key written with its value, or
  // removed where it has none.
  using Change = std::pair<std::string, std::optional<std::string>>;
  virtual Error Apply(const std::vector<Change>& changes) = 0;
  // Calls fn with every key in ascending byte order, over a consistent view.
  virtual Error ForEachKey(const std::function<void(const std::string&)>& fn) = 0;
  // The same for the keys that begin with `prefix`, found by an ordered
  // seek rather than a walk over the whole store.
  virtual Error ForEachKeyWithPrefix(const std::string& prefix,
                                     const std::function<void(const std::string&)>& fn) = 0;
};

// Opens (creating when absent) the LevelDB store kept in the directory
// `path`, with its integrity checks on, and makes it private to the user.
// A store that another running process holds, or that is damaged, fails
// with a message that says so in plain words and what to do. Damage is
// looked for in every record when the store opens. A store that existed
// (its generation is kept beside the directory, in "<path>.generation")
// and is gone or emptied is damaged too, unless `afresh` (a run that
// compares every file with the destination anyway) starts it anew.
Error OpenFile(const std::string& path, std::unique_ptr<DB>* out, bool afresh = false);
// An empty store kept in memory only (a dry run with no store yet).
std::unique_ptr<DB> NewMemory();

}  // namespace kestro::db
