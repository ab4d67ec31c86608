// Local directory to a bucket of the real emulator with the real kestro
// binary.
#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "etag/etag.h"
#include "etag_of.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::EmuProcess;

// Runs the built kestro binary against an emulator process and compares the bucket, as a map from
// key to etag, with a map worked out from the local source tree. Sync writes a task file and
// starts the binary, and Expected reads the tree from disk when called, so it belongs after the
// last change to the source. Runs within one test share home, and with it the records under
// home/.kestro: a second Sync builds on the first unless the test removes them. The credentials
// test starts the binary through its own lambda, because its keys must not stand in the
// destination.
class CloudSync : public Scenario {
 protected:
  // The task file starts with a comment, as people write them.
  Result Sync(const std::string& dest, int deletable = 0, std::vector<std::string> opts = {},
              bool expectOk = true) {
    std::string task = home + "/task.json";
    json t = {{"src", src}, {"dest", dest}, {"deletable", deletable}, {"debug_level", 1}};
    WriteFile(task, "# cloud task\n" + t.dump() + "\n");
    std::vector<std::string> argv = {Bin("kestro")};
    // Options go before the task file, which is the last argument.
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(task);
    Result r = e2e::Run(argv, {{"HOME", home}, {"KESTRO_STALL_SECONDS", "3"}, {"KESTRO_RETRY_DELAY_MS", "100"}});
    // Callers that expect a failure, or accept one, pass false and judge the status themselves.
    // The checks are EXPECT, so the result is returned even when one fails.
    if (expectOk) {
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
      EXPECT_TRUE(SyncDone(r.out)) << r.out;
    }
    return r;
  }
  // What the bucket must hold for the source tree under `prefix`.
  std::map<std::string, std::string> Expected(const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(src)) {
      // A bucket holds only keys, so directories get no entry and an empty one is not expected to
      // leave a trace.
      if (!e.is_regular_file()) continue;
      // Cuts off src and the slash after it: with src "/h/src", the path "/h/src/dir/x" becomes
      // "dir/x". This relies on src having no trailing slash.
      std::string rel = e.path().string().substr(src.size() + 1);
      out[prefix + rel] = FileEtag(e.path());
    }
    return out;
  }
  // Writes nine files; CheckExistSkipsIdenticalObjects counts on that number, so a file added here
  // changes it there.
  void Tree() {
    auto bytes = [](size_t n, int seed) {
      std::string s(n, '\0');
      // The i * 31 part repeats every 256 bytes and i >> 11 shifts it by one every 2048, so the
      // pattern as a whole repeats after 512 KiB. The seed gives each file its own content.
      for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 31 + seed + (i >> 11));
      return s;
    };
    WriteFile(src + "/small.txt", "hello");
    WriteFile(src + "/empty", "");
    // Exactly 1 MiB, and the next file one byte more, so that both sides of the limit are sent.
    WriteFile(src + "/dir/at-threshold.bin", bytes(1048576, 1));
    WriteFile(src + "/dir/over-threshold.bin", bytes(1048577, 2));
    // Uploads go in blocks of 4 MiB: this file leaves a short last block of 4097 bytes, while the
    // 8 MiB one below ends exactly on a block boundary.
    WriteFile(src + "/big/over4M.bin", bytes(4194304 + 4097, 3));
    WriteFile(src + "/big/exactly8M.bin", bytes(8388608, 4));
    // The space, "#" and quotes have to survive the way into a key and back, as do the two UTF-8
    // bytes of the next name.
    WriteFile(src + "/odd names/sp ace #1 \"q\".jpg", "odd");
    WriteFile(src + "/odd names/caf\xc3\xa9.txt", "utf8");
    WriteFile(src + "/-dash", "dash");
  }
};

