/*
 * Checks the bucket destination in three steps: its option string and what opening refuses, its
 * uploads, moves and errors against an emulator process, and the progress store on its own in a
 * temporary directory. The storage test starts its own emulator, since it counts block requests
 * and other traffic would disturb the numbers. The conformance suite at the end shares one
 * emulator and takes a new bucket for every description it asks for.
 */
#include "stg/vanto/vanto.h"

#include <fcntl.h>
#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testsupport/conformance.h"
#include "testsupport/emu_process.h"

namespace kestro::vanto {
namespace {

using testsupport::EmuProcess;

// One emulator for the conformance suite; stopped when the process exits.
EmuProcess& SharedEmu() {
  // Started on the first call, so a run that filters the conformance tests out need not start it.
  static EmuProcess emu;
  return emu;
}

testsupport::DestFactory CloudFactory() {
  return {"vanto",
          [] {
            // Counts up from bucket1, so that entries left by one conformance test cannot be seen
            // by the next.
            static std::atomic<int> n{0};
            return SharedEmu().Dest("bucket" + std::to_string(++n));
          },
          [](const std::string& desc, std::unique_ptr<proto::Destination>* d) {
            return OpenDest(desc, d);
          }};
}

nlohmann::json Stats(const EmuProcess& emu) {
  auto port = emu.Port();
  httplib::Client c("127.0.0.1", port);
  return nlohmann::json::parse(c.Get("/_emu/stats")->body);
}

TEST(VantoConfig, ParseAndThreshold) {
  ConfigEx c;
  // An Error is true when it holds a failure, so ASSERT_FALSE here and below means the call
  // succeeded.
  ASSERT_FALSE(Parse("vanto:bucket=b", &c));
  EXPECT_EQ(c.Bucket, "b");
  EXPECT_EQ(c.AccessKey, "");
  EXPECT_EQ(Parse("local:bucket=b", &c), errors::Errno(22));
  std::unique_ptr<proto::Destination> d;
  Error err = OpenDest("vanto:threshold=x", &d);
  // The detail must keep the text of both layers, the opening and the form parser beneath it.
  EXPECT_NE(errors::Detail(err).find("vanto.OpenConfig: Parse failed"), std::string::npos);
  EXPECT_NE(errors::Detail(err).find("formutil.Parse failed"), std::string::npos);
  struct {
    // The first value is kMaxThreshold and stays. One more is not clamped to the maximum but falls
    // back to 1048576, as zero and negative values do, while 1 is accepted as it is.
    int64_t in, want;
  } cases[] = {{104857599, 104857599}, {104857600, 1048576}, {0, 1048576}, {-5, 1048576},
               {1, 1}};
  for (auto& tc : cases) EXPECT_EQ(EffectiveThreshold(tc.in), tc.want) << tc.in;

  // What a bucket destination cannot do without is named at opening.
  struct {
    std::string desc, want;
  } missing[] = {{"vanto:bucket=b", "bucket destination lacks access_key, secret_key"},
                 {"vanto:access_key=a&secret_key=s", "names its bucket: add bucket=NAME"},
                 {"vanto:bucket=b&access_key=a", "bucket destination lacks secret_key"}};
  for (auto& tc : missing) {
    Error e = OpenDest(tc.desc, &d);
    EXPECT_EQ(errors::Err(e), errors::Errno(22)) << tc.desc;
    EXPECT_NE(errors::Detail(e).find(tc.want), std::string::npos) << errors::Detail(e);
  }
  const std::string keys = "&access_key=a&secret_key=s";
  ASSERT_FALSE(OpenDest("vanto:bucket=b" + keys, &d));
  // The display form keeps its colon with an empty prefix; the state store's name drops it.
  EXPECT_EQ(d->DisplayBase(), "b:");
  EXPECT_EQ(d->Eigen(), "b");
  ASSERT_FALSE(OpenDest("vanto:bucket=b&key_prefix=backup/" + keys, &d));
  EXPECT_EQ(d->Eigen(), "b:backup/") << "a prefix keeps its own state store";
  // Default endpoints, spelt out or with a trailing slash, keep the old name;
  // another service gets a store of its own.
  ASSERT_FALSE(OpenDest("vanto:bucket=b&rs_host=https://rs.vantocloud.com/"
                        "&up_host=https://up.vantocloud.com" + keys, &d));
  EXPECT_EQ(d->Eigen(), "b");
  // Refused even though the one endpoint given is the default: the two hosts are named together or
  // not at all.
  EXPECT_TRUE(OpenDest("vanto:bucket=b&rs_host=https://rs.vantocloud.com/" + keys, &d))
      << "one endpoint without the other";
  ASSERT_FALSE(OpenDest("vanto:bucket=b&rs_host=http://127.0.0.1:9&up_host=http://127.0.0.1:9" +
                            keys, &d));
  std::string other = d->Eigen();
  ASSERT_FALSE(OpenDest("vanto:bucket=b&rs_host=http://127.0.0.1:8&up_host=http://127.0.0.1:8" +
                            keys, &d));
  // The two descriptions differ only in the port, so the endpoint must be part of the name.
  EXPECT_NE(d->Eigen(), other);
  EXPECT_NE(other, "b");
  ConfigEx e;
  e.Bucket = "b";
  e.Threshold = 5;
  e.SecretKey = "s k";
  // Options left unset are omitted, and the space in the secret is written as a plus sign.
  EXPECT_EQ(e.Encode(), "vanto:bucket=b&secret_key=s+k&threshold=5");
}

TEST(VantoStorage, PrefixesUploadsChoiceAndErrors) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  std::unique_ptr<proto::Destination> d;
  ASSERT_FALSE(OpenDest(emu.Dest("b", "key_prefix=bk&threshold=1000"), &d));
  io::StringReader small("x");
  ASSERT_FALSE(d->Put("a/b.txt", small, 1, "text/plain"));
  // A second view of the same bucket without a prefix shows the key really stored: "bk" +
  // "a/b.txt" gives "bka/b.txt", with no slash put in.
  std::unique_ptr<proto::Destination> raw;
  ASSERT_FALSE(OpenDest(emu.Dest("b"), &raw));
  EXPECT_EQ(raw->Ketag("bka/b.txt"), testsupport::EtagOf("x")) << "plain concatenation";

