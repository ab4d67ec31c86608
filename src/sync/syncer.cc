#include "sync/syncer.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <ctime>
#include <random>

#include "log/log.h"

namespace kestro::sync {

Error BaseFS::IsModified(const proto::Entry& entry, bool* modified) {
  std::string value;
  Error err = Stg->Get(entry.Key, &value);
  if (err == db::ErrNotFound()) {
    *modified = true;
    return {};
  }
  if (err) {
    *modified = false;
    return err;
  }
  *modified = value != entry.Etag;
  return {};
}

namespace {
uint64_t KeyHash(const std::string& key) { return std::hash<std::string>{}(key); }
// How far the scan may run ahead of the loop.
constexpr size_t kScanAhead = 16384;
// Failures in a row, with no success between them, that show the
// destination itself is unusable (credentials refused, host unreachable).
constexpr int kUnusableAfter = 3;

bool Unusable(const Error& err) {
  Error cause = errors::Err(err);
  return cause == proto::ErrAuthFailed() || cause == proto::ErrUnreachable();
}

// Source errors that another attempt in the same run cannot mend.
bool Permanent(const Error& err) {
  switch (errors::Bare(err).Errno()) {
    case EACCES: case EPERM: case EISDIR: case ELOOP: case ENXIO: case ENODEV: case ENOTDIR:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::chrono::milliseconds RetryPolicy::Delay(int failures) const {
  static thread_local std::mt19937 rng{std::random_device{}()};
  double d = static_cast<double>(First.count());
  for (int i = 1; i < failures && d < static_cast<double>(Max.count()); i++) d *= 4;
  d = std::min(d, static_cast<double>(Max.count()));
  d *= std::uniform_real_distribution<double>(0.75, 1.25)(rng);
  return std::chrono::milliseconds(static_cast<int64_t>(d));
}

Error Syncer::Preflight() {
  Error err = cfg_.Dest->Preflight();
  if (err) stopRun(errors::New(proto::Describe(err)));
  return err;
}

Outcome Syncer::Result() {
  std::lock_guard<std::mutex> g(outcomeMu_);
  return outcome_;
}

void Syncer::stopRun(const Error& why) {
  log::Error("Stopping:", why.Message());
  {
    std::lock_guard<std::mutex> g(outcomeMu_);
    if (!outcome_.Stopped) outcome_.Stopped = why;
  }
  stop_ = true;
  taskQ_.Abort();
}

void Syncer::holdDeletions(const std::string& why) {
  log::Error(why);
  std::lock_guard<std::mutex> g(outcomeMu_);
  if (outcome_.DeletionsHeld.empty()) outcome_.DeletionsHeld = why;
}

Error Syncer::Startup() {
  bool entryErrors = false, sawAny = false;
  // Hashes of the walked keys, kept only when vanished files must be
  // deleted: eight bytes a file instead of the key itself.
  std::vector<uint64_t> walked;
  Error err = cfg_.Src->Walk([&](const proto::Entry* entry, const Error& werr) {
    if (werr) {
      if (const proto::SkipNotice* skip = proto::AsSkip(werr)) {
        sawAny = true;
        switch (skip->reason) {
          case proto::SkipReason::Ignored: stats_.ignored++; break;
          case proto::SkipReason::Special: stats_.special++; break;
          case proto::SkipReason::BadName: stats_.badNames++; break;
        }
        return;
      }
      entryErrors = true;
      stats_.unreadable++;
      log::Errorf("Walk failed: {}\n", errors::Detail(werr));
      return;
    }
    sawAny = true;
    if (stop_) return;
    stats_.checked++;
    if (cfg_.Deletable) walked.push_back(KeyHash(entry->Key));
    bool modified = cfg_.Resync;
    if (Error e = modified ? Error() : base_.IsModified(*entry, &modified)) {
      log::Errorf("base.IsModified failed: {}\n", errors::Detail(e));
      stats_.AddFailed(entry->Key);
      return;
    }
    if (modified) {
      stats_.queued++;
      taskQ_.PushWait(entry->Key, kScanAhead);
    } else {
      stats_.unchanged++;
    }
  });
  if (err) {
    std::string root = cfg_.Src->DisplayBase(), msg = err.Message();
    Error named = msg.find(root.substr(0, root.size() - 1)) == std::string::npos
                      ? errors::New(root + ": " + msg)
                      : err;
    log::Error("Cannot read the source:", named.Message());
    std::lock_guard<std::mutex> g(outcomeMu_);
    if (!outcome_.SourceFailed) outcome_.SourceFailed = named;
  }
  // A walk that failed or ended early must never empty the destination.
  if (cfg_.Deletable && !stop_) {
    if (err || entryErrors) {
      log::Error("Part of the source could not be read: no file is deleted in this run");
    } else {
      queueVanished(walked, sawAny);
    }
  }
  return err;
}

void Syncer::queueVanished(const std::vector<uint64_t>& walkedKeys, bool sawAny) {
  std::vector<uint64_t> walked = walkedKeys;
  std::sort(walked.begin(), walked.end());
  std::vector<std::string> gone;
  Error err = cfg_.Base->ForEachKey([&](const std::string& key) {
    if (std::binary_search(walked.begin(), walked.end(), KeyHash(key))) return;
    // Only keys whose entry is really gone: a file that is merely ignored
    // now stays as it is at the destination.
    proto::Entry e;
    if (cfg_.Src->Stat(key, &e) == proto::ErrNoSuchEntry()) gone.push_back(key);
  });
  if (err) {
    log::Errorf("Listing the state base failed: {}\n", errors::Detail(err));
    return;
  }
  if (gone.empty()) return;
  int64_t n = static_cast<int64_t>(gone.size());
  // An unmounted disk or a wrong path looks like an empty source: only an
  // explicit limit that covers every file lets it empty the destination.
  if (!sawAny && (cfg_.MaxDelete < 0 || cfg_.MaxDelete < n)) {
    holdDeletions(fmt::format(
        "The source {} is empty but {} files synced from it before are recorded; nothing was "
        "deleted. If the source is meant to be empty, run again with --max-delete {}",
        cfg_.Src->DisplayBase(), n, n));
    return;
  }
  if (cfg_.MaxDelete >= 0 && n > cfg_.MaxDelete) {
    holdDeletions(fmt::format(
        "{} files would be deleted, more than --max-delete {}: nothing was deleted", n,
        cfg_.MaxDelete));
    return;
  }
  for (auto& key : gone) {
    stats_.queued++;
    taskQ_.PushWait(key, kScanAhead);
  }
}

Error Syncer::Watch(std::unique_ptr<proto::Watcher>* watcher) {
  return cfg_.Src->Watch(
      cfg_.Deletable,
      [this](proto::ChangedEntry changed) {
        if (changed.RootGone) {
          rootGone();
        } else if (changed.Rescan) {
          requestRescan();
        } else if (changed.DirGone) {
          queueRecordedBelow(changed.Key);
        } else if (changed.Key.empty() || changed.Key.ends_with('/')) {
          // a key text that names a directory is no file
        } else if (settle_.Enabled()) {
          taskQ_.PushAfter(changed.Key, settle_.Changed(changed.Key));
        } else {
          taskQ_.Push(changed.Key);
        }
      },
      watcher);
}

void Syncer::requeue(const std::string& key) {
  taskQ_.PushAfter(key, TaskQueue::Clock::now());
}

void Syncer::queueRecordedBelow(const std::string& dir) {
  if (!cfg_.Deletable || stop_) return;
  // The loop finds each one gone and deletes it; one that came back (a
  // directory renamed within the tree) is reported by its new name anyway.
  Error err = cfg_.Base->ForEachKeyWithPrefix(dir + "/", [&](const std::string& key) {
    requeue(key);
  });
  if (err) log::Errorf("Listing the state base below {} failed: {}", dir, errors::Detail(err));
}

bool Syncer::keepFlattened(const std::string& key, const std::string& destKey) {
  // Without directories several source files share one destination key:
  // the copy stays while another of them exists, and that one is sent
  // again, since the copy may be the vanished file's.
  std::string other;
  Error err = cfg_.Base->ForEachKey([&](const std::string& k) {
    proto::Entry e;
    if (other.empty() && k != key && keyOf(k, true) == destKey && !cfg_.Src->Stat(k, &e))
      other = k;
  });
  if (err) {
    log::Errorf("Listing the state base failed, {} is kept: {}", destKey, errors::Detail(err));
    stats_.AddFailed(key);
    return true;
  }
  if (other.empty()) return false;
  log::Infof("Keeping {}{}: {} still maps to it and is sent again\n", cfg_.Dest->DisplayBase(),
             destKey, other);
  if (!cfg_.DryRun) {
    for (const std::string& k : {key, other}) {
      if (Error derr = base_.Delete(k)) {
        recordFailed(k, derr);
        return true;
      }
    }
  }
  requeue(other);
  return true;
}

void Syncer::clearBlockers(const std::string& key, const Error& err) {
  // A file and a directory that swapped places: what stands in the way at
  // the destination belongs to keys that vanished from the source. Each is
  // handed to the loop, which deletes it when its source entry is gone.
  int num = errors::Bare(errors::Innermost(err)).Errno();
  if (num == ENOTDIR) {
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
      requeue(key.substr(0, slash));
  } else if (num == EISDIR) {
    queueRecordedBelow(key);
  }
}

bool Syncer::rootExists() {
  // A directory made where the root was is not the tree being synced:
  // every file of the old one would look gone.
  if (!rootId_.empty()) return cfg_.Src->RootIdentity() == rootId_;
  proto::Entry e;
  return cfg_.Src->Stat("", &e) != proto::ErrNoSuchEntry();
}

void Syncer::CheckRoot() {
  if (!rootId_.empty() && !stop_ && !rootExists()) rootGone();
}

void Syncer::rootGone() {
  Error why = errors::New(fmt::format(
      "the source {} was deleted, moved or unmounted: syncing stopped, nothing was deleted",
      cfg_.Src->DisplayBase()));
  {
    std::lock_guard<std::mutex> g(outcomeMu_);
    if (outcome_.SourceFailed) return;
    outcome_.SourceFailed = why;
  }
  log::Error(why.Message());
  stop_ = true;
  taskQ_.Abort();
}

bool Syncer::deferDeletion(const std::string& key) {
  const auto grace = cfg_.DeleteGrace;
  if (grace.count() <= 0 || cfg_.DryRun) return false;
  std::lock_guard<std::mutex> g(graceMu_);
  auto [it, held] = graced_.try_emplace(key, false);
  if (!held && it->second) {  // released: carry it out
    graced_.erase(it);
    return false;
  }
  // A tree being removed (or the root with it) goes file by file: wait
  // until files stop vanishing, then see whether the root is still there.
  if (held) lastGone_ = std::chrono::steady_clock::now();
  if (!releaseQueued_ && deletionsPaused_.empty()) {
    releaseQueued_ = true;
    taskQ_.PushAfter(kReleaseKey, lastGone_ + grace);
  }
  return true;
}

void Syncer::releaseDeletions() {
  const auto grace = cfg_.DeleteGrace;
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> g(graceMu_);
    releaseQueued_ = false;
    if (graced_.empty() || !deletionsPaused_.empty()) return;
    if (std::chrono::steady_clock::now() - lastGone_ < grace) {
      releaseQueued_ = true;
      taskQ_.PushAfter(kReleaseKey, lastGone_ + grace);
      return;
    }
  }
  if (!rootExists()) {
    rootGone();
    return;
  }
  std::lock_guard<std::mutex> g(graceMu_);
  int64_t n = 0;
  for (auto& [key, released] : graced_) n += released ? 0 : 1;
  if (cfg_.MaxDelete >= 0 && n > cfg_.MaxDelete) {
    deletionsPaused_ = fmt::format(
        "{} files vanished from the source at once, more than \"max_delete\" ({}): deletions "
        "are paused and nothing of them was deleted; restart kestrod to carry out what is "
        "still true",
        n, cfg_.MaxDelete);
    log::Error(deletionsPaused_);
    return;
  }
  for (auto& [key, released] : graced_) {
    if (released) continue;
    released = true;
    due.push_back(key);
  }
  for (const std::string& key : due) requeue(key);
}

void Syncer::requestRescan() {
  std::lock_guard<std::mutex> g(rescanMu_);
  if (stop_) return;
  rescanWanted_ = true;
  if (rescanRunning_) return;  // the running scan goes round once more
  rescanRunning_ = true;
  if (rescan_.joinable()) rescan_.join();  // a finished earlier scan
  rescan_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(rescanMu_);
        if (!rescanWanted_ || stop_) {
          rescanRunning_ = false;
          return;
        }
        rescanWanted_ = false;
      }
      log::Warn("Change events were lost or the ignore rules changed; scanning the source again");
      stats_.rescans++;
      Startup();
    }
  });
}

