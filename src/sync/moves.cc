// Renames become moves: how the engine learns of them (the change feed's
// notes, and the pairs a one-shot walk proves by content), and what a move
// needs before it is made: that its old copy still holds the file, that no
// other move is under way from or onto its names, and, for names swapped,
// that the copy in the way is moved aside first. What is known of renames
// is the tracker's (renames.h); the moves themselves are actions (key.cc,
// and bulk.cc for batches).
#include <algorithm>
#include <atomic>
#include <future>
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
      renames_.SetProven(key, c);  // proven here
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
  // A directory of many files: one batch for a thousand of its moves.
  size_t claimed = 0;
  const bool bulk = changed.Dir && !cfg_.DryRun && !PerKeyForBench();
  std::vector<std::string> froms;
  if (bulk)
    for (const auto& note : notes) froms.push_back(note.second);
  const std::vector<std::string> due =
      renames_.Note(std::move(notes), changed.Dir ? changed.From : "",
                    changed.Dir ? changed.Key : "", bulk, &claimed);
  if (claimed > 0) {
    // The old copies' etags are asked for while the batch waits out its
    // quiet time: nothing moves those copies meanwhile (a move from them
    // waits for the batch), and the proof reads the files afresh.
    std::lock_guard<std::mutex> g(earlyMu_);
    early_.push_back(std::async(std::launch::async, [this, froms = std::move(froms)] {
      return copyEtags(froms);
    }).share());
    taskQ_.Schedule(Chore::BulkMoves, TaskQueue::Clock::now() + kBulkQuiet);
  }
  for (auto& to : due) taskQ_.Push(to);
}

void Syncer::moveClaimed() {
  // The plan, under the tracker's lock (see PlanBulk); still waiting, as
  // far as anyone asks, until the moves are done.
  std::optional<InBatch> counted;
  RenameTracker::BulkPlan plan =
      renames_.PlanBulk([&](int64_t n) { counted.emplace(inBatch_, n); });
  std::vector<std::string>& first = plan.first;
  const std::vector<std::string>& swapSides = plan.swapSides;
  std::vector<std::string> second;
  for (const std::string& to : plan.toLoop) taskQ_.Push(to);
  auto toLoop = [&](const std::string& to) {
    moveDone(to);
    taskQ_.Push(to);
  };
  // One side of each swap moved aside: the other side's note starts from
  // the spare name now, and its move waits for the first round.
  std::unordered_set<std::string> blocked = moveAsideMany(swapSides);
  for (const std::string& a : swapSides) {
    const std::string b = renames_.From(a, false);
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
  // Before every look of the proof: what was queued for these names before
  // then, the proof sees to.
  const TaskQueue::Clock::time_point began = TaskQueue::Clock::now();
  std::vector<std::pair<proto::Entry, std::string>> proven;
  auto toLoop = [&](const std::string& to) {
    moveDone(to);
    taskQ_.Push(to);
  };
  std::vector<std::string> froms(keys.size()), asked;
  for (size_t i = 0; i < keys.size(); i++) {
    froms[i] = renames_.From(keys[i], true);
    if (!froms[i].empty()) asked.push_back(froms[i]);
  }
  // The proof's two halves at once: the old copies' etags, asked of the
  // destination by batches (those asked for while the batch waited are
  // taken as they were answered), and here, for each new name, what the
  // loop would check before a move (the old name is gone or itself renamed
  // over, its record is the file's fingerprint) and the file's etag as it
  // reads now.
  std::vector<std::shared_future<std::unordered_map<std::string, std::string>>> early;
  {
    std::lock_guard<std::mutex> g(earlyMu_);
    early.swap(early_);
  }
  auto heldSoon = std::async(std::launch::async, [&] {
    std::unordered_map<std::string, std::string> held;
    for (auto& f : early)
      for (const auto& [k, v] : f.get())
        if (v != proto::Destination::kEtagUnknown) held[k] = v;
    std::vector<std::string> rest;
    for (const std::string& k : asked)
      if (!held.count(k)) rest.push_back(k);
    for (auto& [k, v] : copyEtags(rest)) held[k] = std::move(v);
    return held;
  });
  std::vector<std::optional<proto::Entry>> likely(keys.size());
  std::vector<std::string> content(keys.size());
  std::vector<char> fromGone(keys.size(), 0);  // the old name had no file
  const bool utf8 = (cfg_.Dest->Features() & proto::kFeatureUtf8Keys) != 0;
  std::atomic<size_t> next{0};
  auto look = [&] {
    for (size_t i; !stop_ && (i = next++) < keys.size();) {
      const std::string& to = keys[i];
      const std::string& from = froms[i];
      proto::Entry entry, there;
      std::string recorded;
      if (from.empty() || cfg_.Src->Stat(to, &entry)) continue;
      fromGone[i] = cfg_.Src->Stat(from, &there) == proto::ErrNoSuchEntry();
      if (!(fromGone[i] || renames_.Pending(from)) || base_.Stg->Get(from, &recorded) ||
          recorded != entry.Etag || (utf8 && !proto::ValidUtf8(to)))
        continue;
      content[i] = calSrcKetag(*cfg_.Src, to);
      likely[i] = std::move(entry);
    }
  };
  const size_t threads = std::min<size_t>(
      keys.size(), std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kLookersAtOnce));
  std::vector<std::thread> more;
  for (size_t i = 1; i < threads; i++) more.emplace_back(look);
  look();
  for (auto& t : more) t.join();
  auto held = heldSoon.get();
  std::unordered_set<std::string> gone;
  for (size_t i = 0; i < keys.size(); i++) {
    // Not the same bytes (changed in place, or names swapped faster than
    // the events told), or the destination could not say: the loop looks
    // again with the note, and sends the file if it must.
    if (!likely[i] || content[i].empty() || held[froms[i]] != content[i]) {
      toLoop(keys[i]);
      continue;
    }
    proven.emplace_back(std::move(*likely[i]), froms[i]);
    if (fromGone[i]) gone.insert(froms[i]);
  }
  // Without deletions a rename is a copy: the old copy stays; but a copy
  // moved aside is the engine's own, and is moved on.
  std::vector<std::pair<proto::Entry, std::string>> fromAside;
  std::erase_if(proven, [&](const std::pair<proto::Entry, std::string>& p) {
    if (!renames_.IsAside(p.second)) return false;
    fromAside.push_back(p);
    return true;
  });
  // The change feed queued both names of each move before the proof began:
  // the new one (the scan of the directory it came with) and the old one
  // (the directory that went). Each turn would find the move recorded, and
  // the file as the proof read it: the new name unchanged, the old one with
  // no file and no record. So they are dropped once the move is made. A
  // change seen since the proof began queued its name again, and that
  // stays; so does a name whose turn has more to do than look (a deletion
  // held for it, or failed attempts to account for).
  auto made = [&](const std::vector<std::pair<std::string, std::string>>& moves) {
    if (attempts_.AnyFailed()) return;
    std::vector<std::string> names;
    for (const auto& [to, from] : moves) {
      if (!guard_.Holds(to)) names.push_back(to);
      // A copy (no deletions) leaves the old name its record: its turn stays.
      if (cfg_.Deletable && gone.count(from) && !guard_.Holds(from)) names.push_back(from);
    }
    for (const std::string& k : taskQ_.ForgetDelayed(names, began)) settle_.Forget(k, began);
  };
  if (!proven.empty()) moveRenamed(proven, !cfg_.Deletable, made);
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
      renames_.MovedAside(key, aside);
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
  for (int i = 1; i < std::min<int>(std::max(1, width_->Now()), static_cast<int>(keys.size()));
       i++)
    more.emplace_back(hash);
  hash();
  for (auto& t : more) t.join();
  return content;
}

