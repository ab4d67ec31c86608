// Renames: how the engine learns of them (the change feed's notes, and
// the pairs a one-shot walk proves by content), and what a move needs before
// it is made: that its old copy still holds the file, that no other move
// is under way from or onto its names, and, for names swapped, that the
// copy in the way is moved aside first. The moves themselves are actions
// (key.cc, and bulk.cc for batches).
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <unordered_set>

#include "log/log.h"
#include "sync/syncer.h"

namespace kestro::sync {

void Syncer::matchRenames(const std::vector<std::string>& aside, std::vector<std::string>* gone,
                          std::vector<std::pair<proto::Entry, std::string>>* proven,
                          const std::unordered_set<std::string>* begun) {
  // A vanished key whose record equals a new file's fingerprint may be
  // that file under its old name. Files written together often share size
  // and time, so a fingerprint may name several vanished keys: the one
  // whose copy at the destination holds the new file's content is the one,
  // and each is used once. What no copy proves is sent, and the old copy
  // deleted.
  std::unordered_map<std::string, std::vector<std::string>> byPrint;
  for (const std::string& key : *gone) {
    std::string value;
    if (!cfg_.Base->Get(key, &value) && value != BaseFS::kIntent) byPrint[value].push_back(key);
  }
  std::vector<std::string> renamed;  // new keys with candidates
  std::unordered_map<std::string, std::string> printOf;
  std::vector<std::string> candidates;
  std::unordered_set<std::string> asked;
  for (const std::string& key : aside) {
    proto::Entry e;
    if (cfg_.Src->Stat(key, &e)) continue;
    auto it = byPrint.find(e.Etag);
    if (it == byPrint.end()) continue;
    renamed.push_back(key);
    printOf[key] = e.Etag;
    for (const std::string& c : it->second)
      if (asked.insert(c).second) candidates.push_back(c);
  }
  if (renamed.empty()) return;
  // A begun file among them may be the new name of a move a killed run
  // made at some members only: the destination is told, so that the proof
  // and the move take each member as it is.
  if (begun && !begun->empty()) {
    std::vector<std::pair<std::string, std::string>> maybe;
    for (const std::string& key : renamed)
      if (begun->count(key))
        for (const std::string& c : byPrint[printOf[key]]) maybe.emplace_back(c, key);
    for (size_t i = 0; i < maybe.size(); i += proto::kBatchMax)
      cfg_.Dest->MovedBefore(std::vector<std::pair<std::string, std::string>>(
          maybe.begin() + i, maybe.begin() + std::min(maybe.size(), i + proto::kBatchMax)));
  }
  // The candidates' copies, by batches; the new files' content, several
  // at a time.
  std::unordered_map<std::string, std::string> held = copyEtags(candidates),
                                               content = fileEtags(renamed);
  std::unordered_set<std::string> matched;
  for (const std::string& key : renamed) {
    const std::string& etag = content[key];
    if (etag.empty()) continue;
    for (const std::string& c : byPrint[printOf[key]]) {
      if (matched.count(c) || held[c] != etag) continue;
      std::lock_guard<std::mutex> g(renameMu_);
      renamedFrom_.Set(key, RenameNote{c});  // proven here
      matched.insert(c);
      proven->push_back({proto::Entry{key, printOf[key]}, c});
      break;
    }
  }
  if (matched.empty()) return;
  log::Debugf("{} vanished files were renamed", matched.size());
  std::erase_if(*gone, [&](const std::string& k) { return matched.count(k) > 0; });
}

void Syncer::noteRename(const proto::ChangedEntry& changed) {
  // Flattened keys share destination names: a rename there is an upload.
  if (cfg_.IgnoreDirStructure || stop_) return;
  // A rename changes no content: the copy is moved at once, without
  // waiting for the file to settle (a change after it is sent as usual).
  std::vector<std::pair<std::string, std::string>> notes;
  if (!changed.Dir) {
    notes.emplace_back(changed.Key, changed.From);
  } else {
    // A directory: every key recorded below its old name; the scan of the
    // new name brings the new keys as well, and finds them done.
    const std::string from = changed.From + "/";
    Error err = cfg_.Base->ForEachKeyWithPrefix(from, [&](const std::string& key) {
      notes.emplace_back(changed.Key + "/" + key.substr(from.size()), key);
    });
    if (err)
      log::Errorf("Listing the state base below {} failed: {}", changed.From, errors::Detail(err));
  }
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> g(renameMu_);
    if (changed.Dir) {
      // Names below the old one that are themselves renames not yet done
      // (d1 -> d2 -> d3 in quick succession): nothing is recorded under
      // them, their notes say where they come from.
      const std::string from = changed.From + "/";
      std::vector<std::string> pending;
      renamedFrom_.ForEachTo([&](const std::string& to) {
        if (to.starts_with(from)) pending.push_back(to);
      });
      for (auto& to : pending) notes.emplace_back(changed.Key + "/" + to.substr(from.size()), to);
    }
    std::unordered_set<std::string> seen;
    for (auto& [to, old] : notes) {
      if (!seen.insert(to).second) continue;  // recorded and pending both: once
      RenameNote note{old};
      // A rename of a name that is itself the target of a rename still
      // pending carries that rename's origin along: the destination holds
      // the file under the origin, not under the passing name.
      if (renamedFrom_.Find(old)) {
        note = renamedFrom_.Take(old);
        note.spent = false;  // the passing name was found gone: this one is not
      }
      if (note.from == to) {
        // Back where it started, as far as the events tell; but a move onto
        // or from the name may have been made meanwhile, and files that
        // share size and time look the same: the copy is compared.
        renamedFrom_.Erase(to);
        recheck_.insert(to);
      } else {
        renamedFrom_.Set(to, note);
      }
      due.push_back(to);
    }
    // A directory of many files: one batch for a thousand of its moves.
    if (changed.Dir) claimBulkMoves(&due);
  }
  for (auto& to : due) taskQ_.Push(to);
}

