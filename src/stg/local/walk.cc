#include "stg/local/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <climits>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "ignore/ignore.h"
#include "log/log.h"
#include "pathutil/pathutil.h"
#include "stg/local/local.h"

namespace kestro::filepath {
namespace {

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) closedir(d);
  }
};

// The directories on the current path, by device and inode: a link that
// leads back into one of them is not entered again.
using PathDirs = std::set<std::pair<dev_t, ino_t>>;

// Reads directories ahead of the walk on threads of its own: while the
// walk hands out the entries of one directory, the next ones are listed
// (and their entries' status read, which is most of a walk's cost). Each
// requested path is either taken or dropped by the walk; at most kPerLevel
// requests per level of the tree are outstanding, so little is held at
// once.
class ReadAhead {
 public:
  // Directories asked for ahead among the children of one directory, and
  // the threads that read them.
  static constexpr size_t kPerLevel = 2;
  static constexpr int kThreads = 2;

  ReadAhead(const Base& base, int followSymlink) : base_(base), follow_(followSymlink) {
    for (int i = 0; i < kThreads; i++) threads_.emplace_back([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Request(const std::string& path) {
    auto job = std::make_shared<Job>();
    job->path = path;
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_[path] = job;
      queue_.push_back(job);
    }
    cv_.notify_one();
  }

  // The listing of a requested path: read ahead, or read now when no
  // reader has come to it yet.
  Error Take(const std::string& path, std::vector<FileInfo>* list) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lk(mu_);
      auto it = jobs_.find(path);
      if (it != jobs_.end()) {
        job = it->second;
        jobs_.erase(it);
        if (!job->started) {
          job->dropped = true;
          job.reset();
        } else {
          done_.wait(lk, [&] { return job->done; });
        }
      }
    }
    if (!job) return ReadDir(base_, path, follow_, list);
    *list = std::move(job->list);
    return job->err;
  }

  // The walk does not enter a requested path after all.
  void Drop(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = jobs_.find(path);
    if (it == jobs_.end()) return;
    it->second->dropped = true;
    jobs_.erase(it);
  }

 private:
  struct Job {
    std::string path;
    bool started = false, done = false, dropped = false;
    Error err;
    std::vector<FileInfo> list;
  };

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      if (job->dropped) continue;
      job->started = true;
      lk.unlock();
      std::vector<FileInfo> list;
      Error err = ReadDir(base_, job->path, follow_, &list);
      lk.lock();
      job->list = std::move(list);
      job->err = err;
      job->done = true;
      done_.notify_all();
    }
  }

  const Base& base_;
  const int follow_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// `requested`: the parent asked `ahead` for this path's listing.
Error walk(const Base& base, const std::string& path, const FileInfo& info, const WalkFn& fn,
           int followSymlink, PathDirs& onPath, ReadAhead& ahead, bool requested) {
  if (Error err = fn(path, &info, {})) {
    if (requested) ahead.Drop(path);
    if (info.IsDir() && err == SkipDir()) return {};
    return err;
  }
  if (!info.IsDir()) return {};
  auto id = std::make_pair(info.st.st_dev, info.st.st_ino);
  if (!onPath.insert(id).second) {  // a cycle through a link
    if (requested) ahead.Drop(path);
    return {};
  }
  std::vector<FileInfo> list;
  Error err = requested ? ahead.Take(path, &list) : ReadDir(base, path, followSymlink, &list);
  if (err) {
    onPath.erase(id);
    return fn(path, &info, err);
  }
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // The next directories among the children are read while the entries
  // before them are handed out: every directory before `scan` has been
  // asked for, `asked` of them are not walked yet.
  size_t scan = 0, asked = 0;
  auto askMore = [&] {
    for (; scan < list.size() && asked < ReadAhead::kPerLevel; scan++) {
      if (!list[scan].IsDir()) continue;
      ahead.Request(prefix + list[scan].name);
      asked++;
    }
  };
  askMore();
  for (size_t i = 0; i < list.size(); i++) {
    bool req = i < scan && list[i].IsDir();
    if (req) {
      asked--;
      askMore();
    }
    if (Error e =
            walk(base, prefix + list[i].name, list[i], fn, followSymlink, onPath, ahead, req)) {
      // The walk stops: what was asked for ahead is not needed.
      for (size_t j = i + 1; j < scan; j++)
        if (list[j].IsDir()) ahead.Drop(prefix + list[j].name);
      onPath.erase(id);
      return e;
    }
  }
  onPath.erase(id);
  return {};
}

