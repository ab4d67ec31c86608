// The sync engine of one task: the startup scan and change feed that fill
// the queue, and the loop whose workers (as many at once as the width in
// use, width.h) each take one key at a time and decide whether to upload,
// delete, skip or record it. A
// key is never worked on by two workers at once (the queue sees to it), so
// an upload and a deletion of one key never overlap, and a key is recorded
// only after its own transfer succeeded.
//
// A key that fails comes back after a growing delay; after the configured
// number of attempts it counts as failed for the run. A destination that
// refuses the credentials or cannot be reached stops the whole run early
// (Outcome::Stopped) instead of failing every key one by one. The scan
// counts what it saw and tells what it could not read; deletions of
// vanished files are held back when any part of the tree was unreadable,
// when the source looks empty, or when there are more than MaxDelete.
//
// Where each step lives, and which part owns what:
// - syncer.cc: the scan, the change feed, the loop and its workers;
// - key.cc: the work on one key: what is known of it, the decision
//   (decide.h), the action and the record write that follows it;
// - actions.cc: the transfers themselves (put, delete, a file's etag);
// - bulk.cc: batches (vanished keys deleted, proven renames moved, begun
//   files checked) and the etags of a walked chunk, which walked.h keeps;
// - duplicates.cc: new files whose content the destination holds under
//   another name are copied there (the notes of contents.h);
// - moves.cc: renames become moves (matched after a walk, noted from the
//   feed, planned and proven by batches, copies moved aside for swaps);
//   what is known of renames is the RenameTracker's (renames.h);
// - account.cc: what a failed attempt leads to (the count, the streak and
//   the repeats are the Attempts' of attempts.h, which also classifies a
//   failure's cause), the pause and the probes of a watch whose destination
//   fails, and the run's outcome;
// - guard.cc: the roots (still the trees the run started on) and the
//   release of a watch's held deletions, which the DeletionGuard of
//   deletions.h holds (MayDelete answers whether vanished files may go);
// - backlog.cc: the one count of what is left (TakeStock), for every view.
// Each part with state has one lock of its own, taken only inside its
// calls; the queue (queue.h) owns the keys and the chores, the settler
// (settle.h) and the cap (ratelimit.h) theirs. The Syncer's own locks guard
// only its outcome, the workers' pause and the background rescan.
//
// The workers run on threads of the loop; the scan (or the feed's threads)
// push concurrently. The Syncer owns the source, the destination and the state
// store; Close closes them (store, destination, source) and must only be
// called when the loop and the scan have stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <thread>
#include <string>

#include "db/db.h"
#include "proto/proto.h"
#include "sync/attempts.h"
#include "sync/contents.h"
#include "sync/queue.h"
#include "sync/renames.h"
#include "sync/decide.h"
#include "sync/options.h"
#include "sync/deletions.h"
#include "sync/repeat.h"
#include "sync/ratelimit.h"
#include "sync/settle.h"
#include "sync/stats.h"
#include "sync/walked.h"
#include "sync/width.h"

