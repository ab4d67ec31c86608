/*
 * Opens, makes and removes directories relative to an open root descriptor, treating a symbolic
 * link on the way as an obstacle. OpenRel is the common route: it tries one kernel call for the
 * whole path, then falls back to Descend, which has Step open, and if asked make, one name at a
 * time. RemoveFilelessTreeAt instead recurses from a descriptor its caller holds. UniqueFd owns
 * the descriptors in between, so an early return leaks none.
 */
#include "stg/local/dirat.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "log/log.h"
#include "proto/proto.h"

namespace kestro::local {

// Descend relies on this to close each parent as it moves down. Without the self test, a self-move
// would close the descriptor and lose it.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// O_NOFOLLOW guards the last component only, so these flags must be used with a single name, never
// with a path.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One system call for the whole path where the kernel can refuse links by
// itself; -1 with errno ENOSYS where it cannot.
int OpenNoLinks(int rootFd, const std::string& rel) {
#ifdef SYS_openat2
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Unlike O_NOFOLLOW, this refuses a link in every component, and also a path that climbs above
  // rootFd.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how));
#else
  (void)rootFd;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

// Opens the entry `name` of `parent` as a directory, without following a
// link; with `make`, a missing one is made and a link is replaced.
errors::Error Step(int parent, const std::string& name, const std::string& path, bool make,
                   UniqueFd* out, bool* made) {
  // Each round trusts only a successful open. A missing directory takes two: the first fails and
  // makes it, the second opens it. The limit ends a race with a process that keeps changing the
  // name.
  for (int attempt = 0; attempt < 4; attempt++) {
    int fd = ::openat(parent, name.c_str(), kDirFlags);
    if (fd >= 0) {
      *out = UniqueFd(fd);
      return {};
    }
    // Kept because fstatat may overwrite errno, and the tests below need the reason the open
    // failed.
    int e = errno;
    struct stat st;
    bool exists = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return errors::MakePathError("open", path, errno);
    if (exists && S_ISLNK(st.st_mode)) {
      if (!make) return proto::ErrNoSuchEntry();
      // The link goes, never what it leads to.
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
        return errors::MakePathError("unlink", path, errno);
      log::Warn("Replaced the link", path, "at the destination by a directory");
      *made = true;
      // The next round finds the name missing and makes the directory.
      continue;
    }
    if (exists && !S_ISDIR(st.st_mode))
      return make ? errors::MakePathError("mkdir", path, ENOTDIR) : proto::ErrNoSuchEntry();
    // A directory made by another copy since the open: open it again.
    if (exists && e == ENOENT) continue;
    if (exists) return errors::MakePathError("open", path, e);  // a directory we cannot open
    if (!make) return proto::ErrNoSuchEntry();
    if (::mkdirat(parent, name.c_str(), 0777) == 0) {
      *made = true;
    } else if (errno != EEXIST) {  // else made by another copy meanwhile
      return errors::MakePathError("mkdir", path, errno);
    }
  }
  return errors::MakePathError("open", path, ELOOP);
}

// Opens `rel` below the open root one directory at a time.
errors::Error Descend(UniqueFd dir, const std::string& root, const std::string& rel, bool make,
                      UniqueFd* out, bool* made) {
  size_t start = 0;
  // Empty names are skipped: "a//b/" opens a, then b, and ends with start at 5, the size.
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string name = rel.substr(start, slash - start);
    if (!name.empty() && name != ".") {
      // openat would follow ".." upwards and could leave the root.
      if (name == "..") return errors::MakePathError("open", root + rel, EINVAL);
      UniqueFd next;
      if (errors::Error err = Step(dir.get(), name, root + rel.substr(0, slash), make, &next, made))
        return err;
      dir = std::move(next);
    }
    start = slash + 1;
  }
  *out = std::move(dir);
  return {};
}

errors::Error OpenRel(int rootFd, const std::string& root, const std::string& rel, bool make,
                      UniqueFd* out, bool* made) {
  if (!rel.empty()) {
    // Any failure, not just ENOSYS, leads to the slow path. Success leaves *made as it was, so the
    // caller must preset it to false.
    int fd = OpenNoLinks(rootFd, rel);
    if (fd >= 0) {
      *out = UniqueFd(fd);
      return {};
    }
  }
  // A duplicate, because UniqueFd closes what it holds and rootFd stays the caller's.
  UniqueFd top(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!top.ok()) return errors::MakePathError("open", root, errno);
  if (rel.empty()) {
    *out = std::move(top);
    return {};
  }
  // A link, a missing directory or an old kernel: step by step, which
  // tells them apart and mends what may be mended.
  return Descend(std::move(top), root, rel, make, out, made);
}

}  // namespace