void Syncer::claimBulkMoves(std::vector<std::string>* due) {
  if (cfg_.DryRun || PerKeyForBench()) return;
  // Held for the batch worker, which comes a moment later: the renames
  // that follow this one at once (the other halves of a swap) are known by
  // then, and the moves are planned with all of them.
  size_t held = 0;
  std::erase_if(*due, [&](const std::string& to) {
    const RenameNote* note = renamedFrom_.Find(to);
    if (!note || note->spent || moving_.count(to)) return false;
    bulkPending_.insert(to);
    held++;
    return true;
  });
  if (held > 0) taskQ_.Schedule(Chore::BulkMoves, TaskQueue::Clock::now() + kBulkQuiet);
}

void Syncer::moveClaimed() {
  // The plan, under one lock: plain moves (a name no other move touches)
  // go in the first round; names swapped with each other (a <- b and
  // b <- a) get one side's copy moved aside, then its move in the first
  // round and the other's, from the spare name, in the second. The rest
  // is the loop's.
  std::vector<std::string> first, second, swapSides, toLoopNow;
  std::optional<InBatch> counted;
  {
    std::lock_guard<std::mutex> g(renameMu_);
    std::unordered_set<std::string> pending;
    // Still waiting, as far as anyone asks, until the moves are done.
    counted.emplace(inBatch_, static_cast<int64_t>(bulkPending_.size()));
    pending.swap(bulkPending_);
    auto free = [&](const std::string& k) { return !moving_.count(k) && !movingFrom_.count(k); };
    for (const std::string& to : pending) {
      const RenameNote* note = renamedFrom_.Find(to);
      if (!note || note->spent || !free(to) || moving_.count(note->from)) {
        toLoopNow.push_back(to);
        continue;
      }
      const RenameNote* other = renamedFrom_.Find(note->from);
      if (!other) {
        // Plain, unless another move still needs the copy at `to`.
        if (renamedFrom_.IsOrigin(to)) toLoopNow.push_back(to);
        else first.push_back(to);
        continue;
      }
      // A swap: both names pending here, each the other's origin.
      if (!other->spent && other->from == to && pending.count(note->from) &&
          free(note->from)) {
        if (to < note->from) swapSides.push_back(to);
        continue;
      }
      toLoopNow.push_back(to);
    }
    auto claim = [&](const std::string& to) {
      const RenameNote* note = renamedFrom_.Find(to);
      moving_[to] = note->from;
      movingFrom_[note->from]++;
    };
    for (const std::string& to : first) claim(to);
    for (const std::string& a : swapSides) {
      claim(a);
      claim(renamedFrom_.Find(a)->from);
    }
  }
  for (const std::string& to : toLoopNow) taskQ_.Push(to);
  auto toLoop = [&](const std::string& to) {
    moveDone(to);
    taskQ_.Push(to);
  };
  // One side of each swap moved aside: the other side's note starts from
  // the spare name now, and its move waits for the first round.
  std::unordered_set<std::string> blocked = moveAsideMany(swapSides);
  for (const std::string& a : swapSides) {
    std::string b;
    {
      std::lock_guard<std::mutex> g(renameMu_);
      if (const RenameNote* note = renamedFrom_.Find(a)) b = note->from;
    }
    if (blocked.count(a) || b.empty()) {
      toLoop(a);
      if (!b.empty()) toLoop(b);
      continue;
    }
    first.push_back(a);
    second.push_back(b);
  }
  proveAndMove(first);
  proveAndMove(second);
}

