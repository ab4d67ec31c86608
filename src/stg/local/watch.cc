#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fsw/fsw.h"
#include "log/log.h"
#include "stg/local/local.h"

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
  explicit Rules(std::string root) : root_(std::move(root)) { Reload(); }
  void Reload() {
    std::unique_ptr<ignore::Ignore> ign;
    Error unusable = LoadIgnore(root_, nullptr, &ign);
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
  std::mutex mu_;
  std::unique_ptr<ignore::Ignore> ign_;
  bool unusable_ = false, settling_ = false;
  std::chrono::steady_clock::time_point touched_;
  bool waiting_ = false;
};

constexpr uint32_t kIsDir = 0x40000000, kCreate = 0x100, kMovedTo = 0x80, kMovedFrom = 0x40,
                   kDelete = 0x200, kDeleteSelf = 0x400, kMoveSelf = 0x800, kUnmount = 0x2000;

}  // namespace

Error Watch(const std::string& syncDir, int64_t walkMode, bool deletable,
            proto::NotifyFunc notifyFn, std::unique_ptr<proto::Watcher>* out) {
  std::unique_ptr<fsw::Watcher> w;
  if (Error err = fsw::Watcher::Open(syncDir, &w)) return err;
  size_t baseLen = syncDir.size() + 1;
  auto scans = std::make_shared<Scans>();
  auto rules = std::make_shared<Rules>(syncDir);
  const int64_t rootWd = w->RootWd;
  // A new directory: report every file it brings that the rules keep (its
  // own ignore file applies too), without holding up the reading thread.
  auto scanNewDir = [=](const std::string& fullPath, const std::string& key) {
    {
      std::lock_guard<std::mutex> g(scans->mu);
      scans->running++;
    }
    std::thread([=] {
      Walk(fullPath, walkMode, [&](const proto::Entry* e, const Error&) {
        if (!e) return;
        std::string k = key + "/" + e->Key;
        if (!rules->Ignored(k)) notifyFn(proto::ChangedEntry{k});
      });
      std::lock_guard<std::mutex> g(scans->mu);
      scans->running--;
      scans->cv.notify_all();
    }).detach();
  };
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
    if (rules->Ignored(key)) return;
    bool isDir = ev.Mask & kIsDir;
    if (isDir && (ev.Mask & (kDelete | kMovedFrom))) {
      if (!deletable) return;
      proto::ChangedEntry gone{key};
      gone.DirGone = true;
      notifyFn(gone);
      return;
    }
    if ((ev.Mask & (kDelete | kDeleteSelf)) && !deletable) return;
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
      if (walkMode == 1) return;  // "skip": links are not synced
      struct stat target;
      bool readable = ::stat(fullPath.c_str(), &target) == 0;
      if (readable && S_ISDIR(target.st_mode)) {
        if (ev.Mask & (kCreate | kMovedTo)) scanNewDir(fullPath, key);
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
  });
  *out = std::make_unique<LocalWatcher>(std::move(w), scans);
  return {};
}

Error Storage::Watch(bool deletable, proto::NotifyFunc fn,
                     std::unique_ptr<proto::Watcher>* watcher) {
  return local::Watch(Root.size() > 1 ? Root.substr(0, Root.size() - 1) : Root, Cfg.SymlinkMode,
                      deletable, std::move(fn), watcher);
}

}  // namespace kestro::local