namespace kestro::sync {

using errors::Error;

// The state base: the fingerprint recorded for each synced source key.
//
// Before an upload starts its key is recorded with an intent value, which no
// fingerprint equals: a run killed after the destination stored the object
// but before its fingerprint was written still knows of the object, and
// deletes it if the source file vanishes later.
class BaseFS {
 public:
  explicit BaseFS(db::DB* stg) : Stg(stg) {}
  Error IsModified(const proto::Entry& entry, bool* modified);
  Error Put(const proto::Entry& entry) { return Stg->Put(entry.Key, entry.Etag); }
  Error Intend(const std::string& key) { return Stg->Put(key, kIntent); }
  // Fingerprints are two base-36 numbers joined by "/": never this.
  static constexpr const char* kIntent = "upload-started";
  Error Delete(const std::string& key) { return Stg->Delete(key); }
  db::DB* Stg;
};

// KESTRO_BENCH_PER_KEY (benchmarks only): every request for one key, as
// before batches, for the figure batches are measured against.
bool PerKeyForBench();
using proto::IsRootChanged;

// The engine's own fields: what it works on, and the task's switches.
// Everything else a run is told comes with Options (sync/options.h).
struct Config : Options {
  std::unique_ptr<proto::Source> Src;
  std::unique_ptr<proto::Destination> Dest;
  std::unique_ptr<db::DB> Base;
  bool Deletable = false;
  bool IgnoreDirStructure = false;
  bool CheckExist = false;
};

// How a run ended, beyond the per-key counts of RunStats. Read after the
// scan and the loop have finished.
struct Outcome {
  Error Stopped;        // the destination cannot be used; the run stopped early
  Error SourceFailed;   // the source root could not be walked
  Error RootChanged;    // a root's path stopped leading to the tree the run held
  std::string DeletionsHeld;  // why vanished files were not deleted, "" if they were
};

// What is left to do, counted once for every view of it (the status
// answers, the metrics, the page): file keys only, never the engine's own
// entries in the queue.
struct Backlog {
  int64_t due = 0;      // queued, due now
  int64_t later = 0;    // waiting to settle or for another attempt
  int64_t active = 0;   // being worked on now
  int64_t held = 0;     // deletions held (grace period, or "max_delete")
  int64_t inBatch = 0;  // moves and deletions going by batches
  bool scanning = false;  // a scan runs, or the first one has not ended
  // Up to the number asked for: due (oldest first), later (soonest first),
  // held.
  std::vector<std::string> keys;
  int64_t Waiting() const { return due + later + held + inBatch; }
  bool Idle() const { return !scanning && active == 0 && Waiting() == 0; }
};

struct PutInfo;

class Syncer {
 public:
  explicit Syncer(Config cfg)
      : cfg_(std::move(cfg)),
        base_(cfg_.Base.get()),
        attempts_(cfg_.Retry.RepeatWindow),
        rootId_(cfg_.Src ? cfg_.Src->RootIdentity() : "") {}

  // Checks the destination before any work; an error stops the run.
  Error Preflight();
  // Watch mode: the same check, which stops nothing. A destination that
  // cannot be used counts as failing from now (the status service says so)
  // until a transfer succeeds or a later check passes while no file is
  // failing.
  Error CheckDestination();
  // Watch mode, while the destination fails: asks it once more when the
  // next probe is due (a few seconds after the first failure, then backed
  // off to kProbeMax); once it answers, every key waiting for another
  // attempt is tried at once and the paused workers go on. Cheap when
  // nothing fails; called now and then by the watch's supervisor.
  void Probe();
  // When the next probe is due (steady-clock nanoseconds), 0 for none.
  int64_t NextProbeNs() const { return probeAtNs_.load(); }
  static constexpr std::chrono::milliseconds kProbeFirst{2000}, kProbeMax{30000};
  // Walks the source and queues every entry whose fingerprint differs from
  // the state base. With deletion on and a walk that completed without any
  // error, also queues the recorded keys whose source entry is gone.
  Error Startup();
  // Starts the source's change feed; each notified key is queued. A notice
  // of lost events starts a new scan in the background.
  Error Watch(std::unique_ptr<proto::Watcher>* watcher);
  // Runs the workers until the queue is closed and empty, or until Stop.
  void Loop(IReporter& reporter);
  // Makes the loop return after the key in progress; drops what waits.
  void Stop();
  // The user's first Ctrl-C: Stop, and the transfers in flight finish only
  // the part they are sending (their progress kept for the next run). The
  // keys that were waiting are counted as not attempted.
  void Interrupt();
  // Full scans run later (lost events, a changed ignore file, the rescan
  // interval of a watch) in the background, one at a time.
  void requestRescan();
  Error Close();

  TaskQueue& TaskQ() { return taskQ_; }
  proto::Source& Src() { return *cfg_.Src; }
  proto::Destination& Dest() { return *cfg_.Dest; }
  const Config& Cfg() const { return cfg_; }
  RunStats& Stats() { return stats_; }
  // Whether the state base records exactly this fingerprint for the key.
  bool Recorded(const proto::Entry& entry) {
    bool modified = true;
    return !base_.IsModified(entry, &modified) && !modified;
  }
  Outcome Result();
  // What is left to do now, with up to `listed` of the keys named.
  Backlog TakeStock(size_t listed);
  // Files worked on at once now, and whether that is found by trying.
  int WidthNow() { return width_->Now(); }
  bool WidthAuto() const { return width_->Auto(); }
  // Deletions waiting out their grace period (watch mode).
  int64_t HeldDeletions() { return guard_.Held(); }
  // Why deletions are paused until a restart (watch mode) or were held
  // back by the startup scan, "" when not.
  std::string DeletionsPaused() {
    if (std::string why = guard_.Paused(); !why.empty()) return why;
    std::lock_guard<std::mutex> g(outcomeMu_);
    return outcome_.DeletionsHeld;
  }
  // Watch mode: stops the run, deleting nothing, when the source root no
  // longer names the directory the watch started on (moved away and
  // another made in its place, deleted, unmounted), or a destination's
  // root held open is no longer what its path leads to.
  void CheckRoot();