void Syncer::proveAndMove(const std::vector<std::string>& keys) {
  std::vector<std::pair<proto::Entry, std::string>> likely, proven;
  auto toLoop = [&](const std::string& to) {
    moveDone(to);
    taskQ_.Push(to);
  };
  for (const std::string& to : keys) {
    std::string from;
    {
      std::lock_guard<std::mutex> g(renameMu_);
      if (const RenameNote* note = renamedFrom_.Find(to); note && !note->spent)
        from = note->from;
    }
    // What the loop would check before a move: the old name is gone (or
    // itself renamed over), and its record is the file's fingerprint.
    proto::Entry entry, there;
    std::string recorded;
    bool ok = !from.empty() && !cfg_.Src->Stat(to, &entry) &&
              (cfg_.Src->Stat(from, &there) == proto::ErrNoSuchEntry() || renamePending(from)) &&
              !base_.Stg->Get(from, &recorded) && recorded == entry.Etag &&
              !((cfg_.Dest->Features() & proto::kFeatureUtf8Keys) && !proto::ValidUtf8(to));
    if (ok) {
      likely.emplace_back(entry, from);
    } else {
      toLoop(to);
    }
  }
  // Then the proof: each old copy holds the bytes its file holds now.
  std::vector<std::string> froms, tos;
  for (auto& [entry, from] : likely) {
    froms.push_back(from);
    tos.push_back(entry.Key);
  }
  auto held = copyEtags(froms);
  auto content = fileEtags(tos);
  for (auto& p : likely) {
    const std::string& etag = content[p.first.Key];
    if (!etag.empty() && held[p.second] == etag) {
      proven.push_back(p);
      continue;
    }
    // Not the same bytes (changed in place, or names swapped faster than
    // the events told), or the destination could not say: the loop looks
    // again with the note, and sends the file if it must.
    toLoop(p.first.Key);
  }
  // Without deletions a rename is a copy: the old copy stays; but a copy
  // moved aside is the engine's own, and is moved on.
  std::vector<std::pair<proto::Entry, std::string>> fromAside;
  std::erase_if(proven, [&](const std::pair<proto::Entry, std::string>& p) {
    if (!isAside(p.second)) return false;
    fromAside.push_back(p);
    return true;
  });
  if (!proven.empty()) moveRenamed(proven, !cfg_.Deletable);
  if (!fromAside.empty()) moveRenamed(fromAside, false);
}

