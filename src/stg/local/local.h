// The local directory driver: one directory as a source and as a
// destination. The file behind a key is Root + key in the tree that Root
// led to when the storage first used it: the root is held open from then
// on (rootdir.h), and an operation after Root stopped leading there fails
// with ErrRootChanged (outside a watch, Stat of a file the held tree still
// has answers it: only reads, writes and answers of absence need the path).
//
// Errors the engine compares by value are returned bare: Stat, Delete and
// Move give the bare system number (ErrNoSuchEntry for a missing file, and
// from Stat for a key that names a directory),
// Open gives ErrFileEditing for an empty file that grows while it is opened.
// A Storage is read-only after construction; every call uses its own file
// handles, so any number of threads may call it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formutil/formutil.h"
#include "ignore/ignore.h"
#include "proto/proto.h"
#include "stg/local/dirat.h"
#include "stg/local/keptdirs.h"
#include "stg/local/leftovers.h"

namespace kestro::fsw {
class BlindSpots;
}

namespace kestro::local {

using errors::Error;
class RootDir;

// What a walk does with a symbolic link ("symlink=" of a description).
inline constexpr int64_t kSymlinkKeep = 0, kSymlinkSkip = 1, kSymlinkFollow = 2;

struct Config {
  std::string Root;
  int64_t SymlinkMode = kSymlinkKeep;
  // Patterns applied after the ignore file's (--exclude and the like).
  std::vector<std::string> Filters;
};

// The last rules a watched root's ignore file gave. A watched root whose
// ignore file vanishes keeps them in force: what they excluded must never go
// out because the file went first (an rm -rf of the root, a checkout of a
// branch without it) or is being replaced. They hold until the file is back
// or the watch starts again. Thread-safe.
class HeldRules {
 public:
  // Rules just read from `path`: they are the ones in force.
  void Keep(std::shared_ptr<const ignore::Ignore> rules, const std::string& path);
  // Neither ignore file is there: the rules to use instead (none when no
  // file ever gave any), and the vanished file is told by Notice.
  std::shared_ptr<const ignore::Ignore> Vanished();
  // Why the rules in force are not the tree's own, "" when they are.
  std::string Notice();

 private:
  std::mutex mu_;
  std::shared_ptr<const ignore::Ignore> rules_;
  std::string path_;
  bool vanished_ = false;
};

struct ConfigEx {
  std::string Root;
  std::string SymlinkMode;
  static const formutil::RecordDesc& Fields();
};

// Symbolic-link mode names: "" and "keep" 0, "skip" 1, "follow" 2.
const std::map<std::string, int64_t>& symlinkModes();

class Storage : public proto::Source, public proto::Destination {
 public:
  std::string Root;  // absolute, cleaned, ending in exactly one "/"
  Config Cfg;

  Storage();

  // Looks again at leftovers that were too young to judge.
  Error Close() override;
  // "source" or "destination": the root is held as one (for messages).
  void ServeAs(const std::string& side);
  std::string DisplayBase() override { return Root; }
  std::string Eigen() override { return Root.size() > 1 ? Root.substr(0, Root.size() - 1) : Root; }
  int Features() override { return 0; }
  Error Stat(const std::string& key, proto::Entry* entry) override;
  Error Open(const std::string& key, std::unique_ptr<io::ReadCloser>* reader, int64_t* fsize,
             std::string* mime) override;
  Error Walk(const proto::WalkFunc& fn) override;
  std::string Blocked() override;
  std::string Blind() override;
  std::string RootIdentity() override;
  Error SetFilters(const std::vector<std::string>& patterns) override;
  Error DropExcluded(std::vector<std::string>* keys) override;
  // The regular files and links below the root, never through a link.
  Error List(const std::function<void(const std::string&)>& fn) override;
  Error Watch(bool deletable, proto::NotifyFunc fn,
              std::unique_ptr<proto::Watcher>* watcher) override;
  // Writes into a temporary file beside the target and renames it over the
  // target only after a complete copy, so a failed copy never destroys the
  // previous content and readers never see a half-written file.
  Error Put(const std::string& key, io::Reader& f, int64_t fsize,
            const std::string& mime) override;
  Error Delete(const std::string& key) override;
  // Never replaces an existing file (ErrEntryExists).
  Error Move(const std::string& oldKey, const std::string& newKey) override;
  std::string Ketag(const std::string& key) override;
  bool SameMode(const std::string& key, uint32_t mode) override;
  // The root (or its nearest existing parent) is a writable directory.
  Error Preflight() override;
  Error CheckRoot() override;
  std::string LocalRoot() override { return Root; }
  std::vector<std::string> LocalRoots() override { return {Root}; }
  std::vector<std::string> Shown() override { return {top()}; }
  // Keeps the list of directories copies were made in, and first removes
  // the leftovers of interrupted copies in those of the previous run.
  void KeepProgressIn(const std::string& dir, proto::Claimed claimed) override;
  ~Storage() override;

