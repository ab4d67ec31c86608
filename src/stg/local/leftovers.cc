#include "stg/local/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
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

constexpr std::string_view kTempPrefix = ".kestro-tmp-l";
constexpr size_t kLeafMax = 100;
// A copy takes its lock right after creating the file; a file younger
// than this may not have it yet.
constexpr int64_t kLockDelayNs = 2'000'000'000;

int64_t Since(const struct timespec& t) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (int64_t(now.tv_sec) - t.tv_sec) * 1'000'000'000 + (now.tv_nsec - t.tv_nsec);
}

}  // namespace

std::string TempName(const std::string& leaf) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(kTempPrefix) + std::to_string(rng() % 1000000000) + "-" +
         leaf.substr(0, kLeafMax);
}

bool IsTempName(const std::string& name) {
  if (!name.starts_with(kTempPrefix)) return false;
  size_t i = kTempPrefix.size(), digits = 0;
  while (i + digits < name.size() && name[i + digits] >= '0' && name[i + digits] <= '9') digits++;
  // As std::to_string writes a number below 10^9: no leading zero.
  if (digits == 0 || digits > 9 || (digits > 1 && name[i] == '0')) return false;
  i += digits;
  if (i >= name.size() || name[i] != '-') return false;
  size_t leaf = name.size() - i - 1;
  return leaf > 0 && leaf <= kLeafMax;
}

void Leftovers::SetClaimed(Claimed claimed) {
  std::lock_guard<std::mutex> g(mu_);
  claimed_ = std::move(claimed);
}

Leftovers::Verdict Leftovers::judge(int dirFd, const std::string& rel, const std::string& name,
                                    int64_t* ageNs) {
  if (!IsTempName(name)) return Verdict::Keep;
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return Verdict::Keep;
  Claimed claimed;
  {
    std::lock_guard<std::mutex> g(mu_);
    claimed = claimed_;
  }
  // A file of the user's that happens to have the form.
  if (claimed && claimed(rel.empty() ? name : rel + "/" + name)) return Verdict::Keep;
  // A copy gives its file the source's modification time, which may be of
  // any age: how long ago it was made or written is its change time.
  *ageNs = Since(st.st_ctim);
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Verdict::Ours;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  if (!free) return Verdict::Ours;  // a copy is writing it
  return *ageNs < kLockDelayNs ? Verdict::TooYoung : Verdict::Leftover;
}

bool Leftovers::IsLeftover(int dirFd, const std::string& rel, const std::string& name) {
  int64_t age = 0;
  Verdict v = judge(dirFd, rel, name, &age);
  if (v == Verdict::TooYoung) {
    // Rare (a copy killed moments ago stands where a file must go): old
    // enough to have its lock if a copy is alive, then judged for good.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kLockDelayNs - age) +
                                std::chrono::milliseconds(50));
    v = judge(dirFd, rel, name, &age);
  }
  return v == Verdict::Leftover;
}

int64_t Leftovers::sweep(int dirFd, const std::string& rel, const std::string& shown,
                         bool* stays) {
  int64_t youngest = -1;
  *stays = false;
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return youngest;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return youngest;
  }
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    int64_t age = 0;
    switch (judge(fd, rel, name, &age)) {
      case Verdict::Keep: break;
      case Verdict::Ours: *stays = true; break;
      case Verdict::TooYoung:
        *stays = true;
        if (youngest < 0 || age < youngest) youngest = age;
        break;
      case Verdict::Leftover:
        if (::unlinkat(fd, name.c_str(), 0) == 0)
          log::Info("Removed", log::Printable(shown + "/" + name), "(left by an interrupted copy)");
        else
          *stays = true;
        break;
    }
  }
  ::closedir(d);
  return youngest;
}

bool Leftovers::Remove(int dirFd, const std::string& rel, const std::string& shown) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (done_.size() > 10000) done_.clear();  // a second look costs little
    if (!done_.insert(rel).second) return false;
  }
  bool stays = false;
  if (sweep(dirFd, rel, shown, &stays) >= 0) {
    std::lock_guard<std::mutex> g(mu_);
    again_.emplace_back(rel, shown);
  }
  return stays;
}

void Leftovers::Finish(const std::function<int(const std::string& rel)>& open) {
  std::vector<std::pair<std::string, std::string>> dirs;
  {
    std::lock_guard<std::mutex> g(mu_);
    dirs.swap(again_);
  }
  for (auto& [rel, shown] : dirs) {
    for (int look = 0; look < 2; look++) {
      UniqueFd fd(open(rel));
      if (!fd.ok()) break;
      bool stays = false;
      int64_t youngest = sweep(fd.get(), rel, shown, &stays);
      if (youngest < 0) break;
      // Old enough to have its lock if a copy is alive.
      std::this_thread::sleep_for(std::chrono::nanoseconds(kLockDelayNs - youngest) +
                                  std::chrono::milliseconds(50));
    }
  }
}

}  // namespace kestro::local