std::unordered_set<std::string> Syncer::moveAsideMany(const std::vector<std::string>& keys) {
  // As moveAside, by batches: the record kept under the spare name, the
  // notes that start from the name repointed there.
  std::unordered_set<std::string> blocked;
  std::vector<std::pair<std::string, std::string>> moves;  // (key, aside)
  std::vector<std::string> values;
  for (const std::string& key : keys) {
    std::string value, unused;
    const std::string aside = key + ".kestro-swap";
    proto::Entry there;
    if (base_.Stg->Get(key, &value) || value == BaseFS::kIntent ||
        base_.Stg->Get(aside, &unused) != db::ErrNotFound() ||
        cfg_.Src->Stat(aside, &there) != proto::ErrNoSuchEntry()) {
      blocked.insert(key);  // the loop's way, one at a time
      continue;
    }
    if (Error err = base_.Intend(aside)) {
      recordFailed(key, err);
      blocked.insert(key);
      continue;
    }
    moves.emplace_back(key, aside);
    values.push_back(value);
  }
  for (size_t start = 0; start < moves.size(); start += proto::kBatchMax) {
    const size_t end = std::min(moves.size(), start + proto::kBatchMax);
    std::vector<std::pair<std::string, std::string>> chunk(moves.begin() + start,
                                                           moves.begin() + end);
    std::vector<std::pair<std::string, std::string>> destChunk;
    for (auto& [key, aside] : chunk) destChunk.emplace_back(keyOf(key, false), keyOf(aside, false));
    std::vector<Error> results;
    cfg_.Dest->MoveMany(destChunk, &results);
    for (size_t i = 0; i < chunk.size(); i++) {
      const auto& [key, aside] = chunk[i];
      Error err = i < results.size() ? results[i] : errors::Errno(EIO);
      if (proto::IsNoSuchEntry(err)) {
        base_.Delete(aside);  // no copy to keep: the move onto the name goes on
        continue;
      }
      if (!err) err = base_.Stg->Rename(key, aside, values[start + i]);
      if (err) {
        log::Warnf("Move {}{} => {}{} (out of the way of a move onto it) failed:\n{}",
                   cfg_.Dest->DisplayBase(), log::Printable(key), cfg_.Dest->DisplayBase(),
                   log::Printable(aside), errors::Detail(err));
        blocked.insert(key);
        continue;
      }
      {
        std::lock_guard<std::mutex> g(renameMu_);
        renamedFrom_.Repoint(key, aside);
        asides_.insert(aside);
      }
      lookAtAside(aside);
    }
  }
  return blocked;
}

std::unordered_map<std::string, std::string> Syncer::copyEtags(
    const std::vector<std::string>& keys) {
  std::mutex mu;
  std::unordered_map<std::string, std::string> held;
  eachChunk(Chunks(keys), [&](const std::vector<std::string>& chunk) {
    std::vector<std::string> etags;
    if (PerKeyForBench()) {
      for (const std::string& k : chunk) etags.push_back(cfg_.Dest->Ketag(k));
    } else {
      cfg_.Dest->MoveSourceKetags(chunk, &etags);
    }
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = 0; i < chunk.size() && i < etags.size(); i++) held[chunk[i]] = etags[i];
  });
  return held;
}

std::unordered_map<std::string, std::string> Syncer::fileEtags(
    const std::vector<std::string>& keys) {
  std::mutex mu;
  std::unordered_map<std::string, std::string> content;
  std::atomic<size_t> next{0};
  auto hash = [&] {
    for (size_t i; !stop_ && (i = next++) < keys.size();) {
      std::string etag = calSrcKetag(*cfg_.Src, keys[i]);
      std::lock_guard<std::mutex> g(mu);
      content[keys[i]] = etag;
    }
  };
  std::vector<std::thread> more;
  for (int i = 1; i < std::min<int>(std::max(1, cfg_.Transfers), static_cast<int>(keys.size()));
       i++)
    more.emplace_back(hash);
  hash();
  for (auto& t : more) t.join();
  return content;
}