void NameKeyDir(const std::string& root, const std::string& key, KeyDir* out) {
  size_t slash = key.rfind('/');
  std::string rel = slash == std::string::npos ? "" : key.substr(0, slash);
  out->leaf = slash == std::string::npos ? key : key.substr(slash + 1);
  // The path carries no trailing slash: root "/srv/d/" gives "/srv/d/a" for key "a/f" and "/srv/d"
  // for key "f", while root "/" stays "/".
  out->path = rel.empty() ? root.substr(0, root.size() > 1 ? root.size() - 1 : 1) : root + rel;
  out->made = false;
}

errors::Error OpenKeyDir(int rootFd, const std::string& root, const std::string& key, bool make,
                         KeyDir* out) {
  NameKeyDir(root, key, out);
  size_t slash = key.rfind('/');
  std::string rel = slash == std::string::npos ? "" : key.substr(0, slash);
  return OpenRel(rootFd, root, rel, make, &out->fd, &out->made);
}

int OpenDirBelow(int rootFd, const std::string& rel) {
  UniqueFd fd;
  bool made = false;
  if (errors::Error err = OpenRel(rootFd, "/", rel, false, &fd, &made)) {
    // Each cause is reported as ENOENT, so the caller cannot tell a link from a denied directory.
    errno = ENOENT;
    return -1;
  }
  return fd.release();
}

void RemoveEmptyDirsAt(int rootFd, const std::string& key) {
  // For "a/b/f", removes b from a, then a from the root. The test pos > 0 also keeps pos - 1 from
  // wrapping.
  for (size_t pos = key.rfind('/'); pos != std::string::npos && pos > 0;
       pos = key.rfind('/', pos - 1)) {
    std::string dir = key.substr(0, pos);
    size_t up = dir.rfind('/');
    std::string parent = up == std::string::npos ? "" : dir.substr(0, up);
    std::string name = up == std::string::npos ? dir : dir.substr(up + 1);
    UniqueFd fd;
    bool made = false;
    if (OpenRel(rootFd, "/", parent, false, &fd, &made)) return;
    // AT_REMOVEDIR does not follow a link named `name`: it fails instead.
    if (::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

bool RemoveFilelessTreeAt(int dirFd, const std::string& rel, const std::string& name,
                          const LeftoverTest& leftover, int depth) {
  // Each level keeps a directory open and uses stack, so a deeper tree is refused and stays.
  if (depth > 64) return false;
  int fd = ::openat(dirFd, name.c_str(), kDirFlags);
  if (fd < 0) return false;
  // From here the stream owns fd: closedir closes it, and fd must not be used afterwards.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  const std::string here = rel.empty() ? name : rel + "/" + name;
  bool fileless = true;
  std::vector<std::string> left;
  while (struct dirent* e = ::readdir(d)) {
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    struct stat st;
    if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fileless = false;
    } else if (S_ISDIR(st.st_mode)) {
      fileless = RemoveFilelessTreeAt(fd, here, child, leftover, depth + 1);
    } else if (leftover && leftover(fd, here, child)) {
      // Leftovers wait until the whole directory is read, so a real file found later spares them.
      // Subdirectories already emptied by the recursion stay removed even when the answer is
      // false.
      left.push_back(child);
    } else {
      fileless = false;
    }
    if (!fileless) break;
  }
  if (fileless)
    for (const std::string& child : left) ::unlinkat(fd, child.c_str(), 0);
  ::closedir(d);
  // The kernel has the last word: a file that arrived since the listing makes this removal fail,
  // and the result is false.
  return fileless && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace kestro::local
