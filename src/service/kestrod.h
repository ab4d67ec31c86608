// The service a host embeds: opened tasks with a name, a progress reporter
// and a completion signal, and status queries about them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "service/kestro.h"

namespace kestro::api {

struct WaitingTasks {
  int64_t Len = 0;
  std::vector<std::string> Queue;  // the oldest keys, at most 100
};

struct InfoRet {
  std::string Name;
  std::vector<std::string> Doing;  // the key in progress, or none
  WaitingTasks Waiting;
  int64_t Failing = 0;    // keys waiting for another attempt after a failure
  std::string LastError;  // the last failure, "" when none yet
  std::string Blocked;    // why nothing of the source is synced now, "" normally
};

struct QueryRet {
  std::string Name;
  std::string Status;  // "waiting", "doing", "404" or "ok"
};

// The JSON replies ("name", "doing", "waiting": {"len", "queue"}, "failing",
// "last_error"; "name", "status").
std::string ToJson(const InfoRet& r);
std::string ToJson(const QueryRet& r);

}  // namespace kestro::api

namespace kestro::kestrod {

using errors::Error;
using service::Event;

struct SyncTask {
  std::string Name;
  std::string Src;
  std::string Dest;
  int64_t Deletable = 0;
  int64_t IgnoreDirStructure = 0;
};

// The task's own fields; the run's options come with sync::Options (the
// watch-only ones, such as DeleteGrace and SettleTime, count in watch mode
// only: a one-shot run holds nothing back and waits for nothing).
struct KestroConfig : sync::Options {
  std::shared_ptr<SyncTask> Task;
  std::string RootDir;
  bool CheckExist = false;
  // For a destination whose description names no keys.
  proto::Credentials Keys;
};

// One opened task.
struct Syncer {
  std::string Name;
  std::unique_ptr<service::Syncer> syncer;
  sync::Reporter reporter;
};

struct infoArgs {
  std::string Name;
};
struct queryArgs {
  std::string Name;
  std::string Key;
};

class Service {
 public:
  ~Service() { Close(); }
  // Closes every task's engine; returns no error.
  Error Close();
  // Sends true on closeEvent once per task.
  void QuitSignal();
  // "" selects the first task; otherwise the first task of that name.
  Syncer* getTask(const std::string& name);
  // What the task is doing and what waits. Unknown name: the bare
  // "no such file or directory".
  Error WspInfo(const infoArgs& args, api::InfoRet* ret);
  // Where one key stands. A key that would reach outside the source root
  // is "404" without touching the file system.
  // "ok" only for a key whose current fingerprint is recorded.
  Error WspQuery(const queryArgs& args, api::QueryRet* ret);

  std::vector<std::unique_ptr<Syncer>> tasks;
  std::shared_ptr<Event> closeEvent;
  // Watch mode: the thread running each task's WatchAndSync.
  std::vector<std::thread> watchThreads;

 private:
  std::atomic<bool> quitSent_{false};
};

// Opens the task and runs it in startup mode; doneEvent fires once the
// queue has drained.
Error OpenKestro(const KestroConfig& cfg, std::unique_ptr<Service>* svc,
                 std::shared_ptr<Event>* doneEvent);

// Opens the task in watch mode: the loop and the change feed start, the
// startup scan runs, and syncing goes on until QuitSignal. A failure of the
// feed or of the scan is reported through onError (from the task's thread).
Error OpenKestroWatch(const KestroConfig& cfg, std::unique_ptr<Service>* svc,
                      std::function<void(const Error&)> onError);

}  // namespace kestro::kestrod