Error WalkWith(const std::string& root, const WalkFn& fn, int followSymlink, int rootFd) {
  const Base base{rootFd, root};
  FileInfo info;
  auto slash = root.find_last_of('/');
  info.name = slash == std::string::npos ? root : root.substr(slash + 1);
  int rc = ::fstatat(base.fd, base.At(root).c_str(), &info.st,
                     followSymlink == 0 && rootFd == AT_FDCWD ? AT_SYMLINK_NOFOLLOW : 0);
  if (rc != 0) {
    Error err = errors::MakePathError(followSymlink == 0 ? "lstat" : "stat", root, errno);
    return fn(root, nullptr, err);
  }
  PathDirs onPath;
  ReadAhead ahead(base, followSymlink);
  return walk(base, root, info, fn, followSymlink, onPath, ahead, false);
}

}  // namespace

Error SkipDir() {
  static const Error e = errors::New("skip this directory");
  return e;
}

std::string Base::At(const std::string& path) const {
  if (fd == AT_FDCWD) return path;
  if (path.size() <= root.size()) return ".";
  return path.substr(root.size() + (root.back() == '/' ? 0 : 1));
}

Error ReadDir(const Base& base, const std::string& path, int followSymlink,
              std::vector<FileInfo>* list) {
  list->clear();
  int fd = ::openat(base.fd, base.At(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::MakePathError("open", path, errno);
  DirCloser dir{::fdopendir(fd)};
  if (dir.d == nullptr) {
    int e = errno;
    ::close(fd);
    return errors::MakePathError("fdopendir", path, e);
  }
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir.d);
    if (de == nullptr) {
      if (errno != 0) return errors::MakePathError("readdirent", path, errno);
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    FileInfo fi;
    fi.name = std::string(name);
    if (::fstatat(fd, de->d_name, &fi.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished since the listing
      return errors::MakePathError("lstat", path + "/" + fi.name, errno);
    }
    list->push_back(std::move(fi));
  }
  std::sort(list->begin(), list->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  if (followSymlink == 0) return {};
  for (auto& fi : *list) {
    if (!fi.IsSymlink()) continue;
    struct stat target;
    if (::fstatat(fd, fi.name.c_str(), &target, 0) != 0) continue;
    if (followSymlink != 2 || S_ISDIR(target.st_mode)) fi.st = target;
  }
  return {};
}

Error Walk(const std::string& root, const WalkFn& fn, int rootFd) {
  return WalkWith(root, fn, 0, rootFd);
}
Error WalkFollowSymlink(const std::string& root, const WalkFn& fn, int rootFd) {
  return WalkWith(root, fn, 1, rootFd);
}
Error WalkFollowDirSymlink(const std::string& root, const WalkFn& fn, int rootFd) {
  return WalkWith(root, fn, 2, rootFd);
}

bool Reachable(const std::string& root, const std::string& key, int rootFd) {
  std::set<std::pair<dev_t, ino_t>> onPath;
  struct stat st;
  const std::string top = rootFd == AT_FDCWD ? root : ".";
  if (::fstatat(rootFd, top.c_str(), &st, 0) != 0) return false;
  onPath.insert({st.st_dev, st.st_ino});
  for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
    const std::string dir = rootFd == AT_FDCWD ? root + "/" + key.substr(0, slash)
                                               : key.substr(0, slash);
    if (::fstatat(rootFd, dir.c_str(), &st, 0) != 0) return true;
    if (!onPath.insert({st.st_dev, st.st_ino}).second) return false;
  }
  return true;
}

}  // namespace kestro::filepath

namespace kestro::local {

namespace {
// An ignore file that is a link must stay inside the source root: what a
// link to a file elsewhere holds is not the tree's to say (and its faults
// would be shown to whoever reads the status). Such a file is unusable.
Error LinkedOutside(const std::string& dir, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  char real[PATH_MAX], root[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr || ::realpath(dir.c_str(), root) == nullptr)
    return {};  // a broken link: opening it says so
  std::string r = root, f = real;
  if (r != "/") r += "/";
  if (f.starts_with(r)) return {};
  return errors::New("it is a link that leads outside the source");
}
}  // namespace

void HeldRules::Keep(std::shared_ptr<const ignore::Ignore> rules, const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  rules_ = std::move(rules);
  path_ = path;
  vanished_ = false;
}

std::shared_ptr<const ignore::Ignore> HeldRules::Vanished() {
  std::lock_guard<std::mutex> g(mu_);
  vanished_ = rules_ != nullptr;
  return rules_;
}

std::string HeldRules::Notice() {
  std::lock_guard<std::mutex> g(mu_);
  if (!vanished_) return "";
  return fmt::format(
      "ignore file {} vanished: its last rules stay in force until it is back or kestrod "
      "restarts",
      path_);
}

Error LoadIgnore(const std::string& dir, const std::vector<std::string>& filters,
                 const proto::WalkFunc* report, std::shared_ptr<const ignore::Ignore>* out,
                 HeldRules* held) {
  out->reset();
  Error unusable;
  for (const char* name : {".kesignore", ".kesignore.txt"}) {
    std::string path = pathutil::Join(dir, name);
    std::unique_ptr<ignore::Ignore> ign;
    Error err = LinkedOutside(dir, path);
    if (!err) err = ignore::New(dir, path, &ign, filters);
    if (!err) {
      *out = std::move(ign);
      if (held) held->Keep(*out, path);
      return {};
    }
    // An ignore file that is there but cannot be used is the user's to
    // know about: the run then ends as partial.
    struct stat ist;
    if (::lstat(path.c_str(), &ist) == 0) {
      Error e = errors::New(fmt::format("ignore file {} cannot be used: {}", path, err.Message()));
      if (report) (*report)(nullptr, e);
      else log::Error(e.Message());
      if (!unusable)
        unusable = errors::New(fmt::format(
            "ignore file {} cannot be used, so nothing of {} is synced until it is mended: {}",
            path, dir, err.Message()));
    }
  }
  if (unusable) return unusable;
  if (held) {
    // Gone, or gone for a moment while it is replaced: the rules it gave
    // stay (they hold the filters too).
    if (auto rules = held->Vanished()) {
      *out = std::move(rules);
      return {};
    }
  }
  if (filters.empty()) return {};
  std::unique_ptr<ignore::Ignore> ign;
  Error err = ignore::NewIgnore(dir, filters, &ign);
  *out = std::move(ign);
  return err;
}

Error Walk(const std::string& dir, int64_t mode, const std::vector<std::string>& filters,
           const proto::WalkFunc& walkFn, HeldRules* held, int rootFd) {
  auto walker = mode == kSymlinkSkip     ? filepath::Walk
                : mode == kSymlinkFollow ? filepath::WalkFollowSymlink
                                         : filepath::WalkFollowDirSymlink;
  size_t prefixOffset = dir.size() + (!dir.empty() && dir.back() == '/' ? 0 : 1);
  const filepath::Base base{rootFd, dir};
  struct stat st;
  if (::fstatat(rootFd, base.At(dir).c_str(), &st, 0) != 0)
    return errors::MakePathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errors::New("src must be a directory");
  std::shared_ptr<const ignore::Ignore> ign;
  if (Error err = LoadIgnore(dir, filters, &walkFn, &ign, held)) {
    // Failing closed: the rules are unknown, so is what may go out.
    log::Error(err.Message());
    return {};
  }
  // The matcher wants absolute paths under its root; the walk hands out
  // paths that start with `dir` as given.
  std::string absDir = ign ? ign->Root : "";
  return walker(dir, [&](const std::string& path, const filepath::FileInfo* info,
                         const Error& err) -> Error {
    std::string key = path.substr(std::min(prefixOffset, path.size()));
    if (err) {
      // The root must be readable; below it, an unreadable directory is
      // told and the rest of the tree is still walked.
      if (path.size() < prefixOffset) return err;
      walkFn(nullptr, err);
      return {};
    }
    if (ign) {
      bool matched = false;
      std::string p = path.size() >= prefixOffset ? absDir + "/" + path.substr(prefixOffset)
                                                  : absDir;
      if (!ign->Match(p, &matched) && matched) {
        if (!info->IsDir()) walkFn(nullptr, proto::Skipped(proto::SkipReason::Ignored, key));
        return {};
      }
    }
    if (info->IsDir()) return {};
    if (mode == 1 && info->IsSymlink()) return {};
    // A kept link is read through when synced: what it points to counts.
    // (A broken one is reported; the loop then finds it gone.)
    struct stat target;
    bool special = !info->IsSymlink() ? !S_ISREG(info->st.st_mode)
                                      : ::fstatat(rootFd, base.At(path).c_str(), &target, 0) == 0 &&
                                            !S_ISREG(target.st_mode);
    if (special) {
      // A FIFO would block the run, a device would never end.
      log::Warn("Skipping", log::Printable(path), "(not a regular file)");
      walkFn(nullptr, proto::Skipped(proto::SkipReason::Special, key));
      return {};
    }
    proto::Entry e{key, proto::EtagOf(info->st.st_size, EditTime(info->st)),
                   ChangeTime(info->st)};
    walkFn(&e, {});
    return {};
  }, rootFd);
}

}  // namespace kestro::local
