/*
 * Opens the root on first need and remembers its descriptor, device and inode, which later calls
 * compare with what the path leads to. Fd, Held and Identity all resolve through resolveLocked;
 * Check never does. Setting held_ publishes the other fields, so later calls read them without the
 * mutex.
 */
#include "stg/local/rootdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "pathutil/trust.h"
#include "proto/proto.h"

namespace kestro::local {

namespace {
// "/data/" gives "/data"; "/" stays whole, as cutting it would leave an empty path.
std::string Top(const std::string& root) {
  return root.size() > 1 ? root.substr(0, root.size() - 1) : root;
}
}  // namespace

errors::Error RootDir::changed() const {
  return proto::RootChanged(fmt::format(
      "the {} {} is no longer the directory this run started with (moved, replaced or "
      "unmounted): syncing stopped, nothing more is read, written or deleted there",
      side_, log::Printable(Top(root_))));
}

// Call with mu_ held. A failure leaves held_ false, so the next call tries again.
errors::Error RootDir::resolveLocked(bool make) {
  const std::string dir = Top(root_);
  if (errors::Error err = pathutil::CheckLinksTrusted(dir)) return err;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make) {
    // Only the last directory: a missing parent is refused when opening.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return errors::MakePathError("mkdir", dir, errno);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT && !make) return proto::ErrNoSuchEntry();
    return errors::MakePathError("open", dir, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return errors::MakePathError("stat", dir, e);
  }
  fd_ = UniqueFd(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Must come last: a thread that sees true here skips the lock and relies on the three fields
  // above.
  held_.store(true, std::memory_order_release);
  return {};
}

errors::Error RootDir::Fd(bool make, int* fd) {
  if (!held_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(mu_);
    // Another thread may have resolved the root while this one waited for the lock.
    if (!held_.load(std::memory_order_relaxed)) {
      if (errors::Error err = resolveLocked(make)) return err;
      *fd = fd_.get();
      return {};
    }
  }
  // Held: set once, read without the lock from here on.
  if (!leadsHere()) return changed();
  *fd = fd_.get();
  return {};
}

// Any stat failure, not only a missing path, counts as leading elsewhere.
bool RootDir::leadsHere() const {
  struct stat st;
  return ::stat(Top(root_).c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

errors::Error RootDir::Held(int* fd) {
  if (!held_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(mu_);
    if (!held_.load(std::memory_order_relaxed))
      if (errors::Error err = resolveLocked(false)) return err;
  }
  *fd = fd_.get();
  return {};
}

errors::Error RootDir::Check() {
  if (!held_.load(std::memory_order_acquire) || leadsHere()) return {};
  return changed();
}

std::string RootDir::Identity() {
  int fd;
  // Held rather than Fd, so a replaced root yields its new identity instead of "".
  if (Held(&fd)) return "";
  struct stat st;
  if (::stat(Top(root_).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace kestro::local
