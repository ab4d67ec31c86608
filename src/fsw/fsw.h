// A watcher of a whole directory tree over inotify.
//
// Every directory of the tree is watched; a table from watch descriptor to
// (name, parent descriptor) rebuilds full paths. New directories get watches
// before their creation event is passed on, directories moved inside the
// tree are re-parented, directories deleted lose their watch, and one
// moved out loses it with those of its whole subtree. After a queue overflow every directory of the tree without a
// watch gets one before the overflow notice is passed on. The root's own
// move, deletion and unmount events are always passed on.
// One reading thread calls the event callback, one event at a time, in the
// kernel's order. Events whose watch is unknown (already removed) have no
// path and are dropped. Close wakes the reading thread through a second
// descriptor and waits for it, so the inotify descriptor is never read after
// it was closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "errors/errors.h"
#include "proto/proto.h"

namespace kestro::fsw {

using errors::Error;

constexpr uint32_t kWatchMask = 0x6FC6;
constexpr uint32_t IN_Q_OVERFLOW_ = 0x4000;

class Watcher;

struct EventInst {
  uint32_t Mask = 0;
  uint32_t Cookie = 0;
  Watcher* w = nullptr;
  std::string Name;
  int64_t Wd = -1;

  // resolve(Wd) + "/" + Name; false when the watch is unknown.
  bool Path(std::string* out) const;
  std::string Path() const;
  std::string String() const;
  bool IsDir() const { return Mask & 0x40000000; }
  bool IsCreate() const { return Mask & (0x100 | 0x80); }
  bool IsDelete() const { return Mask & (0x200 | 0x400); }
  bool IsRename() const { return Mask & (0x40 | 0x800); }
};
using Event = EventInst;

struct Config {
  std::function<void(const Error&)> OnError;
  int EventsLimit = 1024;
  int WaitingToClose = 0;
};

// Logs "Watcher failed:" and the error at error level.
void logError(const Error& err);

// Directories the watch could not be set on because the kernel's limit of
// watches (fs.inotify.max_user_watches) was reached: changes there would go
// unseen. Thread-safe.
class BlindSpots {
 public:
  // `dir` and the `dirs` directories of its subtree (itself included) have
  // no watch.
  void Add(const std::string& dir, int64_t dirs);
  // "" while there are none; else how many, the first, and the setting to
  // raise.
  std::string Message() const;

 private:
  mutable std::mutex mu_;
  int64_t count_ = 0;
  std::string first_;
};

class Watcher : public proto::Watcher {
 public:
  struct entry {
    std::string name;
    int64_t parentWd = -1;
  };

  // Watches the tree below path1; nothing is read until Start. onLink, when
  // given, is told the full path of every symbolic link the listings of
  // directories meet (on the calling thread in Open, on the reading thread
  // later).
  // `blind`, when given, is told of every directory that gets no watch for
  // the kernel's limit (told once in the log, not once a directory).
  static Error Open(const std::string& path1, std::unique_ptr<Watcher>* out,
                    std::function<void(const std::string&)> onLink = nullptr,
                    std::shared_ptr<BlindSpots> blind = nullptr);
  ~Watcher() override;
  // Applies the defaults to *cfg (when given) and starts the reading thread.
  void Start(Config* cfg, std::function<void(const Event&)> onEvent);
  Error Close() override;

  // The full path of a watched directory; false for an unknown descriptor.
  bool resolve(int64_t wd, std::string* out) const;
  // Decodes n bytes of event records (a record cut at the end is kept for
  // the next call) and acts on them. A record longer than any the kernel
  // writes drops the bytes at hand: the buffer never grows past one record.
  void readEvents(const char* buf, size_t n);

  std::map<int64_t, entry> paths;
  std::string Root;
  int64_t RootWd = -1;

  // Test seam: how watches are added and removed (the kernel by default).
  std::function<int64_t(const std::string&)> addKernelWatch;
  std::function<void(int64_t)> removeKernelWatch;

 private:
  Watcher() = default;
  Error addWatch(int64_t parentWd, const std::string& name, const std::string& path);
  void removeWatch(int64_t wd);
  // Forgets the watch of a directory and of everything below it.
  void removeSubtree(int64_t wd);
  // Adds a watch to every directory of the tree that has none (after lost
  // events) and refreshes the names of those that have.
  void rewatch();
  void monitor(int eventsLimit);

  int fd_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::function<void(const Error&)> onError_ = logError;
  std::function<void(const Event&)> onEvent_;
  std::string pending_;  // bytes of a record cut by the end of a read
  std::string top_;      // the watched directory's path as opened
  std::function<void(const std::string&)> onLink_;
  std::shared_ptr<BlindSpots> blind_;
  bool hasOldev_ = false;
  EventInst oldev_;
  entry newpath_;
};

}  // namespace kestro::fsw
