// Work done for many keys at once: the destination's batch requests (a
// thousand operations in one round trip) where a one-shot run has many keys
// that need the same kind of request. Each key keeps what the loop gives
// it: its own result, record write, log line and place in the summary; a
// key the batch could not do is handed to the loop, which tries it again
// as usual (with its back-off and its own message).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "log/log.h"
#include "sync/syncer.h"

namespace kestro::sync {

namespace {
// A chunk also stays under this many bytes of names, so that a batch of
// long keys is still a request of reasonable size.
constexpr size_t kChunkBytes = 1 << 20;
}  // namespace

bool PerKeyForBench() {
  static const bool on = [] {
    if (std::getenv("KESTRO_BENCH_PER_KEY") == nullptr) return false;
    log::Warn("KESTRO_BENCH_PER_KEY is set: one request per key, no batches (benchmarks only)");
    return true;
  }();
  return on;
}

std::vector<std::vector<std::string>> Syncer::Chunks(const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string>> out;
  size_t bytes = 0;
  for (const std::string& k : keys) {
    if (out.empty() || out.back().size() >= proto::kBatchMax || bytes + k.size() > kChunkBytes) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().push_back(k);
    bytes += k.size();
  }
  return out;
}

void Syncer::eachChunk(const std::vector<std::vector<std::string>>& chunks,
                       const std::function<void(const std::vector<std::string>&)>& fn) {
  // Several requests in flight: as many as the width, and at least
  // kBatchesAtOnce (a batch is one request for a thousand files, and the
  // round trips, not the service's work, are what batches wait for).
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; !stop_ && (i = next++) < chunks.size();) fn(chunks[i]);
  };
  size_t width = std::min<size_t>(
      chunks.size(), std::max<size_t>(kBatchesAtOnce, static_cast<size_t>(width_->Now())));
  std::vector<std::thread> more;
  for (size_t i = 1; i < width; i++) more.emplace_back(run);
  run();
  for (auto& t : more) t.join();
}

bool Syncer::BulkDeletions() const {
  // Flattened keys share destination names (a deletion may have to keep a
  // copy another file maps to); a dry run and held deletions go key by key.
  return !cfg_.IgnoreDirStructure && !cfg_.DryRun && cfg_.DeleteGrace.count() <= 0 &&
         !PerKeyForBench();
}

void Syncer::deleteVanished(const std::vector<std::string>& gone) {
  const std::string srcBase = cfg_.Src->DisplayBase();
  const std::string destBase = cfg_.Dest->DisplayBase();
  eachChunk(Chunks(gone), [&](const std::vector<std::string>& chunk) {
    // Every entry looks gone when the root is: never delete then.
    if (!rootExists()) {
      rootGone();
      return;
    }
    std::vector<std::string> keys;
    for (const std::string& key : chunk) {
      stats_.queued++;
      // A copy a pending move still needs waits in the loop.
      if (renames_.OriginPending(key)) {
        requeue(key);
        continue;
      }
      log::Info("Deleting", log::Printable(key));
      keys.push_back(key);
    }
    std::vector<Error> results;
    cfg_.Dest->DeleteMany(keys, &results);
    for (size_t i = 0; i < keys.size(); i++) {
      KeyNames n{keys[i], srcBase, destBase, log::Printable(keys[i]), keys[i], ""};
      n.shownDest = n.shown;
      const Error& derr = results[i];
      if (derr && !(derr == proto::ErrNoSuchEntry())) {
        Error shown = errors::Info(derr, "deleteFile: dest.Delete failed", n.shown).Detail(derr);
        failed(n.key, shown, true, [&](bool last) {
          log::Failedf(last, "Delete {}{} failed: \n{}", destBase, n.shownDest,
                       errors::Detail(shown));
        });
        continue;
      }
      log::Infof("Delete {}{}\n", destBase, n.shownDest);
      recordDeleted(n);
    }
  });
}

void Syncer::queueWalked(const std::string& key) {
  stats_.queued++;
  if (!prefetch()) {
    taskQ_.PushWait(key, kScanAhead);
    return;
  }
  if (walked_.Add(key)) flushWalked();
}

void Syncer::flushWalked() {
  std::vector<std::string> chunk = walked_.TakeChunk();
  if (chunk.empty()) return;
  auto destKeys = std::make_shared<std::vector<std::string>>();
  for (const std::string& k : chunk) destKeys->push_back(keyOf(k, cfg_.IgnoreDirStructure));
  auto ask = [this, destKeys] {
    std::vector<std::string> etags;
    cfg_.Dest->KetagMany(*destKeys, &etags);
    walked_.Keep(*destKeys, etags);
  };
  Asking a{std::move(chunk), {}};
  try {
    a.answered = std::async(std::launch::async, ask);
  } catch (const std::system_error&) {
    ask();  // no thread to be had: asked here
    std::promise<void> done;
    done.set_value();
    a.answered = done.get_future();
  }
  asking_.push_back(std::move(a));
  while (asking_.size() > kAskingMax) handOnWalked();
}

void Syncer::handOnWalked() {
  Asking a = std::move(asking_.front());
  asking_.pop_front();
  a.answered.wait();
  for (const std::string& k : a.keys) taskQ_.PushWait(k, kScanAhead);
}

void Syncer::finishWalked() {
  flushWalked();
  while (!asking_.empty()) handOnWalked();
}

Error Syncer::destKetag(const std::string& destKey, std::string* etag) {
  if (walked_.Take(destKey, etag)) return {};
  return cfg_.Dest->KetagOf(destKey, etag);
}

