// The local directory driver's reading side and its setup: opening a root
// as a source or a destination, Stat, Open, walks, lists, ignore rules and
// the checks of the root (the writing side is write.cc).
#include <dirent.h>
#include <fcntl.h>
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
#include <thread>
#include <unordered_set>

#include "etag/etag.h"
#include "log/log.h"
#include "mime/mime.h"
#include "pathutil/pathutil.h"
#include "pathutil/trust.h"
#include "stg/local/dirat.h"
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
  // A run's walk has just seen its files: one found in the held tree is the
  // run's to read (every read checks the root again). An answer that it is
  // not there must come from the tree the path still leads to, or a root
  // removed or moved away would look like files deleted. A watch asks
  // after events, and each of its answers checks the path first.
  const bool checkFirst = key.empty() || watching_.load();
  if (checkFirst) {
    if (Error err = rootFd(false, &rfd)) {
      // The root asked for itself: one that is not the held one is gone.
      if (key.empty() && errors::Err(err) == proto::ErrRootChanged())
        return proto::ErrNoSuchEntry();
      return err;
    }
  } else if (Error err = root_->Held(&rfd)) {
    return err;
  }
  Error err = statHeld(rfd, key, entry);
  if (err && !checkFirst) {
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