  // A file of exactly the threshold goes by form, one byte more by blocks,
  // unless the reader cannot read at offsets.
  char path[] = "/tmp/kestro-vanto-XXXXXX";
  int fd = mkstemp(path);
  std::string data(1001, 'd');
  ASSERT_EQ(write(fd, data.data(), data.size()), 1001);
  auto put = [&](int64_t n, bool file) {
    if (file) {
      // The file holds exactly the bytes announced, as a source's does.
      EXPECT_EQ(pwrite(fd, data.data(), data.size(), 0), 1001);
      // All 1001 bytes are written first, which restores what an earlier cut removed; n = 1000
      // then drops the last one.
      EXPECT_EQ(ftruncate(fd, n), 0);
      io::FileReader f(open(path, O_RDONLY), path);
      return d->Put("f", f, n, "");
    }
    io::StringReader s(data.substr(0, static_cast<size_t>(n)));
    return d->Put("f", s, n, "");
  };
  // The count is cumulative, and the default stands in while the emulator lists no such route.
  // 1001 bytes fit in one block, so the block upload adds exactly one.
  auto mkblk = [&] { return Stats(emu)["routes"].value("mkblk", nlohmann::json{{"requests", 0}})["requests"].get<int>(); };
  ASSERT_FALSE(put(1000, true));
  EXPECT_EQ(mkblk(), 0);
  ASSERT_FALSE(put(1001, true));
  EXPECT_EQ(mkblk(), 1);
  ASSERT_FALSE(put(1001, false));
  EXPECT_EQ(mkblk(), 1) << "a stream goes by form";
  EXPECT_EQ(d->Ketag("f"), testsupport::EtagOf(data));
  close(fd);
  unlink(path);

  EXPECT_EQ(d->Delete("missing"), proto::ErrNoSuchEntry());
  io::StringReader y("y");
  ASSERT_FALSE(d->Put("other", y, 1, ""));
  // The refused move must leave "f" in place, because the move to "moved" below still needs it.
  EXPECT_EQ(d->Move("f", "other"), proto::ErrEntryExists());
  EXPECT_EQ(d->Move("missing", "z"), proto::ErrNoSuchEntry());
  EXPECT_FALSE(d->Move("f", "moved"));
  EXPECT_EQ(d->Ketag("f"), "");