void Syncer::moveRenamed(const std::vector<std::pair<proto::Entry, std::string>>& proven,
                         bool copy, const MovesMade& made) {
  const char* verb = copy ? "Copy" : "Move";
  const std::string srcBase = cfg_.Src->DisplayBase();
  const std::string destBase = cfg_.Dest->DisplayBase();
  std::unordered_map<std::string, const std::pair<proto::Entry, std::string>*> byKey;
  std::vector<std::string> keys;
  for (auto& p : proven) {
    byKey[p.first.Key] = &p;
    keys.push_back(p.first.Key);
  }
  eachChunk(Chunks(keys), [&](const std::vector<std::string>& chunk) {
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<const std::pair<proto::Entry, std::string>*> which;
    // The new names may exist at the destination from now on: recorded as
    // begun (in one write for the chunk), each is deleted should its file
    // vanish before it is done.
    std::vector<db::DB::Change> intents;
    for (const std::string& key : chunk) intents.emplace_back(key, BaseFS::kIntent);
    stats_.queued += static_cast<int64_t>(chunk.size());
    if (Error ierr = base_.Stg->Apply(intents)) {
      for (const std::string& key : chunk) {
        recordFailed(key, ierr);
        moveDone(key);
      }
      return;
    }
    for (const std::string& key : chunk) {
      const auto* p = byKey[key];
      moves.emplace_back(p->second, key);
      which.push_back(p);
    }
    std::vector<Error> results;
    if (copy) {
      cfg_.Dest->CopyMany(moves, &results);
    } else {
      cfg_.Dest->MoveMany(moves, &results);
    }
    // The records of the moves made, in one write: each old record goes
    // with its old copy.
    std::vector<db::DB::Change> records;
    for (size_t i = 0; i < which.size(); i++) {
      if (i < results.size() && results[i]) continue;
      if (!copy) records.emplace_back(which[i]->second, std::nullopt);
      records.emplace_back(which[i]->first.Key, which[i]->first.Etag);
    }
    const Error recorded = base_.Stg->Apply(records);
    std::vector<std::pair<std::string, std::string>> done, finished;
    for (size_t i = 0; i < which.size(); i++) {
      const proto::Entry& entry = which[i]->first;
      const std::string& from = which[i]->second;
      KeyNames n{entry.Key, srcBase, destBase, log::Printable(entry.Key), entry.Key, ""};
      n.shownDest = n.shown;
      const Error err = i < results.size() ? results[i] : errors::Errno(EIO);
      if (!err) {
        log::Infof("{} {}{} => {}{}\n", verb, destBase, log::Printable(from), destBase,
                   n.shownDest);
        if (recorded) {
          recordFailed(entry.Key, recorded);
        } else {
          movedRecorded(n, entry, from, copy);
          if (made) done.emplace_back(entry.Key, from);
        }
        finished.emplace_back(entry.Key, from);  // its note and its claim end below
        continue;
      }
      // A move claimed from the change feed is no longer under way: the
      // loop may take the key again.
      moveDone(entry.Key);
      // A copy in the way, no copy to move, or no moves there: the loop
      // does what it does for one key (and sends the file if it must).
      if (proto::IsEntryExists(err) || proto::IsNoSuchEntry(err) || proto::IsUnsupported(err)) {
        requeue(entry.Key);
        continue;
      }
      // The note stays: the next attempt, the loop's, moves again.
      failed(entry.Key, err, true, [&](bool last) {
        log::Failedf(last, "{} {}{} => {}{} failed:\n{}", verb, destBase, log::Printable(from),
                     destBase, n.shownDest, errors::Detail(err));
      });
    }
    for (const std::string& k : renames_.MovesMade(finished, copy)) requeue(k);
    if (!done.empty()) made(done);
  });
}

std::vector<proto::Entry> Syncer::settleBegunKeys(const std::vector<proto::Entry>& begun) {
  if (begun.empty()) return {};
  std::vector<std::string> keys;
  for (const proto::Entry& e : begun) keys.push_back(e.Key);
  // The copies first, by batches; only files with a copy there are read.
  std::unordered_map<std::string, std::string> held;
  std::mutex heldMu;
  eachChunk(Chunks(keys), [&](const std::vector<std::string>& chunk) {
    std::vector<std::string> etags;
    cfg_.Dest->KetagMany(chunk, &etags);
    std::lock_guard<std::mutex> g(heldMu);
    for (size_t i = 0; i < chunk.size() && i < etags.size(); i++) held[chunk[i]] = etags[i];
  });
  std::vector<std::string> there;
  for (const std::string& k : keys)
    if (!held[k].empty()) there.push_back(k);
  std::unordered_map<std::string, std::string> content = fileEtags(there);
  std::vector<proto::Entry> rest;
  int64_t found = 0;
  for (const proto::Entry& e : begun) {
    const std::string& etag = content[e.Key];
    if (etag.empty() || etag != held[e.Key]) {
      rest.push_back(e);
      continue;
    }
    if (Error err = base_.Put(e)) {
      recordFailed(e.Key, err);
      continue;
    }
    log::Debugf("{} is at the destination already (begun by an earlier run): recorded",
                log::Printable(e.Key));
    stats_.unchanged++;
    found++;
  }
  if (found > 0)
    log::Infof("{} files begun by an earlier run were found at the destination and recorded",
               found);
  return rest;
}

}  // namespace kestro::sync
