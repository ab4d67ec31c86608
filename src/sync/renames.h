// What the engine knows of renames, and of the moves they lead to, in one
// owner with one lock (RenameTracker): the notes (new key -> the key it was
// renamed from, until the loop takes the new key and moves its copy at the
// destination), the names whose move is under way and the names they move
// from, the names brought back to where they started (compared by content
// before they count as unchanged), the spare names copies were moved aside
// to, and the new names a batch of moves has claimed. Every call takes the
// lock and returns; nothing here does I/O, but for the one callback Take
// is given.
//
// RenameNotes, the notes table itself, also counts for each old key the
// notes that still start from it, so that the old key's copy is not deleted
// while a move from it may yet be made (a move that failed at one
// destination and waits for another attempt, say). Not thread-safe: only
// RenameTracker uses it, under its lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestro::sync {

// Every move is proven by content when it is made, whoever told of the
// rename: a note says only where to look.
// spent: the new name was found gone before the loop could move it; the
// note is kept only so that a rename of that name carries the origin (and
// it holds off no deletion).
// waits: how often the old name was found there again and the move put
// off, for the events that may explain it.
struct RenameNote {
  std::string from;
  bool spent = false;
  int waits = 0;
};

class RenameNotes {
 public:
  const RenameNote* Find(const std::string& to) const {
    auto it = notes_.find(to);
    return it == notes_.end() ? nullptr : &it->second;
  }
  // Sets (or replaces) the note of `to`.
  void Set(const std::string& to, const RenameNote& note) {
    Erase(to);
    notes_.emplace(to, note);
    if (!note.spent) origins_[note.from]++;
  }
  // Sets the note of `to` unless it has one.
  void SetIfNone(const std::string& to, const RenameNote& note) {
    if (!notes_.count(to)) Set(to, note);
  }
  // Removes the note of `to` and returns it (from "" when there was none).
  RenameNote Take(const std::string& to) {
    auto it = notes_.find(to);
    if (it == notes_.end()) return {};
    RenameNote note = std::move(it->second);
    notes_.erase(it);
    if (!note.spent) drop(note.from);
    return note;
  }
  void Erase(const std::string& to) { Take(to); }
  void Spend(const std::string& to) {
    auto it = notes_.find(to);
    if (it == notes_.end() || it->second.spent) return;
    it->second.spent = true;
    drop(it->second.from);
    // A bound: spent notes of names that never come back are dropped.
    if (notes_.size() > 100000) std::erase_if(notes_, [](const auto& kv) { return kv.second.spent; });
  }
  // The notes (spent or not) that start from `from` start from `to`.
  void Repoint(const std::string& from, const std::string& to) {
    for (auto& [key, note] : notes_) {
      if (note.from != from) continue;
      if (!note.spent) {
        drop(from);
        origins_[to]++;
      }
      note.from = to;
    }
  }
  // Whether a note not spent starts from `from`.
  bool IsOrigin(const std::string& from) const { return origins_.count(from) > 0; }
  // Every new key with a note, for a look below a renamed directory.
  template <class F>
  void ForEachTo(F fn) const {
    for (auto& [to, note] : notes_) fn(to);
  }

 private:
  void drop(const std::string& from) {
    auto it = origins_.find(from);
    if (it != origins_.end() && --it->second <= 0) origins_.erase(it);
  }
  std::unordered_map<std::string, RenameNote> notes_;
  std::unordered_map<std::string, int> origins_;
};

