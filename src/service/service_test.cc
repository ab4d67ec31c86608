/*
 * Tests opening a service over fake storages, and its status queries. One group of tests registers
 * a fake scheme and calls OpenKestro with a temporary root, so storages, state store and engine
 * are opened together, and Recv on the done event must come before the destination is inspected.
 * The other group assembles a service around an engine that is never started, then fills its
 * queue, reporter and records by hand, so each reply depends only on what the test put there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "service/kestrod.h"
#include "stg/stg.h"
#include "testsupport/fakes.h"

namespace kestro::kestrod {
namespace {

using testsupport::FakeDest;
using testsupport::FakeSource;

// Storages the test scheme opens; shared so the test can look inside.
FakeSource* gSrc;
// Neither pointer owns its storage: the factories hand ownership to the caller, and each opening
// overwrites the pointer, so read it only while the service that opened the storage is alive.
FakeDest* gDest;

void RegisterTestScheme() {
  stg::RegisterSource("tsrc", [](const std::string&, std::unique_ptr<proto::Source>* out) {
    auto s = std::make_unique<FakeSource>();
    gSrc = s.get();
    s->Add("a.txt", "A", "1/1");
    s->Add("d/b.txt", "BB", "2/1");
    *out = std::move(s);
    return errors::Error();
  });
  stg::RegisterDest("tdst", [](const std::string&, std::unique_ptr<proto::Destination>* out) {
    auto d = std::make_unique<FakeDest>();
    gDest = d.get();
    *out = std::move(d);
    return errors::Error();
  });
}

std::string TempDir() {
  char tmpl[] = "/tmp/kestro-svc-XXXXXX";
  // mkdtemp writes the unique name over the X's, which is why the template is a writable array and
  // not a string literal pointer.
  return mkdtemp(tmpl);
}

KestroConfig Cfg(const std::string& root, std::string src = "tsrc:x", std::string dest = "tdst:y") {
  KestroConfig c;
  c.Task = std::make_shared<SyncTask>();
  c.Task->Src = std::move(src);
  c.Task->Dest = std::move(dest);
  c.RootDir = root;
  return c;
}

TEST(Service, StoreNameFromTheEigens) {
  EXPECT_EQ(service::StoreName("b:/d"), "MzANIt5TYPAEqRodDIj35LDq.db");
  // 24 characters of name plus the 3 of ".db" make 27, however short the input.
  EXPECT_EQ(service::StoreName("x").size(), 27u);
}

TEST(Service, StartupModeRunsToTheDoneSignal) {
  RegisterTestScheme();
  testsupport::LogCapture logs;
  std::string root = TempDir();
  std::unique_ptr<Service> svc;
  std::shared_ptr<Event> done;
  ASSERT_FALSE(OpenKestro(Cfg(root), &svc, &done));
  // Blocks until the queue has drained; reading the destination earlier would race with the
  // copying.
  EXPECT_TRUE(done->Recv());
  EXPECT_EQ(gDest->objects["a.txt"], "A");
  EXPECT_EQ(gDest->objects["d/b.txt"], "BB");
  ASSERT_NE(svc->getTask(""), nullptr);
  // Cfg leaves the task's name empty, and the opened task then goes by "default".
  EXPECT_EQ(svc->getTask("")->Name, "default");
  EXPECT_EQ(svc->getTask("default"), svc->getTask(""));
  EXPECT_EQ(svc->getTask("other"), nullptr);

  // While the store is held, a second opening of the same task fails.
  std::unique_ptr<Service> second;
  std::shared_ptr<Event> done2;
  Error err = OpenKestro(Cfg(root), &second, &done2);
  ASSERT_TRUE(err);
  EXPECT_NE(errors::Detail(err).find("kestro.Open: openDB failed"), std::string::npos);
  svc->Close();

  // A second run finds everything recorded and uploads nothing.
  ASSERT_FALSE(OpenKestro(Cfg(root), &svc, &done));
  done->Recv();
  // This opening made a new FakeDest, so the count excludes the first run's uploads.
  EXPECT_EQ(gDest->puts, 0);
  svc->Close();
  std::string log = logs.Text();
  EXPECT_NE(log.find("Syncing src => dest\n"), std::string::npos);
  EXPECT_NE(log.find("Processing " + root + "/" + service::StoreName("dest:src")),
            std::string::npos);
  std::filesystem::remove_all(root);
}

TEST(Service, OpeningFailuresNameTheirStep) {
  RegisterTestScheme();
  std::string root = TempDir();
  std::unique_ptr<Service> svc;
  std::shared_ptr<Event> done;
  Error err = OpenKestro(Cfg(root, "nosuch:x"), &svc, &done);
  EXPECT_EQ(err.Message(), "invalid argument");
  EXPECT_NE(errors::Detail(err).find("kestro.Open: OpenSource failed"), std::string::npos);
  // Destinations are separated by ";". The first one here is registered, so the unknown second one
  // alone must fail the whole opening.
  err = OpenKestro(Cfg(root, "tsrc:x", "tdst:y;nosuch:z"), &svc, &done);
  EXPECT_NE(errors::Detail(err).find("kestro.Open: OpenDest failed"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(root)) << "no state store was created";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kestro::kestrod

namespace kestro::kestrod {
namespace {

// A service over fake storages whose engine is not running, so the test
// sets the queue and the reporter by hand.
struct Idle {
  // The raw pointers here look into objects that svc owns, so they are valid only as long as svc
  // keeps its task.
  FakeSource* src;
  testsupport::FakeDB* db;
  std::unique_ptr<Service> svc = std::make_unique<Service>();
  Syncer* task;
  Idle() {
    sync::Config c;
    auto s = std::make_unique<FakeSource>();
    src = s.get();
    c.Src = std::move(s);
    c.Dest = std::make_unique<FakeDest>();
    auto b = std::make_unique<testsupport::FakeDB>();
    db = b.get();
    c.Base = std::move(b);
    auto t = std::make_unique<Syncer>();
    t->Name = "photos";
    t->syncer = std::make_unique<service::Syncer>(std::make_unique<sync::Syncer>(std::move(c)));
    task = t.get();
    svc->tasks.push_back(std::move(t));
  }
  sync::TaskQueue& Q() { return task->syncer->Engine().TaskQ(); }
};

TEST(StatusQueries, Info) {
  Idle s;
  // 250 keys exceed the limit of 100 listed ones: Len must still count them all, while Queue stops
  // at k99.
  for (int i = 0; i < 250; i++) s.Q().Push("k" + std::to_string(i));
  s.task->reporter.Start("busy");
  api::InfoRet r;
  ASSERT_FALSE(s.svc->WspInfo({""}, &r));
  EXPECT_EQ(r.Name, "photos");
  EXPECT_EQ(r.Doing, std::vector<std::string>{"busy"});
  s.task->reporter.Start("also busy");
  ASSERT_FALSE(s.svc->WspInfo({""}, &r));
  // The later start is expected first, so the list does not follow starting order.
  EXPECT_EQ(r.Doing, (std::vector<std::string>{"also busy", "busy"})) << "every worker's key";
  EXPECT_EQ(r.Waiting.Len, 250);
  ASSERT_EQ(r.Waiting.Queue.size(), 100u);
  EXPECT_EQ(r.Waiting.Queue.front(), "k0");
  EXPECT_EQ(r.Waiting.Queue.back(), "k99");
  EXPECT_EQ(s.svc->WspInfo({"nope"}, &r), errors::Errno(2));

  // The reply object is reused, so the keys reported for the busy service must not survive into
  // this one.
  Idle empty;
  ASSERT_FALSE(empty.svc->WspInfo({"photos"}, &r));
  EXPECT_EQ(api::ToJson(r),
            R"({"name":"photos","doing":[],"waiting":{"len":0,"queue":[]},"failing":0,)"
            R"("last_error":""})");
}

TEST(StatusQueries, Query) {
  Idle s;
  s.src->Add("present.txt", "x", "1/1");
  s.db->kv["present.txt"] = "1/1";
  // The source now has 1/2 but the record says 1/1, so the key counts as not synced, just like one
  // without a record.
  s.src->Add("changed.txt", "x", "1/2");
  s.db->kv["changed.txt"] = "1/1";
  s.src->Add("never-synced.txt", "x");
  s.Q().Push("waiting.txt");
  // Due in an hour, so it cannot become ready during the test, yet it must count as waiting.
  s.Q().PushAfter("backing-off.txt", sync::Clock::now() + std::chrono::hours(1));
  s.task->reporter.Start("doing.txt");
  // The last keys leave the root: in "a/../../x" the first ".." undoes "a" and the second climbs
  // above it.
  struct Case {
    std::string key, want;
  } cases[] = {
      {"waiting.txt", "waiting"},   {"doing.txt", "doing"},  {"present.txt", "ok"},
      {"backing-off.txt", "waiting"}, {"changed.txt", "404"}, {"never-synced.txt", "404"},
      {"absent.txt", "404"},        {"../etc/passwd", "404"}, {"/etc/passwd", "404"},
      {"a/../../x", "404"},
  };
  for (auto& tc : cases) {
    api::QueryRet r;
    // A "404" is a status and not an error; only an unknown task name makes the call itself fail.
    ASSERT_FALSE(s.svc->WspQuery({"", tc.key}, &r));
    EXPECT_EQ(r.Status, tc.want) << tc.key;
    EXPECT_EQ(api::ToJson(r), "{\"name\":\"photos\",\"status\":\"" + tc.want + "\"}");
  }
  s.task->reporter.Finish("doing.txt");
  api::QueryRet r;
  ASSERT_FALSE(s.svc->WspQuery({"", ""}, &r));
  EXPECT_EQ(r.Status, "404") << "an empty key names no file";
  EXPECT_EQ(s.svc->WspQuery({"other", "x"}, &r), errors::Errno(2));
}

}  // namespace
}  // namespace kestro::kestrod
