// The service a host embeds: opened tasks with a name, a progress reporter
// and a completion signal, and status queries about them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/kestro.h"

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

struct KestroConfig {
  std::shared_ptr<SyncTask> Task;
  std::string RootDir;
  bool CheckExist = false;
};

// One opened task.
struct Syncer {
  std::string Name;
  std::unique_ptr<service::Syncer> syncer;
  sync::Reporter reporter;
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

  std::vector<std::unique_ptr<Syncer>> tasks;
  std::shared_ptr<Event> closeEvent;
};

// Opens the task and runs it in startup mode; doneEvent fires once the
// queue has drained.
Error OpenKestro(const KestroConfig& cfg, std::unique_ptr<Service>* svc,
                 std::shared_ptr<Event>* doneEvent);

}  // namespace kestro::kestrod