 private:
  // aside: changed files the walk held back, which may be vanished ones
  // renamed; queued (and cleared) before the deletions.
  // begun: files an earlier run began and the destination does not hold
  // as they are (a move of theirs may have been made in part).
  void queueVanished(const std::vector<uint64_t>& walked, bool sawAny,
                     std::vector<std::string>* aside = nullptr,
                     const std::unordered_set<std::string>* begun = nullptr);
  // A mirror: the files the destination holds that the source neither
  // holds nor excludes, of the keys not in `walked` (sorted hashes). False
  // when the destination cannot tell (a bucket, or a listing that failed,
  // which is logged): then none is to be taken as extra.
  bool extraAtDest(const std::vector<uint64_t>& walked, std::vector<std::string>* extra);
  bool mirror() const { return cfg_.Mirror && !cfg_.IgnoreDirStructure; }
  bool checkMirror() const { return mirror() && cfg_.Check; }
  // One worker: takes keys until the queue ends.
  void work(IReporter& reporter);
  // Batches (bulk.cc): keys in chunks a batch request takes, and each chunk
  // handed to fn, several at a time.
  static std::vector<std::vector<std::string>> Chunks(const std::vector<std::string>& keys);
  static constexpr size_t kBatchesAtOnce = 8;
  // Threads that read the files of a batch of moves for their proof.
  static constexpr size_t kLookersAtOnce = 8;
  void eachChunk(const std::vector<std::vector<std::string>>& chunks,
                 const std::function<void(const std::vector<std::string>&)>& fn);
  // Whether the vanished keys of a one-shot run may be deleted by batches.
  bool BulkDeletions() const;
  // Deletes vanished keys (gone from the source, recorded) by batches.
  void deleteVanished(const std::vector<std::string>& gone);
  // Of walked files whose record says they were begun and never finished
  // (a run killed in between): those the destination holds already (its
  // etag, by batches, against the file's) are recorded; the others are
  // returned, to be sent.
  std::vector<proto::Entry> settleBegunKeys(const std::vector<proto::Entry>& begun);
  // Hands a walked key to the loop. When the run compares files with the
  // destination's copies, the copies' etags are asked for first, a batch
  // for each chunk of keys, and kept for the workers. The batches are asked
  // on threads of their own, up to kAskingMax at once, while the scan walks
  // on and the workers compare the chunks answered before; the chunks are
  // handed on in the order they were walked. finishWalked asks for the
  // last chunk and waits until every chunk is handed on.
  void queueWalked(const std::string& key);
  void flushWalked();
  void finishWalked();
  // Waits for the oldest chunk's answers and hands its keys to the loop.
  void handOnWalked();
  static constexpr size_t kAskingMax = 4;
  struct Asking {
    std::vector<std::string> keys;
    std::future<void> answered;
  };
  std::deque<Asking> asking_;  // the scan's own
  // The destination's etag of destKey: the one asked for with its chunk
  // (taken), or asked for now (also when the chunk's batch could not say).
  // "" for none; an error when the destination cannot say: neither
  // missing nor equal.
  Error destKetag(const std::string& destKey, std::string* etag);
  bool prefetch() const {
    return (cfg_.Check || cfg_.CheckExist || cfg_.Resync) && !PerKeyForBench();
  }
  // How far the scan may run ahead of the loop.
  static constexpr size_t kScanAhead = 16384;
  WalkedEtags walked_;
  // The work on one key (key.cc): decides, then acts. changed: raised
  // when the file changes during the attempt (watch mode).
  void syncKey(const std::string& key, const std::string& srcBase, const std::string& destBase,
               const std::shared_ptr<const std::atomic<bool>>& changed);
  // A key and how it is shown: source and destination bases, the key and
  // its destination key printable.
  struct KeyNames {
    const std::string& key;
    const std::string& srcBase;
    const std::string& destBase;
    std::string shown, destKey, shownDest;
    // Set when this attempt took up a move of the key (and so must end
    // it); a move claimed by a batch is the batch's to end.
    bool* moveTaken = nullptr;
  };
  // What is known of a key, for the decision; false when that could not be
  // found out (logged and counted). *oldKey: the name whose copy is proven
  // to hold the file (it is moved); *unproven: the name a rename came from
  // whose copy could not be proven (the file is sent).
  bool gather(const KeyNames& n, proto::Entry* entry, std::string* oldKey,
              std::string* unproven, KeyFacts* f);
  // The actions, true when done; each failure is logged and accounted for.
  // The record write that follows each is separate, so the loop can tell
  // what was done in between.
  bool deleteKey(const KeyNames& n);
  void recordDeleted(const KeyNames& n);
  // A check's comparison of one existing file with the destination's copy.
  void checkKey(const KeyNames& n);
  // A comparison with the destination that could not be made: the key is
  // tried again, and counted as failed once its attempts are spent.
  void cannotCompare(const KeyNames& n, const Error& err);
  // *stored: the etag the destination proved, "" when it told none.
  bool uploadKey(const KeyNames& n, const std::shared_ptr<const std::atomic<bool>>& changed,
                 int64_t* fsize, int64_t* sent, std::string* stored);
  // Duplicates (duplicates.cc): whether a new file of this entry is worth
  // looking up among the contents the destination holds; the copy of the
  // holder's object under the file's name, proven by the destination's
  // etag of it (false: not made or not proven; the file is to be sent);
  // its record.
  bool copiesDuplicates(const proto::Entry& entry);
  bool copyDuplicate(const KeyNames& n, const proto::Entry& entry, const std::string& holder,
                     const std::string& etag);
  void recordCopied(const KeyNames& n, const proto::Entry& entry, const std::string& holder);
  // Records what was sent (or found the same at the destination).
  void recordSent(const KeyNames& n, const proto::Entry& entry, bool same, int64_t fsize,
                  int64_t sent);
  enum class Moved { Done, Cannot, Failed };
  // Moves (or copies) the old copy to the new name; Cannot where the
  // destination has no such copy or offers no copying (then it is sent).
  Moved moveKey(const KeyNames& n, const std::string& oldKey, bool copy);
  void recordMoved(const KeyNames& n, const proto::Entry& entry, const std::string& oldKey,
                   bool copy);
  // What follows the record of a move once it is written.
  void movedRecorded(const KeyNames& n, const proto::Entry& entry, const std::string& oldKey,
                     bool copy);
  // A put that failed: skip, try again later, give up or clear the way.
  void putFailed(const KeyNames& n, const Error& err, const PutInfo& info);
  // A failed attempt: try again later, give up, or stop the whole run.
  // destinationFault: the destination failed (not the source, not a
  // conflict of one key); it counts towards "failing since".
  void failed(const std::string& key, const Error& err, bool retry,
              const std::function<void(bool last)>& logIt, bool destinationFault = true);
  void succeeded(const std::string& key);
  // Nothing is left to do for `key` (it vanished before it was ever
  // stored): its failed attempts are no longer owed. The destination was
  // not asked, so this ends no streak of failures.
  void settled(const std::string& key);
  // The state store refused a write for `key`: the key failed, whatever the
  // destination holds now.
  void recordFailed(const std::string& key, const Error& err);
  void stopRun(const Error& why);
  void holdDeletions(const std::string& why);
  void transferred();
  // Queues a key found by the loop itself; unlike Push it is kept after the
  // scan has closed the queue.
  void requeue(const std::string& key);
  // The recorded keys below a directory go to the loop: at once, or (a
  // directory that left the tree, in watch mode) after the quiet time, so
  // that the events that follow its going (another directory renamed onto
  // the name, as in a swap) are known when their turn comes.
  void queueRecordedBelow(const std::string& dir, bool quietFirst = false);
  bool rootExists();
  // After a put failed because a directory stands where the file goes, or
  // a file where a directory does: queue the stale keys in the way.
  void clearBlockers(const std::string& key, const Error& err);
  // After `deleted` went from the destination: the failing keys it may have
  // stood in the way of (a file at one of its directories, or files below
  // it) are tried again now rather than after their back-off.
  void retryBlocked(const std::string& deleted);
  // With flattened keys: whether the copy of vanished `key` must stay
  // because another existing source file maps to `destKey` (then queued).
  bool keepFlattened(const std::string& key, const std::string& destKey);
  // The source root vanished: stop, delete nothing.
  void rootGone();
  // A root is no longer the one held (ErrRootChanged): the run stops.
  void rootChanged(const Error& why);
  // Records `why` as the run's `cause` (once), tells it and stops the run.
  void stopFor(Error Outcome::*cause, const Error& why);
  // Whether the deletion of `key` may be carried out now: no grace period,
  // or its deletion was released.
  bool graceOver(const std::string& key);
  // Holds the deletion of `key` until deletions are released.
  void hold(const std::string& key);
  // Held deletions: released once none came for the grace period, when
  // the root is still the same and there are not too many of them.
  void releaseDeletions();

