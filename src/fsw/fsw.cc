#include "fsw/fsw.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"

namespace kestro::fsw {
namespace {

struct Bit {
  const char* name;
  uint32_t value;
};
// A record's name: at most NAME_MAX bytes, NUL-padded to a 16-byte boundary.
constexpr uint32_t kMaxNameLen = 256 + 16;

constexpr Bit kEventBits[] = {
    {"IN_ACCESS", 0x1},        {"IN_ATTRIB", 0x4},         {"IN_CLOSE_NOWRITE", 0x10},
    {"IN_CLOSE_WRITE", 0x8},   {"IN_CREATE", 0x100},       {"IN_DELETE", 0x200},
    {"IN_DELETE_SELF", 0x400}, {"IN_MODIFY", 0x2},         {"IN_MOVED_FROM", 0x40},
    {"IN_MOVED_TO", 0x80},     {"IN_MOVE_SELF", 0x800},    {"IN_OPEN", 0x20},
    {"IN_ISDIR", 0x40000000},  {"IN_IGNORED", 0x8000},     {"IN_Q_OVERFLOW", 0x4000},
    {"IN_UNMOUNT", 0x2000},
};

// Double-quoted with backslash escapes, as a program would print a string.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

void logError(const Error& err) { log::Error("Watcher failed:", err.Message()); }

bool EventInst::Path(std::string* out) const {
  std::string dir;
  if (w == nullptr || !w->resolve(Wd, &dir)) return false;
  *out = dir + "/" + Name;
  return true;
}

std::string EventInst::Path() const {
  std::string p;
  Path(&p);
  return p;
}

std::string EventInst::String() const {
  std::string text;
  uint32_t m = Mask;
  for (auto& b : kEventBits) {
    if (m & b.value) {
      text += "|";
      text += b.name;
      m &= ~b.value;
    }
  }
  if (m != 0) text += fmt::format("|{:#x}", m);
  if (!text.empty()) text.replace(0, 1, " == ");
  return fmt::format("{}: {:#x}{} {}", Quote(Path()), Mask, text, Cookie);
}

namespace {
// The directories of a subtree, itself included (at most `bound`).
int64_t CountDirs(const std::string& dir, int64_t bound) {
  int64_t n = 1;
  std::vector<std::string> todo{dir};
  while (!todo.empty() && n < bound) {
    std::string d = std::move(todo.back());
    todo.pop_back();
    DIR* dp = ::opendir(d.c_str());
    if (dp == nullptr) continue;
    while (struct dirent* de = ::readdir(dp)) {
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = de->d_type == DT_DIR;
      if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(dirfd(dp), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
      }
      if (isDir) {
        n++;
        todo.push_back(d + "/" + name);
      }
    }
    ::closedir(dp);
  }
  return n;
}

std::string ReadKnob(const char* path) {
  std::ifstream f(path);
  std::string v;
  f >> v;
  return v.empty() ? "?" : v;
}
}  // namespace

void BlindSpots::Add(const std::string& dir, int64_t dirs) {
  std::lock_guard<std::mutex> g(mu_);
  if (count_ == 0) first_ = dir;
  count_ += dirs;
}

std::string BlindSpots::Message() const {
  std::lock_guard<std::mutex> g(mu_);
  if (count_ == 0) return "";
  return fmt::format(
      "{} director{} cannot be watched, the first {}: the kernel's limit of watches "
      "(fs.inotify.max_user_watches = {}) is reached; raise it (sysctl "
      "fs.inotify.max_user_watches=N) and start again",
      count_, count_ == 1 ? "y" : "ies", log::Printable(first_),
      ReadKnob("/proc/sys/fs/inotify/max_user_watches"));
}

Error Watcher::Open(const std::string& path1, std::unique_ptr<Watcher>* out,
                    std::function<void(const std::string&)> onLink,
                    std::shared_ptr<BlindSpots> blind) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return errors::New("inotify_init: " + errors::SysMessage(errno));
  std::unique_ptr<Watcher> w(new Watcher());
  w->fd_ = fd;
  w->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w->onLink_ = std::move(onLink);
  w->blind_ = std::move(blind);
  auto slash = path1.rfind('/');
  w->Root = slash == std::string::npos ? "." : path1.substr(0, slash);
  std::string last = slash == std::string::npos ? path1 : path1.substr(slash + 1);
  w->top_ = w->Root + "/" + last;
  Watcher* raw = w.get();
  w->addKernelWatch = [raw](const std::string& p) -> int64_t {
    int wd = inotify_add_watch(raw->fd_, p.c_str(), kWatchMask);
    return wd < 0 ? -static_cast<int64_t>(errno) - 1 : wd;
  };
  w->removeKernelWatch = [raw](int64_t wd) { inotify_rm_watch(raw->fd_, static_cast<int>(wd)); };
  if (Error err = w->addWatch(-1, last, path1)) {
    w->Close();
    return err;
  }
  *out = std::move(w);
  return {};
}

Watcher::~Watcher() { Close(); }

Error Watcher::addWatch(int64_t parentWd, const std::string& name, const std::string& path) {
  // Below the watched directory only: records out of step (or a moved
  // root's stale names) must not lead a watch, and its recursive listing,
  // anywhere else.
  if (parentWd != -1 && !path.starts_with(top_ + "/")) return errors::Errno(EINVAL);
  int64_t wd = addKernelWatch(path);
  if (wd < 0) {
    Error err = errors::Errno(static_cast<int>(-wd - 1));
    if (blind_ && err.Errno() == ENOSPC) {
      // Out of watches: this directory and all below it are blind. Told
      // once, by its numbers, not once for each directory.
      bool first = blind_->Message().empty();
      blind_->Add(path, CountDirs(path, 10000000));
      if (first) log::Error(blind_->Message());
      return err;
    }
    onError_(err);
    return err;
  }
  paths[wd] = entry{name, parentWd};
  if (parentWd == -1) RootWd = wd;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    Error err = errors::MakePathError("open", path, errno);
    onError_(err);
    return err;
  }
  std::vector<std::string> dirs;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        Error err = errors::MakePathError("readdirent", path, errno);
        ::closedir(d);
        onError_(err);
        return err;
      }
      break;
    }
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(n);
    } else if (S_ISLNK(st.st_mode) && onLink_) {
      onLink_(path + "/" + n);
    }
  }
  ::closedir(d);
  for (auto& n : dirs) addWatch(wd, n, path + "/" + n);
  return {};
}

