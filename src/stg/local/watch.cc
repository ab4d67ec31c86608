#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "fsw/fsw.h"
#include "log/log.h"
#include "stg/local/local.h"
#include "stg/local/walk.h"

namespace kestro::local {
namespace {

// Scans of new directories run on threads of their own; Close waits for
// them so none outlives the queue it feeds.
struct Scans {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

class LocalWatcher : public proto::Watcher {
 public:
  LocalWatcher(std::unique_ptr<fsw::Watcher> w, std::shared_ptr<Scans> scans)
      : w_(std::move(w)), scans_(std::move(scans)) {}
  ~LocalWatcher() override { Close(); }
  Error Close() override {
    w_->Close();
    std::unique_lock<std::mutex> lk(scans_->mu);
    scans_->cv.wait(lk, [&] { return scans_->running == 0; });
    return {};
  }

 private:
  std::unique_ptr<fsw::Watcher> w_;
  std::shared_ptr<Scans> scans_;
};

// The root's ignore rules, as the scan applies them; replaced when an
// ignore file changes.
class Rules {
 public:
  Rules(std::string root, std::vector<std::string> filters, std::shared_ptr<HeldRules> held)
      : root_(std::move(root)), filters_(std::move(filters)), held_(std::move(held)) {
    Reload();
  }
  void Reload() {
    std::shared_ptr<const ignore::Ignore> ign;
    Error unusable = LoadIgnore(root_, filters_, nullptr, &ign, held_.get());
    std::lock_guard<std::mutex> g(mu_);
    ign_ = std::move(ign);
    unusable_ = static_cast<bool>(unusable);
    settling_ = false;
  }
  // An ignore file changed. It may be half written (events come on every
  // write), so the new rules are read once it has been quiet for a moment;
  // true when the caller is to start the thread that waits for that.
  bool Touched() {
    std::lock_guard<std::mutex> g(mu_);
    touched_ = std::chrono::steady_clock::now();
    settling_ = true;
    if (waiting_) return false;
    waiting_ = true;
    return true;
  }
  // Waits until no change came for `quiet`, then reloads.
  void SettleAndReload(std::chrono::milliseconds quiet) {
    for (;;) {
      std::this_thread::sleep_for(quiet);
      std::lock_guard<std::mutex> g(mu_);
      if (std::chrono::steady_clock::now() - touched_ >= quiet) {
        waiting_ = false;
        break;
      }
    }
    Reload();
  }
  bool Ignored(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    // Unknown rules (unusable, or being rewritten): everything may be
    // excluded, so nothing goes. The scan that follows new rules finds
    // what changed meanwhile.
    if (unusable_ || settling_) return true;
    if (!ign_) return false;
    bool matched = false;
    return !ign_->Match(ign_->Root + "/" + key, &matched) && matched;
  }

 private:
  std::string root_;
  const std::vector<std::string> filters_;
  const std::shared_ptr<HeldRules> held_;
  std::mutex mu_;
  std::shared_ptr<const ignore::Ignore> ign_;
  bool unusable_ = false, settling_ = false;
  std::chrono::steady_clock::time_point touched_;
  bool waiting_ = false;
};

// Symbolic links whose target lies inside the tree (existing yet or not).
// The kernel tells of a change at the target only, so a change there is a
// change of every link that leads to it as well. Targets are read from the
// link and resolved by name; a link that leads out of the tree gets no
// events at all (the next full scan finds what changed through it).
class Links {
 public:
  explicit Links(const std::string& root) : root_(root) {
    char real[PATH_MAX];
    real_ = ::realpath(root.c_str(), real) ? std::string(real) : root;
  }
  // The entry at `key` was made or replaced: remember it if it is a link
  // into the tree, forget what it was before.
  void Saw(const std::string& key) {
    std::string target;
    bool inside = targetKey(key, &target);
    std::lock_guard<std::mutex> g(mu_);
    drop(key);
    if (inside) {
      byTarget_.emplace(target, key);
      targetOf_[key] = target;
    }
  }
  // The entry at `key` is gone, and with it every link below it.
  void Gone(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    drop(key);
    const std::string below = key + "/";
    for (auto it = targetOf_.lower_bound(below);
         it != targetOf_.end() && it->first.starts_with(below);) {
      eraseTarget(it->first, it->second);
      it = targetOf_.erase(it);
    }
  }
  // The links below the directory `key`.
  std::vector<std::string> Below(const std::string& key) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(mu_);
    const std::string below = key + "/";
    for (auto it = targetOf_.lower_bound(below);
         it != targetOf_.end() && it->first.starts_with(below); ++it)
      out.push_back(it->first);
    return out;
  }
  // The links whose target is `key` or lies below it (only below it when
  // `below` is set): a directory, or a link on the way, that moves, goes
  // away or leads elsewhere takes what they lead to along, and one that
  // comes back brings it back.
  std::vector<std::string> LinksInto(const std::string& key, bool onlyBelow = false) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(mu_);
    const std::string below = key + "/";
    for (auto it = byTarget_.lower_bound(key); it != byTarget_.end() && it->first.starts_with(key);
         ++it)
      if (((!onlyBelow && it->first == key) || it->first.starts_with(below)) &&
          out.size() < kMaxAliases)
        out.push_back(it->second);
    return out;
  }
  // The other keys of the entry at `key`: one for each link that leads to
  // it or to a directory above it, and so on through links below those (a
  // few levels, a bounded number of keys).
  std::vector<std::string> Aliases(const std::string& key) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(mu_);
    if (byTarget_.empty()) return out;
    std::set<std::string> seen{key};
    std::vector<std::string> frontier{key};
    for (int depth = 0; depth < kMaxDepth && !frontier.empty(); depth++) {
      std::vector<std::string> next;
      for (const std::string& k : frontier) {
        for (size_t end = k.size();;) {
          auto [from, to] = byTarget_.equal_range(k.substr(0, end));
          for (auto it = from; it != to && out.size() < kMaxAliases; ++it) {
            std::string alias = it->second + k.substr(end);
            if (seen.insert(alias).second) {
              out.push_back(alias);
              next.push_back(std::move(alias));
            }
          }
          end = k.rfind('/', end - 1);
          if (end == std::string::npos || end == 0) break;
        }
      }
      frontier = std::move(next);
    }
    return out;
  }