  Config cfg_;
  BaseFS base_;
  // The contents the destination holds, for duplicates (its own lock).
  Contents contents_{cfg_.Base.get(), BaseFS::kIntent};
  TaskQueue taskQ_;
  RunStats stats_;
  std::mutex outcomeMu_;
  Outcome outcome_;
  // The workers' shared account of failed attempts (its own lock).
  Attempts attempts_;
  void tellRepeats(bool all);
  // Watch mode: the destination is down, wait this long before a key.
  std::atomic<int64_t> pauseMs_{0};
  std::atomic<int64_t> probeAtNs_{0}, probeStepMs_{0};
  std::atomic<bool> unusableTold_{false};  // "unusable" was logged, its end not yet
  // The destination failed, for the first time since it last worked: the
  // failing time starts and the probes are scheduled.
  void startedFailing();
  void destinationBack();
  std::mutex pauseMu_;
  std::condition_variable pauseCv_;
  std::atomic<bool> stop_{false};
  // Watch mode: the held deletions and their release (its own lock).
  DeletionGuard guard_{cfg_.DeleteGrace, cfg_.MaxDelete};
  // What is known of renames and the moves under way (its own lock).
  RenameTracker renames_;
  void lookAtAside(const std::string& aside);
  // Keys taken into a batch of moves or deletions and not yet done with
  // (raised before they leave the set or map they were counted in).
  std::atomic<int64_t> inBatch_{0};
  // Counts `n` keys into inBatch_ from now until the end of the scope.
  struct InBatch {
    InBatch(std::atomic<int64_t>& count, int64_t n) : count_(count), n_(n) { count_ += n_; }
    ~InBatch() { count_ -= n_; }
    InBatch(const InBatch&) = delete;
    InBatch& operator=(const InBatch&) = delete;

