// The storage interfaces the sync engine talks to.
//
// Keys are "/"-separated paths relative to a storage's root, without a
// leading "/", compared byte for byte. The errors below carry meaning across
// these interfaces and are always returned bare (never wrapped), so callers
// compare them by value:
//   ErrNoSuchEntry  the key has no entry (Stat, Delete)
//   ErrEntryExists  the destination already holds the key
//   ErrFileEditing  the source entry is being written; try again later
// Two more are used as root causes of records (errors::Err), so the engine
// can tell a destination that refuses everything from one bad key:
//   ErrAuthFailed   the destination rejected the credentials
//   ErrUnreachable  the destination could not be reached at all
//   ErrRefusedAtSome  some members of a list refused the credentials
//   ErrRootChanged  the root's path no longer leads to the directory the
//                   storage holds: the run must stop (the record names it)
// Storages are read-only after opening and are called from several threads
// at once (the scan walks while the loop stats, opens and puts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "io/io.h"

namespace kestro::proto {

using errors::Error;

struct Entry {
  std::string Key;
  std::string Etag;  // change fingerprint: equal strings mean unchanged
  // When the file's status last changed (a rename and a write both move
  // it), in nanoseconds since the epoch; 0 where the source does not say.
  int64_t Changed = 0;
};

struct ChangedEntry {
  std::string Key;
  // Changes were lost (the kernel's event queue overflowed) or the rules
  // of what to sync changed (an ignore file): the whole source must be
  // scanned again. Key is empty then.
  bool Rescan = false;
  // The directory Key (no final "/") is gone from the tree: every key
  // recorded below it is to be checked.
  bool DirGone = false;
  // The source root itself was deleted, moved or unmounted: syncing must
  // stop before anything is deleted.
  bool RootGone = false;
  // Key (a file, or with DirGone unset and Dir set a directory) came by a
  // rename inside the tree from From. The old name is notified as gone on
  // its own as well.
  std::string From;
  bool Dir = false;
};

// Called for each entry found (entry set, no error), or with an error for a
// problem with one entry or an unreadable directory (no entry); the walk
// goes on either way. A SkipNotice error tells of an entry left out on
// purpose.
using WalkFunc = std::function<void(const Entry*, const Error&)>;
using NotifyFunc = std::function<void(ChangedEntry)>;
// Whether a key names a file of the user's (see KeepProgressIn).
using Claimed = std::function<bool(const std::string& key)>;

inline Error ErrNoSuchEntry() { return errors::Errno(2); }
inline Error ErrFileEditing() { return errors::Errno(11); }
inline Error ErrEntryExists() { return errors::Errno(17); }
// Numbered as EKEYREJECTED and EHOSTUNREACH, worded for what happened (a
// refused connection is no missing route): the cause follows in the record.
inline Error ErrAuthFailed() {
  return errors::Coded(129, "the destination rejected the credentials");
}
inline Error ErrUnreachable() { return errors::Coded(113, "the destination cannot be reached"); }
// Of a destination list: every member that failed refused the credentials,
// the others hold the file. Final for the run (no attempt changes it), yet
// no reason to stop while the others work.
inline Error ErrRefusedAtSome() {
  return errors::Coded(126, "some destinations rejected the credentials");
}
// A transfer cut short at the user's request (Interrupt): what it sent is
// kept for the next run where the destination can go on from it.
inline Error ErrInterrupted() { return errors::Errno(4); }  // EINTR
// Numbered as ESTALE: what the path names is not what the storage holds.
inline Error ErrRootChanged() { return errors::Errno(116); }
inline Error RootChanged(std::string why) { return errors::Coded(116, std::move(why)); }
// What kind of failure an error is, however it was wrapped (a record's
// cause, else its innermost failure; a path error by its number): the one
// way the engine asks.
inline bool IsKind(const Error& err, const Error& kind) {
  return err && errors::NumberOf(err) == kind.Errno();
}
inline bool IsNoSuchEntry(const Error& err) { return IsKind(err, ErrNoSuchEntry()); }
inline bool IsEntryExists(const Error& err) { return IsKind(err, ErrEntryExists()); }
inline bool IsFileEditing(const Error& err) { return IsKind(err, ErrFileEditing()); }
inline bool IsAuthFailed(const Error& err) { return IsKind(err, ErrAuthFailed()); }
inline bool IsUnreachable(const Error& err) { return IsKind(err, ErrUnreachable()); }
inline bool IsRefusedAtSome(const Error& err) { return IsKind(err, ErrRefusedAtSome()); }
inline bool IsInterrupted(const Error& err) { return IsKind(err, ErrInterrupted()); }
inline bool IsUnsupported(const Error& err) { return IsKind(err, errors::Errno(95)); }
inline bool IsRootChanged(const Error& err) {
  return IsKind(err, ErrRootChanged()) || errors::Innermost(err) == ErrRootChanged();
}

// The keys a destination that needs them (a bucket) uses when its
// description names none: from a credentials file or the environment,
// handed to the opener of each destination explicitly. Never logged.
struct Credentials {
  std::string AccessKey, SecretKey;
};

// Destination features (Features() bits).
// Keys must be valid UTF-8 (a bucket of the object-storage service).
inline constexpr int kFeatureUtf8Keys = 1;
// Copy makes copies on the destination's side: a stored content is copied
// under another key without its bytes being sent again.
inline constexpr int kFeatureCopy = 2;
bool ValidUtf8(std::string_view s);

// A failure in one line for the user: the text a record was made with (its
// first command value), or the error's own message.
std::string Describe(const Error& err);

// Why a walk left an entry out on purpose.
enum class SkipReason { Ignored, Special, BadName };

// Passed to a WalkFunc (with no entry) for an entry the walk left out on
// purpose; it is not a failure. The walker has already logged what needs
// the user's attention.
class SkipNotice : public errors::ErrorBase {
 public:
  SkipNotice(SkipReason r, std::string key) : reason(r), Key(std::move(key)) {}
  std::string Message() const override;
  SkipReason reason;
  std::string Key;
};
Error Skipped(SkipReason r, std::string key);
inline const SkipNotice* AsSkip(const Error& err) { return err.As<SkipNotice>(); }

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Stops the notifications.
  virtual Error Close() = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual Error Close() = 0;
  // A prefix that, followed by a key, reads as the entry's location.
  virtual std::string DisplayBase() = 0;
  // A stable identity of the configured storage.
  virtual std::string Eigen() = 0;
  virtual int Features() = 0;
  // Opens the entry for reading; ErrFileEditing while it is being written.
  virtual Error Open(const std::string& key, std::unique_ptr<io::ReadCloser>* reader,
                     int64_t* fsize, std::string* mime) = 0;
  // ErrNoSuchEntry exactly when the entry does not exist.
  virtual Error Stat(const std::string& key, Entry* entry) = 0;
  // Enumerates every entry on the calling thread; returns a problem that
  // prevented or ended the enumeration.
  virtual Error Walk(const WalkFunc& fn) = 0;
  // Starts change notifications on threads of the driver.
  virtual Error Watch(bool deletable, NotifyFunc fn, std::unique_ptr<Watcher>* watcher) = 0;
  // The directory behind the keys when the storage is a local directory.
  virtual std::string LocalRoot() { return ""; }
  // Which directory the root names now (device and inode), "" when it is
  // gone or the storage has no such notion.
  virtual std::string RootIdentity() { return ""; }
  // Why nothing of the source may be synced now (an ignore file that is
  // there but cannot be used), "" when it may.
  virtual std::string Blocked() { return ""; }
  // Why the watch cannot see part of the tree (directories it could not
  // watch), "" while it sees all of it. A watch that is blind somewhere
  // stops rather than reports all is well.
  virtual std::string Blind() { return ""; }
  // Adds exclusion patterns (ignore-file syntax) after the source's own
  // rules; a source without rules refuses them.
  // Of `keys` the walk did not report, drops those its rules leave out (the
  // ignore file, the filters): what the user excluded is none of a run's
  // business at the destination. An error (rules that cannot be read)
  // means none may be taken as the source's to decide.
  virtual Error DropExcluded(std::vector<std::string>* keys) {
    (void)keys;
    return {};
  }
  virtual Error SetFilters(const std::vector<std::string>& patterns) {
    (void)patterns;
    return errors::New("this source takes no filters");
  }
};

