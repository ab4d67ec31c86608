#include <sys/stat.h>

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

}  // namespace

Error Watch(const std::string& syncDir, int64_t walkMode, bool deletable,
            proto::NotifyFunc notifyFn, std::unique_ptr<proto::Watcher>* out) {
  std::unique_ptr<fsw::Watcher> w;
  if (Error err = fsw::Watcher::Open(syncDir, &w)) return err;
  size_t baseLen = syncDir.size() + 1;
  auto scans = std::make_shared<Scans>();
  w->Start(nullptr, [=](const fsw::Event& ev) {
    log::Debug(ev.String());
    if (ev.Mask & fsw::IN_Q_OVERFLOW_) {
      // Events were lost: only a new scan can find what they named.
      notifyFn(proto::ChangedEntry{"", true});
      return;
    }
    if ((ev.Mask & 0x600) && !deletable) return;
    std::string fullPath;
    if (!ev.Path(&fullPath) || fullPath.size() < baseLen) return;
    std::string key = fullPath.substr(baseLen);
    bool dirAppeared = (ev.Mask & 0x40000000) && (ev.Mask & 0x180);
    if (!(ev.Mask & 0x40000000)) {
      // Only regular files are ever synced (and opened); what a link
      // stands for depends on the symbolic-link mode.
      struct stat st;
      if (::lstat(fullPath.c_str(), &st) != 0) {
        notifyFn(proto::ChangedEntry{key});  // gone: the loop deletes it
        return;
      }
      if (S_ISLNK(st.st_mode)) {
        if (walkMode == 1) return;  // "skip": links are not synced
        struct stat target;
        if (::stat(fullPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
          dirAppeared = (ev.Mask & 0x180) != 0;  // scanned like a new directory
          if (!dirAppeared) return;
        } else if (::stat(fullPath.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
          log::Warn("Skipping", fullPath, "(not a regular file)");
          return;
        }
      } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        if (ev.Mask & 0x100) log::Warn("Skipping", fullPath, "(not a regular file)");
        return;
      }
      if (!dirAppeared) {
        notifyFn(proto::ChangedEntry{key});
        return;
      }
    }
    if (dirAppeared) {
      // A directory appeared: report every file it brings, with its own
      // ignore rules, without holding up the reading thread.
      {
        std::lock_guard<std::mutex> g(scans->mu);
        scans->running++;
      }
      std::thread([fullPath, walkMode, key, notifyFn, scans] {
        Walk(fullPath, walkMode, [&](const proto::Entry* e, const Error&) {
          if (e) notifyFn(proto::ChangedEntry{key + "/" + e->Key});
        });
        std::lock_guard<std::mutex> g(scans->mu);
        scans->running--;
        scans->cv.notify_all();
      }).detach();
    }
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
