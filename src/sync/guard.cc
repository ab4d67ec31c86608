// The roots and the watch's deletions: a root must still be the tree the
// run started on (else the run stops, deleting nothing), and held
// deletions are released (deletions.h) only once files stopped vanishing,
// the source root is still there, and not too many go at once.
#include <optional>

#include "log/log.h"
#include "sync/syncer.h"

namespace kestro::sync {

bool Syncer::rootExists() {
  // A directory made where the root was is not the tree being synced:
  // every file of the old one would look gone.
  if (!rootId_.empty()) return cfg_.Src->RootIdentity() == rootId_;
  proto::Entry e;
  return cfg_.Src->Stat("", &e) != proto::ErrNoSuchEntry();
}

void Syncer::CheckRoot() {
  if (!rootId_.empty() && !stop_ && !rootExists()) rootGone();
  if (Error err = cfg_.Dest->CheckRoot(); err && !stop_) rootChanged(err);
}

void Syncer::rootGone() {
  stopFor(&Outcome::SourceFailed,
          errors::New(fmt::format(
              "the source {} was deleted, moved or unmounted: syncing stopped, nothing was deleted",
              cfg_.Src->DisplayBase())));
}

void Syncer::rootChanged(const Error& err) {
  // The source's root is told as it always was, whichever saw it first (a
  // read, or the watch's own look at the root).
  if (!rootId_.empty() && !rootExists()) return rootGone();
  stopFor(&Outcome::RootChanged, errors::Innermost(err));
}

void Syncer::stopFor(Error Outcome::*cause, const Error& why) {
  {
    std::lock_guard<std::mutex> g(outcomeMu_);
    if (outcome_.*cause) return;  // told once
    outcome_.*cause = why;
  }
  log::Error(why.Message());
  // What waits now is never tried in this run.
  if (stats_.notAttempted == 0) stats_.notAttempted = taskQ_.Len() + taskQ_.Delayed();
  stop_ = true;
  taskQ_.Abort();
}

bool Syncer::graceOver(const std::string& key) {
  if (cfg_.DeleteGrace.count() <= 0 || cfg_.DryRun) return true;
  return guard_.Released(key);
}

void Syncer::hold(const std::string& key) {
  // A tree being removed (or the root with it) goes file by file: wait
  // until files stop vanishing, then see whether the root is still there.
  if (auto at = guard_.Hold(key)) taskQ_.Schedule(Chore::ReleaseDeletions, *at);
}

void Syncer::releaseDeletions() {
  DeletionGuard::Clock::time_point at;
  switch (guard_.BeginRelease(&at)) {
    case DeletionGuard::Step::Idle:
      return;
    case DeletionGuard::Step::Later:
      taskQ_.Schedule(Chore::ReleaseDeletions, at);
      return;
    case DeletionGuard::Step::Ready:
      break;
  }
  if (!rootExists()) {
    rootGone();
    return;
  }
  const std::vector<std::string> due = guard_.Release(cfg_.Src->DisplayBase());
  if (due.empty()) {
    if (std::string why = guard_.Paused(); !why.empty()) log::Error(why);
    return;
  }
  // What is still gone and recorded goes by batches (a directory of many
  // files removed at once); the rest, and all of it where batches do not
  // apply, key by key as the loop decides.
  std::vector<std::string> bulk;
  for (const std::string& key : due) {
    proto::Entry e;
    std::string value;
    if (!cfg_.IgnoreDirStructure && !cfg_.DryRun && !PerKeyForBench() &&
        cfg_.Src->Stat(key, &e) == proto::ErrNoSuchEntry() && !cfg_.Base->Get(key, &value) &&
        !renames_.OriginPending(key)) {
      bulk.push_back(key);
    } else {
      requeue(key);
    }
  }
  if (bulk.empty()) return;
  std::optional<InBatch> counted;
  // Still waiting, as far as anyone asks, until the batch is done.
  guard_.Forget(bulk, [&] { counted.emplace(inBatch_, static_cast<int64_t>(bulk.size())); });
  deleteVanished(bulk);
}

}  // namespace kestro::sync
