#include "service/kestrod.h"

namespace kestro::kestrod {

namespace {
service::Config ToConfig(const KestroConfig& cfg) {
  service::Config c;
  c.StateRootDir = cfg.RootDir;
  c.SyncSrc = cfg.Task->Src;
  c.SyncDest = cfg.Task->Dest;
  c.Deletable = cfg.Task->Deletable != 0;
  c.IgnoreDirStructure = cfg.Task->IgnoreDirStructure != 0;
  c.CheckExist = cfg.CheckExist;
  return c;
}
}  // namespace

Error OpenKestro(const KestroConfig& cfg, std::unique_ptr<Service>* svc,
                 std::shared_ptr<Event>* doneEvent) {
  std::unique_ptr<service::Syncer> syncer;
  if (Error err = service::Open(ToConfig(cfg), &syncer)) return err;
  auto task = std::make_unique<Syncer>();
  task->Name = cfg.Task->Name.empty() ? "default" : cfg.Task->Name;
  task->syncer = std::move(syncer);
  auto done = std::make_shared<Event>(1);
  task->syncer->StartupAndSync(task->reporter, done);
  auto s = std::make_unique<Service>();
  s->tasks.push_back(std::move(task));
  *svc = std::move(s);
  *doneEvent = done;
  return {};
}

Error Service::Close() {
  for (auto& t : tasks) t->syncer->Close();
  return {};
}

void Service::QuitSignal() {
  if (!closeEvent) return;
  for (size_t i = 0; i < tasks.size(); i++) closeEvent->Send(true);
}

Syncer* Service::getTask(const std::string& name) {
  if (tasks.empty()) return nullptr;
  if (name.empty()) return tasks[0].get();
  for (auto& t : tasks)
    if (t->Name == name) return t.get();
  return nullptr;
}

}  // namespace kestro::kestrod