 private:
  static constexpr int kMaxDepth = 8;
  static constexpr size_t kMaxAliases = 256;

  bool targetKey(const std::string& key, std::string* out) const {
    // What the link names, by name: a link or directory on the way may
    // change later, and the chain of links in the registry (see Aliases)
    // follows it there. Resolving the whole path now would tie the link to
    // what the way leads to today.
    char buf[PATH_MAX];
    ssize_t n = ::readlink((root_ + "/" + key).c_str(), buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
    std::filesystem::path t(std::string(buf, static_cast<size_t>(n)));
    if (t.is_relative()) t = std::filesystem::path(root_ + "/" + key).parent_path() / t;
    std::string norm = t.lexically_normal().string();
    while (norm.size() > 1 && norm.ends_with('/')) norm.pop_back();
    for (const std::string& base : {root_, real_}) {
      if (norm.starts_with(base + "/") && norm.size() > base.size() + 1) {
        *out = norm.substr(base.size() + 1);
        return *out != key;
      }
    }
    // Named outside the tree, yet it may lead back in (through a link
    // elsewhere): where it leads in the end, when that exists.
    char real[PATH_MAX];
    if (::realpath((root_ + "/" + key).c_str(), real) != nullptr) {
      std::string r = real;
      if (r.starts_with(real_ + "/") && r.size() > real_.size() + 1) {
        *out = r.substr(real_.size() + 1);
        return *out != key;
      }
    }
    return false;
  }
  void drop(const std::string& key) {
    auto it = targetOf_.find(key);
    if (it == targetOf_.end()) return;
    eraseTarget(key, it->second);
    targetOf_.erase(it);
  }
  void eraseTarget(const std::string& link, const std::string& target) {
    auto [from, to] = byTarget_.equal_range(target);
    for (auto it = from; it != to; ++it) {
      if (it->second == link) {
        byTarget_.erase(it);
        return;
      }
    }
  }
  std::string root_, real_;
  std::mutex mu_;
  std::multimap<std::string, std::string> byTarget_;
  std::map<std::string, std::string> targetOf_;
};

constexpr uint32_t kIsDir = 0x40000000, kCreate = 0x100, kMovedTo = 0x80, kMovedFrom = 0x40,
                   kDelete = 0x200, kDeleteSelf = 0x400, kMoveSelf = 0x800, kUnmount = 0x2000;

}  // namespace

