// Directories of a local destination reached without following links.
//
// Whatever lies below a destination's root is kestro's to write, rename and
// delete, and nothing else is: a directory there that is (or becomes, while
// a copy runs) a symbolic link must never lead a write or a delete to the
// link's target. Every writing operation therefore opens the directory that
// holds a key from the root down, refusing links at every step, and works
// relative to that descriptor. The root itself is held open (rootdir.h):
// every call here starts from its descriptor, `root` only names it.
//
// Errors: a missing directory or a link on the way is ErrNoSuchEntry when
// nothing is to be made; a file where a directory must be is a path error
// with ENOTDIR. Thread-safe: every call uses its own descriptors.
#pragma once

#include <functional>
#include <string>

#include "errors/errors.h"

namespace kestro::local {

// An open file descriptor, closed with it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct KeyDir {
  UniqueFd fd;       // the directory that holds the key's file
  std::string leaf;  // the file's name in it
  std::string path;  // root + the directory's part of the key, for messages
  bool made = false; // a directory on the way was made (or a link replaced)
};

// Fills the names of `out` (its leaf and path) for `key` below `root`,
// without opening anything.
void NameKeyDir(const std::string& root, const std::string& key, KeyDir* out);

// Opens the directory of `key` below the root `rootFd` (named `root`:
// absolute, ending in "/"). With `make`, missing directories are made and
// a link on the way is replaced by a real directory, as a mirroring copy
// does; what the link pointed to is never touched.
errors::Error OpenKeyDir(int rootFd, const std::string& root, const std::string& key, bool make,
                         KeyDir* out);

// Opens the directory `rel` ("" for the root, else "a/b") below `rootFd`
// without following links; -1 (errno set) when it cannot be reached so.
int OpenDirBelow(int rootFd, const std::string& rel);

// Removes the directories of `key` that are empty, from the deepest up to
// (not including) the root, each relative to its parent reached without
// links; stops at the first that is not empty.
void RemoveEmptyDirsAt(int rootFd, const std::string& key);

// Whether a file `name` of the open directory `dirFd` (the directory `rel`
// of the root) is a leftover of ours that may simply go.
using LeftoverTest =
    std::function<bool(int dirFd, const std::string& rel, const std::string& name)>;

// Removes the entry `name` of `dirFd` (the directory `rel`) when it is a
// directory with nothing but directories below it, however deep, and
// files that `leftover` says are leftovers (removed with it). True when it
// is gone.
bool RemoveFilelessTreeAt(int dirFd, const std::string& rel, const std::string& name,
                          const LeftoverTest& leftover = {}, int depth = 0);

}  // namespace kestro::local
