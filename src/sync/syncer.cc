#include "sync/syncer.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <unordered_set>

#include "log/log.h"
#include "sync/decide.h"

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
// The most changed files held back while the walk looks for renames.
constexpr size_t kAsideMax = 65536;
}  // namespace

Error Syncer::Preflight() {
  Error err = cfg_.Dest->Preflight();
  if (err) stopRun(errors::New(proto::Describe(err)));
  return err;
}

Error Syncer::CheckDestination() {
  Error err = cfg_.Dest->Preflight();
  if (!err) {
    if (stats_.failingKeys.load() == 0) stats_.failingSinceNs = 0;
    return {};
  }
  stats_.SetLastError(proto::Describe(err));
  startedFailing();
  return err;
}

Outcome Syncer::Result() {
  std::lock_guard<std::mutex> g(outcomeMu_);
  return outcome_;
}

Error Syncer::Startup() {
  bool entryErrors = false, sawAny = false;
  // Hashes of the walked keys, kept only when vanished files must be
  // deleted: eight bytes a file instead of the key itself.
  std::vector<uint64_t> walked;
  // Changed and new files, held back until the walk has found what
  // vanished: a new key and a vanished one may be the same file renamed
  // (a bounded number; the rest goes at once).
  std::vector<std::string> aside;
  // Files whose upload or move was begun and not recorded (the run before
  // was killed): the destination may hold them already.
  std::vector<proto::Entry> begun;
  stats_.scanning = true;
  const int64_t scanStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // A file system's clock is coarse: a second of margin.
  int64_t distrustFrom = distrustFromNs_.exchange(0);
  if (distrustFrom > 0) distrustFrom = std::max<int64_t>(1, distrustFrom - 1000000000);
  const bool lookForRenames = cfg_.Deletable && !cfg_.DryRun && !cfg_.Resync &&
                              !cfg_.IgnoreDirStructure;
  const bool settleBegun = !cfg_.DryRun && !cfg_.Resync && !cfg_.IgnoreDirStructure;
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
    if (cfg_.Deletable || checkMirror()) walked.push_back(KeyHash(entry->Key));
    bool modified = cfg_.Resync;
    if (Error e = modified ? Error() : base_.IsModified(*entry, &modified)) {
      log::Errorf("base.IsModified failed: {}\n", errors::Detail(e));
      stats_.AddFailed(entry->Key);
      return;
    }
    if (modified && settleBegun && begun.size() < kAsideMax) {
      std::string value;
      if (!cfg_.Base->Get(entry->Key, &value) && value == BaseFS::kIntent) {
        begun.push_back(*entry);
        return;
      }
    }
    if (!modified && distrustFrom > 0 && entry->Changed >= distrustFrom) {
      // Its record may hold for other bytes than those under its name now.
      renames_.Recheck(entry->Key);
      queueWalked(entry->Key);
      return;
    }
    if (modified) stats_.plannedBytes += proto::SizeOfEtag(entry->Etag);
    if (modified && lookForRenames && aside.size() < kAsideMax) {
      aside.push_back(entry->Key);
    } else if (modified) {
      queueWalked(entry->Key);
    } else {
      stats_.unchanged++;
    }
  });
  if (err && IsRootChanged(err)) {
    rootChanged(err);
  } else if (err) {
    std::string root = cfg_.Src->DisplayBase(), msg = err.Message();
    Error named = msg.find(root.substr(0, root.size() - 1)) == std::string::npos
                      ? errors::New(root + ": " + msg)
                      : err;
    log::Error("Cannot read the source:", named.Message());
    std::lock_guard<std::mutex> g(outcomeMu_);
    if (!outcome_.SourceFailed) outcome_.SourceFailed = named;
  }
  // What the destination holds of them already is recorded; the rest is
  // sent (or found renamed) as any changed file.
  std::unordered_set<std::string> unsettled;
  for (const proto::Entry& e : settleBegunKeys(begun)) {
    unsettled.insert(e.Key);
    stats_.plannedBytes += proto::SizeOfEtag(e.Etag);
    if (lookForRenames && aside.size() < kAsideMax) {
      aside.push_back(e.Key);
    } else {
      queueWalked(e.Key);
    }
  }
  // A walk that failed or ended early must never empty the destination.
  if (cfg_.Deletable && !stop_) {
    if (err || entryErrors) {
      log::Error("Part of the source could not be read: no file is deleted in this run");
    } else {
      queueVanished(walked, sawAny, &aside, &unsettled);
    }
  } else if (checkMirror() && !stop_ && !err && !entryErrors) {
    std::sort(walked.begin(), walked.end());
    std::vector<std::string> extra;
    if (extraAtDest(walked, &extra)) {
      for (const std::string& key : extra) {
        stats_.extra++;
        if (cfg_.DryRunOut) cfg_.DryRunOut("extra " + log::Printable(key));
      }
    }
  }
  for (auto& key : aside) queueWalked(key);
  finishWalked();
  stats_.walkDone = true;
  if (!err && !entryErrors && !stop_) {
    stats_.lastScanUnix = static_cast<int64_t>(std::time(nullptr));
    // Everything up to this scan's start was seen, unless events were
    // lost meanwhile (then the next scan looks from the older mark).
    if (distrustFromNs_.load() == 0) trustedFromNs_.store(scanStartNs);
  } else if (distrustFrom > 0) {
    // Not seen through: the next scan compares from the same mark.
    int64_t none = 0;
    distrustFromNs_.compare_exchange_strong(none, distrustFrom);
  }
  stats_.scanning = false;
  return err;
}

