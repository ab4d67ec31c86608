// The work on one key: gather what is known of it, decide (decide.h), and
// carry out the action with the record write that follows it.
#include <cerrno>

#include "log/log.h"
#include "sync/decide.h"
#include "sync/syncer.h"

namespace kestro::sync {

namespace {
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

void Syncer::syncKey(const std::string& key, const std::string& srcBase,
                     const std::string& destBase,
                     const std::shared_ptr<const std::atomic<bool>>& changed) {
  // Names come from outside: printed, they forge no line.
  KeyNames n{key, srcBase, destBase, log::Printable(key), keyOf(key, cfg_.IgnoreDirStructure),
             ""};
  n.shownDest = log::Printable(n.destKey);
  proto::Entry entry;
  KeyFacts f;
  f.deletable = cfg_.Deletable;
  // Each fact is looked up only when the rules before it leave it open.
  if (Error err = cfg_.Src->Stat(key, &entry)) {
    log::Debug("Stat failed:", err.Message());
    if (!(err == proto::ErrNoSuchEntry())) {
      log::Errorf("Stat {}{} failed: \n{}", srcBase, n.shown, errors::Detail(err));
      stats_.AddFailed(key);
      return;
    }
    if (f.deletable) {
      std::string value;
      f.recorded = base_.Stg->Get(key, &value) != db::ErrNotFound();
      if (f.recorded) f.rootThere = rootExists();
      if (f.recorded && f.rootThere) f.graceOver = graceOver(key);
    }
  } else {
    f.exists = true;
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
    f.modified = modified;
    f.nameOk = !((cfg_.Dest->Features() & proto::kFeatureUtf8Keys) &&
                 !proto::ValidUtf8(n.destKey));
    f.compare = cfg_.CheckExist || cfg_.Resync;
  }
  Action action = Decide(f);
  if (action == Action::AskDestination) {
    f.sameOnDest = hasSameFileOnDest(*cfg_.Src, *cfg_.Dest, key, n.destKey);
    action = Decide(f);
  }
  switch (action) {
    case Action::Nothing:
      // Never stored (made and removed between two looks): nothing to
      // delete, and nothing to hold.
      if (f.deletable) log::Debug("Not recorded, nothing to delete:", key);
      return;
    case Action::StopRootGone:
      rootGone();
      return;
    case Action::Hold:
      hold(key);
      return;
    case Action::Delete:
      deleteKey(n);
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
      recordSent(n, entry, true, 0);
      return;
    case Action::AskDestination:
    case Action::Upload:
      uploadKey(n, entry, changed);
      return;
  }
}

void Syncer::deleteKey(const KeyNames& n) {
  const std::string& key = n.key;
  if (cfg_.IgnoreDirStructure && keepFlattened(key, n.destKey)) return;
  if (cfg_.DryRun) {
    if (cfg_.DryRunOut) cfg_.DryRunOut("would delete " + n.shown);
    stats_.deleted++;
    return;
  }
  if (Error derr = deleteFile(*cfg_.Dest, n.destKey)) {
    failed(key, derr, true, [&](bool last) {
      if (last) {
        log::Errorf("Delete {}{} failed: \n{}", n.destBase, n.shownDest, errors::Detail(derr));
      } else {
        log::Warnf("Delete {}{} failed: \n{}", n.destBase, n.shownDest, errors::Detail(derr));
      }
    });
    return;
  }
  log::Infof("Delete {}{}\n", n.destBase, n.shownDest);
  if (Error rerr = base_.Delete(key)) {
    recordFailed(key, rerr);
    return;
  }
  stats_.deleted++;
  succeeded(key);
  transferred();
}

void Syncer::recordSent(const KeyNames& n, const proto::Entry& entry, bool same, int64_t fsize) {
  const std::string& key = n.key;
  log::Infof("Put {}{} => {}{}\n", n.srcBase, n.shown, n.destBase, n.shownDest);
  if (Error rerr = base_.Put(entry)) {
    recordFailed(key, rerr);
    return;
  }
  if (same) {
    stats_.unchanged++;
  } else {
    stats_.uploaded++;
    stats_.uploadedBytes += fsize;
  }
  succeeded(key);
  transferred();
  // Gone while it was sent (its directory renamed away, say): the notice
  // of that may have come before the record, so look once more.
  proto::Entry now;
  if (cfg_.Deletable && cfg_.Src->Stat(key, &now) == proto::ErrNoSuchEntry()) requeue(key);
}

void Syncer::uploadKey(const KeyNames& n, const proto::Entry& entry,
                       const std::shared_ptr<const std::atomic<bool>>& changed) {
  const std::string& key = n.key;
  proto::Source& src = *cfg_.Src;
  if (cfg_.DryRun) {
    std::unique_ptr<io::ReadCloser> r;
    int64_t fsize = 0;
    std::string mime;
    if (Error oerr = src.Open(key, &r, &fsize, &mime)) {
      log::Errorf("Open {}{} failed: \n{}", n.srcBase, n.shown, errors::Detail(oerr));
      stats_.AddFailed(key);
      return;
    }
    r->Close();
    if (cfg_.DryRunOut)
      cfg_.DryRunOut(fmt::format("would upload {} ({} bytes)", n.shown, fsize));
    stats_.uploaded++;
    stats_.uploadedBytes += fsize;
    return;
  }
  PutInfo info;
  info.stats = &stats_;
  info.changed = changed;
  bool unrecorded = false;
  info.beforeSend = [&]() -> Error {
    Error ierr = base_.Intend(key);
    unrecorded = static_cast<bool>(ierr);
    return ierr;
  };
  Error err = putFile(src, *cfg_.Dest, key, n.destKey, &info);
  if (unrecorded) {
    recordFailed(key, err);
    return;
  }
  if (!err) {
    recordSent(n, entry, false, info.fsize);
    return;
  }
  putFailed(n, err, info);
}

void Syncer::putFailed(const KeyNames& n, const Error& err, const PutInfo& info) {
  const std::string& key = n.key;
  if (errors::Err(err) == proto::ErrFileEditing()) {
    failed(
        key, err, true,
        [&](bool last) {
          if (last)
            log::Errorf("Put {}{} failed: the file kept changing while it was read", n.srcBase,
                        n.shown);
        },
        false);
    return;
  }
  if (info.sourceFailed) {
    int num = errors::Bare(err).Errno();
    if (num == ENXIO) {  // a FIFO, socket or device: never synced
      log::Warnf("Skipping {}{} (not a regular file)", n.srcBase, n.shown);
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
                               ? "a directory stands where the file " + n.shownDest + " goes"
                               : "a file stands where " + n.shownDest + " needs a directory";
        log::Errorf("Put {}{} => {}{} failed: {}; it is kept (with \"deletable\" on it would "
                    "be replaced)",
                    n.srcBase, n.shown, n.destBase, n.shownDest, what);
      }, false);
      return;
    }
  }
  bool retry = !(info.sourceFailed && Permanent(err));
  failed(key, err, retry, [&](bool last) {
    if (last) {
      log::Errorf("Put {}{} => {}{} failed:\n{}", n.srcBase, n.shown, n.destBase, n.shownDest,
                  errors::Detail(err));
    } else {
      log::Warnf("Put {}{} => {}{} failed:\n{}", n.srcBase, n.shown, n.destBase, n.shownDest,
                 errors::Detail(err));
    }
  }, !info.sourceFailed);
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

}  // namespace kestro::sync
