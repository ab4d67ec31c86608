// Temporary files of copies into a local destination, and the leftovers of
// copies that were cut off.
//
// A copy writes into an unnamed file where the file system offers one
// (O_TMPFILE: nothing is left when it is cut off). Elsewhere, or when the
// target's name is taken, it writes into (or is linked in as)
// ".kestro-tmp-l<number>-<name>" beside its target and holds an flock on
// it while it writes; the kernel drops the lock when the copy ends, however
// it ends, so a file of that exact form that nobody holds a lock on is a
// leftover (process ids are reused, locks are not). A file only moments old
// may not have its lock yet: such files are looked at again, once they are
// old enough, before the run ends (Finish).
//
// Only that exact form is ever removed, and never a name the caller claims
// (a file the source holds or the state store records: a source may hold
// files of any name, and its copies are the user's, not leftovers).
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "proto/proto.h"

namespace kestro::local {

// The temporary name for a copy of `leaf` in the same directory.
std::string TempName(const std::string& leaf);
// Whether `name` has the exact form TempName gives.
bool IsTempName(const std::string& name);

class Leftovers {
 public:
  // Whether the key (a path below the root) names a file of the source
  // or of the store; such a name is never removed.
  using Claimed = proto::Claimed;
  void SetClaimed(Claimed claimed);

  // Removes the leftovers in the open directory `dirFd`, the directory
  // `rel` of the root ("" for the root itself; `shown` names it), once per
  // directory. True when the directory still holds a temporary file of
  // ours afterwards (a live copy's, or one too young to judge, which
  // Finish looks at again): it is then to be swept by the next run too.
  bool Remove(int dirFd, const std::string& rel, const std::string& shown);
  // Whether the entry `name` of `dirFd` (directory `rel`) is a leftover:
  // the exact form, no lock held, not claimed (one too young to judge is
  // waited for).
  bool IsLeftover(int dirFd, const std::string& rel, const std::string& name);
  // Looks again at the directories that held files too young to judge,
  // waiting until they are old enough (at most a few seconds, and only
  // when there were such files). `open` opens a directory of the root.
  void Finish(const std::function<int(const std::string& rel)>& open);

 private:
  enum class Verdict { Keep, Ours, Leftover, TooYoung };
  Verdict judge(int dirFd, const std::string& rel, const std::string& name, int64_t* ageNs);
  // One look: removes what is left over; the youngest age of the files
  // too young to judge (negative when none), and whether any of ours stay.
  int64_t sweep(int dirFd, const std::string& rel, const std::string& shown, bool* stays);

  std::mutex mu_;
  Claimed claimed_;
  std::unordered_set<std::string> done_;
  std::vector<std::pair<std::string, std::string>> again_;  // rel, shown
};

}  // namespace kestro::local