void Syncer::Loop(IReporter& reporter) {
  // Flattened keys: files of different names may share a destination key,
  // and the one sent last must be the one queued last. A dry run sends
  // nothing and lists what it would do in the scan's order.
  int workers = cfg_.IgnoreDirStructure || cfg_.DryRun ? 1 : cfg_.Transfers;
  std::vector<std::thread> more;
  for (int i = 1; i < workers; i++) more.emplace_back([&] { work(reporter); });
  work(reporter);
  for (auto& t : more) t.join();
  tellRepeats(true);
}

void Syncer::work(IReporter& reporter) {
  const std::string srcBase = cfg_.Src->DisplayBase();
  const std::string destBase = cfg_.Dest->DisplayBase();
  std::string key;
  std::shared_ptr<const std::atomic<bool>> changed;
  for (;;) {
    if (int64_t ms = pauseMs_.load(); ms > 0) {
      std::unique_lock<std::mutex> lk(pauseMu_);
      pauseCv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
    }
    tellRepeats(false);
    if (!taskQ_.Pop(&key)) return;
    if (stop_.load()) {
      taskQ_.Done(key);
      return;
    }
    if (key == kReleaseKey) {
      releaseDeletions();
      taskQ_.Done(key);
      continue;
    }
    if (settle_.Enabled()) {
      // Still changing: its turn comes once it has settled.
      if (TaskQueue::Clock::time_point due; settle_.Wait(key, &due)) {
        taskQ_.PushAfter(key, due);
        taskQ_.Done(key);
        continue;
      }
      changed = settle_.Begin(key);
    }
    log::Debug("Syncing", key);
    reporter.Start(key);
    syncKey(key, srcBase, destBase, changed);
    reporter.Finish(key);
    if (settle_.Enabled()) settle_.End(key);
    changed.reset();
    taskQ_.Done(key);
  }
}