class RenameTracker {
 public:
  // The feed told of renames (to, from); a directory's come with `dirFrom`
  // and `dirTo` set, and the notes pending below `dirFrom` (renames not yet
  // done) are carried to `dirTo` too. A rename of a name that is itself a
  // pending rename's target carries that rename's origin along. Returns the
  // new names to queue; with `claimBulk` (a directory), those a batch of
  // moves may take are held back for it instead, and *claimed counts them.
  std::vector<std::string> Note(std::vector<std::pair<std::string, std::string>> notes,
                                const std::string& dirFrom, const std::string& dirTo,
                                bool claimBulk, size_t* claimed);
  // A rename proven by content (a one-shot run's match).
  void SetProven(const std::string& to, const std::string& from);
  // Sets the note of `to` unless it has one (an attempt that failed, or
  // waits, keeps its rename for the next).
  void Keep(const std::string& to, const RenameNote& note);
  // The note of `to` is done with (its move was recorded).
  void Erase(const std::string& to);

  // The batch of moves: what it claimed, planned under the lock. `first`:
  // plain moves; `swapSides`: one side of each pair of names swapped with
  // each other (its copy is moved aside first); `toLoop`: what the loop
  // does instead. Every move planned is claimed (under way) from now.
  // `count` runs under the lock with the number of claimed names, before
  // they leave the claim.
  struct BulkPlan {
    std::vector<std::string> first, swapSides, toLoop;
  };
  BulkPlan PlanBulk(const std::function<void(int64_t)>& count);
  // The name the note of `to` starts from ("" for none); `live`: only a
  // note not spent.
  std::string From(const std::string& to, bool live);

  // What the loop's attempt on `key` takes (see Syncer::takeRename).
  // `gone(name)`: whether the source no longer holds the name.
  RenameNote Take(const std::string& key, const std::function<bool(const std::string&)>& gone,
                  bool* wait, bool* recheck, bool* taken);
  // The file at `key` vanished before its move: its note is spent.
  void Spend(const std::string& key);
  // What `key` holds is compared by content before it counts as unchanged
  // (renames may have brought other bytes under its name).
  void Recheck(const std::string& key);
  // The move onto `key` is no longer under way. Returns the attempts that
  // Take told to wait for it (or for the copy it took away), to be queued
  // again now.
  std::vector<std::string> MoveDone(const std::string& key);
  // Moves a batch made and recorded, as (new name, old name): for each, the
  // note is done with (Erase), the old name's spare copy too unless
  // `copies` (AsideDone), and the move is no longer under way (MoveDone),
  // under one taking of the lock. Returns the attempts woken.
  std::vector<std::string> MovesMade(const std::vector<std::pair<std::string, std::string>>& moves,
                                     bool copies);
  // Whether a note not yet taken, or a move under way, starts from `key`.
  bool OriginPending(const std::string& key);
  // Whether a rename brought `key` and its note waits for the loop.
  bool Pending(const std::string& key);

  // The copy at `key` was moved aside to `aside`: the notes that started
  // from `key` start from there.
  void MovedAside(const std::string& key, const std::string& aside);
  bool IsAside(const std::string& key);
  void AsideDone(const std::string& key);

  // New names claimed by a batch of moves and not yet planned.
  int64_t Claimed();

 private:
  std::mutex mu_;
  RenameNotes notes_;
  // Names renames brought back to where they started.
  std::unordered_set<std::string> recheck_;
  // Names copies were moved aside to: the engine's own, never the user's,
  // so they are moved on (not copied) and deleted even without deletions.
  std::unordered_set<std::string> asides_;
  // New names whose move is under way (not yet recorded), with the names
  // they move from: a rename from one of them, or onto one of those, waits
  // for it instead of finding nothing recorded to move, or a copy half
  // taken.
  std::unordered_map<std::string, std::string> moving_;
  std::unordered_map<std::string, int> movingFrom_;
  // New names below a renamed directory, waiting for the batch of moves.
  std::unordered_set<std::string> bulkPending_;
  // Attempts Take told to wait: for the move onto a name, and for the
  // moves that take a name's copy away, to end.
  std::unordered_map<std::string, std::vector<std::string>> waitOnMove_, waitOnFrom_;
  void claimLocked(const std::string& to);
  void moveDoneLocked(const std::string& key, std::vector<std::string>* woken);
};

}  // namespace kestro::sync