void Watcher::removeWatch(int64_t wd) {
  removeKernelWatch(wd);
  paths.erase(wd);
}

void Watcher::removeSubtree(int64_t wd) {
  // A directory moved out of the tree takes its subdirectories along, and
  // the kernel tells of the move only once. One pass over the table finds
  // the children of every directory; moves out are rare.
  std::unordered_map<int64_t, std::vector<int64_t>> children;
  for (auto& [child, e] : paths)
    if (child != e.parentWd) children[e.parentWd].push_back(child);
  std::vector<int64_t> doomed{wd};
  for (size_t i = 0; i < doomed.size(); i++) {
    auto it = children.find(doomed[i]);
    if (it != children.end()) doomed.insert(doomed.end(), it->second.begin(), it->second.end());
  }
  for (int64_t d : doomed) removeWatch(d);
}

void Watcher::rewatch() {
  // Every directory still in the tree gets a watch (the kernel hands back
  // the same descriptor for one that has it) and its current name.
  // A path that names another directory now (the root was moved, and
  // something else made in its place) is none of this watcher's business.
  int64_t wd = addKernelWatch(top_);
  if (wd != RootWd) {
    if (wd >= 0 && !paths.count(wd)) removeKernelWatch(wd);
    return;
  }
  auto slash = top_.rfind('/');
  addWatch(-1, top_.substr(slash + 1), top_);
}

bool Watcher::resolve(int64_t wd, std::string* out) const {
  // Iterative, with a bound: a broken parent chain must not loop for ever.
  std::vector<const std::string*> names;
  for (size_t depth = 0; wd != -1; depth++) {
    auto it = paths.find(wd);
    if (it == paths.end() || depth > 4096) return false;
    names.push_back(&it->second.name);
    wd = it->second.parentWd;
  }
  std::string p = Root;
  for (auto it = names.rbegin(); it != names.rend(); ++it) p += "/" + **it;
  *out = std::move(p);
  return true;
}

void Watcher::Start(Config* cfg, std::function<void(const Event&)> onEvent) {
  Config defaults;
  Config* c = cfg ? cfg : &defaults;
  if (!c->OnError) c->OnError = logError;
  if (c->EventsLimit < 8) c->EventsLimit = 1024;
  onError_ = c->OnError;
  onEvent_ = std::move(onEvent);
  int limit = c->EventsLimit;
  thread_ = std::thread([this, limit] { monitor(limit); });
}

