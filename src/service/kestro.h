// Opening one sync task and running it.
//
// Open resolves the source and destination descriptions through the driver
// registry, names the task's state store after the storages' identities and
// builds the engine. A task then runs in startup mode (one scan, the loop
// drains the queue, a done signal) or in watch mode (the change feed and a
// scan keep the queue filled until a quit signal).
#pragma once

#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "db/db.h"
#include "sync/chan.h"
#include "sync/syncer.h"

namespace kestro::service {

using errors::Error;
using Event = sync::Chan<bool>;

// The task's own fields; the run's options come with sync::Options.
struct Config : sync::Options {
  std::string StateRootDir;
  std::string SyncSrc;
  std::string SyncDest;
  bool Deletable = false;
  bool IgnoreDirStructure = false;
  bool CheckExist = false;
  // For a destination whose description names no keys.
  proto::Credentials Keys;
};

class Syncer {
 public:
  explicit Syncer(std::unique_ptr<sync::Syncer> engine) : engine_(std::move(engine)) {}
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Starts the loop and the scan on their own threads and returns at once;
  // the scan thread first checks the destination (a failure ends the run
  // at once). doneEvent receives true when the loop has drained the closed
  // queue or the run was stopped.
  Error StartupAndSync(sync::IReporter& reporter, std::shared_ptr<Event> doneEvent);
  // Starts the loop, then the change feed, scans on the calling thread and
  // waits for one value on closeEvent. The feed is closed on return.
  Error WatchAndSync(sync::IReporter& reporter, Event& closeEvent);
  // Ends the loop after the key in progress, waits for the task's threads
  // and closes the store, the destination and the source.
  Error Close();

  sync::Syncer& Engine() { return *engine_; }

 private:
  std::unique_ptr<sync::Syncer> engine_;
  std::thread loop_, scan_;
  bool closed_ = false;
};

// Opens the storages and the state store. Refuses a local destination that
// lies inside the source or holds it (each run would copy the copy again).
Error Open(const Config& cfg, std::unique_ptr<Syncer>* out);
// The store for `eigen` inside `stateDir` (which ends with "/").
Error OpenDB(const std::string& srcEigen, const std::string& stateDir, const std::string& eigen,
             std::unique_ptr<db::DB>* out, bool afresh = false);
// The store's file name: "Mz..." (24 characters) + ".db".
std::string StoreName(const std::string& eigen);

}  // namespace kestro::service