TEST_F(CloudSync, MirrorsTheTreeAndSecondRunUploadsNothing) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  Tree();
  Result first = Sync(emu.Dest("b", "key_prefix=backup/"));
  EXPECT_EQ(Bucket(emu, "b"), Expected("backup/"));
  EXPECT_NE(first.err.find("Put " + src + "/small.txt => b:backup/small.txt"), std::string::npos);
  Result second = Sync(emu.Dest("b", "key_prefix=backup/"));
  // The records of the first run alone must tell that nothing changed; one "Putting " line would
  // mean a file was sent again.
  EXPECT_EQ(Count(second.err, "Putting "), 0) << second.err;

  fs::remove(src + "/small.txt");
  fs::remove_all(src + "/odd names");
  // A file that shrinks must be sent again under its old key and must not count as a deletion.
  WriteFile(src + "/dir/at-threshold.bin", "changed");
  Result del = Sync(emu.Dest("b", "key_prefix=backup/"), 1);
  // small.txt and the two files of "odd names" make three.
  EXPECT_EQ(Count(del.err, "Delete b:backup/"), 3) << del.err;
  EXPECT_EQ(Bucket(emu, "b"), Expected("backup/"));
}

TEST_F(CloudSync, CheckExistSkipsIdenticalObjects) {
  EmuProcess emu;
  Tree();
  Sync(emu.Dest("b"));
  // A fresh state store (another home) with the same objects in the bucket.
  fs::remove_all(home + "/.kestro");
  Result r = Sync(emu.Dest("b"), 0, {"--check-exist"});
  // One line for each file of Tree, the empty one included: the bucket's content decides here,
  // since the records are gone.
  EXPECT_EQ(Count(r.err, "Skip uploading since "), 9) << r.err;
  EXPECT_EQ(Count(r.err, "Putting "), 0);
}

TEST_F(CloudSync, BucketAndLocalDirectoryEachReceiveEveryFile) {
  EmuProcess emu;
  Tree();
  std::string local = home + "/mirror";
  Sync(emu.Dest("b") + ";" + local);
  EXPECT_EQ(Bucket(emu, "b"), Expected(""));
  // diff -r exits 0 only when both trees have the same names and the same bytes.
  Result d = e2e::Run({"/usr/bin/diff", "-r", src, local}, {});
  EXPECT_EQ(d.status, 0) << d.out;
}

TEST_F(CloudSync, FaultsConvergeWithNothingLostOrCorrupted) {
  EmuProcess emu({"--faults", "5xx=0.05,reset=0.03,badcrc=0.05,ctx701=0.05", "--seed", "11"});
  Tree();
  // The contents differ only in length, 100 to 119 bytes, which is enough to give each file its
  // own etag.
  for (int i = 0; i < 20; i++) WriteFile(src + "/many/f" + std::to_string(i), std::string(100 + i, 'm'));
  std::map<std::string, std::string> want = Expected("");
  bool converged = false;
  for (int run = 0; run < 12 && !converged; run++) {
    // A run may end partial (4) when a file used up its attempts; the next
    // one takes it up again.
    Result r = Sync(emu.Dest("b"), 0, {}, false);
    EXPECT_TRUE(r.status == 0 || r.status == 4) << r.status << "\n" << r.out;
    if (r.status == 0) {
      EXPECT_TRUE(SyncDone(r.out));
    }
    auto have = Bucket(emu, "b");
    // Must come before the loop below: want[k] would insert an empty entry for an unknown key and
    // so change the map that have is compared with.
    for (auto& [k, h] : have) ASSERT_EQ(want.count(k), 1u) << "unexpected object " << k;
    for (auto& [k, h] : have) EXPECT_EQ(h, want[k]) << "corrupted " << k;
    // Objects may still be missing after an early run, but what is there has to be right each
    // time; only a full match ends the loop.
    converged = have == want;
  }
  EXPECT_TRUE(converged) << "repeated runs must reach an exact mirror";
  int port = emu.Port();
  httplib::Client c("127.0.0.1", port);
  auto stats = json::parse(c.Get("/_emu/stats")->body);
  int faults = 0;
  for (auto& [route, s] : stats["routes"].items()) faults += s["faults"].get<int>();
  EXPECT_GT(faults, 0) << "the faults were really injected";
}

TEST_F(CloudSync, RefusedCredentialsStopTheRunBeforeAnyUpload) {
  EmuProcess emu;
  WriteFile(src + "/a", "a");
  // Written out instead of taken from emu.Dest, because the secret has to be wrong.
  std::string dest = "vanto:access_key=test-ak&secret_key=WRONG&bucket=b&rs_host=" + emu.url +
                     "&up_host=" + emu.url;
  Result r = Sync(dest, 0, {}, false);
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("Stopping: authentication failed for access key test"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("WRONG"), std::string::npos) << "the secret never reaches the log";
  EXPECT_TRUE(Bucket(emu, "b").empty());
}