void Syncer::queueVanished(const std::vector<uint64_t>& walkedKeys, bool sawAny,
                           std::vector<std::string>* aside,
                           const std::unordered_set<std::string>* begun) {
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
  std::vector<std::string> extra;
  if (mirror() && extraAtDest(walked, &extra)) {
    std::unordered_set<std::string> recorded(gone.begin(), gone.end());
    std::erase_if(extra, [&](const std::string& key) { return recorded.count(key) > 0; });
    gone.insert(gone.end(), extra.begin(), extra.end());
  }
  if (gone.empty()) return;
  if (aside && !aside->empty()) {
    std::vector<std::pair<proto::Entry, std::string>> proven;
    matchRenames(*aside, &gone, &proven, begun);
    if (!proven.empty() && BulkDeletions()) {
      // Moved here, by batches, instead of by the loop one at a time.
      std::unordered_set<std::string> moved;
      for (auto& [entry, from] : proven) moved.insert(entry.Key);
      std::erase_if(*aside, [&](const std::string& k) { return moved.count(k) > 0; });
      moveRenamed(proven);
    }
  }
  if (gone.empty()) return;
  // An unmounted disk or a wrong path looks like an empty source: only an
  // explicit limit that covers every file lets it empty the destination.
  if (DeletionVerdict v = MayDelete(static_cast<int64_t>(gone.size()), !sawAny, cfg_.MaxDelete,
                                    cfg_.Src->DisplayBase(), false);
      !v.go) {
    holdDeletions(v.reason);
    return;
  }
  guard_.AllowExtra(extra);
  // New and changed files first, as the walk found them; then deletions.
  if (aside) {
    for (auto& key : *aside) queueWalked(key);
    finishWalked();
    aside->clear();
  }
  if (BulkDeletions()) {
    deleteVanished(gone);
    return;
  }
  for (auto& key : gone) {
    stats_.queued++;
    taskQ_.PushWait(key, kScanAhead);
  }
}

bool Syncer::extraAtDest(const std::vector<uint64_t>& walked, std::vector<std::string>* extra) {
  std::vector<std::string> held;
  Error err = cfg_.Dest->List([&](const std::string& key) {
    if (!std::binary_search(walked.begin(), walked.end(), KeyHash(key))) held.push_back(key);
  });
  if (!err) err = cfg_.Src->DropExcluded(&held);
  if (proto::IsUnsupported(err)) return false;  // a bucket: only its records are known
  if (err) {
    log::Errorf("The destination's own files cannot be told from the source's ({}): none of "
                "them is {} in this run",
                proto::Describe(err), cfg_.Check ? "listed" : "deleted");
    return false;
  }
  for (std::string& key : held) {
    // Only what the source really lacks: a file that came meanwhile is the
    // source's.
    proto::Entry e;
    if (cfg_.Src->Stat(key, &e) == proto::ErrNoSuchEntry()) extra->push_back(std::move(key));
  }
  std::sort(extra->begin(), extra->end());
  return true;
}

