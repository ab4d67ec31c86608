#include "sync/renames.h"

#include <algorithm>

namespace kestro::sync {

std::vector<std::string> RenameTracker::Note(
    std::vector<std::pair<std::string, std::string>> notes, const std::string& dirFrom,
    const std::string& dirTo, bool claimBulk, size_t* claimed) {
  std::vector<std::string> due;
  std::lock_guard<std::mutex> g(mu_);
  if (!dirFrom.empty()) {
    // Names below the old one that are themselves renames not yet done
    // (d1 -> d2 -> d3 in quick succession): nothing is recorded under
    // them, their notes say where they come from.
    const std::string from = dirFrom + "/";
    std::vector<std::string> pending;
    notes_.ForEachTo([&](const std::string& to) {
      if (to.starts_with(from)) pending.push_back(to);
    });
    for (auto& to : pending) notes.emplace_back(dirTo + "/" + to.substr(from.size()), to);
  }
  std::unordered_set<std::string> seen;
  for (auto& [to, old] : notes) {
    if (!seen.insert(to).second) continue;  // recorded and pending both: once
    RenameNote note{old};
    // A rename of a name that is itself the target of a rename still
    // pending carries that rename's origin along: the destination holds
    // the file under the origin, not under the passing name.
    if (notes_.Find(old)) {
      note = notes_.Take(old);
      note.spent = false;  // the passing name was found gone: this one is not
    }
    if (note.from == to) {
      // Back where it started, as far as the events tell; but a move onto
      // or from the name may have been made meanwhile, and files that
      // share size and time look the same: the copy is compared.
      notes_.Erase(to);
      recheck_.insert(to);
    } else {
      notes_.Set(to, note);
    }
    due.push_back(to);
  }
  *claimed = 0;
  if (claimBulk) {
    // Held for the batch of moves, which comes a moment later: the renames
    // that follow this one at once (the other halves of a swap) are known
    // by then, and the moves are planned with all of them.
    std::erase_if(due, [&](const std::string& to) {
      const RenameNote* note = notes_.Find(to);
      if (!note || note->spent || moving_.count(to)) return false;
      bulkPending_.insert(to);
      ++*claimed;
      return true;
    });
  }
  return due;
}

void RenameTracker::SetProven(const std::string& to, const std::string& from) {
  std::lock_guard<std::mutex> g(mu_);
  notes_.Set(to, RenameNote{from});
}

void RenameTracker::Keep(const std::string& to, const RenameNote& note) {
  std::lock_guard<std::mutex> g(mu_);
  notes_.SetIfNone(to, note);
}

void RenameTracker::Erase(const std::string& to) {
  std::lock_guard<std::mutex> g(mu_);
  notes_.Erase(to);
}

void RenameTracker::claimLocked(const std::string& to) {
  const RenameNote* note = notes_.Find(to);
  moving_[to] = note->from;
  movingFrom_[note->from]++;
}

RenameTracker::BulkPlan RenameTracker::PlanBulk(const std::function<void(int64_t)>& count) {
  // Plain moves (a name no other move touches) go in the first round;
  // names swapped with each other (a <- b and b <- a) get one side's copy
  // moved aside, then its move in the first round and the other's, from
  // the spare name, in the second. The rest is the loop's.
  BulkPlan plan;
  std::lock_guard<std::mutex> g(mu_);
  std::unordered_set<std::string> pending;
  if (count) count(static_cast<int64_t>(bulkPending_.size()));
  pending.swap(bulkPending_);
  auto free = [&](const std::string& k) { return !moving_.count(k) && !movingFrom_.count(k); };
  for (const std::string& to : pending) {
    const RenameNote* note = notes_.Find(to);
    if (!note || note->spent || !free(to) || moving_.count(note->from)) {
      plan.toLoop.push_back(to);
      continue;
    }
    const RenameNote* other = notes_.Find(note->from);
    if (!other) {
      // Plain, unless another move still needs the copy at `to`.
      if (notes_.IsOrigin(to)) {
        plan.toLoop.push_back(to);
      } else {
        plan.first.push_back(to);
      }
      continue;
    }
    // A swap: both names pending here, each the other's origin.
    if (!other->spent && other->from == to && pending.count(note->from) && free(note->from)) {
      if (to < note->from) plan.swapSides.push_back(to);
      continue;
    }
    plan.toLoop.push_back(to);
  }
  // What waited for the names the loop takes over goes with them.
  for (size_t i = 0, n = plan.toLoop.size(); i < n; i++) {
    auto w = waitOnMove_.find(plan.toLoop[i]);
    if (w == waitOnMove_.end()) continue;
    for (const std::string& k : w->second)
      if (k != plan.toLoop[i]) plan.toLoop.push_back(k);
    waitOnMove_.erase(w);
  }
  for (const std::string& to : plan.first) claimLocked(to);
  for (const std::string& a : plan.swapSides) {
    claimLocked(a);
    claimLocked(notes_.Find(a)->from);
  }
  return plan;
}

std::string RenameTracker::From(const std::string& to, bool live) {
  std::lock_guard<std::mutex> g(mu_);
  const RenameNote* note = notes_.Find(to);
  return note && !(live && note->spent) ? note->from : std::string();
}

RenameNote RenameTracker::Take(const std::string& key,
                               const std::function<bool(const std::string&)>& gone, bool* wait,
                               bool* recheck, bool* taken) {
  std::lock_guard<std::mutex> g(mu_);
  // Each wait is woken by the end of what it waits for (MoveDone).
  if (movingFrom_.count(key)) {
    // Its copy is being moved to another name right now: whatever is done
    // at this name waits, or the move could take the new bytes along.
    *wait = true;
    waitOnFrom_[key].push_back(key);
    return {};
  }
  if (moving_.count(key) || bulkPending_.count(key)) {
    // Its move is being made by a batch (a renamed directory): once it is
    // recorded there is nothing left to do, or the loop's turn comes.
    *wait = true;
    waitOnMove_[key].push_back(key);
    return {};
  }
  if (const RenameNote* pending = notes_.Find(key);
      pending && !pending->spent && moving_.count(pending->from)) {
    // The name it starts from is the new name of a move under way: it
    // waits for that move. Left in place under one lock, the note still
    // counts as starting from its old name, which is what a move onto that
    // name looks at.
    *wait = true;
    waitOnMove_[pending->from].push_back(key);
    return {};
  }
  *recheck = recheck_.erase(key) > 0;
  RenameNote note = notes_.Take(key);
  if (note.from.empty() || note.spent) return {};
  // Renamed on from a name whose own move failed and waits for another
  // attempt (f -> g failed somewhere, then g -> h): the file is where that
  // move started. A name that is still there was not renamed on: it was
  // renamed over (names swapped), and its own note stays its own.
  if (note.from != key && notes_.Find(note.from) && gone(note.from)) {
    RenameNote first = notes_.Take(note.from);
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

void RenameTracker::Spend(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  notes_.Spend(key);
  recheck_.erase(key);
}

void RenameTracker::Recheck(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  recheck_.insert(key);
}

std::vector<std::string> RenameTracker::MoveDone(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> woken;
  moveDoneLocked(key, &woken);
  return woken;
}

std::vector<std::string> RenameTracker::MovesMade(
    const std::vector<std::pair<std::string, std::string>>& moves, bool copies) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> woken;
  for (const auto& [to, from] : moves) {
    notes_.Erase(to);
    if (!copies) asides_.erase(from);
    moveDoneLocked(to, &woken);
  }
  return woken;
}

void RenameTracker::moveDoneLocked(const std::string& key, std::vector<std::string>* out) {
  std::vector<std::string>& woken = *out;
  auto wake = [&](std::unordered_map<std::string, std::vector<std::string>>& waits,
                  const std::string& on) {
    auto w = waits.find(on);
    if (w == waits.end()) return;
    woken.insert(woken.end(), w->second.begin(), w->second.end());
    waits.erase(w);
  };
  // Also when no move of `key` was under way: a name a batch handed to the
  // loop is done with too.
  wake(waitOnMove_, key);
  auto it = moving_.find(key);
  if (it == moving_.end()) return;
  if (auto from = movingFrom_.find(it->second); from != movingFrom_.end() && --from->second <= 0) {
    wake(waitOnFrom_, it->second);
    movingFrom_.erase(from);
  }
  moving_.erase(it);
}

bool RenameTracker::OriginPending(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  return notes_.IsOrigin(key) || movingFrom_.count(key) > 0;
}

bool RenameTracker::Pending(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  const RenameNote* note = notes_.Find(key);
  return note && !note->spent;
}

void RenameTracker::MovedAside(const std::string& key, const std::string& aside) {
  std::lock_guard<std::mutex> g(mu_);
  notes_.Repoint(key, aside);
  asides_.insert(aside);
}

bool RenameTracker::IsAside(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  return asides_.count(key) > 0;
}

void RenameTracker::AsideDone(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  asides_.erase(key);
}

int64_t RenameTracker::Claimed() {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int64_t>(bulkPending_.size());
}

}  // namespace kestro::sync