RenameNote Syncer::takeRename(const std::string& key, bool* wait, bool* recheck, bool* taken) {
  std::lock_guard<std::mutex> g(renameMu_);
  if (movingFrom_.count(key)) {
    // Its copy is being moved to another name right now: whatever is done
    // at this name waits, or the move could take the new bytes along.
    *wait = true;
    return {};
  }
  if (moving_.count(key) || bulkPending_.count(key)) {
    // Its move is being made by a batch (a renamed directory): once it is
    // recorded there is nothing left to do, or the loop's turn comes.
    *wait = true;
    return {};
  }
  if (const RenameNote* pending = renamedFrom_.Find(key);
      pending && !pending->spent &&
      (moving_.count(pending->from) || movingFrom_.count(key))) {
    // The name it starts from is the new name of a move under way, or the
    // copy at this name is being moved away right now (names swapped): it
    // waits for that move. Left in place under one lock, the note still
    // counts as starting from its old name, which is what a move onto that
    // name looks at.
    *wait = true;
    return {};
  }
  *recheck = recheck_.erase(key) > 0;
  RenameNote note = renamedFrom_.Take(key);
  if (note.from.empty() || note.spent) return {};
  // Renamed on from a name whose own move failed and waits for another
  // attempt (f -> g failed somewhere, then g -> h): the file is where that
  // move started. A name that is still there was not renamed on: it was
  // renamed over (names swapped), and its own note stays its own.
  proto::Entry there;
  if (note.from != key && renamedFrom_.Find(note.from) &&
      cfg_.Src->Stat(note.from, &there) == proto::ErrNoSuchEntry()) {
    RenameNote first = renamedFrom_.Take(note.from);
    note.from = first.from;
  }
  if (note.from == key) {  // back where it started: compared, as above
    recheck_.insert(key);
    return {};
  }
  if (!note.from.empty()) {
    moving_[key] = note.from;
    *taken = true;
    movingFrom_[note.from]++;
  }
  return note;
}

void Syncer::spendRename(const std::string& key) {
  std::lock_guard<std::mutex> g(renameMu_);
  renamedFrom_.Spend(key);
  recheck_.erase(key);
}

bool Syncer::originBack(const std::string& from) {
  proto::Entry there;
  return cfg_.Src->Stat(from, &there) != proto::ErrNoSuchEntry() && !renamePending(from);
}

bool Syncer::mayWaitForNotices(int waits) {
  // A first wait always; then as long as notices keep coming, up to a
  // bound (a feed that never goes quiet must not hold a file for ever).
  constexpr int kMaxWaits = 50;
  if (waits == 0) return true;
  if (waits >= kMaxWaits) return false;
  const auto quiet = std::max(cfg_.SettleTime, std::chrono::milliseconds(100));
  return std::chrono::steady_clock::now().time_since_epoch().count() - lastNoticeNs_.load() <
         std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
}

void Syncer::moveDone(const std::string& key) {
  std::lock_guard<std::mutex> g(renameMu_);
  auto it = moving_.find(key);
  if (it == moving_.end()) return;
  if (auto from = movingFrom_.find(it->second); from != movingFrom_.end() && --from->second <= 0)
    movingFrom_.erase(from);
  moving_.erase(it);
}

bool Syncer::originPending(const std::string& key) {
  std::lock_guard<std::mutex> g(renameMu_);
  return renamedFrom_.IsOrigin(key) || movingFrom_.count(key) > 0;
}

void Syncer::lookAtAside(const std::string& aside) {
  // The loop looks at the spare name a moment later, and again while a
  // move may still start from it; once none may, its copy is deleted
  // (unless a move took it on): a note that starts from it can be spent
  // (the file it was for vanished), and nothing else would come back to it.
  taskQ_.PushAfter(aside, TaskQueue::Clock::now() + std::chrono::seconds(1));
}

