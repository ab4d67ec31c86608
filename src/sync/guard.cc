// What keeps deletions safe in watch mode: the root must still be the tree
// the run started on, files must have stopped vanishing for the grace
// period, and not too many may go at once.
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
  stop_ = true;
  taskQ_.Abort();
}

bool Syncer::graceOver(const std::string& key) {
  if (cfg_.DeleteGrace.count() <= 0 || cfg_.DryRun) return true;
  std::lock_guard<std::mutex> g(graceMu_);
  auto it = graced_.find(key);
  if (it == graced_.end() || !it->second) return false;
  graced_.erase(it);  // released: carried out now
  return true;
}

void Syncer::hold(const std::string& key) {
  std::lock_guard<std::mutex> g(graceMu_);
  // A tree being removed (or the root with it) goes file by file: wait
  // until files stop vanishing, then see whether the root is still there.
  if (graced_.try_emplace(key, false).second) lastGone_ = std::chrono::steady_clock::now();
  if (!releaseQueued_ && deletionsPaused_.empty()) {
    releaseQueued_ = true;
    taskQ_.Schedule(Chore::ReleaseDeletions, lastGone_ + cfg_.DeleteGrace);
  }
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
      taskQ_.Schedule(Chore::ReleaseDeletions, lastGone_ + grace);
      return;
    }
  }
  if (!rootExists()) {
    rootGone();
    return;
  }
  {
    std::lock_guard<std::mutex> g(graceMu_);
    int64_t n = 0;
    for (auto& [key, released] : graced_) n += released ? 0 : 1;
    if (cfg_.MaxDelete >= 0 && n > cfg_.MaxDelete) {
      deletionsPaused_ = fmt::format(
          "{} files vanished from the source at once, more than \"max_delete\" ({}): deletions "
          "are paused and nothing of them was deleted; restart kestrod to carry out what is "
          "still true (with \"max_delete\" raised in the task file if so many are meant to go)",
          n, cfg_.MaxDelete);
      log::Error(deletionsPaused_);
      return;
    }
    for (auto& [key, released] : graced_) {
      if (released) continue;
      released = true;
      due.push_back(key);
    }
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
        !originPending(key)) {
      bulk.push_back(key);
    } else {
      requeue(key);
    }
  }
  if (bulk.empty()) return;
  std::optional<InBatch> counted;
  {
    std::lock_guard<std::mutex> g(graceMu_);
    // Still waiting, as far as anyone asks, until the batch is done.
    counted.emplace(inBatch_, static_cast<int64_t>(bulk.size()));
    for (const std::string& key : bulk) graced_.erase(key);  // carried out now
  }
  deleteVanished(bulk);
}

}  // namespace kestro::sync
