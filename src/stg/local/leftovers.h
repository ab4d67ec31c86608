// Temporary files of copies into a local destination, and the leftovers of
// copies that were cut off.
//
// A copy writes into an unnamed file where the file system offers one
// (O_TMPFILE: nothing is left when it is cut off). Elsewhere, or when the
// target's name is taken, it writes into (or is linked in as)
// ".kestro-tmp-l<random>-<name>" beside its target and holds an flock on
// it while it writes; the kernel drops the lock when the
// copy ends, however it ends, so a file nobody holds a lock on is a
// leftover (process ids are reused, locks are not). A file only moments old
// may not have its lock yet: such files are looked at again, once they are
// old enough, before the run ends (Leftovers::Finish), so a run started
// right after a kill ends with none left. Files of any other name are never
// touched. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestro::local {

// The temporary name for a copy of `leaf` in the same directory.
std::string TempName(const std::string& leaf);

class Leftovers {
 public:
  // Removes the leftovers in the open directory `dirFd` (`dir` names it,
  // below `root`), once per directory (false when it had looked there
  // before). Directories that held files too young to judge are kept for
  // Finish.
  bool Remove(int dirFd, const std::string& root, const std::string& dir);
  // Looks again at the directories that held files too young to judge,
  // waiting until they are old enough (at most a few seconds, and only
  // when there were such files).
  void Finish();

 private:
  std::mutex mu_;
  std::unordered_set<std::string> done_;
  std::vector<std::pair<std::string, std::string>> again_;  // root, dir
};

}  // namespace kestro::local
