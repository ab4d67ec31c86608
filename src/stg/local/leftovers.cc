#include "stg/local/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string_view>
#include <thread>

#include "log/log.h"
#include "stg/local/dirat.h"

namespace kestro::local {
namespace {

constexpr std::string_view kTempPrefix = ".kestro-tmp-";
// A copy takes its lock right after creating the file; a file younger
// than this may not have it yet.
constexpr auto kLockDelay = std::chrono::seconds(2);

enum class Verdict { Keep, Leftover, TooYoung };

// How long ago a time was.
std::chrono::nanoseconds Since(const struct timespec& t) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(now.tv_sec - t.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - t.tv_nsec);
}

// Whether a temporary file of ours was left by a copy that can no longer
// finish: no copy holds its lock (for the older namings, which had no
// lock, it is more than an hour old or its process is gone).
Verdict Judge(int dirFd, const std::string& name, std::chrono::nanoseconds* age) {
  std::string_view rest = std::string_view(name).substr(kTempPrefix.size());
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return Verdict::Keep;
  // The older namings go by the modification time, as they always did.
  *age = Since(st.st_mtim);
  if (!rest.empty() && rest[0] == 'l') {
    // A copy gives its file the source's modification time, which may be
    // of any age: how long ago the file was made or written is its change
    // time.
    *age = Since(st.st_ctim);
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Verdict::Keep;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!free) return Verdict::Keep;
    return *age < kLockDelay ? Verdict::TooYoung : Verdict::Leftover;
  }
  if (*age > std::chrono::hours(1)) return Verdict::Leftover;
  if (!rest.empty() && rest[0] == 'p') {
    int pid = std::atoi(std::string(rest.substr(1)).c_str());
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      return Verdict::Leftover;
  }
  return Verdict::Keep;
}

// One look at a directory: removes what is left over; the youngest age of
// the files too young to judge, or a negative one when there were none.
std::chrono::nanoseconds Sweep(int dirFd, const std::string& dir) {
  std::chrono::nanoseconds youngest(-1);
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return youngest;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return youngest;
  }
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    std::chrono::nanoseconds age(0);
    switch (Judge(fd, name, &age)) {
      case Verdict::Keep: break;
      case Verdict::TooYoung:
        if (youngest.count() < 0 || age < youngest) youngest = age;
        break;
      case Verdict::Leftover:
        if (::unlinkat(fd, name.c_str(), 0) == 0)
          log::Info("Removed", dir + "/" + name, "(left by an interrupted copy)");
        break;
    }
  }
  ::closedir(d);
  return youngest;
}

}  // namespace

std::string TempName(const std::string& leaf) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(kTempPrefix) + "l" + std::to_string(rng() % 1000000000) + "-" +
         leaf.substr(0, 100);
}

bool Leftovers::Remove(int dirFd, const std::string& root, const std::string& dir) {
  // Files come directory by directory: most are in the one before.
  static thread_local std::string last;
  static thread_local const Leftovers* lastOwner = nullptr;
  if (dir == last && lastOwner == this) return false;
  last = dir;
  lastOwner = this;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (done_.size() > 10000) done_.clear();  // a second look costs little
    if (!done_.insert(dir).second) return false;
  }
  if (Sweep(dirFd, dir).count() >= 0) {
    std::lock_guard<std::mutex> g(mu_);
    again_.emplace_back(root, dir);
  }
  return true;
}

void Leftovers::Finish() {
  std::vector<std::pair<std::string, std::string>> dirs;
  {
    std::lock_guard<std::mutex> g(mu_);
    dirs.swap(again_);
  }
  for (auto& [root, dir] : dirs) {
    const std::string top = root.size() > 1 ? root.substr(0, root.size() - 1) : root;
    std::string rel = dir == top ? "" : dir.starts_with(root) ? dir.substr(root.size()) : "\n";
    if (rel == "\n") continue;
    for (int look = 0; look < 2; look++) {
      UniqueFd fd(OpenDirBelow(root, rel));
      if (!fd.ok()) break;
      std::chrono::nanoseconds youngest = Sweep(fd.get(), dir);
      if (youngest.count() < 0) break;
      // Old enough to have its lock if a copy is alive.
      std::this_thread::sleep_for(kLockDelay - youngest + std::chrono::milliseconds(50));
    }
  }
}

}  // namespace kestro::local
