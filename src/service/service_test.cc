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
  EXPECT_EQ(service::StoreName("x").size(), 27u);
}

TEST(Service, StartupModeRunsToTheDoneSignal) {
  RegisterTestScheme();
  testsupport::LogCapture logs;
  std::string root = TempDir();
  std::unique_ptr<Service> svc;
  std::shared_ptr<Event> done;
  ASSERT_FALSE(OpenKestro(Cfg(root), &svc, &done));
  EXPECT_TRUE(done->Recv());
  EXPECT_EQ(gDest->objects["a.txt"], "A");
  EXPECT_EQ(gDest->objects["d/b.txt"], "BB");
  ASSERT_NE(svc->getTask(""), nullptr);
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
  err = OpenKestro(Cfg(root, "tsrc:x", "tdst:y;nosuch:z"), &svc, &done);
  EXPECT_NE(errors::Detail(err).find("kestro.Open: OpenDest failed"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(root)) << "no state store was created";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kestro::kestrod