TEST_F(CloudSync, CredentialsFromTheEnvironmentOrAPrivateFileNeverShown) {
  const std::string canary = "CANARY-k3y-7d1";
  // The account's secret is the canary; a second account's is not.
  EmuProcess emu({"--account", "canary-ak:" + canary});
  ASSERT_FALSE(emu.url.empty());
  WriteFile(src + "/a.txt", "a");
  // Carries no keys, so they can only come from the environment or the credentials file.
  std::string dest = "vanto:bucket=b&rs_host=" + emu.url + "&up_host=" + emu.url;
  std::string keys = home + "/photos.keys";
  // An empty credFile leaves the member out of the task. env is taken by value, so HOME can be
  // added to the copy.
  auto run = [&](const std::string& credFile, std::map<std::string, std::string> env) {
    json t = {{"src", src}, {"dest", dest}, {"debug_level", 0}};
    if (!credFile.empty()) t["credentials_file"] = credFile;
    WriteFile(home + "/task.json", t.dump());
    env["HOME"] = home;
    // With the records of the case before, the file would count as sent and the keys might not be
    // put to the test.
    fs::remove_all(home + "/.kestro");
    return e2e::Run({Bin("kestro"), home + "/task.json"}, env);
  };
  // The secret as it is, percent-encoded as in a URL (CANARY%2Dk3y%2D7d1), and in the Base64 form
  // used for tokens and keys.
  auto spellings = [&] {
    std::string pct;
    for (char c : canary) pct += c == '-' ? std::string("%2D") : std::string(1, c);
    return std::vector<std::string>{canary, pct, etag::Base64Url(canary)};
  };
  auto noSecret = [&](const Result& r) {
    for (auto& s : spellings()) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << s;
      EXPECT_EQ(r.err.find(s), std::string::npos) << s;
    }
  };
  {
    SCOPED_TRACE("environment");
    Result r = run("", {{"KESTRO_ACCESS_KEY", "canary-ak"}, {"KESTRO_SECRET_KEY", canary}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bucket(emu, "b").size(), 1u);
    noSecret(r);
  }
  {
    SCOPED_TRACE("private file, which wins over the environment");
    WriteFile(keys, "# photos\naccess_key = canary-ak\nsecret_key = " + canary + "\n");
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write);
    // The wrong secret in the environment makes success possible only with the one from the file.
    Result r = run(keys, {{"KESTRO_ACCESS_KEY", "canary-ak"}, {"KESTRO_SECRET_KEY", "wrong"}});
    EXPECT_EQ(r.status, 0) << r.err;
    noSecret(r);
  }
  {
    SCOPED_TRACE("a file others can read is refused");
    // Added to the 0600 set above, this gives the 0644 named in the message.
    fs::permissions(keys, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    Result r = run(keys, {});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("permissions 0644 are too open"), std::string::npos) << r.err;
    noSecret(r);
  }
  {
    SCOPED_TRACE("a damaged line is refused without showing it");
    WriteFile(keys, "access_key = canary-ak\n" + canary + "\n");
    // Back to 0600; otherwise the permissions would be the reason for the refusal, and not the
    // line.
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    Result r = run(keys, {});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
    noSecret(r);
  }
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"access_key = canary-ak\nsecret_key = " + canary + " # the photos account\n",
            "line 2: secret_key holds a blank or \"#\""},
           {"access_key = canary-ak\nsecret_key = wrong\nsecret_key = " + canary + "\n",
            "line 3: a second secret_key (give it once)"}}) {
    SCOPED_TRACE(want);
    WriteFile(keys, text);
    Result r = run(keys, {});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    noSecret(r);
  }
  {
    SCOPED_TRACE("refused by the service: the error names the key, not the secret");
    Result r = run("", {{"KESTRO_ACCESS_KEY", "canary-ak"}, {"KESTRO_SECRET_KEY", canary + "x"}});
    EXPECT_EQ(r.status, 5) << r.err;
    noSecret(r);
  }
}

}  // namespace
}  // namespace kestro::e2e