void Syncer::tellRepeats(bool all) {
  // Nothing to tell before the first failure (the usual run).
  if (!anyFailed_.load(std::memory_order_acquire)) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(workMu_);
    lines = repeats_.Due(RepeatFilter::Clock::now(), all);
  }
  for (auto& line : lines) log::Warn(line);
}

void Syncer::succeeded(const std::string& key) {
  // A key with failed attempts, or a streak to end, exists only after a
  // failure.
  if (!anyFailed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(workMu_);
  unusableStreak_ = 0;
  if (!attempts_.empty()) {
    attempts_.erase(key);
    stats_.failingKeys = static_cast<int64_t>(attempts_.size());
  }
}

void Syncer::recordFailed(const std::string& key, const Error& err) {
  failed(key, err, false, [&](bool) {
    log::Errorf("Recording {} in the state store failed, so a later run would not know what "
                "the destination holds: {}",
                log::Printable(key), errors::Innermost(err).Message());
  }, false);
}

void Syncer::transferred() {
  stats_.lastSuccessUnix = static_cast<int64_t>(std::time(nullptr));
  stats_.failingSinceNs = 0;
  pauseMs_.store(0);
}

void Syncer::failed(const std::string& key, const Error& err, bool retry,
                    const std::function<void(bool last)>& logIt, bool destinationFault) {
  if (!destinationFault && (errors::Err(err) == proto::ErrFileEditing() ||
                            errors::Bare(err).Errno() == ENOENT)) {
    stats_.sourceChanged++;  // the file moved on under the transfer: no failure
  } else {
    stats_.attemptFailures++;
    stats_.SetLastError(
        fmt::format("{}: {}", log::Printable(key), errors::Innermost(err).Message()));
  }
  int64_t none = 0;
  if (destinationFault)
    stats_.failingSinceNs.compare_exchange_strong(
        none, std::chrono::steady_clock::now().time_since_epoch().count());
  tellRepeats(false);
  std::unique_lock<std::mutex> lk(workMu_);
  anyFailed_.store(true, std::memory_order_release);
  if (!Unusable(err)) {
    unusableStreak_ = 0;
  } else if (++unusableStreak_ >= kUnusableAfter) {
    if (cfg_.StopWhenUnusable) {
      lk.unlock();
      logIt(true);
      bool auth = errors::Err(err) == proto::ErrAuthFailed();
      stopRun(errors::New(fmt::format("the destination {} ({})",
                                      auth ? "rejected the credentials" : "could not be reached",
                                      errors::Innermost(err).Message())));
      return;
    }
    // A watch waits for the destination to come back: a pause before the
    // next key tries it, longer each time, instead of failing every key in
    // turn.
    int64_t ms = pauseMs_.load();
    ms = std::min<int64_t>(ms == 0 ? 1000 : ms * 2, 60000);
    pauseMs_.store(ms);
    log::Warnf("The destination is unusable ({}); pausing {} s",
               errors::Innermost(err).Message(), ms / 1000);
  }
  int n = ++attempts_[key];
  stats_.failingKeys = static_cast<int64_t>(attempts_.size());
  bool last = !retry || (cfg_.Retry.MaxAttempts > 0 && n >= cfg_.Retry.MaxAttempts);
  // A key's final failure is always told; attempts that will be retried
  // are told once per cause and window (a file being written is retried
  // without a word anyway).
  bool quiet = errors::Err(err) == proto::ErrFileEditing();
  if (last || quiet ||
      repeats_.Allow(errors::Innermost(err).Message(), RepeatFilter::Clock::now())) {
    logIt(last);
  } else {
    log::Debugf("{} failed again: {}", key, errors::Innermost(err).Message());
  }
  if (!last) {
    // A file being written is no fault of the destination: look again soon
    // rather than backing off further each time.
    auto delay = cfg_.Retry.Delay(errors::Err(err) == proto::ErrFileEditing() ? 1 : n);
    log::Debugf("Trying {} again in {} ms (attempt {} failed)", key, delay.count(), n);
    taskQ_.PushAfter(key, TaskQueue::Clock::now() + delay);
    return;
  }
  attempts_.erase(key);
  stats_.failingKeys = static_cast<int64_t>(attempts_.size());
  stats_.AddFailed(key);
}

void Syncer::syncKey(const std::string& key, const std::string& srcBase,
                     const std::string& destBase,
                     const std::shared_ptr<const std::atomic<bool>>& changed) {
  proto::Source& src = *cfg_.Src;
  proto::Destination& dest = *cfg_.Dest;
  // Names come from outside: printed, they forge no line.
  const std::string shown = log::Printable(key);
  proto::Entry entry;
  if (Error err = src.Stat(key, &entry)) {
    log::Debug("Stat failed:", err.Message());
    if (!(err == proto::ErrNoSuchEntry())) {
      log::Errorf("Stat {}{} failed: \n{}", srcBase, shown, errors::Detail(err));
      stats_.AddFailed(key);
      return;
    }
    if (!cfg_.Deletable) return;
    std::string recorded;
    if (base_.Stg->Get(key, &recorded) == db::ErrNotFound()) {
      // Never stored (made and removed between two looks): nothing to
      // delete, and nothing to hold.
      log::Debug("Not recorded, nothing to delete:", key);
      return;
    }
    if (!rootExists()) {
      // Every entry looks gone when the root is: never delete then.
      rootGone();
      return;
    }
    if (deferDeletion(key)) return;
    std::string destKey = keyOf(key, cfg_.IgnoreDirStructure);
    const std::string shownDest = log::Printable(destKey);
    if (cfg_.IgnoreDirStructure && keepFlattened(key, destKey)) return;
    if (cfg_.DryRun) {
      if (cfg_.DryRunOut) cfg_.DryRunOut("would delete " + shown);
      stats_.deleted++;
      return;
    }
    if (Error derr = deleteFile(dest, destKey)) {
      failed(key, derr, true, [&](bool last) {
        if (last) {
          log::Errorf("Delete {}{} failed: \n{}", destBase, shownDest, errors::Detail(derr));
        } else {
          log::Warnf("Delete {}{} failed: \n{}", destBase, shownDest, errors::Detail(derr));
        }
      });
      return;
    }
    log::Infof("Delete {}{}\n", destBase, shownDest);
    if (Error rerr = base_.Delete(key)) {
      recordFailed(key, rerr);
      return;
    }
    stats_.deleted++;
    succeeded(key);
    transferred();
    return;
  }

  if (cfg_.DeleteGrace.count() > 0) {
    // Back before its deletion was due: nothing is held for it any more.
    std::lock_guard<std::mutex> g(graceMu_);
    graced_.erase(key);
  }
  bool modified = cfg_.Resync;
  if (Error err = modified ? Error() : base_.IsModified(entry, &modified)) {
    log::Errorf("base.IsModified failed:\n{}", errors::Detail(err));
    stats_.AddFailed(key);
    return;
  }
  if (!modified) {
    log::Debug("Unmodified, skip", key);
    stats_.unchanged++;
    succeeded(key);
    return;
  }
  std::string destKey = keyOf(key, cfg_.IgnoreDirStructure);
  const std::string shownDest = log::Printable(destKey);
  if ((dest.Features() & proto::kFeatureUtf8Keys) && !proto::ValidUtf8(destKey)) {
    // The service refuses such a key on every attempt: tell it once.
    log::Errorf("Skipping {}{}: the destination needs file names in UTF-8", srcBase, shown);
    stats_.badNames++;
    succeeded(key);
    return;
  }
  Error err;
  PutInfo info;
  info.stats = &stats_;
  info.changed = changed;
  bool same = (cfg_.CheckExist || cfg_.Resync) && hasSameFileOnDest(src, dest, key, destKey);
  if (same) {
    log::Infof("Skip uploading since {}{} exists and is same as {}{}", destBase, shownDest,
               srcBase, shown);
  } else if (cfg_.DryRun) {
    std::unique_ptr<io::ReadCloser> r;
    int64_t fsize = 0;
    std::string mime;
    if (Error oerr = src.Open(key, &r, &fsize, &mime)) {
      log::Errorf("Open {}{} failed: \n{}", srcBase, shown, errors::Detail(oerr));
      stats_.AddFailed(key);
      return;
    }
    r->Close();
    if (cfg_.DryRunOut) cfg_.DryRunOut(fmt::format("would upload {} ({} bytes)", shown, fsize));
    stats_.uploaded++;
    stats_.uploadedBytes += fsize;
    return;
  } else {
    bool unrecorded = false;
    info.beforeSend = [&]() -> Error {
      Error ierr = base_.Intend(key);
      unrecorded = static_cast<bool>(ierr);
      return ierr;
    };
    err = putFile(src, dest, key, destKey, &info);
    if (unrecorded) {
      recordFailed(key, err);
      return;
    }
  }
  if (!err) {
    if (cfg_.DryRun) {
      stats_.unchanged++;
      return;
    }
    log::Infof("Put {}{} => {}{}\n", srcBase, shown, destBase, shownDest);
    if (Error rerr = base_.Put(entry)) {
      recordFailed(key, rerr);
      return;
    }
    if (same) {
      stats_.unchanged++;
    } else {
      stats_.uploaded++;
      stats_.uploadedBytes += info.fsize;
    }
    succeeded(key);
    transferred();
    // Gone while it was sent (its directory renamed away, say): the notice
    // of that may have come before the record, so look once more.
    proto::Entry now;
    if (cfg_.Deletable && src.Stat(key, &now) == proto::ErrNoSuchEntry()) requeue(key);
    return;
  }
  if (errors::Err(err) == proto::ErrFileEditing()) {
    failed(
        key, err, true,
        [&](bool last) {
          if (last)
            log::Errorf("Put {}{} failed: the file kept changing while it was read", srcBase,
                        shown);
        },
        false);
    return;
  }
  if (info.sourceFailed) {
    int num = errors::Bare(err).Errno();
    if (num == ENXIO) {  // a FIFO, socket or device: never synced
      log::Warnf("Skipping {}{} (not a regular file)", srcBase, shown);
      stats_.special++;
      succeeded(key);
      return;
    }
    if (num == EISDIR) {  // a directory's own key (a watch event)
      log::Debug("Not a file, skip", key);
      succeeded(key);
      return;
    }
  }
  if (!info.sourceFailed) {
    int num = errors::Bare(errors::Innermost(err)).Errno();
    if (cfg_.Deletable) {
      clearBlockers(key, err);
    } else if (num == EISDIR || num == ENOTDIR) {
      // What is in the way may be the user's: keep it and say so, once.
      failed(key, err, false, [&](bool) {
        std::string what = num == EISDIR
                               ? "a directory stands where the file " + shownDest + " goes"
                               : "a file stands where " + shownDest + " needs a directory";
        log::Errorf("Put {}{} => {}{} failed: {}; it is kept (with \"deletable\" on it would "
                    "be replaced)",
                    srcBase, shown, destBase, shownDest, what);
      }, false);
      return;
    }
  }
  bool retry = !(info.sourceFailed && Permanent(err));
  failed(key, err, retry, [&](bool last) {
    if (last) {
      log::Errorf("Put {}{} => {}{} failed:\n{}", srcBase, shown, destBase, shownDest,
                  errors::Detail(err));
    } else {
      log::Warnf("Put {}{} => {}{} failed:\n{}", srcBase, shown, destBase, shownDest,
                 errors::Detail(err));
    }
  }, !info.sourceFailed);
}

void Syncer::Stop() {
  {
    std::lock_guard<std::mutex> g(rescanMu_);
    stop_.store(true);
  }
  {
    std::lock_guard<std::mutex> g(pauseMu_);
    pauseCv_.notify_all();
  }
  taskQ_.Abort();
  if (rescan_.joinable()) rescan_.join();
}

Error Syncer::Close() {
  if (cfg_.Base) cfg_.Base->Close();
  if (cfg_.Dest) cfg_.Dest->Close();
  if (cfg_.Src) cfg_.Src->Close();
  return {};
}

}  // namespace kestro::sync
