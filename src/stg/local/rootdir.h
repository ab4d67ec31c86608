// The root directory of a local source or destination, resolved once.
//
// The first use resolves the root's path (following a link the user named,
// unless another user could have planted it: see pathutil/trust.h), opens
// the directory and holds it; every later operation works from that
// descriptor, so a root that is moved away and replaced (by a link to
// another tree, say) meanwhile never leads a read, a write or a deletion
// into that other tree. Each use also checks that the path still leads to
// the held directory: once it does not, every use fails with ErrRootChanged
// (naming the root) and the run stops. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "errors/errors.h"
#include "stg/local/dirat.h"

namespace kestro::local {

class RootDir {
 public:
  // `root`: absolute, ending in "/"; `side`: "source" or "destination",
  // for messages.
  RootDir(std::string root, std::string side) : root_(std::move(root)), side_(std::move(side)) {}

  // The held descriptor. The first call resolves the root; with `make` a
  // missing root is made first (its parent must exist). Without `make`, a
  // root that is not there yet is ErrNoSuchEntry.
  errors::Error Fd(bool make, int* fd);
  // The held descriptor without the check, for a caller that checks once
  // its own open is done (what it opened is then known to be of the tree
  // the path still leads to).
  errors::Error Held(int* fd);
  // Whether the path still leads to the held directory (no error when
  // nothing is held yet).
  errors::Error Check();
  // "dev:ino" of what the path leads to now, "" when it is no directory;
  // resolves the root first, so the answer and the hold agree.
  std::string Identity();
  const std::string& Path() const { return root_; }

 private:
  errors::Error resolveLocked(bool make);
  errors::Error changed() const;
  bool leadsHere() const;  // the path leads to the held directory
  const std::string root_, side_;
  std::mutex mu_;  // while resolving; what follows is fixed once held_
  std::atomic<bool> held_{false};
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace kestro::local
