// Directory walkers and the sorted directory lister under the local walk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace kestro::filepath {

using errors::Error;

// What the system reports for one directory entry.
struct FileInfo {
  std::string name;
  struct stat st;
  bool IsDir() const { return S_ISDIR(st.st_mode); }
  bool IsSymlink() const { return S_ISLNK(st.st_mode); }
};

// "skip this directory"
Error SkipDir();

// Receives (path, status or null, error); returns an error to stop.
using WalkFn = std::function<Error(const std::string&, const FileInfo*, const Error&)>;

// Where a walk reads: paths below `root` are opened relative to `fd`, the
// root held open (AT_FDCWD: by their full paths, as named). The paths a
// walk hands out always start with `root` as given.
struct Base {
  int fd = AT_FDCWD;
  std::string root;
  // What to open for `path` (root or below it), relative to fd.
  std::string At(const std::string& path) const;
};

// followSymlink: 0 never replaces links; 1 replaces every link whose target
// can be read; 2 only links to directories.
Error ReadDir(const Base& base, const std::string& path, int followSymlink,
              std::vector<FileInfo>* list);

// Walk reads the root without following a link; the other two follow it.
Error Walk(const std::string& root, const WalkFn& fn, int rootFd = AT_FDCWD);
Error WalkFollowSymlink(const std::string& root, const WalkFn& fn, int rootFd = AT_FDCWD);
Error WalkFollowDirSymlink(const std::string& root, const WalkFn& fn, int rootFd = AT_FDCWD);

// Whether a walk that follows links reaches `key` below `root`: it enters
// no directory that is already on its path (a cycle through links). A
// path that is gone counts as reached, for the caller to find it gone.
bool Reachable(const std::string& root, const std::string& key, int rootFd = AT_FDCWD);

}  // namespace kestro::filepath
