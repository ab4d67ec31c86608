// The work on one key: what is known of it (for decide.h), and the actions
// (delete, upload, move) with the record write that follows each. The loop
// (syncer.cc) decides, tells what was done and calls these.
#include <cerrno>

#include "log/log.h"
#include "sync/decide.h"
#include "sync/syncer.h"

namespace kestro::sync {

namespace {
// Source errors that another attempt in the same run cannot mend.
bool Permanent(const Error& err) {
  switch (errors::Bare(err).Errno()) {
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool Syncer::gather(const KeyNames& n, proto::Entry* entry, std::string* oldKey,
                    std::string* unproven, KeyFacts* f) {
  const std::string& key = n.key;
  // A name a copy was moved aside to, whose move on could not be made, is
  // deleted whatever the task says of deletions: the source never had it.
  f->deletable = cfg_.Deletable || renames_.IsAside(key);
  // Each fact is looked up only when the rules before it leave it open.
  if (Error err = cfg_.Src->Stat(key, entry)) {
    log::Debug("Stat failed:", err.Message());
    // Renamed here and gone again: the rename's note is spent (a rename of
    // this name, not yet seen, still carries its origin along).
    renames_.Spend(key);
    if (IsRootChanged(err)) {
      rootChanged(err);
      return false;
    }
    if (!(err == proto::ErrNoSuchEntry())) {
      log::Errorf("Stat {}{} failed: \n{}", n.srcBase, n.shown, errors::Detail(err));
      stats_.AddFailed(key);
      return false;
    }
    if (f->deletable) {
      std::string value;
      f->recorded = base_.Stg->Get(key, &value) != db::ErrNotFound() || guard_.IsExtra(key);
      if (!f->recorded && cfg_.DeleteGrace.count() > 0) {
        // Held, and its record gone meanwhile (moved away): nothing to hold.
        guard_.Drop(key);
      }
      if (f->recorded && renames_.OriginPending(key)) {
        // A move from this name waits for another attempt (it failed at
        // one of several destinations, say): its copy is what that move
        // needs, so it is deleted only once no move may start from it.
        taskQ_.PushAfter(key, TaskQueue::Clock::now() + std::chrono::seconds(1));
        return false;
      }
      if (f->recorded) f->rootThere = rootExists();
      if (f->recorded && f->rootThere) f->graceOver = graceOver(key);
    }
    return true;
  }
  f->exists = true;
  if (cfg_.DeleteGrace.count() > 0) {
    // Back before its deletion was due: nothing is held for it any more.
    guard_.Drop(key);
  }
  // A file renamed over this name is another file, whatever its size and
  // time say (files unpacked together often share both).
  bool wait = false, recheck = false;
  bool unused = false;
  RenameNote note = takeRename(key, &wait, &recheck, n.moveTaken ? n.moveTaken : &unused);
  if (wait) {
    // Renamed on from a name whose own move is not recorded yet: once it
    // is, this is a move from it; until then there is nothing to move.
    // The end of that move queues it again; this is in case nothing does.
    taskQ_.PushAfter(key, TaskQueue::Clock::now() + std::chrono::milliseconds(250));
    return false;
  }
  if (!note.from.empty() && originBack(note.from) && mayWaitForNotices(note.waits)) {
    // The old name is there again, and nothing says yet that it was
    // renamed over: names being swapped, whose next rename is still on
    // its way from the kernel. Once the change feed has been quiet for a
    // moment the move is known for what it is (or the file is sent, as it
    // is new content at its old name).
    note.waits++;
    renames_.Keep(key, note);
    taskQ_.PushAfter(
        key, TaskQueue::Clock::now() + std::max(cfg_.SettleTime, std::chrono::milliseconds(100)));
    return false;
  }
  bool modified = cfg_.Resync || recheck || !note.from.empty();
  if (Error err = modified ? Error() : base_.IsModified(*entry, &modified)) {
    log::Errorf("base.IsModified failed:\n{}", errors::Detail(err));
    stats_.AddFailed(key);
    return false;
  }
  f->modified = modified;
  f->nameOk = !((cfg_.Dest->Features() & proto::kFeatureUtf8Keys) && !proto::ValidUtf8(n.destKey));
  f->compare = cfg_.CheckExist || cfg_.Resync || recheck;
  if (!note.from.empty()) {
    switch (movable(note, *entry)) {
      case Proof::Proven:
        *oldKey = note.from;
        f->renamed = true;
        break;
      case Proof::Unproven:
        *unproven = note.from;
        break;
      case Proof::Unknown: {
        // Neither moved nor sent on a guess: tried again with its note.
        renames_.Keep(key, note);
        Error err = errors::New(fmt::format("the destination could not tell what it holds under {}",
                                            log::Printable(note.from)));
        failed(key, err, true, [&](bool last) {
          const char* fmt = "Move {}{} => {}{} cannot be proven now: {}";
          log::Failedf(last, fmt, n.destBase, log::Printable(note.from), n.destBase, n.shownDest,
                       err.Message());
        });
        return false;
      }
    }
  }
  return true;
}

Syncer::Moved Syncer::moveKey(const KeyNames& n, const std::string& oldKey, bool copy) {
  proto::Destination& dest = *cfg_.Dest;
  const std::string shownOld = log::Printable(oldKey);
  auto act = [&] { return copy ? dest.Copy(oldKey, n.destKey) : dest.Move(oldKey, n.destKey); };
  if (!moveAside(n, oldKey)) return Moved::Failed;
  // The new name may exist at the destination from now on, even if the
  // move succeeds only in part (at some of several destinations): recorded
  // as begun, it is deleted everywhere should it vanish before it is done.
  if (Error ierr = base_.Intend(n.key)) {
    recordFailed(n.key, ierr);
    return Moved::Failed;
  }
  Error err = act();
  if (proto::IsEntryExists(err)) {
    // Renamed over a file whose copy the destination holds: that copy is
    // outdated now (its source is the renamed file).
    err = deleteFile(dest, n.destKey);
    if (!err) err = act();
  }
  if (proto::IsNoSuchEntry(err) || proto::IsUnsupported(err)) {
    // The old copy is not there (deleted meanwhile), or the destination
    // cannot copy: send the file as usual.
    log::Debugf("{} cannot be {} at the destination; sending it", n.shown,
                copy ? "copied" : "moved");
    requeue(oldKey);  // the old copy goes the usual way
    return Moved::Cannot;
  }
  const char* verb = copy ? "Copy" : "Move";
  if (err) {
    // What stands in the way at the new name belongs to vanished keys.
    if (cfg_.Deletable) clearBlockers(n.key, err);
    renames_.Keep(n.key, RenameNote{oldKey});  // the next attempt moves again
    failed(n.key, err, true, [&](bool last) {
      log::Failedf(last, "{} {}{} => {}{} failed:\n{}", verb, n.destBase, shownOld, n.destBase,
                   n.shownDest, errors::Detail(err));
    });
    return Moved::Failed;
  }
  return Moved::Done;
}

void Syncer::recordMoved(const KeyNames& n, const proto::Entry& entry, const std::string& oldKey,
                         bool copy) {
  // The old record goes with the old copy, in one write with the new one.
  Error rerr = copy ? base_.Put(entry) : base_.Stg->Rename(oldKey, n.key, entry.Etag);
  if (rerr) {
    recordFailed(n.key, rerr);
    return;
  }
  movedRecorded(n, entry, oldKey, copy);
}

void Syncer::movedRecorded(const KeyNames& n, const proto::Entry& entry,
                           const std::string& oldKey, bool copy) {
  stats_.moved++;
  stats_.settledBytes += proto::SizeOfEtag(entry.Etag);
  if (cfg_.FileOut) cfg_.FileOut(log::Printable(oldKey) + (copy ? " => " : " -> ") + n.shown);
  succeeded(n.key);
  transferred();
  lookAgainIfGone(n.key);
}

void Syncer::lookAgainIfGone(const std::string& key) {
  // Gone while it was sent or moved (its directory renamed away, or back):
  // the notice of that may have come before the record, and found nothing
  // recorded under this name yet, so look once more.
  proto::Entry now;
  if (cfg_.Deletable && cfg_.Src->Stat(key, &now) == proto::ErrNoSuchEntry()) requeue(key);
}

bool Syncer::deleteKey(const KeyNames& n) {
  const std::string& key = n.key;
  if (cfg_.IgnoreDirStructure && keepFlattened(key, n.destKey)) return false;
  if (cfg_.DryRun) {
    if (cfg_.DryRunOut) cfg_.DryRunOut("would delete " + n.shown);
    stats_.deleted++;
    return false;
  }
  if (Error derr = deleteFile(*cfg_.Dest, n.destKey)) {
    failed(key, derr, true, [&](bool last) {
      log::Failedf(last, "Delete {}{} failed: \n{}", n.destBase, n.shownDest, errors::Detail(derr));
    });
    return false;
  }
  return true;
}

void Syncer::recordDeleted(const KeyNames& n) {
  if (Error rerr = base_.Delete(n.key)) {
    recordFailed(n.key, rerr);
    return;
  }
  stats_.deleted++;
  if (cfg_.FileOut) cfg_.FileOut("deleted " + n.shown);
  renames_.AsideDone(n.key);
  succeeded(n.key);
  transferred();
  retryBlocked(n.key);
}

void Syncer::recordSent(const KeyNames& n, const proto::Entry& entry, bool same, int64_t fsize,
                        int64_t sent) {
  const std::string& key = n.key;
  if (Error rerr = base_.Put(entry)) {
    recordFailed(key, rerr);
    return;
  }
  if (cfg_.FileOut) cfg_.FileOut(n.shown + (same ? " (already there)" : ""));
  if (same) {
    stats_.unchanged++;
    stats_.settledBytes += proto::SizeOfEtag(entry.Etag);
  } else {
    stats_.uploaded++;
    stats_.uploadedBytes += fsize;
    stats_.uploadedSentBytes += sent;
  }
  succeeded(key);
  transferred();
  lookAgainIfGone(key);
}

void Syncer::cannotCompare(const KeyNames& n, const Error& err) {
  failed(
      n.key, err, true,
      [&](bool last) {
        log::Failedf(last, "Cannot compare {}{} with the destination's copy: {}", n.srcBase,
                     n.shown, errors::Innermost(err).Message());
      },
      true);
}

void Syncer::checkKey(const KeyNames& n) {
  std::string held;
  if (Error err = destKetag(n.destKey, &held)) return cannotCompare(n, err);
  const char* diff = nullptr;
  uint32_t mode = 0;
  const bool differs = held == proto::Destination::kEtagDiffers;
  std::string srcKetag = held.empty() || differs ? "" : calSrcKetag(*cfg_.Src, n.key, &mode);
  if (held.empty()) {
    diff = "missing ";
    stats_.missing++;
  } else if (differs) {
    // Held at every member of the list, not the same everywhere.
    diff = "differs ";
    stats_.differs++;
  } else if (srcKetag.empty()) {
    log::Errorf("Cannot read {}{} to compare it with the destination's copy", n.srcBase, n.shown);
    stats_.AddFailed(n.key);
    return;
  } else if (held != srcKetag) {
    diff = "differs ";
    stats_.differs++;
  } else if (mode != 0 && !cfg_.Dest->SameMode(n.destKey, mode)) {
    // The same bytes, other permission bits: --resync gives it the file's.
    diff = "differs ";
    stats_.differs++;
    log::Infof("{}{}: the copy's permission bits differ from {:o}", n.destBase, n.shownDest,
               mode & 0777);
  } else {
    stats_.unchanged++;
  }
  if (diff && cfg_.DryRunOut) cfg_.DryRunOut(diff + n.shown);
  succeeded(n.key);
}

bool Syncer::uploadKey(const KeyNames& n, const std::shared_ptr<const std::atomic<bool>>& changed,
                       int64_t* fsize, int64_t* sent, std::string* stored) {
  const std::string& key = n.key;
  proto::Source& src = *cfg_.Src;
  if (cfg_.DryRun) {
    std::unique_ptr<io::ReadCloser> r;
    int64_t fsize = 0;
    std::string mime;
    if (Error oerr = src.Open(key, &r, &fsize, &mime)) {
      log::Errorf("Open {}{} failed: \n{}", n.srcBase, n.shown, errors::Detail(oerr));
      stats_.AddFailed(key);
      return false;
    }
    r->Close();
    if (cfg_.DryRunOut) cfg_.DryRunOut(fmt::format("would upload {} ({} bytes)", n.shown, fsize));
    stats_.uploaded++;
    stats_.uploadedBytes += fsize;
    return false;
  }
  PutInfo info;
  info.stats = &stats_;
  info.changed = changed;
  info.limit = limit_.get();
  bool unrecorded = false;
  info.beforeSend = [&]() -> Error {
    Error ierr = base_.Intend(key);
    unrecorded = static_cast<bool>(ierr);
    return ierr;
  };
  Error err = putFile(src, *cfg_.Dest, key, n.destKey, &info);
  if (unrecorded) {
    recordFailed(key, err);
    return false;
  }
  if (err) {
    putFailed(n, err, info);
    return false;
  }
  *fsize = info.fsize;
  *sent = info.sent;
  *stored = info.etag;
  log::ThreadFields().bytes = info.fsize;
  return true;
}

void Syncer::putFailed(const KeyNames& n, const Error& err, const PutInfo& info) {
  const std::string& key = n.key;
  if (stop_ && proto::IsInterrupted(err)) {
    // Cut off at the user's request: no failure, and the next run goes on
    // from what was sent.
    stats_.cutOff++;
    log::Infof("Stopped {}{} half-way: the blocks sent are kept for the next run", n.srcBase,
               n.shown);
    return;
  }
  if (proto::IsFileEditing(err)) {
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
      failed(
          key, err, false,
          [&](bool) {
            std::string what = num == EISDIR
                                   ? "a directory stands where the file " + n.shownDest + " goes"
                                   : "a file stands where " + n.shownDest + " needs a directory";
            log::Errorf(
                "Put {}{} => {}{} failed: {}; it is kept (with \"deletable\" on it would "
                "be replaced)",
                n.srcBase, n.shown, n.destBase, n.shownDest, what);
          },
          false);
      return;
    }
  }
  bool retry = !(info.sourceFailed && Permanent(err));
  failed(
      key, err, retry,
      [&](bool last) {
        log::Failedf(last, "Put {}{} => {}{} failed:\n{}", n.srcBase, n.shown, n.destBase,
                     n.shownDest, errors::Detail(err));
      },
      !info.sourceFailed);
}

bool Syncer::keepFlattened(const std::string& key, const std::string& destKey) {
  // Without directories several source files share one destination key:
  // the copy stays while another of them exists, and that one is sent
  // again, since the copy may be the vanished file's.
  std::string other;
  Error err = cfg_.Base->ForEachKey([&](const std::string& k) {
    proto::Entry e;
    if (other.empty() && k != key && keyOf(k, true) == destKey && !cfg_.Src->Stat(k, &e)) other = k;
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