Error Watch(const std::string& syncDir, int64_t walkMode, const std::vector<std::string>& filters,
            bool deletable, proto::NotifyFunc notifyFn, std::unique_ptr<proto::Watcher>* out,
            std::shared_ptr<HeldRules> held, std::shared_ptr<fsw::BlindSpots> blind) {
  size_t baseLen = syncDir.size() + 1;
  // "skip" syncs no link, so no link's target matters.
  std::shared_ptr<Links> links = walkMode == kSymlinkSkip ? nullptr : std::make_shared<Links>(syncDir);
  std::function<void(const std::string&)> onLink;
  if (links)
    onLink = [links, baseLen](const std::string& path) {
      if (path.size() > baseLen) links->Saw(path.substr(baseLen));
    };
  std::unique_ptr<fsw::Watcher> w;
  if (Error err = fsw::Watcher::Open(syncDir, &w, onLink, std::move(blind))) return err;
  auto scans = std::make_shared<Scans>();
  auto rules = std::make_shared<Rules>(syncDir, filters, std::move(held));
  const int64_t rootWd = w->RootWd;
  // A new directory: report every file it brings that the rules keep (its
  // own ignore file applies too), without holding up the reading thread.
  auto scanNewDir = [=](const std::string& fullPath, const std::string& key) {
    {
      std::lock_guard<std::mutex> g(scans->mu);
      scans->running++;
    }
    std::thread([=] {
      // The root's rules (with the filters) are applied to what it finds.
      Walk(fullPath, walkMode, {}, [&](const proto::Entry* e, const Error&) {
        if (!e) return;
        std::string k = key + "/" + e->Key;
        if (!rules->Ignored(k)) notifyFn(proto::ChangedEntry{k});
      });
      std::lock_guard<std::mutex> g(scans->mu);
      scans->running--;
      scans->cv.notify_all();
    }).detach();
  };
  // One key of an event's entry (fullPath): what reaches the engine.
  auto handle = [=](const fsw::Event& ev, const std::string& fullPath, const std::string& key) {
    bool isDir = ev.Mask & kIsDir;
    if (isDir && (ev.Mask & (kDelete | kMovedFrom))) {
      if (!deletable) return;
      proto::ChangedEntry gone{key};
      gone.DirGone = true;
      notifyFn(gone);
      return;
    }
    if ((ev.Mask & (kDelete | kDeleteSelf)) && !deletable) return;
    if (links && (ev.Mask & (kDelete | kMovedFrom))) {
      // It may have been a link to a directory: what was recorded below
      // its name is to be checked too.
      proto::ChangedEntry gone{key};
      gone.DirGone = true;
      notifyFn(gone);
    }
    if (isDir) {
      if (ev.Mask & (kCreate | kMovedTo)) scanNewDir(fullPath, key);
      return;
    }
    // Only regular files are ever synced (and opened); what a link stands
    // for depends on the symbolic-link mode.
    struct stat st;
    if (::lstat(fullPath.c_str(), &st) != 0) {
      notifyFn(proto::ChangedEntry{key});  // gone: the loop deletes it
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (walkMode == kSymlinkSkip) return;  // "skip": links are not synced
      struct stat target;
      bool readable = ::stat(fullPath.c_str(), &target) == 0;
      if (readable && S_ISDIR(target.st_mode)) {
        if (ev.Mask & (kCreate | kMovedTo)) {
          // Made, or put over an older link: what was recorded below the
          // name is checked against the new target, which is scanned.
          if (deletable) {
            proto::ChangedEntry replaced{key};
            replaced.DirGone = true;
            notifyFn(replaced);
          }
          scanNewDir(fullPath, key);
        }
        return;
      }
      if (readable && !S_ISREG(target.st_mode)) {
        log::Warn("Skipping", fullPath, "(not a regular file)");
        return;
      }
    } else if (S_ISDIR(st.st_mode)) {
      // An event of a file, and a directory there by now: the file was
      // replaced by one. The loop finds the file gone (and deletes its copy);
      // the directory's own event brings what it holds.
      notifyFn(proto::ChangedEntry{key});
      return;
    } else if (!S_ISREG(st.st_mode)) {
      if (ev.Mask & kCreate) log::Warn("Skipping", fullPath, "(not a regular file)");
      return;
    }
    notifyFn(proto::ChangedEntry{key});
  };
  // The first half of a rename (the old name), until its second half,
  // with the links below it when it is a directory: they go with it.
  struct MoveFrom {
    uint32_t cookie = 0;
    std::string key;
    bool valid = false;
    std::vector<std::string> links;
  };
  auto moveFrom = std::make_shared<MoveFrom>();
  w->Start(nullptr, [=](const fsw::Event& ev) {
    log::Debug(ev.String());
    if (ev.Mask & fsw::IN_Q_OVERFLOW_) {
      // Events were lost: only a new scan can find what they named.
      notifyFn(proto::ChangedEntry{"", true});
      return;
    }
    if (ev.Wd == rootWd && (ev.Mask & (kDeleteSelf | kMoveSelf | kUnmount))) {
      proto::ChangedEntry gone;
      gone.RootGone = true;
      notifyFn(gone);
      return;
    }
    std::string fullPath;
    if (!ev.Path(&fullPath) || fullPath.size() <= baseLen) return;
    std::string key = fullPath.substr(baseLen);
    if (key.ends_with('/')) return;  // a directory's own event names no file
    if ((key == ".kesignore" || key == ".kesignore.txt") && rules->Touched()) {
      // New rules: once they are read, what they keep or leave out is
      // found by a new scan.
      {
        std::lock_guard<std::mutex> g(scans->mu);
        scans->running++;
      }
      std::thread([=] {
        rules->SettleAndReload(std::chrono::milliseconds(300));
        notifyFn(proto::ChangedEntry{"", true});
        std::lock_guard<std::mutex> g(scans->mu);
        scans->running--;
        scans->cv.notify_all();
      }).detach();
    }
    if (ev.Mask & kMovedFrom) {
      *moveFrom = MoveFrom{ev.Cookie, key, true,
                           links && (ev.Mask & kIsDir) ? links->Below(key)
                                                       : std::vector<std::string>{}};
    } else if ((ev.Mask & kMovedTo) && moveFrom->valid && moveFrom->cookie == ev.Cookie) {
      // A rename inside the tree: the engine may move the copy instead of
      // sending it again. The old name is told as gone as well.
      moveFrom->valid = false;
      // Links below a renamed directory are the same links under new
      // names: what they lead to is read again from there (a relative one
      // may lead elsewhere now).
      for (const std::string& link : moveFrom->links)
        links->Saw(key + link.substr(moveFrom->key.size()));
      moveFrom->links.clear();
      if (!rules->Ignored(key) && !rules->Ignored(moveFrom->key)) {
        proto::ChangedEntry renamed{key};
        renamed.From = moveFrom->key;
        renamed.Dir = ev.Mask & kIsDir;
        notifyFn(renamed);
      }
    }
    if (links && (ev.Mask & (kCreate | kMovedTo | kDelete | kMovedFrom))) {
      // Links into this directory (X/Y/L -> ../../A/B/C when A moves), or
      // through this entry when it is (or was) a link itself: what they led
      // to is gone with it, back with it, or elsewhere now. A link to the
      // entry itself is one of its aliases below.
      for (const std::string& link : links->LinksInto(key, !(ev.Mask & kIsDir))) {
        if (rules->Ignored(link) || !filepath::Reachable(syncDir, link)) continue;
        if ((ev.Mask & (kDelete | kMovedFrom)) && deletable) {
          proto::ChangedEntry gone{link};
          gone.DirGone = true;
          notifyFn(gone);
          notifyFn(proto::ChangedEntry{link});
        } else if (ev.Mask & (kCreate | kMovedTo)) {
          struct stat target;
          const std::string linkPath = syncDir + "/" + link;
          if (::stat(linkPath.c_str(), &target) != 0) continue;
          if (S_ISDIR(target.st_mode)) scanNewDir(linkPath, link);
          else notifyFn(proto::ChangedEntry{link});
        }
      }
    }
    // The entry's own key, then the keys it has through links.
    std::vector<std::string> keys{key};
    if (links) {
      if (!(ev.Mask & kIsDir) && (ev.Mask & (kCreate | kMovedTo))) links->Saw(key);
      if (ev.Mask & (kDelete | kMovedFrom)) links->Gone(key);
      for (std::string& alias : links->Aliases(key)) keys.push_back(std::move(alias));
    }
    for (size_t i = 0; i < keys.size(); i++) {
      // An alias the scan would never reach (its path goes round a cycle
      // of links) is no key of the source.
      if (i > 0 && !filepath::Reachable(syncDir, keys[i])) continue;
      if (!rules->Ignored(keys[i])) handle(ev, fullPath, keys[i]);
    }
  });
  *out = std::make_unique<LocalWatcher>(std::move(w), scans);
  return {};
}

Error Storage::Watch(bool deletable, proto::NotifyFunc fn,
                     std::unique_ptr<proto::Watcher>* watcher) {
  // Said once, naming the path: a source that is not there is no fault of
  // the watch.
  int rfd;
  if (Error err = rootFd(false, &rfd)) {
    if (err == proto::ErrNoSuchEntry())
      return errors::New(fmt::format(
          "the source {} does not exist: nothing to watch (is a disk not mounted, or the path "
          "mistyped?)",
          log::Printable(top())));
    if (errors::Bare(err).Errno() == ENOTDIR)
      return errors::New(fmt::format("the source {} is not a directory", log::Printable(top())));
    return err;
  }
  watching_ = true;
  return local::Watch(Root.size() > 1 ? Root.substr(0, Root.size() - 1) : Root, Cfg.SymlinkMode,
                      Cfg.Filters, deletable, std::move(fn), watcher, held_, blind_);
}

Storage::Storage() : blind_(std::make_shared<fsw::BlindSpots>()) {}

std::string Storage::Blind() { return blind_->Message(); }

}  // namespace kestro::local