RenameNote Syncer::takeRename(const std::string& key, bool* wait, bool* recheck, bool* taken) {
  return renames_.Take(
      key,
      [&](const std::string& name) {
        proto::Entry there;
        return cfg_.Src->Stat(name, &there) == proto::ErrNoSuchEntry();
      },
      wait, recheck, taken);
}

bool Syncer::originBack(const std::string& from) {
  proto::Entry there;
  return cfg_.Src->Stat(from, &there) != proto::ErrNoSuchEntry() && !renames_.Pending(from);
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

void Syncer::lookAtAside(const std::string& aside) {
  // The loop looks at the spare name a moment later, and again while a
  // move may still start from it; once none may, its copy is deleted
  // (unless a move took it on): a note that starts from it can be spent
  // (the file it was for vanished), and nothing else would come back to it.
  taskQ_.PushAfter(aside, TaskQueue::Clock::now() + std::chrono::seconds(1));
}

Syncer::Proof Syncer::movable(const RenameNote& note, const proto::Entry& entry) {
  // The old name must be gone, and its record must say the destination
  // holds exactly this content: anything less certain is an upload.
  proto::Entry there;
  std::string recorded;
  // A name that is still there may be itself renamed over (two names
  // swapped): its copy is no longer its own, and the move onto it that
  // follows takes it from this one's.
  if (cfg_.Src->Stat(note.from, &there) != proto::ErrNoSuchEntry() && !renames_.Pending(note.from))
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
  if (cfg_.IgnoreDirStructure || !renames_.OriginPending(n.key)) return true;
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
    renames_.Keep(n.key, RenameNote{oldKey});  // the next attempt starts again
    failed(n.key, err, true, [&](bool last) {
      const char* fmt = "Move {}{} => {}{} (out of the way of a move onto it) failed:\n{}";
      log::Failedf(last, fmt, n.destBase, n.shownDest, n.destBase, log::Printable(asideDest),
                   errors::Detail(err));
    });
    return false;
  }
  renames_.MovedAside(n.key, aside);
  lookAtAside(aside);
  log::Infof("Move {}{} => {}{} (out of the way of a move onto it)\n", n.destBase, n.shownDest,
             n.destBase, log::Printable(asideDest));
  return true;
}

}  // namespace kestro::sync