  std::unique_ptr<proto::Destination> bad;
  // Opening succeeds with a wrong secret; the refusal shows only at the first request.
  ASSERT_FALSE(OpenDest("vanto:access_key=test-ak&secret_key=wrong&bucket=b&rs_host=" + emu.url +
                            "&up_host=" + emu.url,
                        &bad));
  io::StringReader z("z");
  Error err = bad->Put("k", z, 1, "");
  EXPECT_EQ(errors::Err(err), proto::ErrAuthFailed()) << "the engine can tell a refusal";
  EXPECT_NE(errors::Detail(err).find("\"code\":401"), std::string::npos) << errors::Detail(err);
  Error pre = bad->Preflight();
  EXPECT_EQ(errors::Err(pre), proto::ErrAuthFailed());
  EXPECT_NE(errors::Detail(pre).find("authentication failed for access key test"),
            std::string::npos)
      << errors::Detail(pre);
  // The secret in this description is the word "wrong", so finding it would mean the message leaks
  // it.
  EXPECT_EQ(errors::Detail(pre).find("wrong"), std::string::npos) << "never the secret";
  EXPECT_FALSE(d->Preflight()) << "good credentials pass the check";
  EXPECT_EQ(bad->Ketag("moved"), "") << "a refused stat reads as no etag";
}

TEST(UploadProgress, OnlyTheSameVersionIsResumedAndDamageMeansNone) {
  char tmpl[] = "/tmp/kestro-progress-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  UploadProgress p(dir + "/parts");
  const int64_t size = 2 * vantokit::resumable::kBlockSize + 10;  // three blocks
  std::vector<vantokit::resumable::BlkputRet> sent(3);
  // The fourth value is how many bytes of the block are done: the whole block here, 1000 in the
  // second, and 10 in the third, which is complete because the file ends there.
  sent[0] = {"c0", "", 0, static_cast<uint32_t>(vantokit::resumable::kBlockSize), "h", "d0"};
  // Part of a block (a run cut off mid-block): kept up to where it got,
  // with the digest of that part.
  sent[1] = {"c1", "", 0, 1000, "h", "d1"};
  sent[2] = {"c2", "", 0, 10, "h", "d2"};
  p.Save("k", "v1", size, sent);
  std::vector<vantokit::resumable::BlkputRet> got(3);
  ASSERT_EQ(p.Load("k", "v1", size, &got), 3);
  EXPECT_EQ(got[0].Ctx, "c0");
  EXPECT_EQ(got[0].Sha1, "d0") << "the digest the block is checked against comes back";
  EXPECT_EQ(got[0].Offset, static_cast<uint32_t>(vantokit::resumable::kBlockSize));
  EXPECT_EQ(got[1].Ctx, "c1");
  EXPECT_EQ(got[1].Offset, 1000u);
  EXPECT_EQ(got[1].Sha1, "d1");
  EXPECT_EQ(got[2].Offset, 10u);
  struct {
    const char* name;
    std::string key, identity;
    int64_t size;
  } others[] = {{"another key", "k2", "v1", size},
                {"another version", "k", "v2", size},
                {"another size", "k", "v1", size + 1}};
  // Each case changes just one of key, identity and size, so each must be compared by itself.
  for (auto& o : others) {
    std::vector<vantokit::resumable::BlkputRet> none(3);
    EXPECT_EQ(p.Load(o.key, o.identity, o.size, &none), 0) << o.name;
  }
  std::string file;
  // One key was saved, so the directory holds one file and the loop ends with its path.
  for (auto& e : std::filesystem::directory_iterator(dir + "/parts")) file = e.path();
  // 8388618 is the size above written out (2 * 4194304 + 10). It must match, or the later records
  // would be turned down for their size before their bad block number or ctx mattered.
  for (std::string damaged :
       {std::string("{\"key\":\"k\",\"ident"), std::string("[]"),
        std::string(R"({"key":"k","identity":"v1","fsize":"big","blocks":{}})"),
        std::string(R"({"key":"k","identity":"v1","fsize":8388618,"blocks":{"x":{"ctx":"c"}}})"),
        std::string(R"({"key":"k","identity":"v1","fsize":8388618,"blocks":{"9":{"ctx":"c","host":"h"}}})"),
        std::string(R"({"key":"k","identity":"v1","fsize":8388618,"blocks":{"0":{"ctx":7,"host":"h"}}})")}) {
    // The temporary stream closes at the end of the statement, so the damage is on disk before
    // Load reads it.
    std::ofstream(file) << damaged;
    std::vector<vantokit::resumable::BlkputRet> none(3);
    EXPECT_EQ(p.Load("k", "v1", size, &none), 0) << damaged;
    EXPECT_TRUE(none[0].Ctx.empty()) << damaged;
  }
  // The file still holds the last damaged record, so forgetting must not depend on reading it.
  p.Forget("k");
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/parts"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::vanto

namespace kestro::testsupport {
// Instantiated in the suite's own namespace, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cloud, DestinationConformance,
                         ::testing::Values(vanto::CloudFactory()));
}