Error Syncer::Watch(std::unique_ptr<proto::Watcher>* watcher) {
  return cfg_.Src->Watch(
      cfg_.Deletable,
      [this](proto::ChangedEntry changed) {
        lastNoticeNs_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        if (changed.RootGone) {
          rootGone();
        } else if (changed.Rescan) {
          // Events may have been lost since the last scan that saw the
          // whole tree: renames among files of one size and time (an
          // archive's) look like no change to a fingerprint, so what
          // changed since then is compared by content.
          int64_t none = 0;
          distrustFromNs_.compare_exchange_strong(none, std::max<int64_t>(1, trustedFromNs_.load()));
          requestRescan();
        } else if (changed.DirGone) {
          queueRecordedBelow(changed.Key, true);
        } else if (!changed.From.empty()) {
          noteRename(changed);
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

void Syncer::queueRecordedBelow(const std::string& dir, bool quietFirst) {
  if (!cfg_.Deletable || stop_) return;
  // The loop finds each one gone and deletes it; one that came back (a
  // directory renamed within the tree) is reported by its new name anyway.
  const auto due =
      TaskQueue::Clock::now() + (quietFirst ? cfg_.SettleTime : std::chrono::milliseconds(0));
  std::vector<std::string> keys;
  Error err = cfg_.Base->ForEachKeyWithPrefix(dir + "/", [&](const std::string& key) {
    keys.push_back(key);
  });
  if (err) log::Errorf("Listing the state base below {} failed: {}", dir, errors::Detail(err));
  taskQ_.PushAfterMany(keys, due);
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

thread_local bool Syncer::askedDestination_ = false;

namespace {
int PlainWidth() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return Options::kPlainWidth;
  return std::clamp(CPU_COUNT(&cpus), 2, Options::kPlainWidth);
}
}  // namespace

std::unique_ptr<Width> Syncer::makeWidth() {
  // Flattened keys: files of different names may share a destination key,
  // and the one sent last must be the one queued last. A dry run sends
  // nothing and lists what it would do in the scan's order. A check reads
  // and hashes every file: as wide as the transfers (its lines of what
  // differs may come in another order).
  int pinned = cfg_.Transfers;
  if (cfg_.IgnoreDirStructure || (cfg_.DryRun && (!cfg_.Check || PerKeyForBench())))
    pinned = 1;
  else if (pinned == Options::kDefaultWidth)
    pinned = cfg_.Dest && cfg_.Dest->PacedByService() && !cfg_.DryRun ? Options::kAutoWidth
                                                                      : PlainWidth();
  auto width = std::make_unique<Width>(pinned > 0 ? pinned : 0, cfg_.TransfersCeiling);
  if (cfg_.Dest) cfg_.Dest->ShareBudget(width.get());
  return width;
}

void Syncer::Loop(IReporter& reporter) {
  width_->Open();
  stats_.width = width_->Now();
  stats_.widthAuto = width_->Auto();
  std::vector<std::thread> more;
  for (int i = 1; i < width_->Threads(); i++) more.emplace_back([&] { work(reporter); });
  work(reporter);
  for (auto& t : more) t.join();
  tellRepeats(true);
}

void Syncer::work(IReporter& reporter) {
  const std::string srcBase = cfg_.Src->DisplayBase();
  const std::string destBase = cfg_.Dest->DisplayBase();
  Work w;
  const std::string& key = w.key;
  std::shared_ptr<const std::atomic<bool>> changed;
  // A worker is seated while it takes work and works on it; the others
  // wait for the width to have room. The first to find the queue ended
  // sends them home.
  struct Seated {
    Width& width;
    bool held = false;
    ~Seated() {
      if (held) width.Unseat();
    }
  } seated{*width_};
  struct Working {
    Width& width;
    Width::Ticket ticket;
    std::atomic<int>& shown;
    ~Working() {
      shown.store(width.End(ticket, askedDestination_ ? 1 : 0), std::memory_order_relaxed);
      askedDestination_ = false;
    }
  };
  for (;;) {
    if (int64_t ms = pauseMs_.load(); ms > 0) {
      std::unique_lock<std::mutex> lk(pauseMu_);
      pauseCv_.wait_for(lk, std::chrono::milliseconds(ms),
                        [&] { return stop_.load() || pauseMs_.load() == 0; });
    }
    tellRepeats(false);
    // A narrower width takes this worker's seat: what is due now is for the
    // workers still seated, and those waiting for work are woken for it.
    if (!width_->Seat(&seated.held, [this] { taskQ_.Wake(); })) return;
    if (!taskQ_.Pop(&w)) {
      width_->Close();
      return;
    }
    if (stop_.load()) {
      taskQ_.Done(w);
      width_->Close();
      return;
    }
    if (w.chore != Chore::None) {
      Working working{*width_, width_->Begin(false), stats_.width};
      if (w.chore == Chore::ReleaseDeletions) releaseDeletions();
      if (w.chore == Chore::BulkMoves) moveClaimed();
      taskQ_.Done(w);
      continue;
    }
    if (settle_.Enabled()) {
      // Still changing: its turn comes once it has settled. A renamed file
      // goes at once: its copy is moved, not sent.
      if (TaskQueue::Clock::time_point due; !renames_.Pending(key) && settle_.Wait(key, &due)) {
        taskQ_.PushAfter(key, due);
        taskQ_.Done(w);
        continue;
      }
      changed = settle_.Begin(key);
    }
    Working working{*width_, width_->Begin(true), stats_.width};
    log::Debug("Syncing", key);
    reporter.Start(key);
    syncKey(key, srcBase, destBase, changed);
    reporter.Finish(key);
    if (settle_.Enabled()) settle_.End(key);
    changed.reset();
    taskQ_.Done(w);
  }
}

void Syncer::syncKey(const std::string& key, const std::string& srcBase,
                     const std::string& destBase,
                     const std::shared_ptr<const std::atomic<bool>>& changed) {
  log::WithKey logKey(key);
  // Names come from outside: printed, they forge no line.
  KeyNames n{key, srcBase, destBase, log::Printable(key), keyOf(key, cfg_.IgnoreDirStructure),
             ""};
  n.shownDest = log::Printable(n.destKey);
  proto::Entry entry;
  std::string oldKey;
  KeyFacts f;
  // A move of this key, if one is taken up below, is no longer under way
  // once this attempt ends, however it ends. One a batch claimed (an
  // attempt that found it so and waits) stays the batch's.
  struct MoveEnds {
    Syncer* s;
    const std::string& key;
    bool taken = false;
    ~MoveEnds() {
      if (taken) s->moveDone(key);
    }
  } moveEnds{this, key};
  n.moveTaken = &moveEnds.taken;
  // A rename whose old copy could not be proven to hold the file: the
  // file is sent, and the old copy goes the usual way once it is; should
  // the attempt fail, the next one tries the proof again (the destination
  // may have been unable to answer).
  struct OldCopy {
    Syncer* s;
    const std::string& key;
    std::string from;
    bool keep = false;
    ~OldCopy() {
      if (from.empty()) return;
      if (!keep) {
        s->requeue(from);
        return;
      }
      s->renames_.Keep(key, RenameNote{from});
    }
  } unproven{this, key, ""};
  if (!gather(n, &entry, &oldKey, &unproven.from, &f)) return;
  Action action = Decide(f);
  if (action == Action::AskDestination && cfg_.Check) {
    checkKey(n);
    return;
  }
  if (action == Action::AskDestination) {
    std::string held;
    // Not known is neither held nor missing: nothing is sent on a guess.
    if (Error err = destKetag(n.destKey, &held)) return cannotCompare(n, err);
    f.sameOnDest = hasSameFileOnDest(*cfg_.Src, *cfg_.Dest, key, n.destKey, &held);
    action = Decide(f);
  }
  int64_t fsize = 0, sent = 0;
  switch (action) {
    case Action::Nothing:
      // Never stored (made and removed between two looks): nothing to
      // delete, and nothing to hold. An earlier failed attempt on it is
      // settled too.
      if (f.deletable) log::Debug("Not recorded, nothing to delete:", key);
      settled(key);
      return;
    case Action::StopRootGone:
      rootGone();
      return;
    case Action::Hold:
      hold(key);
      return;
    case Action::Delete:
      if (!deleteKey(n)) return;
      log::Infof("Delete {}{}\n", destBase, n.shownDest);
      recordDeleted(n);
      return;
    case Action::Unchanged:
      log::Debug("Unmodified, skip", key);
      stats_.unchanged++;
      succeeded(key);
      return;
    case Action::BadName:
      // The service refuses such a key on every attempt: tell it once.
      log::Errorf("Skipping {}{}: the destination needs file names in UTF-8", srcBase, n.shown);
      stats_.badNames++;
      succeeded(key);
      return;
    case Action::RecordOnly:
      log::Infof("Skip uploading since {}{} exists and is same as {}{}", destBase, n.shownDest,
                 srcBase, n.shown);
      if (cfg_.DryRun) {
        stats_.unchanged++;
        return;
      }
      log::Infof("Put {}{} => {}{}\n", srcBase, n.shown, destBase, n.shownDest);
      recordSent(n, entry, true, 0, 0);
      return;
    case Action::Move:
    case Action::Copy: {
      // A copy moved aside is moved on: its name must not outlive the swap.
      const bool aside = renames_.IsAside(oldKey);
      const bool copy = action == Action::Copy && !aside;
      Moved m = moveKey(n, oldKey, copy);
      if (m == Moved::Failed) return;
      if (m == Moved::Done) {
        log::Infof("{} {}{} => {}{}\n", copy ? "Copy" : "Move", destBase, log::Printable(oldKey),
                   destBase, n.shownDest);
        recordMoved(n, entry, oldKey, copy);
        if (aside) renames_.AsideDone(oldKey);
        return;
      }
      [[fallthrough]];  // the destination cannot: send the file
    }
    case Action::AskDestination:
    case Action::Upload: {
      // A new file whose content the destination may hold already: read
      // for its etag, and copied there from the file that holds it.
      Contents::Claim claim;
      if (copiesDuplicates(entry)) {
        claim = contents_.Take(proto::SizeOfEtag(entry.Etag),
                               [&] { return calSrcKetag(*cfg_.Src, key); });
        if (!claim.Holder().empty() && claim.Holder() != key &&
            copyDuplicate(n, entry, claim.Holder(), claim.Etag())) {
          log::Infof("Copy {}{} => {}{}\n", destBase, log::Printable(claim.Holder()), destBase,
                     n.shownDest);
          recordCopied(n, entry, claim.Holder());
          return;
        }
      }
      std::string stored;
      if (!uploadKey(n, changed, &fsize, &sent, &stored)) {
        unproven.keep = !cfg_.DryRun;
        return;
      }
      log::Infof("Put {}{} => {}{}\n", srcBase, n.shown, destBase, n.shownDest);
      recordSent(n, entry, false, fsize, sent);
      claim.End(key, stored);
      return;
    }
  }
}

void Syncer::Interrupt() {
  stats_.notAttempted = taskQ_.Len() + taskQ_.Delayed();
  // Stopping before anything is cut off: a transfer that fails from here
  // on was cut off by the stop (its progress kept), no failure of its own.
  {
    std::lock_guard<std::mutex> g(rescanMu_);
    stop_.store(true);
  }
  cfg_.Dest->Interrupt();
  // Bytes waiting for the cap wait no more: the transfer is cut off there.
  if (limit_) limit_->Cancel();
  Stop();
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
  // The destination's last housekeeping may still ask the store and the
  // source what is the user's.
  if (cfg_.Dest) cfg_.Dest->Close();
  if (cfg_.Base) cfg_.Base->Close();
  if (cfg_.Src) cfg_.Src->Close();
  return {};
}

}  // namespace kestro::sync