   private:
    std::atomic<int64_t>& count_;
    const int64_t n_;
  };
  // How long the batch worker waits after a directory's rename, for the
  // renames that come with it (a swap's).
  static constexpr std::chrono::milliseconds kBulkQuiet{100};
  // The batch worker: plans the claimed moves (plain ones, and names
  // swapped with each other), takes them as under way, and moves them by
  // batches; the rest goes to the loop.
  void moveClaimed();
  // Proves claimed moves (old name gone or renamed over, its record the
  // file's, its copy the file's bytes) and moves them by batches; what is
  // not proven goes to the loop, which sends it.
  void proveAndMove(const std::vector<std::string>& keys);
  // moveAside for many names, by batches; the names whose copy could not
  // be moved aside (they go to the loop).
  std::unordered_set<std::string> moveAsideMany(const std::vector<std::string>& keys);
  // The content etags of the copies moves from `keys` would move, by
  // batches ("" where there is none).
  std::unordered_map<std::string, std::string> copyEtags(const std::vector<std::string>& keys);
  // The content etags of the source files `keys` as they read now, several
  // at a time ("" where one cannot be read).
  std::unordered_map<std::string, std::string> fileEtags(const std::vector<std::string>& keys);
  // One-shot runs: notes the vanished keys that may be new ones renamed
  // and takes them out of `gone`.
  // The pairs it proves are also given in *proven (the new key's entry,
  // and the old key).
  void matchRenames(const std::vector<std::string>& aside, std::vector<std::string>* gone,
                    std::vector<std::pair<proto::Entry, std::string>>* proven,
                    const std::unordered_set<std::string>* begun = nullptr);
  // Moves proven renames at the destination by batches (bulk.cc); what a
  // batch cannot do goes to the loop with its note.
  // With `copy` (no deletions), the old copies stay and new ones are made.
  // `made`, when given, hears of each chunk's moves made and recorded, as
  // (new name, old name).
  using MovesMade = std::function<void(const std::vector<std::pair<std::string, std::string>>&)>;
  void moveRenamed(const std::vector<std::pair<proto::Entry, std::string>>& proven,
                   bool copy = false, const MovesMade& made = {});
  void noteRename(const proto::ChangedEntry& changed);
  // The move onto `key` is no longer under way: the attempts that waited
  // for it go to the loop again.
  void moveDone(const std::string& key) {
    for (const std::string& k : renames_.MoveDone(key)) requeue(k);
  }
  // The rename that brought `key` (from "" when none); takes the note.
  // When the name it starts from is itself the new name of a move under
  // way, or a move from `key` is under way, the note stays and *wait is
  // set: the attempt comes back later. *recheck: renames brought the name
  // back to where it started, and its copy is to be compared by content.
  // *taken: the move of `key` is under way from now, this attempt's.
  RenameNote takeRename(const std::string& key, bool* wait, bool* recheck, bool* taken);
  // A move onto `n.key`, whose copy at the destination another pending
  // move still needs (names swapped, or turned round in a ring): that copy
  // is moved aside to a name of its own, with its record, and the notes
  // that start from `n.key` start from there. False when that failed
  // (logged and accounted for); true also when there was nothing to do.
  bool moveAside(const KeyNames& n, const std::string& oldKey);
  // Whether `from`, which a rename left, is there again in the source with
  // no rename onto it known.
  bool originBack(const std::string& from);
  // Whether a move put off `waits` times for that may wait once more: the
  // change feed told of something within the last quiet time.
  bool mayWaitForNotices(int waits);
  // When the change feed last told of a change (steady clock, ns).
  std::atomic<int64_t> lastNoticeNs_{0};
  // Watch mode, wall-clock ns: the start of the last complete scan (what
  // changed before it was seen), and, once events were lost, the time from
  // which the next scan compares files by content (0: none pending).
  std::atomic<int64_t> trustedFromNs_{0}, distrustFromNs_{0};
  // After a record write: queues `key` again if its file is gone already.
  void lookAgainIfGone(const std::string& key);
  // Whether the destination holds this entry's content under the old key:
  // gone from the source (or itself renamed over, its copy no longer its
  // own), recorded with the entry's fingerprint, and the destination's
  // content etag of that copy equal to the file's as it reads now.
  // Unknown: the destination could not say (the attempt is tried again).
  enum class Proof { Proven, Unproven, Unknown };
  Proof movable(const RenameNote& note, const proto::Entry& entry);
  // The root's identity when the task was opened ("" unknown).
  const std::string rootId_;
  Settler settle_{cfg_.SettleTime, cfg_.SettleMax};
  std::unique_ptr<RateLimit> limit_ =
      cfg_.BwLimit > 0 ? std::make_unique<RateLimit>(cfg_.BwLimit) : nullptr;
  // Files at once, and requests in flight (shared with the destination).
  std::unique_ptr<Width> makeWidth();
  // Whether this thread's attempt asked the destination anything (a
  // transfer, or a failure of the destination's): only such attempts tell
  // the width the service's pace.
  static thread_local bool askedDestination_;
  std::unique_ptr<Width> width_ = makeWidth();
  std::mutex rescanMu_;
  std::thread rescan_;
  bool rescanWanted_ = false, rescanRunning_ = false;
  // The old copies' etags of a renamed directory's moves, asked for while
  // its batch waits out the quiet time; taken by the batch. Last, so that
  // they are waited for before anything they use goes.
  std::mutex earlyMu_;
  std::vector<std::shared_future<std::unordered_map<std::string, std::string>>> early_;
};

// Transfer actions of the loop.
std::string keyOf(const std::string& key, bool ignoreDirStructure);
// What putFile learnt besides its result.
struct PutInfo {
  int64_t fsize = 0;
  int64_t sent = 0;  // bytes this attempt sent (counted with `stats`)
  std::string etag;  // of what was stored, where the destination proved it
  bool sourceFailed = false;  // the source could not be opened
  RunStats* stats = nullptr;  // when set, counts the bytes as they are read
  // Called once the source is open, before anything is sent; an error ends
  // the put with it.
  std::function<Error()> beforeSend;
  // When set and raised (the file changed meanwhile), reading fails with
  // ErrFileEditing and the put gives up.
  std::shared_ptr<const std::atomic<bool>> changed;
  RateLimit* limit = nullptr;  // when set, reads wait for the cap
};
Error putFile(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
              const std::string& destKey, PutInfo* info = nullptr);
Error deleteFile(proto::Destination& dest, const std::string& key);
// known: the destination's etag when it was asked for already.
bool hasSameFileOnDest(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
                       const std::string& destKey, const std::string* known = nullptr);
// The content etag of a source file ("" when it cannot be read), and its
// mode into *mode when asked (0 when the source keeps none).
std::string calSrcKetag(proto::Source& src, const std::string& srcKey, uint32_t* mode = nullptr);

}  // namespace kestro::sync
