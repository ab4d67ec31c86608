// The sync engine of one task: the startup scan and change feed that fill
// the queue, and the loop that takes one key at a time and decides whether
// to upload, delete, skip or record it.
//
// The loop runs on one thread; the scan (or the feed's threads) push
// concurrently. The Syncer owns the source, the destination and the state
// store; Close closes them (store, destination, source) and must only be
// called when the loop and the scan have stopped.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "db/db.h"
#include "proto/proto.h"
#include "sync/queue.h"

namespace kestro::sync {

using errors::Error;

// The state base: the fingerprint recorded for each synced source key.
class BaseFS {
 public:
  explicit BaseFS(db::DB* stg) : Stg(stg) {}
  Error IsModified(const proto::Entry& entry, bool* modified);
  Error Put(const proto::Entry& entry) { return Stg->Put(entry.Key, entry.Etag); }
  Error Delete(const std::string& key) { return Stg->Delete(key); }
  db::DB* Stg;
};

struct Config {
  std::unique_ptr<proto::Source> Src;
  std::unique_ptr<proto::Destination> Dest;
  std::unique_ptr<db::DB> Base;
  bool Deletable = false;
  bool IgnoreDirStructure = false;
  bool CheckExist = false;
};

class Syncer {
 public:
  explicit Syncer(Config cfg) : cfg_(std::move(cfg)), base_(cfg_.Base.get()) {}

  // Walks the source and queues every entry whose fingerprint differs from
  // the state base. With deletion on and a walk that completed without any
  // error, also queues the recorded keys whose source entry is gone.
  Error Startup();
  // Starts the source's change feed; each notified key is queued. A notice
  // of lost events starts a new scan in the background.
  Error Watch(std::unique_ptr<proto::Watcher>* watcher);
  // Runs until the queue is closed and empty, or until Stop.
  void Loop(IReporter& reporter);
  // Makes the loop return after the key in progress; closes the queue.
  void Stop();
  Error Close();

  TaskQueue& TaskQ() { return taskQ_; }
  proto::Source& Src() { return *cfg_.Src; }
  const Config& Cfg() const { return cfg_; }

 private:
  void queueVanished(const std::vector<uint64_t>& walked);
  void requestRescan();

  Config cfg_;
  BaseFS base_;
  TaskQueue taskQ_;
  std::atomic<bool> stop_{false};
  std::mutex rescanMu_;
  std::thread rescan_;
  bool rescanWanted_ = false, rescanRunning_ = false;
};

// Transfer actions of the loop.
std::string keyOf(const std::string& key, bool ignoreDirStructure);
Error putFile(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
              const std::string& destKey);
Error deleteFile(proto::Destination& dest, const std::string& key);
bool hasSameFileOnDest(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
                       const std::string& destKey);
std::string calSrcKetag(proto::Source& src, const std::string& srcKey);

}  // namespace kestro::sync
