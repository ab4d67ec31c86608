#include "service/kestrod.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace kestro::api {

std::string ToJson(const InfoRet& r) {
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  j["doing"] = r.Doing;
  j["waiting"] = {{"len", r.Waiting.Len}, {"queue", r.Waiting.Queue}};
  j["failing"] = r.Failing;
  j["last_error"] = r.LastError;
  if (!r.Blocked.empty()) j["blocked"] = r.Blocked;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ToJson(const QueryRet& r) {
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  j["status"] = r.Status;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestro::api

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
  c.Keys = cfg.Keys;
  static_cast<sync::Options&>(c) = cfg;
  return c;
}
}  // namespace

Error OpenKestro(const KestroConfig& cfg, std::unique_ptr<Service>* svc,
                 std::shared_ptr<Event>* doneEvent) {
  std::unique_ptr<service::Syncer> syncer;
  service::Config c = ToConfig(cfg);
  // One scan and its work: nothing settles and nothing is held back for a
  // grace period (the watch's options).
  const sync::Options none;
  c.DeleteGrace = none.DeleteGrace;
  c.SettleTime = none.SettleTime;
  c.SettleMax = none.SettleMax;
  if (Error err = service::Open(c, &syncer)) return err;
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

Error OpenKestroWatch(const KestroConfig& cfg, std::unique_ptr<Service>* svc,
                      std::function<void(const Error&)> onError) {
  std::unique_ptr<service::Syncer> syncer;
  service::Config c = ToConfig(cfg);
  // A watch never gives up on a key and never stops on its own: it waits,
  // with growing delays, for the destination to come back.
  c.Retry.MaxAttempts = 0;
  c.StopWhenUnusable = false;
  // A watch deletes what vanishes from the source, never what it finds
  // at the destination only.
  c.Mirror = false;
  // As the task says (ToConfig): a file gone may be the first of a tree
  // being removed or moved away with its root, so a deletion waits for
  // DeleteGrace and happens only if the root is still there; a file being
  // written is sent once it has settled.
  if (Error err = service::Open(c, &syncer)) return err;
  auto task = std::make_unique<Syncer>();
  task->Name = cfg.Task->Name.empty() ? "default" : cfg.Task->Name;
  task->syncer = std::move(syncer);
  auto s = std::make_unique<Service>();
  s->closeEvent = std::make_shared<Event>(1);
  Syncer* t = task.get();
  std::shared_ptr<Event> closeEvent = s->closeEvent;
  s->tasks.push_back(std::move(task));
  s->watchThreads.emplace_back([t, closeEvent, onError] {
    if (Error err = t->syncer->WatchAndSync(t->reporter, *closeEvent)) {
      if (onError) onError(err);
      closeEvent->Recv();  // stay until told to quit, like a healthy task
    }
  });
  *svc = std::move(s);
  return {};
}

Error Service::Close() {
  if (!watchThreads.empty()) QuitSignal();
  for (auto& th : watchThreads)
    if (th.joinable()) th.join();
  watchThreads.clear();
  for (auto& t : tasks) t->syncer->Close();
  return {};
}

namespace {

// A key names an entry below the source root: relative, no "..".
bool InsideRoot(const std::string& key) {
  if (!key.empty() && key[0] == '/') return false;
  if (key.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    std::string_view el(key.data() + start,
                        (slash == std::string::npos ? key.size() : slash) - start);
    if (el == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Whether the entry behind a key, with every link resolved, still lies
// inside the source root: a link "root -> /" must not let a query tell
// whether /etc/shadow exists.
bool ResolvesInsideRoot(proto::Source& src, const std::string& key) {
  std::string root = src.LocalRoot();
  if (root.empty()) return true;
  char rootReal[PATH_MAX], real[PATH_MAX];
  if (::realpath(root.c_str(), rootReal) == nullptr) return false;
  if (::realpath((root + key).c_str(), real) == nullptr) return true;  // absent: Stat says so
  std::string r = rootReal, p = real;
  if (r != "/") r += "/";
  return p.starts_with(r) || p + "/" == r;
}

}  // namespace

Error Service::WspInfo(const infoArgs& args, api::InfoRet* ret) {
  *ret = api::InfoRet();
  Syncer* t = getTask(args.Name);
  if (t == nullptr) return errors::Errno(2);
  ret->Name = t->Name;
  ret->Doing = t->reporter.Doing();
  // The one count of what is left (held deletions and batches included),
  // and up to 100 of its keys.
  const sync::Backlog b = t->syncer->Engine().TakeStock(100);
  ret->Waiting.Len = b.Waiting();
  ret->Waiting.Queue = b.keys;
  ret->Failing = t->syncer->Engine().Stats().failingKeys.load();
  ret->LastError = t->syncer->Engine().Stats().LastError();
  ret->Blocked = t->syncer->Engine().Src().Blocked();
  // Deletions held back (more vanished than "max_delete"): as much a
  // reason to look as an unusable ignore file.
  if (ret->Blocked.empty()) ret->Blocked = t->syncer->Engine().DeletionsPaused();
  return {};
}

Error Service::WspQuery(const queryArgs& args, api::QueryRet* ret) {
  *ret = api::QueryRet();
  Syncer* t = getTask(args.Name);
  if (t == nullptr) return errors::Errno(2);
  ret->Name = t->Name;
  if (args.Key.empty()) {  // names no file
    ret->Status = "404";
    return {};
  }
  t->syncer->Engine().TaskQ().StopWorld([&](const sync::StatInfo& info) {
    if (info.Tasks.count(args.Key) || info.Delayed.count(args.Key)) {
      ret->Status = "waiting";
    } else if (t->reporter.IsDoing(args.Key)) {
      ret->Status = "doing";
    } else if (!InsideRoot(args.Key) ||
               !ResolvesInsideRoot(t->syncer->Engine().Src(), args.Key)) {
      ret->Status = "404";
    } else {
      proto::Entry e;
      bool synced = !t->syncer->Engine().Src().Stat(args.Key, &e) &&
                    t->syncer->Engine().Recorded(e);
      ret->Status = synced ? "ok" : "404";
    }
  });
  return {};
}

void Service::QuitSignal() {
  if (!closeEvent || quitSent_.exchange(true)) return;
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