bool Syncer::isAside(const std::string& key) {
  std::lock_guard<std::mutex> g(renameMu_);
  return asides_.count(key) > 0;
}

void Syncer::asideDone(const std::string& key) {
  std::lock_guard<std::mutex> g(renameMu_);
  asides_.erase(key);
}

bool Syncer::renamePending(const std::string& key) {
  std::lock_guard<std::mutex> g(renameMu_);
  const RenameNote* note = renamedFrom_.Find(key);
  return note && !note->spent;
}

Syncer::Proof Syncer::movable(const RenameNote& note, const proto::Entry& entry) {
  // The old name must be gone, and its record must say the destination
  // holds exactly this content: anything less certain is an upload.
  proto::Entry there;
  std::string recorded;
  // A name that is still there may be itself renamed over (two names
  // swapped): its copy is no longer its own, and the move onto it that
  // follows takes it from this one's.
  if (cfg_.Src->Stat(note.from, &there) != proto::ErrNoSuchEntry() && !renamePending(note.from))
    return Proof::Unproven;
  if (base_.Stg->Get(note.from, &recorded) || recorded != entry.Etag) return Proof::Unproven;
  // Size and time are no proof (files unpacked together share both, and a
  // tool may put the time back after a rewrite), nor is the story the
  // events tell (renames faster than they are read): the copy's content
  // etag must be the file's as it reads now.
  std::vector<std::string> held;
  cfg_.Dest->MoveSourceKetags({note.from}, &held);
  if (held.empty() || held[0] == proto::Destination::kEtagUnknown) return Proof::Unknown;
  return !held[0].empty() && held[0] == calSrcKetag(*cfg_.Src, entry.Key) ? Proof::Proven
                                                                          : Proof::Unproven;
}

bool Syncer::moveAside(const KeyNames& n, const std::string& oldKey) {
  // Flattened keys share names at the destination: no swap to keep apart.
  if (cfg_.IgnoreDirStructure || !originPending(n.key)) return true;
  std::string value, unused;
  const std::string aside = n.key + ".kestro-swap";
  proto::Entry there;
  // Nothing recorded to keep, or the spare name taken: the copy goes the
  // usual way (the move that needed it sends its file).
  if (base_.Stg->Get(n.key, &value) || value == BaseFS::kIntent ||
      base_.Stg->Get(aside, &unused) != db::ErrNotFound() ||
      cfg_.Src->Stat(aside, &there) != proto::ErrNoSuchEntry())
    return true;
  const std::string asideDest = keyOf(aside, false);
  Error err = base_.Intend(aside);
  if (!err) err = cfg_.Dest->Move(n.destKey, asideDest);
  if (proto::IsNoSuchEntry(err)) return true;  // no copy to keep
  if (!err) err = base_.Stg->Rename(n.key, aside, value);
  if (err) {
    {
      std::lock_guard<std::mutex> g(renameMu_);
      renamedFrom_.SetIfNone(n.key, RenameNote{oldKey});  // the next attempt starts again
    }
    failed(n.key, err, true, [&](bool last) {
      const char* fmt = "Move {}{} => {}{} (out of the way of a move onto it) failed:\n{}";
      if (last) {
        log::Errorf(fmt, n.destBase, n.shownDest, n.destBase, log::Printable(asideDest),
                    errors::Detail(err));
      } else {
        log::Warnf(fmt, n.destBase, n.shownDest, n.destBase, log::Printable(asideDest),
                   errors::Detail(err));
      }
    });
    return false;
  }
  {
    std::lock_guard<std::mutex> g(renameMu_);
    renamedFrom_.Repoint(n.key, aside);
    asides_.insert(aside);
  }
  lookAtAside(aside);
  log::Infof("Move {}{} => {}{} (out of the way of a move onto it)\n", n.destBase, n.shownDest,
             n.destBase, log::Printable(asideDest));
  return true;
}

}  // namespace kestro::sync