// The most operations one batch request of a service may carry.
inline constexpr size_t kBatchMax = 1000;

// The requests a run may have in flight at a destination, shared by all of
// its transfers. Each file's transfer holds one of them from its start;
// a transfer that can use more at once (the blocks of a large file) takes
// further ones while they are free and gives each back when its request
// ends. The destination tells of every request its service refused for
// being busy (or that timed out), so that the run can narrow.
class Budget {
 public:
  virtual ~Budget() = default;
  // One more request in flight now, if the budget has room; never waits.
  virtual bool TryTake() = 0;
  // A request that TryTake granted has ended.
  virtual void Give() = 0;
  // The service refused a request as too busy (503, 429) or let it time
  // out.
  virtual void Busy() = 0;
};

class Destination {
 public:
  virtual ~Destination() = default;
  virtual Error Close() = 0;
  // ErrNoSuchEntry for a missing entry.
  virtual Error Delete(const std::string& key) = 0;
  virtual std::string DisplayBase() = 0;
  virtual std::string Eigen() = 0;
  virtual int Features() = 0;
  // Renames the stored entry src to dest; ErrNoSuchEntry when src is not
  // there, ErrEntryExists when dest is.
  virtual Error Move(const std::string& src, const std::string& dest) = 0;
  // Copies the stored entry src to dest on the destination's side, where it
  // offers that (ENOTSUP where not); ErrEntryExists when dest is there.
  virtual Error Copy(const std::string& src, const std::string& dest) {
    (void)src;
    (void)dest;
    return errors::Errno(95);
  }
  // Stores exactly the bytes of r under key, replacing an existing entry.
  // An error means the entry must be assumed not stored.
  virtual Error Put(const std::string& key, io::Reader& r, int64_t fsize,
                    const std::string& mime) = 0;
  // Put, telling the content etag of what was stored where the destination
  // proved it against the bytes sent; "" where it did not.
  virtual Error PutTelling(const std::string& key, io::Reader& r, int64_t fsize,
                           const std::string& mime, std::string* etag) {
    etag->clear();
    return Put(key, r, fsize, mime);
  }
  // The content etag of the stored entry, "" when absent or unknown.
  virtual std::string Ketag(const std::string& key) = 0;
  // Many requests of one kind at once, at most kBatchMax: (*out)[i] is what
  // the single call would give for the i-th item. A destination whose
  // service takes many operations in one request sends them so (a failed
  // request fails every item); the others do them one by one.
  virtual void DeleteMany(const std::vector<std::string>& keys, std::vector<Error>* out) {
    out->clear();
    for (const std::string& k : keys) out->push_back(Delete(k));
  }
  virtual void KetagMany(const std::vector<std::string>& keys, std::vector<std::string>* out) {
    out->clear();
    for (const std::string& k : keys) out->push_back(Ketag(k));
  }
  // The content etags of what a Move from each key would move: what a
  // move is proven against. "" where that is nothing (or not the same
  // everywhere), kEtagUnknown where the destination could not answer (the
  // proof is to be tried again, not given up). KetagMany, but for a
  // destination that finishes moves it made in part, or tells an unknown.
  static constexpr const char* kEtagUnknown = "?";
  // Of a destination list whose members hold copies that differ: no etag
  // of any content, so it equals none.
  static constexpr const char* kEtagDiffers = "!differs";
  // The content etag of one key: "" when the destination holds none, an
  // error when it cannot say now (a failed request), never a guess.
  virtual Error KetagOf(const std::string& key, std::string* etag) {
    *etag = Ketag(key);
    return {};
  }
  // A hint after a crash: each move (from, to) may have been made in part
  // before (at some members of a list). A destination that finishes such
  // moves looks, and from then on takes a member that holds `to` and not
  // `from` as having done its part. Others need nothing.
  virtual void MovedBefore(const std::vector<std::pair<std::string, std::string>>& moves) {
    (void)moves;
  }
  virtual void MoveSourceKetags(const std::vector<std::string>& keys,
                                std::vector<std::string>* out) {
    KetagMany(keys, out);
  }
  // Pairs of (src, dest), as Move.
  virtual void MoveMany(const std::vector<std::pair<std::string, std::string>>& moves,
                        std::vector<Error>* out) {
    out->clear();
    for (const auto& [from, to] : moves) out->push_back(Move(from, to));
  }
  // Pairs of (src, dest), as Copy.
  virtual void CopyMany(const std::vector<std::pair<std::string, std::string>>& copies,
                        std::vector<Error>* out) {
    out->clear();
    for (const auto& [from, to] : copies) out->push_back(Copy(from, to));
  }
  // Every file the destination holds, by key, in no set order; ENOTSUP
  // where it cannot list (a bucket). Its own unfinished copies are no
  // files.
  virtual Error List(const std::function<void(const std::string&)>& fn) {
    (void)fn;
    return errors::Errno(95);
  }
  // Whether the stored entry has the permission bits a copy of a file of
  // `mode` gets; a destination that keeps no such bits says yes.
  virtual bool SameMode(const std::string& key, uint32_t mode) {
    (void)key;
    (void)mode;
    return true;
  }
  // Whether a Put of fsize bytes reads the stream at offsets (io::ReaderAt)
  // when it can, rather than from start to end.
  virtual bool ReadsAtOffsets(int64_t fsize) { (void)fsize; return false; }
  // Whether the pace of the destination is a service's, found by trying
  // (then the run's width is found by itself unless pinned), rather than
  // the local machine's.
  virtual bool PacedByService() { return false; }
  // The run's budget of requests in flight, for the requests a transfer
  // makes besides its first and for the refusals seen; kept until Close.
  // nullptr: none (then a transfer uses as many as it always did).
  virtual void ShareBudget(Budget* budget) { (void)budget; }
  // One cheap check, before any work, that the destination can be used:
  // reachable, credentials accepted, writable. An error here stops the run;
  // its message names the destination (never a secret).
  virtual Error Preflight() { return {}; }
  // Whether the destination is still the one the run started with: an
  // ErrRootChanged error when a root held open is no longer what its path
  // leads to. Cheap; asked now and then by a watch with nothing to do.
  virtual Error CheckRoot() { return {}; }
  // For a run's summary, of a list of destinations where a file failed at
  // some member: a line a member, where the files went and where not
  // ("copied to /okdir: 3 files", "failed at b: 3 files (the destination
  // rejected the credentials)"). Nothing for a single destination.
  virtual std::vector<std::string> Tally() { return {}; }
  // The user wants to stop now: transfers in flight are cut off where they
  // stand (a request on the wire too) and fail with ErrInterrupted; what
  // the destination confirmed (whole blocks) is kept for the next run.
  // Thread-safe; may come at any time.
  virtual void Interrupt() {}
  // How a person names the destination: a line for each (several for a
  // fan-out), "bucket photos at http://host:9400" or "/srv/copy"; never a
  // secret.
  virtual std::vector<std::string> Shown() { return {DisplayBase()}; }
  // The local directories behind the destination (several for a fan-out).
  virtual std::vector<std::string> LocalRoots() { return {}; }
  // Where the destination may keep what it needs to resume interrupted
  // uploads in a later run (a directory of this task's own); never called
  // for a run that must write nothing. `claimed` tells the keys that are
  // the user's files (the source holds them or the store records them),
  // which nothing of the destination's own housekeeping may remove.
  virtual void KeepProgressIn(const std::string& dir, Claimed claimed) {
    (void)dir;
    (void)claimed;
  }
};

// The change fingerprint: both numbers as unsigned 64-bit values in
// lower-case base 36, joined by "/".
std::string EtagOf(int64_t fsize, int64_t editTime);
// The size a fingerprint names, for estimates only: 0 when it names none.
int64_t SizeOfEtag(const std::string& etag);

}  // namespace kestro::proto
