// The destination side of a local directory: copies that appear whole or
// not at all, deletions and moves that leave no empty directory behind, and
// the list of directories written into, by which the next run sweeps what a
// copy cut off left there.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "io/io.h"
#include "log/log.h"
#include "stg/local/dirat.h"
#include "stg/local/keptdirs.h"
#include "stg/local/leftovers.h"
#include "stg/local/local.h"
#include "stg/local/rootdir.h"

namespace kestro::local {

namespace {
// For tests only: KESTRO_LOCAL_FAULTS=P makes each write, move or deletion
// at a local destination fail with probability P before it changes
// anything, as a disk that errs now and then would (the emulator offers the
// same for the service).
bool injectedFault() {
  static const double rate = [] {
    const char* v = std::getenv("KESTRO_LOCAL_FAULTS");
    return v ? std::clamp(std::atof(v), 0.0, 1.0) : 0.0;
  }();
  if (rate <= 0) return false;
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0, 1)(rng) < rate;
}
}  // namespace

namespace {
// Gives the unnamed file `fd` (O_TMPFILE) the name `name` in `dfd`; fails
// with EEXIST when that name is taken. By the descriptor itself where the
// kernel lets its opener do so (new kernels, or with the privilege to),
// else through /proc, which needs no privilege.
int LinkUnnamed(int fd, int dfd, const std::string& name) {
  static std::atomic<bool> byFd{true};
  if (byFd.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Refused as a name not found where the kernel does not let it: told
    // apart from a directory removed meanwhile by the way through /proc.
    if (errno != ENOENT) return -1;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int rc = ::linkat(AT_FDCWD, proc.c_str(), dfd, name.c_str(), AT_SYMLINK_FOLLOW);
  if (rc == 0 && byFd.load(std::memory_order_relaxed)) byFd.store(false);
  return rc;
}
}  // namespace

Error Storage::Put(const std::string& key, io::Reader& f, int64_t fsize, const std::string&) {
  if (injectedFault()) return errors::Errno(EIO);
  const std::string path = Root + key;
  // Everything below happens in this directory, reached without links:
  // one swapped in meanwhile leads nowhere.
  int rfd;
  if (Error err = rootFd(true, &rfd)) return err;
  const size_t slash = key.rfind('/');
  const std::string rel = slash == std::string::npos ? "" : key.substr(0, slash);
  // The directory of the file before: kept open a moment (keptdirs.h).
  KeyDir dir;
  KeptDirs::Fd kept = keptDirs_.Get(rel);
  const bool wasKept = kept != nullptr;
  if (kept) {
    NameKeyDir(Root, key, &dir);
  } else {
    if (Error err = OpenKeyDir(rfd, Root, key, true, &dir)) return err;
    kept = keptDirs_.Keep(rel, std::move(dir.fd));
  }
  int dfd = kept->get();
  // A kept directory removed meanwhile (the last file of another key
  // deleted) fails the copy's first step: it is opened, and made, again,
  // and the step tried once more.
  bool stale = wasKept;
  auto reopen = [&]() -> Error {
    stale = false;
    keptDirs_.Drop(rel);
    KeyDir fresh;
    if (Error err = OpenKeyDir(rfd, Root, key, true, &fresh)) return err;
    dir.made = dir.made || fresh.made;
    kept = keptDirs_.Keep(rel, std::move(fresh.fd));
    dfd = kept->get();
    return {};
  };
  // Listed before anything of ours is made there: a copy cut off in it is
  // swept by the next run, whatever the source holds by then.
  noteDir(rel);
  leftovers_.Remove(dfd, rel, dir.path);
  std::string tmp;
  int fd = -1;
  // A copy of a file is private until it gets the file's own bits.
  io::FileMeta meta;
  const bool keepMeta = f.Meta(&meta);
  const mode_t mode = keepMeta ? 0600 : 0666;
  // The copy is written into a file without a name where the file system
  // offers one: nobody sees it half-written, a copy cut off leaves nothing
  // behind, and a new file costs the directory one change (its name)
  // instead of two. Elsewhere, into a named temporary file, locked.
  static const bool procThere = ::access("/proc/self/fd", X_OK) == 0;  // to name it by
  bool unnamed = procThere && unnamedOk_.load(std::memory_order_relaxed);
  if (unnamed) {
    fd = ::openat(dfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0 && stale) {  // a removed directory: ENOENT, EPERM or another
      if (Error err = reopen()) return err;
      fd = ::openat(dfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    }
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      unnamedOk_.store(false, std::memory_order_relaxed);
      unnamed = false;
    } else if (fd < 0) {
      return errors::MakePathError("open", path, errno);
    }
  }
  for (int attempt = 0; !unnamed && attempt < 10 && fd < 0; attempt++) {
    tmp = TempName(dir.leaf);
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST && stale) {
      if (Error err = reopen()) return err;
      fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (fd < 0 && errno != EEXIST) return errors::MakePathError("open", path, errno);
  }
  if (fd < 0) return errors::MakePathError("open", path, EEXIST);
  // Held until the file is closed: tells other runs this copy is alive.
  if (!unnamed) ::flock(fd, LOCK_EX | LOCK_NB);
  // A file's bytes go inside the kernel, as many as it holds; its size
  // afterwards tells whether there is more to read to its end.
  io::CopyResult res = io::CopyToFile(fd, path, f, keepMeta && fsize > 0 ? fsize : -1);
  Error err = res.err();
  if (!err && keepMeta) {
    f.Meta(&meta);
    if (meta.size != res.n) {
      io::CopyResult rest = io::CopyToFile(fd, path, f);
      res.n += rest.n;
      err = rest.err();
      if (!err) f.Meta(&meta);
    }
  }
  if (!err && keepMeta) {
    // The source's permission bits (set-id and sticky bits dropped) and
    // its times as they are once read to the end. Both times are given:
    // some file systems (FUSE ones) take a time left out as "now".
    struct timespec times[2] = {{meta.atimeSec, meta.atimeNsec}, {meta.mtimeSec, meta.mtimeNsec}};
    if (::fchmod(fd, meta.mode & 0777) != 0 || ::futimens(fd, times) != 0)
      err = errors::MakePathError("chmod", path, errno);
  }
  bool done = false;
  if (!err && unnamed) {
    // A new name: the copy appears whole, in one step.
    int rc = LinkUnnamed(fd, dfd, dir.leaf);
    for (int again = 0; rc != 0 && errno == ENOENT && again < 3; again++) {
      // The directory was removed meanwhile: the deletion of another key
      // found it empty (an unnamed file is no entry of it). It is made
      // again, and the copy linked in there.
      if (reopen()) break;
      rc = LinkUnnamed(fd, dfd, dir.leaf);
    }
    if (rc == 0) {
      done = true;
    } else if (errno != EEXIST) {
      err = errors::MakePathError("link", path, errno);
    } else {
      // The name is taken (an older copy, or what stands in its way): a
      // temporary name first, then renamed over it as below; locked, as a
      // named copy always is, so that no sweep takes it meanwhile.
      ::flock(fd, LOCK_EX | LOCK_NB);
      for (int attempt = 0; attempt < 10 && tmp.empty(); attempt++) {
        std::string name = TempName(dir.leaf);
        if (LinkUnnamed(fd, dfd, name) == 0) tmp = name;
        else if (errno != EEXIST) err = errors::MakePathError("link", path, errno);
        if (err) break;
      }
      if (!err && tmp.empty()) err = errors::MakePathError("link", path, EEXIST);
    }
  }
  // Closed (and so unlocked) before the rename, so that an error of the
  // close keeps the old content; meanwhile it is young by its change time,
  // which the leftover sweep goes by.
  if (::close(fd) != 0 && !err) err = errors::MakePathError("close", path, errno);
  if (err && done) {
    ::unlinkat(dfd, dir.leaf.c_str(), 0);  // linked, but the close failed
    done = false;
  }
  if (!err && !done && ::renameat(dfd, tmp.c_str(), dfd, dir.leaf.c_str()) != 0) {
    int e = errno;
    // Directories without a file below them, left where the file goes,
    // are no content of ours; files there are the engine's to clear (it
    // reports EISDIR).
    bool replaced = e == EISDIR && RemoveFilelessTreeAt(dfd, rel, dir.leaf, leftoverTest()) &&
                    ::renameat(dfd, tmp.c_str(), dfd, dir.leaf.c_str()) == 0;
    if (!replaced) err = errors::MakePathError("rename", path, e);
  }
  if (err) {
    if (!tmp.empty()) ::unlinkat(dfd, tmp.c_str(), 0);
    keptDirs_.Drop(rel);
    // The directories made for it hold nothing now.
    if (dir.made) RemoveEmptyDirsAt(rfd, key);
  }
  return err;
}

LeftoverTest Storage::leftoverTest() {
  return [this](int fd, const std::string& rel, const std::string& name) {
    return leftovers_.IsLeftover(fd, rel, name);
  };
}

void Storage::KeepProgressIn(const std::string& dir, proto::Claimed claimed) {
  leftovers_.SetClaimed(std::move(claimed));
  // The directories the previous run wrote into: a copy it did not finish
  // may have left a temporary file there, even in a directory no later run
  // writes into again.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string list = dir + "/dirs";
  std::vector<std::string> stay;
  bool listed = false;  // the previous run wrote a directory down
  int rfd;
  if (!rootFd(false, &rfd)) {
    std::ifstream in(list);
    std::string d;
    while (std::getline(in, d)) {
      listed = true;
      // Only directories below this root, reached without links.
      std::string rel;
      if (d == top()) rel = "";
      else if (d.starts_with(Root)) rel = d.substr(Root.size());
      else continue;
      UniqueFd fd(OpenDirBelow(rfd, rel));
      if (fd.ok() && leftovers_.Remove(fd.get(), rel, d)) stay.push_back(rel);
    }
  }
  std::lock_guard<std::mutex> g(dirsMu_);
  if (dirsFd_ >= 0) ::close(dirsFd_);
  dirsFd_ = -1;
  noted_.clear();
  dirsList_ = list;
  // The list is begun anew when this run writes into a directory, or now
  // when the last run's is to be cleared: a run that copies nothing, after
  // one that copied nothing, leaves it as it was.
  if (listed) openDirsLocked();
  // What is still there (a copy of another run alive, a file too young to
  // judge) is looked at again by the next run if this one ends early.
  for (const std::string& rel : stay) noteDirLocked(rel);
}

void Storage::noteDir(const std::string& rel) {
  std::lock_guard<std::mutex> g(dirsMu_);
  noteDirLocked(rel);
}

void Storage::openDirsLocked() {
  if (dirsFd_ >= 0 || dirsList_.empty()) return;
  dirsFd_ = ::open(dirsList_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  dirsList_.clear();  // opened once a run
}

void Storage::noteDirLocked(const std::string& rel) {
  openDirsLocked();
  if (dirsFd_ < 0) return;
  if (noted_.size() >= 100000) noted_.clear();  // a bound: a line twice does no harm
  if (!noted_.insert(rel).second) return;
  std::string line = (rel.empty() ? top() : Root + rel) + "\n";
  if (::write(dirsFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    log::Debug("Cannot note the directory", rel);
}

Storage::~Storage() {
  if (dirsFd_ >= 0) ::close(dirsFd_);
}

Error Storage::Delete(const std::string& key) {
  if (injectedFault()) return errors::Errno(EIO);
  int rfd;
  if (Error err = rootFd(false, &rfd)) return err;
  KeyDir dir;
  if (Error err = OpenKeyDir(rfd, Root, key, false, &dir)) {
    // A missing directory, a link or a file on the way: the key has no
    // entry here (and what a link leads to is not ours).
    if (err == proto::ErrNoSuchEntry()) RemoveEmptyDirsAt(rfd, key);
    return err;
  }
  if (::unlinkat(dir.fd.get(), dir.leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) {
      // Gone already; directories left empty by whatever took it go too.
      RemoveEmptyDirsAt(rfd, key);
      return proto::ErrNoSuchEntry();
    }
    // A directory there is no file of that key (Linux says EISDIR).
    if (errno == EISDIR || errno == EPERM) {
      struct stat st;
      if (::fstatat(dir.fd.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode))
        return proto::ErrNoSuchEntry();
    }
    return errors::Errno(errno);
  }
  RemoveEmptyDirsAt(rfd, key);
  return {};
}

Error Storage::Move(const std::string& oldKey, const std::string& newKey) {
  if (injectedFault()) return errors::Errno(EIO);
  int rfd;
  if (Error err = rootFd(false, &rfd)) return err;
  KeyDir from, to;
  if (Error err = OpenKeyDir(rfd, Root, oldKey, false, &from)) return err;
  if (Error err = OpenKeyDir(rfd, Root, newKey, true, &to)) return err;
  int rc = ::renameat2(from.fd.get(), from.leaf.c_str(), to.fd.get(), to.leaf.c_str(),
                       RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {  // a file system without no-replace renames
    struct stat st;
    if (::fstatat(to.fd.get(), to.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return proto::ErrEntryExists();
    rc = ::renameat(from.fd.get(), from.leaf.c_str(), to.fd.get(), to.leaf.c_str());
  }
  if (rc != 0) {
    int e = errno;
    if (to.made) RemoveEmptyDirsAt(rfd, newKey);
    return errors::Errno(e);
  }
  RemoveEmptyDirsAt(rfd, oldKey);
  return {};
}

}  // namespace kestro::local
