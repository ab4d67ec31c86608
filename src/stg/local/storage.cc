#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>

#include "etag/etag.h"
#include "log/log.h"
#include "mime/mime.h"
#include "pathutil/pathutil.h"
#include "pathutil/trust.h"
#include "stg/local/dirat.h"
#include "stg/local/keptdirs.h"
#include "stg/local/leftovers.h"
#include "stg/local/local.h"
#include "stg/local/rootdir.h"
#include "stg/local/walk.h"
#include "stg/stg.h"

namespace kestro::local {

const formutil::RecordDesc& ConfigEx::Fields() {
  static const formutil::RecordDesc d{{
      formutil::MakeField("Root", R"(json:"base")", &ConfigEx::Root),
      formutil::MakeField("SymlinkMode", R"(json:"symlink")", &ConfigEx::SymlinkMode),
  }};
  return d;
}

const std::map<std::string, int64_t>& symlinkModes() {
  static const auto* m =
      new std::map<std::string, int64_t>{{"", 0}, {"keep", 0}, {"skip", 1}, {"follow", 2}};
  return *m;
}

int64_t EditTime(const struct stat& st) {
  return (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) / 100;
}

int64_t ChangeTime(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

Error New(const std::string& rootDir, const Config* cfg, std::unique_ptr<Storage>* out) {
  std::string clean;
  if (Error err = pathutil::CleanPath(rootDir, &clean)) return err;
  auto s = std::make_unique<Storage>();
  s->Root = clean == "/" ? clean : clean + "/";
  s->ServeAs("source");
  if (cfg) s->Cfg = *cfg;
  *out = std::move(s);
  return {};
}

Error Parse(const std::string& cfg, ConfigEx* out) {
  // A path: "/x/c++/src" means what it says ("%20" writes a blank).
  return stg::ParseQueryConfig(cfg, "local:", out, false);
}

Error openEx(const std::string& cfg, std::unique_ptr<Storage>* out) {
  ConfigEx c;
  if (Error err = Parse(cfg, &c)) return err;
  auto it = symlinkModes().find(c.SymlinkMode);
  if (it == symlinkModes().end())
    return errors::Info(errors::EINVALError(), "invalid symlink", c.SymlinkMode);
  Config conf{"", it->second};
  return New(c.Root, &conf, out);
}

Error OpenSource(const std::string& rootDir, std::unique_ptr<proto::Source>* out) {
  std::unique_ptr<Storage> s;
  if (Error err = New(rootDir, nullptr, &s)) return err;
  *out = std::move(s);
  return {};
}
// A destination directory may be made, but not the path to it: a parent
// that is missing is a disk not mounted or a path mistyped, and making it
// would fill another file system (or a directory named after a URL).
Error checkDestRoot(const Storage& s) {
  std::string root = s.Root.size() > 1 ? s.Root.substr(0, s.Root.size() - 1) : s.Root;
  std::string parent = std::filesystem::path(root).parent_path().string();
  struct stat st;
  if (parent.empty() || (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return {};
  return errors::New(fmt::format(
      "the destination {} cannot be made: its parent directory {} does not exist (kestro makes "
      "at most the last directory of a destination; is a disk not mounted, or the path "
      "mistyped?)",
      log::Printable(root), log::Printable(parent)));
}

Error OpenDest(const std::string& rootDir, std::unique_ptr<proto::Destination>* out) {
  // "s3://bucket/p", "Vanto:...": meant as a service, not as a directory.
  if (std::string unknown = stg::UnknownDestKind(rootDir); !unknown.empty())
    return errors::New(unknown);
  std::unique_ptr<Storage> s;
  if (Error err = New(rootDir, nullptr, &s)) return err;
  if (Error err = checkDestRoot(*s)) return err;
  s->ServeAs("destination");
  *out = std::move(s);
  return {};
}
Error OpenSourceEx(const std::string& cfg, std::unique_ptr<proto::Source>* out) {
  std::unique_ptr<Storage> s;
  if (Error err = openEx(cfg, &s)) return err;
  *out = std::move(s);
  return {};
}
Error OpenDestEx(const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
  std::unique_ptr<Storage> s;
  if (Error err = openEx(cfg, &s)) return err;
  if (Error err = checkDestRoot(*s)) return err;
  s->ServeAs("destination");
  *out = std::move(s);
  return {};
}

void Register() {
  stg::RegisterSource("", OpenSource);
  stg::RegisterDest("", OpenDest);
  stg::RegisterSource("local", OpenSourceEx);
  stg::RegisterDest("local", OpenDestEx);
}

void Storage::ServeAs(const std::string& side) {
  root_ = std::make_shared<RootDir>(Root, side);
}

Error Storage::rootFd(bool make, int* fd) { return root_->Fd(make, fd); }

std::string Storage::top() const { return Root.size() > 1 ? Root.substr(0, Root.size() - 1) : Root; }

bool Storage::reachable(int rfd, const std::string& dir) {
  if (watching_.load()) return filepath::Reachable(Root, dir, rfd);
  {
    std::lock_guard<std::mutex> g(reachMu_);
    if (auto it = reached_.find(dir); it != reached_.end()) return it->second;
  }
  bool yes = filepath::Reachable(Root, dir, rfd);
  std::lock_guard<std::mutex> g(reachMu_);
  if (reached_.size() >= 65536) reached_.clear();  // a bound, not a working set
  reached_.emplace(dir, yes);
  return yes;
}

Error Storage::Stat(const std::string& key, proto::Entry* entry) {
  int rfd;
  if (key.empty()) {
    if (Error err = rootFd(false, &rfd)) {
      // The root asked for itself: one that is not the held one is gone.
      if (errors::Err(err) == proto::ErrRootChanged()) return proto::ErrNoSuchEntry();
      return err;
    }
  } else if (Error err = root_->Held(&rfd)) {
    return err;
  }
  // A file found in the held tree is this run's to read (every read checks
  // the root again); an answer that it is not there must come from the tree
  // the path still leads to, or a root removed or moved away would look like
  // files deleted.
  Error err = statHeld(rfd, key, entry);
  if (err && !key.empty()) {
    if (Error cerr = root_->Check()) return cerr;
  }
  return err;
}

Error Storage::statHeld(int rfd, const std::string& key, proto::Entry* entry) {
  struct stat st;
  if (key.empty()) {
    if (::fstat(rfd, &st) != 0) return errors::Errno(errno);
    *entry = {key, proto::EtagOf(st.st_size, EditTime(st)), ChangeTime(st)};
    return {};
  }
  if (Cfg.SymlinkMode == kSymlinkSkip) {
    // "skip": what lies behind a link, in any element of the path, is no
    // entry, as the walk sees it.
    KeyDir dir;
    if (Error err = OpenKeyDir(rfd, Root, key, false, &dir))
      return err == proto::ErrNoSuchEntry() || errors::Bare(err).Errno() == ENOTDIR
                 ? proto::ErrNoSuchEntry()
                 : errors::Bare(err);
    if (::fstatat(dir.fd.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOTDIR || errno == ELOOP ? proto::ErrNoSuchEntry() : errors::Errno(errno);
    if (S_ISLNK(st.st_mode)) return proto::ErrNoSuchEntry();
  } else {
    // Through links: a path that goes round a cycle of them is one the walk
    // never takes, so it names no entry of the tree.
    if (size_t slash = key.rfind('/');
        slash != std::string::npos && !reachable(rfd, key.substr(0, slash + 1)))
      return proto::ErrNoSuchEntry();
    if (::fstatat(rfd, key.c_str(), &st, 0) != 0) {
      // ENOTDIR: a file stands where the key's directory would be. ELOOP:
      // links that lead round in a circle name no file either.
      return errno == ENOTDIR || errno == ELOOP ? proto::ErrNoSuchEntry() : errors::Errno(errno);
    }
  }
  // A key is a file: where a directory now stands (a file replaced by a
  // directory), the file is gone.
  if (S_ISDIR(st.st_mode)) return proto::ErrNoSuchEntry();
  *entry = {key, proto::EtagOf(st.st_size, EditTime(st)), ChangeTime(st)};
  return {};
}

namespace {

// An empty file that grows within a short pause is still being written.
// One that nothing has touched for longer than the pause is taken as it is:
// a tree of empty files (markers, locks, placeholders) costs no pauses.
Error isEditing(int fd, const std::string& path, struct stat* seen) {
  const struct stat& fi = *seen;
  constexpr auto kPause = std::chrono::milliseconds(100);
  struct timespec clock;
  ::clock_gettime(CLOCK_REALTIME, &clock);
  auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  const int64_t touched = std::max(ns(fi.st_mtim), ns(fi.st_ctim));
  if (ns(clock) - touched > std::chrono::nanoseconds(kPause).count()) return {};
  std::this_thread::sleep_for(kPause);
  struct stat now;
  if (::fstat(fd, &now) != 0) return errors::MakePathError("stat", path, errno);
  if (now.st_size != fi.st_size) return proto::ErrFileEditing();
  *seen = now;
  return {};
}

std::string Extension(const std::string& key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return key.substr(dot);
}

}  // namespace

Error Storage::Open(const std::string& key, std::unique_ptr<io::ReadCloser>* reader,
                    int64_t* fsize, std::string* mimeType) {
  std::string path = Root + key;
  int rfd;
  if (Error err = root_->Held(&rfd))
    return err == proto::ErrNoSuchEntry() ? errors::MakePathError("open", path, ENOENT) : err;
  // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
  int fd = ::openat(rfd, key.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::MakePathError("open", path, errno);
  // Read from the root the run started with; once the path leads to
  // another tree (moved away and replaced), nothing more is read at all.
  if (Error err = root_->Check()) {
    ::close(fd);
    return err;
  }
  auto f = std::make_unique<io::FileReader>(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::MakePathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return errors::MakePathError("open", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return errors::MakePathError("open", path, ENXIO);
  ::fcntl(fd, F_SETFL, 0);  // back to blocking reads; no other status flag was set
  if (st.st_size == 0) {
    if (Error err = isEditing(fd, path, &st)) return err;
  }
  f->Seen(st);
  *fsize = st.st_size;
  *mimeType = mime::ContentType(Extension(key));
  *reader = std::move(f);
  return {};
}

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

std::string Storage::Ketag(const std::string& key) {
  std::unique_ptr<io::ReadCloser> r;
  int64_t fsize;
  std::string m;
  if (Open(key, &r, &fsize, &m)) return "";
  std::string etag;
  Error err = etag::KetagOf(*r, &etag);
  r->Close();
  return err ? "" : etag;
}

bool Storage::SameMode(const std::string& key, uint32_t mode) {
  KeyDir dir;
  struct stat st;
  int rfd;
  if (rootFd(false, &rfd) || OpenKeyDir(rfd, Root, key, false, &dir) ||
      ::fstatat(dir.fd.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return true;  // no copy: not a question of its bits
  // A copy gets the file's bits without set-id and sticky bits.
  return (st.st_mode & 07777) == (mode & 0777);
}

Error Storage::Preflight() {
  // The root, or the nearest directory above it that exists (the first
  // upload creates the rest), must be a directory this process may write.
  std::string dir = top();
  if (Error err = pathutil::CheckLinksTrusted(dir)) return err;
  // Held from now on when it is there; else from the first copy, which
  // makes it.
  int rfd;
  if (Error err = rootFd(false, &rfd); err && err != proto::ErrNoSuchEntry()) return err;
  for (;;) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return errors::New(fmt::format("destination {}: {} is not a directory", Root, dir));
      if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errors::New(fmt::format("destination {} cannot be written: {}: {}", Root, dir,
                                       errors::SysMessage(errno)));
      return {};
    }
    if (errno != ENOENT)
      return errors::New(fmt::format("destination {}: {}: {}", Root, dir,
                                     errors::SysMessage(errno)));
    auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    dir.resize(slash);
  }
}

namespace {
// What the ignore files of `dir` are now (identity, size and times, of the
// name and of what a link leads to): equal stamps, equal rules.
std::string IgnoreStamp(const std::string& dir) {
  std::string stamp;
  for (const char* name : {"/.kesignore", "/.kesignore.txt"}) {
    const std::string path = (dir == "/" ? "" : dir) + name;
    for (int follow = 0; follow < 2; follow++) {
      struct stat st;
      if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        stamp += "-;";
        continue;
      }
      stamp += fmt::format("{}:{}:{}:{}.{}:{}.{};", st.st_dev, st.st_ino, st.st_size,
                           st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                           st.st_ctim.tv_nsec);
    }
  }
  return stamp;
}
}  // namespace

std::string Storage::Blocked() {
  // Asked by every status request: the rules (ten thousand patterns take a
  // tenth of a second to build) are read again only when a file changed.
  const std::string stamp = IgnoreStamp(top());
  std::string why;
  bool known = false;
  {
    std::lock_guard<std::mutex> g(blockedMu_);
    if (stamp == blockedStamp_) {
      why = blockedWhy_;
      known = true;
    }
  }
  if (!known) {
    std::shared_ptr<const ignore::Ignore> ign;
    const proto::WalkFunc quiet = [](const proto::Entry*, const Error&) {};
    Error err = LoadIgnore(top(), Cfg.Filters, &quiet, &ign, held());
    why = err ? err.Message() : "";
    std::lock_guard<std::mutex> g(blockedMu_);
    blockedStamp_ = stamp;
    blockedWhy_ = why;
  }
  if (!why.empty()) return why;
  return held() ? held()->Notice() : "";
}

Error Storage::SetFilters(const std::vector<std::string>& patterns) {
  // Bad patterns are told now, not as an unusable ignore file later.
  std::unique_ptr<ignore::Ignore> probe;
  if (Error err = ignore::NewIgnore(Eigen(), patterns, &probe)) return err;
  Cfg.Filters = patterns;
  return {};
}

Error Storage::DropExcluded(std::vector<std::string>* keys) {
  std::shared_ptr<const ignore::Ignore> ign;
  const proto::WalkFunc quiet = [](const proto::Entry*, const Error&) {};
  if (Error err = LoadIgnore(top(), Cfg.Filters, &quiet, &ign, held())) return err;
  if (!ign) return {};
  Error bad;
  std::erase_if(*keys, [&](const std::string& key) {
    bool matched = false;
    if (Error err = ign->Match(ign->Root + "/" + key, &matched)) {
      bad = err;
      return true;
    }
    return matched;
  });
  return bad;
}

Error Storage::List(const std::function<void(const std::string&)>& fn) {
  int rfd;
  if (Error err = rootFd(false, &rfd)) {
    // Nothing made yet: nothing held.
    return err == proto::ErrNoSuchEntry() ? Error() : err;
  }
  const std::string root = top();
  Error err = filepath::Walk(
      root,
      [&](const std::string& path, const filepath::FileInfo* info, const Error& werr) -> Error {
        if (werr) return werr;  // a directory that cannot be read: its files are unknown
        if (info->IsDir() || path.size() <= root.size() + 1) return {};
        if (!S_ISREG(info->st.st_mode) && !info->IsSymlink()) return {};
        if (IsTempName(info->name)) return {};
        fn(path.substr(root.size() + 1));
        return {};
      },
      rfd);
  if (err) return err;
  return root_->Check();
}

std::string Storage::RootIdentity() { return root_->Identity(); }

Error Storage::CheckRoot() { return root_->Check(); }

Error Storage::Walk(const proto::WalkFunc& fn) {
  int rfd;
  if (Error err = rootFd(false, &rfd)) {
    if (err == proto::ErrNoSuchEntry()) return errors::MakePathError("stat", top(), ENOENT);
    if (errors::Bare(err).Errno() == ENOTDIR) return errors::New("src must be a directory");
    return err;
  }
  if (Error err = local::Walk(top(), Cfg.SymlinkMode, Cfg.Filters, fn, held(), rfd)) return err;
  // A walk of the tree the run started on, but the path leads elsewhere
  // now: what it found must not be taken as the source's.
  return root_->Check();
}

Error Storage::Close() {
  leftovers_.Finish([this](const std::string& rel) {
    int rfd;
    if (rootFd(false, &rfd)) return -1;
    return OpenDirBelow(rfd, rel);
  });
  return {};
}


}  // namespace kestro::local
