// Rename notes of the engine: new key -> the key it was renamed from, until
// the loop takes the new key and moves its copy at the destination.
//
// Besides the notes themselves it counts, for each old key, the notes that
// still start from it, so that the old key's copy is not deleted while a
// move from it may yet be made (a move that failed at one destination and
// waits for another attempt, say). Not thread-safe: the engine holds its
// lock around every call.
#pragma once

#include <string>
#include <unordered_map>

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

}  // namespace kestro::sync