void Watcher::monitor(int eventsLimit) {
  std::vector<char> buf(static_cast<size_t>(eventsLimit) * 16);
  Error why;
  for (;;) {
    if (closing_) break;
    struct pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      why = errors::Errno(errno);
      break;
    }
    if (pfds[1].revents || closing_) break;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      why = errors::Errno(errno);
      break;
    }
    if (n == 0) break;
    if (n < 16) {
      onError_(errors::New("inotify: short read in readEvents()"));
      continue;
    }
    readEvents(buf.data(), static_cast<size_t>(n));
  }
  log::Debug("FSMon: terminated -", why ? why.Message() : "<nil>");
}

void Watcher::readEvents(const char* data, size_t n) {
  pending_.append(data, n);
  size_t offset = 0;
  while (pending_.size() - offset >= 16) {
    int32_t wd;
    uint32_t mask, cookie, len;
    std::memcpy(&wd, pending_.data() + offset, 4);
    std::memcpy(&mask, pending_.data() + offset + 4, 4);
    std::memcpy(&cookie, pending_.data() + offset + 8, 4);
    std::memcpy(&len, pending_.data() + offset + 12, 4);
    if (len > kMaxNameLen) {
      // No kernel record is this long: the stream is out of step, and
      // waiting for the rest would only grow the buffer. Drop what is here.
      offset = pending_.size();
      break;
    }
    if (pending_.size() - offset - 16 < len) break;  // the rest comes with the next read
    EventInst ev;
    ev.Mask = mask;
    ev.Cookie = cookie;
    ev.w = this;
    ev.Wd = wd;
    if (len > 0) {
      std::string name(pending_.data() + offset + 16, len);
      while (!name.empty() && name.back() == '\0') name.pop_back();
      ev.Name = std::move(name);
    }
    offset += 16 + len;
    // The kernel names an entry of the watched directory: never ".", ".."
    // or a path. Such a record would lead a watch out of the tree, or into
    // itself for ever.
    if (ev.Name == "." || ev.Name == ".." || ev.Name.find('/') != std::string::npos) continue;

    bool pass = true;
    // The root's own events (moved, deleted, unmounted) always go on: the
    // tree behind the paths is no longer the one being watched.
    const bool rootSelf = ev.Wd == RootWd && (mask & 0x2C00) != 0;
    if (mask & IN_Q_OVERFLOW_) {
      // Events were lost, directory creations among them: watch what is
      // there now, before the notice leads to a new scan.
      rewatch();
    }
    switch (rootSelf ? 0 : mask) {
      case 0x800:
        pass = false;
        if (hasOldev_) {
          auto it = paths.find(ev.Wd);
          if (it != paths.end() && it->second.parentWd == oldev_.Wd &&
              it->second.name == oldev_.Name) {
            if (!newpath_.name.empty()) {
              it->second = newpath_;
            } else {
              removeSubtree(ev.Wd);
            }
          }
          hasOldev_ = false;
        }
        break;
      case 0x8000:
        // The kernel dropped the watch (its directory was deleted or
        // unmounted): forget the row, so the table holds live ones only.
        pass = false;
        removeWatch(ev.Wd);
        break;
      case 0x40000040:
        oldev_ = ev;
        hasOldev_ = true;
        newpath_ = entry{};
        break;
      case 0x40000080:
        if (hasOldev_ && oldev_.Cookie == ev.Cookie) {
          newpath_ = entry{ev.Name, ev.Wd};
        } else {
          std::string p;
          if (ev.Path(&p)) addWatch(ev.Wd, ev.Name, p);
        }
        break;
      case 0x40000100: {
        std::string p;
        if (ev.Path(&p)) addWatch(ev.Wd, ev.Name, p);
        break;
      }
      case 0x40000400:
        pass = false;
        removeWatch(ev.Wd);
        break;
      default:
        break;
    }
    if (!pass || !onEvent_) continue;
    // An event of an unknown watch has no path; only the overflow notice,
    // which belongs to no watch, goes on without one.
    std::string p;
    if (ev.Wd != -1 && !ev.Path(&p)) continue;
    onEvent_(ev);
  }
  pending_.erase(0, offset);
}

Error Watcher::Close() {
  if (fd_ == -1) return {};
  closing_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) {
      // The reading thread also checks closing_ after every wake-up.
    }
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // closed from its own callback: it ends after this event
    } else {
      log::Debug("Terminating fswatcher ...");
      thread_.join();
    }
  }
  ::close(fd_);
  fd_ = -1;
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
  return {};
}

}  // namespace kestro::fsw