 private:
  // The held root's descriptor (see rootdir.h).
  Error rootFd(bool make, int* fd);
  // Stat's look at `key` in the tree held as `rfd`.
  Error statHeld(int rfd, const std::string& key, proto::Entry* entry);
  std::string top() const;  // Root without its final "/"
  // Lists the directory `rel` for the next run's sweep (once a run).
  void noteDir(const std::string& rel);
  void noteDirLocked(const std::string& rel);
  // Begins this run's list of directories (under dirsMu_), once.
  void openDirsLocked();
  LeftoverTest leftoverTest();
  // Whether the walk reaches the directory `dir` (a key's parent). A run
  // that does not watch remembers the answers (a few per directory of
  // files instead of a few system calls per file); a watch asks each time,
  // since links come and go under it.
  bool reachable(int rootFd, const std::string& dir);
  std::shared_ptr<RootDir> root_;
  Leftovers leftovers_;
  KeptDirs keptDirs_;  // the directories copies are going into
  std::mutex dirsMu_;
  int dirsFd_ = -1;
  std::string dirsList_;  // the list's path until it is opened
  std::unordered_set<std::string> noted_;
  std::atomic<bool> watching_{false};
  // Whether the file system takes unnamed temporary files (O_TMPFILE);
  // cleared at the first refusal.
  std::atomic<bool> unnamedOk_{true};
  std::mutex reachMu_;
  std::unordered_map<std::string, bool> reached_;
  // The ignore rules a watch keeps when the ignore file vanishes; used by
  // the walks, the watch and Blocked while watching.
  std::shared_ptr<HeldRules> held_ = std::make_shared<HeldRules>();
  HeldRules* held() { return watching_.load() ? held_.get() : nullptr; }
  // The directories the watch could not watch.
  std::shared_ptr<fsw::BlindSpots> blind_;
  // Blocked's last answer and the ignore files' stamp it was found for.
  std::mutex blockedMu_;
  std::string blockedStamp_, blockedWhy_;
};

Error New(const std::string& rootDir, const Config* cfg, std::unique_ptr<Storage>* out);
Error Parse(const std::string& cfg, ConfigEx* out);
Error openEx(const std::string& cfg, std::unique_ptr<Storage>* out);
Error OpenSource(const std::string& rootDir, std::unique_ptr<proto::Source>* out);
Error OpenDest(const std::string& rootDir, std::unique_ptr<proto::Destination>* out);
Error OpenSourceEx(const std::string& cfg, std::unique_ptr<proto::Source>* out);
Error OpenDestEx(const std::string& cfg, std::unique_ptr<proto::Destination>* out);
// Registers the driver under "" and "local".
void Register();

// The fingerprint time: modification time in 100-ns units since the epoch.
int64_t EditTime(const struct stat& st);
// The status change time, in nanoseconds since the epoch (proto::Entry).
int64_t ChangeTime(const struct stat& st);

// Watches syncDir and notifies the key of every changed file; a directory
// that appears is scanned (with its own ignore file) on a thread of its own;
// deletions are notified only when deletable. A rename inside the tree is
// also notified as such (before the new name's own notices).
// `held` keeps the root's rules when its ignore file vanishes; `blind` is
// told of the directories that could not be watched.
Error Watch(const std::string& syncDir, int64_t walkMode, const std::vector<std::string>& filters,
            bool deletable, proto::NotifyFunc notifyFn, std::unique_ptr<proto::Watcher>* out,
            std::shared_ptr<HeldRules> held = std::make_shared<HeldRules>(),
            std::shared_ptr<fsw::BlindSpots> blind = nullptr);

// The ignore rules of `dir` (.kesignore, else .kesignore.txt) into *out;
// none when neither file is there. A file that is there but unusable is
// reported through `report` (or logged when there is none); when no usable
// file stands in for it, the result is that error, and nothing of `dir`
// may be synced: the files the user excluded would go out.
// `filters` follow the file's patterns (alone when there is no file).
// With `held` (a watched root), rules read from a file are kept there, and
// stand in for the file when neither is there any more.
Error LoadIgnore(const std::string& dir, const std::vector<std::string>& filters,
                 const proto::WalkFunc* report, std::shared_ptr<const ignore::Ignore>* out,
                 HeldRules* held = nullptr);

// The tree walk: every file below `dir` that the ignore rules keep, as an
// entry keyed by its path relative to `dir`, depth first, each directory's
// entries in byte order of their names. With an unusable ignore file (and
// no usable one instead) no entry is reported at all.
// With `rootFd` (the root held open), every directory and file is read
// relative to it; `dir` then only names the root in keys and messages.
Error Walk(const std::string& dir, int64_t mode, const std::vector<std::string>& filters,
           const proto::WalkFunc& walkFn, HeldRules* held = nullptr, int rootFd = AT_FDCWD);

}  // namespace kestro::local
