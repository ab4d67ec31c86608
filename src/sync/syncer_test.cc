/*
 * Tests of the sync engine run against a fake source, destination and state store, so that a
 * failure can be planted at one exact step and the result read from what the fakes hold. A test
 * fills the fakes, then either calls Startup and looks at the queue, or pushes keys itself and
 * runs Loop until the queue is closed and empty. Afterwards it compares objects, records, counters
 * and log text. Hooks on the fake destination run on worker threads in the middle of a transfer,
 * so state that they or a polling test touch meanwhile needs the fake's own lock. A few tests skip
 * the engine and call the transfer helpers or the RepeatFilter directly.
 */
#include "sync/syncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "etag/etag.h"
#include "testsupport/fakes.h"

namespace kestro::sync {
namespace {

using testsupport::FakeDB;
using testsupport::FakeDest;
using testsupport::FakeSource;

// Builds one Syncer over the fakes and keeps raw pointers to them. The Syncer owns the fakes
// through its Config, so the pointers are valid only as long as `syncer` lives. A fixture serves
// one run, because Run and RunOpen both close the queue for good.
struct Fixture {
  FakeSource* src;
  FakeDest* dest;
  FakeDB* db;
  std::unique_ptr<Syncer> syncer;
  Reporter reporter;
  std::vector<std::string> dryRun;

  explicit Fixture(bool deletable = false, bool checkExist = false, bool flat = false,
                   const std::function<void(Config&)>& tweak = nullptr) {
    Config c;
    auto s = std::make_unique<FakeSource>();
    auto d = std::make_unique<FakeDest>();
    auto b = std::make_unique<FakeDB>();
    src = s.get();
    dest = d.get();
    db = b.get();
    c.Src = std::move(s);
    c.Dest = std::move(d);
    c.Base = std::move(b);
    c.Deletable = deletable;
    c.CheckExist = checkExist;
    c.IgnoreDirStructure = flat;
    // The first repeat comes after a millisecond, so cases that use up their attempts finish
    // quickly.
    c.Retry.First = std::chrono::milliseconds(1);
    // The callback holds `this`, so the fixture must stay where it was constructed.
    c.DryRunOut = [this](const std::string& line) { dryRun.push_back(line); };
    // Runs after the defaults are set and before the Config is moved away, so a test can override
    // anything above, the retry times included.
    if (tweak) tweak(c);
    syncer = std::make_unique<Syncer>(std::move(c));
  }
  // Queues the keys, closes the queue and runs the loop to its end.
  void Run(std::vector<std::string> keys) {
    for (auto& k : keys) syncer->TaskQ().Push(k);
    // Closing before the loop starts is what lets Loop return once the keys are done. Repeats of a
    // failed key still happen, since the engine's own requeue is accepted by a closed queue, but a
    // Push from a hook would come too late; such tests use RunOpen.
    syncer->TaskQ().Close();
    syncer->Loop(reporter);
  }
  // Like Run, but the queue stays open (as in a watch) until `done` holds
  // or five seconds have passed.
  void RunOpen(std::vector<std::string> keys, const std::function<bool()>& done) {
    for (auto& k : keys) syncer->TaskQ().Push(k);
    // The loop needs a thread of its own here, as it would not return while the queue is open.
    // `done` is polled from the test's thread while workers are writing, so it has to lock the
    // fakes it reads.
    std::thread loop([&] { syncer->Loop(reporter); });
    for (int i = 0; i < 500 && !done(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    syncer->TaskQ().Close();
    loop.join();
  }
  // A fingerprint, not only the intent of an upload.
  bool Recorded(const std::string& k) {
    std::lock_guard<std::mutex> g(db->mu);
    // The count is checked first so that kv[k] cannot insert an empty record for a missing key.
    // The lock is taken here, so a caller must not hold db->mu already.
    return db->kv.count(k) > 0 && db->kv[k] != BaseFS::kIntent;
  }
  bool Intended(const std::string& k) {
    std::lock_guard<std::mutex> g(db->mu);
    return db->kv.count(k) > 0 && db->kv[k] == BaseFS::kIntent;
  }
};

// Follows one upload from end to end: object stored, fingerprint recorded as the source gave it,
// and the log lines of each step in the text users see.
TEST(Loop, UploadRecordsTheFingerprintSeenBeforeReading) {
  testsupport::LogCapture logs;
  Fixture f;
  f.src->Add("a/b.txt", "hello", "5/1");
  f.Run({"a/b.txt"});
  EXPECT_EQ(f.dest->objects["a/b.txt"], "hello");
  EXPECT_EQ(f.db->kv["a/b.txt"], "5/1");
  std::string log = logs.Text();
  EXPECT_NE(log.find("Syncing a/b.txt\n"), std::string::npos);
  EXPECT_NE(log.find("Putting a/b.txt\n"), std::string::npos);
  EXPECT_NE(log.find("Open a/b.txt: fsize: 5 mime: text/plain\n"), std::string::npos);
  // What was sent is told at the info level.
  const size_t put = log.find("Put src/a/b.txt => dest/a/b.txt\n");
  ASSERT_NE(put, std::string::npos) << log;
  // Cuts out what stands before the message on its own line, so that an [INFO] on some other line
  // cannot satisfy the check. With no newline before it the message is on the first line, and the
  // cut starts at 0.
  const size_t lineStart = log.rfind('\n', put);
  EXPECT_NE(log.substr(lineStart == std::string::npos ? 0 : lineStart, put - lineStart).find("[INFO]"),
            std::string::npos)
      << log;
  EXPECT_TRUE(f.reporter.Doing().empty()) << "after the loop nothing is in progress";
}

// Runs a single key "k" through the loop once for each situation, with a new fixture every time so
// that the counters start at zero. wantPuts and wantDeletes count calls to the destination, failed
// ones included, while wantFailed counts keys: an upload refused four times is four puts and one
// failure.
TEST(Loop, DecisionTable) {
  struct Case {
    std::string name;
    bool deletable = false, checkExist = false;
    std::function<void(Fixture&)> setup;
    std::vector<std::string> wantLogs;
    // Levels nothing is logged at (a case that must stay quiet).
    std::vector<std::string> quietAt = {};
    // Means a real fingerprint. An intent left behind does not count here and is expected through
    // wantIntent instead.
    bool wantRecorded = false;
    bool wantObject = false;  // the destination holds the key afterwards
    int wantPuts = 0;
    int wantDeletes = 0;
    int wantFailed = 0;
    bool wantIntent = false;  // the store holds the intent of an unfinished upload
  };
  std::vector<Case> cases = {
      {.name = "stat fails otherwise: dropped",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x");
         // EACCES does not say that the file is gone, so it must not lead down the deletion path;
         // the key fails without the destination being touched.
         f.src->statErrors["k"] = errors::MakePathError("stat", "/r/k", EACCES);
       },
       .wantLogs = {"[ERROR]", "Stat src/k failed: \n ==> stat /r/k: permission denied"},
       .wantRecorded = false,
       .wantObject = false,
       .wantPuts = 0,
       .wantFailed = 1},
      {.name = "gone, deletion off: nothing",
       .setup = [](Fixture& f) {
         // With deletion off both the copy and its record stay, although the file is gone.
         f.db->kv["k"] = "1/1";
         f.dest->objects["k"] = "old";
       },
       .wantLogs = {"Stat failed: no such file or directory\n"},
       .quietAt = {"[INFO]"},
       .wantRecorded = true,
       .wantObject = true,
       .wantPuts = 0},
      {.name = "gone, deletion on: deleted and forgotten",
       .deletable = true,
       .setup = [](Fixture& f) {
         f.db->kv["k"] = "1/1";
         f.dest->objects["k"] = "old";
       },
       .wantLogs = {"Deleting k\n", "Delete dest/k\n"},
       .wantRecorded = false,
       .wantObject = false,
       .wantPuts = 0,
       .wantDeletes = 1},
      {.name = "gone and already absent at the destination",
       .deletable = true,
       .setup = [](Fixture& f) { f.db->kv["k"] = "1/1"; },
       .wantLogs = {"Deleting k\n", "Delete dest/k\n"},
       .wantRecorded = false,
       .wantObject = false,
       .wantPuts = 0,
       .wantDeletes = 1},
      {.name = "gone, delete fails: re-queued",
       .deletable = true,
       .setup = [](Fixture& f) {
         f.db->kv["k"] = "1/1";
         f.dest->objects["k"] = "old";
         // The error stays in place, so all four attempts reach the destination. The record must
         // survive them, or a later run would no longer know of the copy it still has to delete.
         f.dest->deleteErr = errors::Errno(EIO);
       },
       .wantLogs = {"[WARN]", "[ERROR]", "Delete dest/k failed: \n ==> ", "deleteFile: dest.Delete failed k"},
       .wantRecorded = true,
       .wantObject = true,
       .wantPuts = 0,
       .wantDeletes = 4,
       .wantFailed = 1},
      {.name = "state read fails: dropped",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x");
         // Without a readable record the engine cannot tell whether the file changed, and it
         // counts the key as failed rather than sending it on a guess.
         f.db->getErrors["k"] = errors::New("corrupt");
       },
       .wantLogs = {"[ERROR]", "base.IsModified failed:\n ==> corrupt"},
       .wantRecorded = false,
       .wantObject = false,
       .wantPuts = 0,
       .wantFailed = 1},
      {.name = "unchanged: skipped",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x", "1/1");
         // The record alone decides: the destination holds no object in this case, and still
         // nothing is sent.
         f.db->kv["k"] = "1/1";
       },
       .wantLogs = {"Unmodified, skip k\n"},
       .wantRecorded = true,
       .wantObject = false,
       .wantPuts = 0},
      {.name = "check-exist, same content: recorded without upload",
       .checkExist = true,
       .setup = [](Fixture& f) {
         f.src->Add("k", "abc");
         // This is the content etag of "abc", so the comparison succeeds. The fake keeps etags
         // apart from objects, which is why a recorded key with no object and no puts proves that
         // nothing was sent. The next case plants the same etag against "abd" and must upload.
         f.dest->ketags["k"] = "FqmZPjZHBoFquj4lcXhQwmyc0Nid";
       },
       .wantLogs = {"Skip uploading since dest/k exists and is same as src/k", "Put src/k => dest/k\n"},
       .wantRecorded = true,
       .wantObject = false,
       .wantPuts = 0},
      {.name = "check-exist, different content: uploaded",
       .checkExist = true,
       .setup = [](Fixture& f) {
         f.src->Add("k", "abd");
         f.dest->ketags["k"] = "FqmZPjZHBoFquj4lcXhQwmyc0Nid";
       },
       .wantLogs = {"Putting k\n", "Put src/k => dest/k\n"},
       .wantRecorded = true,
       .wantObject = true,
       .wantPuts = 1},
      {.name = "check-exist, no etag at the destination: uploaded",
       .checkExist = true,
       .setup = [](Fixture& f) { f.src->Add("k", "abc"); },
       .wantLogs = {"Putting k\n"},
       .wantRecorded = true,
       .wantObject = true,
       .wantPuts = 1},
      {.name = "file being written: retried quietly, then failed",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x");
         // The open fails before the destination is asked, hence no puts. The intent is written
         // only once the source is open, hence none is left either.
         f.src->openErrors["k"] = proto::ErrFileEditing();
       },
       .wantLogs = {"[ERROR]", "Put src/k failed: the file kept changing"},
       .quietAt = {"[WARN]"},
       .wantRecorded = false,
       .wantObject = false,
       .wantPuts = 0,
       .wantFailed = 1},
      {.name = "upload fails: retried, then failed",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x");
         // Each of the four attempts gets as far as the put. The intent written before the first
         // one remains, because a put that reports failure may still have stored something.
         f.dest->putErr = errors::Errno(EIO);
       },
       .wantLogs = {"[WARN]", "[ERROR]", "Put src/k => dest/k failed:\n ==> ", "putFile: dest.Put failed k",
        " ==> input/output error"},
       .wantRecorded = false,
       .wantObject = false,
       .wantPuts = 4,
       .wantFailed = 1,
       .wantIntent = true},
      {.name = "store refuses the intent: nothing sent, failed",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x");
         // Refuses every write, and the first one is the intent. Its failure has to end the
         // attempt before any byte is sent, or an object could exist that no record knows of.
         f.db->writeFault = [](auto&, auto&) { return errors::New("store full"); };
       },
       .wantLogs = {"[ERROR]", "Recording k in the state store failed", "store full"},
       .wantRecorded = false,
       .wantObject = false,
       .wantPuts = 0,
       .wantFailed = 1},
      {.name = "store refuses the fingerprint: uploaded, failed, intent kept",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x");
         f.db->writeFault = [](auto&, const std::string& v) {
           // Lets the intent through and refuses the fingerprint that follows the upload. The
           // object is then at the destination while the store still holds the intent, so the key
           // counts as failed and is not sent a second time in this run.
           return v == BaseFS::kIntent ? Error() : errors::New("store full");
         };
       },
       .wantLogs = {"[ERROR]", "Recording k in the state store failed", "store full"},
       .wantRecorded = false,
       .wantObject = true,
       .wantPuts = 1,
       .wantFailed = 1,
       .wantIntent = true},
      {.name = "store refuses to forget: deleted, failed",
       .deletable = true,
       .setup = [](Fixture& f) {
         f.db->kv["k"] = "1/1";
         f.dest->objects["k"] = "old";
         // The fault also hits the removal of the record. The copy is gone but "1/1" stays, so the
         // key is reported as failed even though the deletion itself worked.
         f.db->writeFault = [](auto&, auto&) { return errors::New("store read-only"); };
       },
       .wantLogs = {"Delete dest/k\n", "[ERROR]", "Recording k in the state store failed"},
       .wantRecorded = true,
       .wantObject = false,
       .wantPuts = 0,
       .wantDeletes = 1,
       .wantFailed = 1},
      {.name = "upload fails once: converges in the same run",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x");
         // One refusal, then success: two puts, a warning for the first, and no failed key at the
         // end.
         f.dest->failFirstPuts = 1;
       },
       .wantLogs = {"[WARN]", "Put src/k => dest/k\n"},
       .quietAt = {"[ERROR]"},
       .wantRecorded = true,
       .wantObject = true,
       .wantPuts = 2,
       .wantFailed = 0},
      {.name = "unreadable source file: failed at once",
       .setup = [](Fixture& f) {
         f.src->Add("k", "x");
         // Permission denied on opening is not worth repeating, unlike the EIO cases above: the
         // key fails on its first attempt, so no warning about a later try may appear.
         f.src->openErrors["k"] = errors::MakePathError("open", "/r/k", EACCES);
       },
       .wantLogs = {"[ERROR]", "Put src/k => dest/k failed:\n ==> open /r/k: permission denied"},
       .quietAt = {"[WARN]"},
       .wantRecorded = false,
       .wantObject = false,
       .wantPuts = 0,
       .wantFailed = 1},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LogCapture logs;
    Fixture f(tc.deletable, tc.checkExist);
    tc.setup(f);
    f.Run({"k"});
    std::string log = logs.Text();
    for (auto& w : tc.wantLogs) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
    for (auto& w : tc.quietAt) EXPECT_EQ(log.find(w), std::string::npos) << w << "\n" << log;
    EXPECT_EQ(f.Recorded("k"), tc.wantRecorded);
    EXPECT_EQ(f.dest->objects.count("k") > 0, tc.wantObject);
    EXPECT_EQ(f.dest->puts, tc.wantPuts);
    EXPECT_EQ(f.dest->deletes, tc.wantDeletes);
    EXPECT_EQ(f.syncer->Stats().failed, tc.wantFailed);
    EXPECT_EQ(f.Intended("k"), tc.wantIntent);
  }
}

// Hashing a source file means reading all of it, so the destination's etag has to be asked for
// first and its absence must settle the answer. The planted open error and the count of opens
// would both show a read.
TEST(Loop, CheckExistNeverOpensTheSourceWithoutADestinationEtag) {
  Fixture f(false, true);
  f.src->Add("k", "abc");
  f.src->openErrors["k"] = errors::New("must not open");
  EXPECT_FALSE(hasSameFileOnDest(*f.src, *f.dest, "k", "k"));
  EXPECT_EQ(f.src->opens, 0);
}

TEST(Loop, ADestinationThatRefusesEverythingStopsTheRun) {
  for (Error cause : {proto::ErrAuthFailed(), proto::ErrUnreachable()}) {
    testsupport::LogCapture logs;
    Fixture f;
    std::vector<std::string> keys;
    for (int i = 0; i < 20; i++) {
      keys.push_back("k" + std::to_string(i));
      f.src->Add(keys.back(), "x");
    }
    // The cause is wrapped with a message and a detail, so the engine has to recognise it through
    // the wrapping. The detail must also reach the user, which the check on "(401 bad token)"
    // below makes sure of.
    f.dest->putErr = errors::Info(cause, "refused").Detail(errors::New("401 bad token"));
    f.Run(keys);
    // Three in a row stop it; the other workers may have one each in flight.
    EXPECT_LE(f.dest->puts, 6) << "a few attempts, not one per file";
    Outcome o = f.syncer->Result();
    ASSERT_TRUE(o.Stopped);
    EXPECT_NE(o.Stopped.Message().find("(401 bad token)"), std::string::npos)
        << o.Stopped.Message();
  }
  // Failures of other kinds never stop the run.
  Fixture f;
  for (int i = 0; i < 5; i++) f.src->Add("k" + std::to_string(i), "x");
  f.dest->putErr = errors::Errno(EIO);
  f.Run({"k0", "k1", "k2", "k3", "k4"});
  EXPECT_FALSE(f.syncer->Result().Stopped);
  EXPECT_EQ(f.syncer->Stats().failed, 5);
  EXPECT_EQ(f.dest->puts, 20) << "four attempts each";
}

TEST(Loop, DryRunTellsAndChangesNothing) {
  Fixture f(true, false, false, [](Config& c) { c.DryRun = true; });
  f.src->Add("new", "12345");
  f.db->kv["gone"] = "1/1";
  f.dest->objects["gone"] = "old";
  f.Run({"new", "gone"});
  EXPECT_EQ(f.dryRun, (std::vector<std::string>{"would upload new (5 bytes)", "would delete gone"}));
  EXPECT_EQ(f.dest->puts, 0);
  EXPECT_EQ(f.dest->deletes, 0);
  // Compares the whole store, so an intent written for "new" would show up here as well as a lost
  // record of "gone".
  EXPECT_EQ(f.db->kv, (std::map<std::string, std::string>{{"gone", "1/1"}}));
}

TEST(Transfer, KeyOfAndFlattening) {
  EXPECT_EQ(keyOf("dir/sub/file.txt", true), "file.txt");
  EXPECT_EQ(keyOf("file.txt", true), "file.txt");
  // A key that ends in a slash has nothing after it, so flattening leaves an empty name.
  EXPECT_EQ(keyOf("dir/", true), "");
  EXPECT_EQ(keyOf("dir/sub/file.txt", false), "dir/sub/file.txt");

  // With flattened names both files map to the destination key x.txt, so the second upload
  // replaces the first without an error.
  Fixture f(true, false, true);
  f.src->Add("a/x.txt", "A");
  f.src->Add("b/x.txt", "B");
  f.Run({"a/x.txt", "b/x.txt"});
  EXPECT_EQ(f.dest->objects["x.txt"], "B") << "the later one overwrites";
}

TEST(Transfer, PutFileReturnsFileEditingUnwrappedAndDeleteOfAbsentSucceeds) {
  testsupport::LogCapture logs;
  FakeSource src;
  FakeDest dest;
  src.Add("k", "x");
  src.openErrors["k"] = proto::ErrFileEditing();
  Error err = putFile(src, dest, "k", "k");
  // The sentinel has to come back bare, because it is compared by equality; wrapping it in an
  // ErrorInfo, as other failures are, would hide it.
  EXPECT_EQ(err, proto::ErrFileEditing());
  EXPECT_EQ(err.As<errors::ErrorInfo>(), nullptr);
  EXPECT_FALSE(deleteFile(dest, "absent"));
  EXPECT_EQ(logs.Count("Deleting absent\n"), 1);
  src.openErrors.clear();
  src.Add("empty", "");
  // An empty file has an etag of its own, which keeps it distinct from the "" returned for a file
  // that cannot be read.
  EXPECT_EQ(calSrcKetag(src, "empty"), "Fto5o-5ea0sNMlW_75VgGJCv2AcJ");
  EXPECT_EQ(calSrcKetag(src, "missing"), "");
}

TEST(Startup, QueuesChangedEntriesInWalkOrder) {
  Fixture f;
  f.src->Add("c", "1", "1/1");
  f.src->Add("a", "2", "1/2");
  f.src->Add("b", "3", "1/3");
  // An order that is not alphabetical, so a sorted queue would fail the test. "a" drops out
  // because its record matches, which leaves c and b in the order they were walked.
  f.src->walkOrder = {"c", "a", "b"};
  f.db->kv["a"] = "1/2";
  EXPECT_FALSE(f.syncer->Startup());
  std::vector<std::string> q;
  // The loop is not started in this test, so the keys Startup pushed are all still in the queue
  // when it is looked at.
  f.syncer->TaskQ().StopWorld([&](const StatInfo& i) {
    for (auto& k : i.Queue) q.push_back(k);
  });
  EXPECT_EQ(q, (std::vector<std::string>{"c", "b"}));
}

TEST(Startup, EntryErrorsAreLoggedAndTheWalkGoesOn) {
  testsupport::LogCapture logs;
  Fixture f;
  f.src->Add("a", "1");
  f.src->walkEntryErrors = {errors::New("bad entry")};
  // Two different faults in one scan: an entry the walk could not read, and a record the store
  // could not give. Both are logged, Startup still reports success, and "a" is not queued since
  // nobody knows whether it changed.
  f.db->getErrors["a"] = errors::New("corrupt");
  EXPECT_FALSE(f.syncer->Startup());
  EXPECT_EQ(logs.Count("Walk failed:  ==> bad entry\n"), 1);
  EXPECT_EQ(logs.Count("base.IsModified failed:  ==> corrupt\n"), 1);
  EXPECT_EQ(f.syncer->TaskQ().Len(), 0);
}

// A one-shot run queues what changed and deletes what vanished (by
// batches, at the end of the walk), but only after a complete walk.
TEST(Startup, DeletionOnlyAfterACompleteWalk) {
  struct Case {
    std::string name;
    bool deletable;
    Error walkErr;
    bool entryError;
    std::vector<std::string> wantDeleted;
  } cases[] = {
      {"complete walk", true, {}, false, {"delete gone"}},
      {"deletion off", false, {}, false, {}},
      {"walk failed", true, errors::New("src must be a directory"), false, {}},
      {"walk reported a bad entry", true, {}, true, {}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LogCapture logs;
    Fixture f(tc.deletable);
    f.src->Add("kept", "k", "1/1");
    f.src->Add("new", "n", "1/2");
    f.src->Add("ignored", "i", "1/3");
    f.src->walkOrder = {"kept", "new"};  // "ignored" exists but is not walked
    // Two recorded keys are missing from the walk, and only one of them has left the source.
    // "ignored" still exists there, so absence from the walk alone must not get its copy deleted
    // or its record dropped.
    f.db->kv = {{"kept", "1/1"}, {"gone", "1/9"}, {"ignored", "1/3"}};
    f.src->walkErr = tc.walkErr;
    if (tc.entryError) f.src->walkEntryErrors = {errors::New("bad")};
    // The result is left unchecked because the table includes a walk that fails.
    f.syncer->Startup();
    std::vector<std::string> q;
    f.syncer->TaskQ().StopWorld([&](const StatInfo& i) {
      for (auto& k : i.Queue) q.push_back(k);
    });
    // The new file is queued in every case, also after a broken walk: incomplete knowledge holds
    // back deletions, not uploads.
    EXPECT_EQ(q, std::vector<std::string>{"new"});
    // The loop has not run, so these operations were made by Startup itself.
    EXPECT_EQ(f.dest->ops, tc.wantDeleted);
    // What was deleted is no longer recorded; the rest is.
    EXPECT_EQ(f.db->kv.count("gone"), tc.wantDeleted.empty() ? 1u : 0u);
    EXPECT_EQ(f.db->kv.count("ignored"), 1u);
  }
}

// Five files are recorded and `walked` of them still exist. With three left, two vanished and a
// limit of 2 lets them go; with two left, three vanished and none is deleted, not even the first
// two. An empty source is held back unless the limit covers all five.
TEST(Startup, DeletionGuards) {
  struct Case {
    std::string name;
    int walked;  // how many of the recorded files still exist
    int64_t maxDelete;
    size_t wantDeleted;
    bool wantHeld;
  } cases[] = {
      {"within the limit", 3, 2, 2, false},
      {"over the limit", 2, 2, 0, true},
      {"empty source", 0, -1, 0, true},
      {"empty source, limit too small", 0, 4, 0, true},
      {"empty source, limit covers all", 0, 5, 5, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LogCapture logs;
    Fixture f(true, false, false, [&](Config& c) { c.MaxDelete = tc.maxDelete; });
    for (int i = 0; i < 5; i++) {
      std::string k = "f" + std::to_string(i);
      f.db->kv[k] = "1/1";
      if (i < tc.walked) f.src->Add(k, "x", "1/1");
    }
    EXPECT_FALSE(f.syncer->Startup());
    EXPECT_EQ(f.dest->deletes, static_cast<int>(tc.wantDeleted));
    EXPECT_EQ(!f.syncer->Result().DeletionsHeld.empty(), tc.wantHeld);
    if (tc.wantHeld) {
      // Holding deletions is told once for the run, not once for each file held.
      EXPECT_EQ(logs.Count("[ERROR]"), 1) << logs.Text();
    }
  }
}

TEST(RepeatFilter, TellsACauseOnceAWindowThenCountsTheRest) {
  using namespace std::chrono_literals;
  // Times are passed in rather than read from the clock, so a minute's window is tested without
  // waiting.
  RepeatFilter f(60s);
  auto t0 = RepeatFilter::Clock::now();
  EXPECT_TRUE(f.Allow("connection refused", t0));
  // The last of these falls 12 seconds after t0, well inside the window, so all 120 are suppressed
  // and counted.
  for (int i = 1; i <= 120; i++) EXPECT_FALSE(f.Allow("connection refused", t0 + i * 100ms));
  EXPECT_TRUE(f.Allow("401 bad token", t0 + 1s)) << "another cause is told at once";
  EXPECT_TRUE(f.Allow("connect to 127.0.0.1 port 9 after 0 ms", t0));
  EXPECT_FALSE(f.Allow("connect to 127.0.0.1 port 9 after 12 ms", t0 + 1s))
      << "the same cause with other numbers";
  EXPECT_TRUE(f.Due(t0 + 59s).empty()) << "the window has not passed";
  // The text reported is the one first seen, with "0 ms", though the repeat said "12 ms". The
  // refused token was told once and has no repeats, so it is left out.
  EXPECT_EQ(f.Due(t0 + 61s),
            (std::vector<std::string>{
                "connect to 127.0.0.1 port 9 after 0 ms: failed 1 more time in the last minute",
                "connection refused: failed 120 more times in the last minute"}))
      << "a cause told only once has nothing to add";
  EXPECT_TRUE(f.Allow("connection refused", t0 + 62s)) << "a new window starts";
  EXPECT_FALSE(f.Allow("connection refused", t0 + 63s));
  // Passing true asks for the counts without waiting for the window to end: only two seconds have
  // gone by since it began. They are handed out once, so the call after this one finds nothing.
  EXPECT_EQ(f.Due(t0 + 64s, true),
            std::vector<std::string>{"connection refused: failed 1 more time in the last minute"});
  EXPECT_TRUE(f.Due(t0 + 200s, true).empty());
}

TEST(Loop, OnlyDestinationFailuresCountAsTheDestinationFailing) {
  struct {
    const char* name;
    bool sourceFails;
    bool failing;
  } cases[] = {{"unreadable source file", true, false}, {"refused upload", false, true}};
  for (auto& c : cases) {
    Fixture f;
    f.src->Add("a", "x");
    if (c.sourceFails) {
      f.src->openErrors["a"] = errors::MakePathError("open", "a", EACCES);
    } else {
      f.dest->putErr = errors::Errno(EIO);
    }
    f.Run({"a"});
    EXPECT_EQ(f.syncer->Stats().failed, 1) << c.name;
    EXPECT_NE(f.syncer->Stats().LastError(), "") << c.name;
    // Both cases fail the key and leave an error text, but only the refused upload may start the
    // failing time. An unreadable local file says nothing about the destination.
    EXPECT_EQ(f.syncer->Stats().failingSinceNs != 0, c.failing) << c.name;
  }
}

// A key whose attempt failed and that then vanished before it was ever
// stored owes nothing: it must not count as failing for ever (a watch would
// never look idle, and its status would show a failure nobody can mend).
TEST(Loop, AFailedKeyThatVanishesIsNoLongerFailing) {
  // A vanished file takes a different path with deletion on than with it off, and both have to
  // clear the failure.
  for (bool deletable : {false, true}) {
    Fixture f(deletable);
    f.src->Add("a", "x");
    f.dest->failFirstPuts = 1;
    // The file disappears during the one put that is refused, so the repeat finds no source file
    // and no fingerprint, only an intent. The hook runs on a worker, hence the lock around the
    // source's files.
    f.dest->onPut = [&](const std::string&) {
      std::lock_guard<std::mutex> g(f.src->mu);
      f.src->files.erase("a");
    };
    f.Run({"a"});
    EXPECT_EQ(f.syncer->Stats().failingKeys, 0) << "deletable " << deletable;
    EXPECT_EQ(f.syncer->Stats().failed, 0) << "deletable " << deletable;
    EXPECT_TRUE(f.dest->objects.empty());
  }
}

TEST(Workers, TheInvariantsOfParallelTransfers) {
  using namespace std::chrono_literals;
  // The returned function outlives this call, so it keeps its own copy of `n`.
  auto transfers = [](int n) { return [n](Config& c) { c.Transfers = n; }; };
  {
    SCOPED_TRACE("a key edited while it is sent is sent again, ending in the latest content");
    Fixture f(true, false, false, transfers(4));
    f.src->Add("k", "v1", "2/1");
    std::atomic<int> calls{0};
    f.dest->onPut = [&](const std::string&) {
      // Only the first put edits the file; editing on every put would queue the key again without
      // end. The push arrives while "k" is being worked on, so the queue has to keep it for
      // afterwards instead of dropping it or starting a second worker on it.
      if (calls++ == 0) {
        f.src->Add("k", "v2 longer", "9/2");
        f.syncer->TaskQ().Push("k");  // what the change feed does
      }
    };
    f.RunOpen({"k"}, [&] {
      std::lock_guard<std::mutex> g(f.db->mu);
      auto it = f.db->kv.find("k");
      // Waits for the second fingerprint. The first upload may record "2/1", and stopping at that
      // would close the queue too early.
      return it != f.db->kv.end() && it->second == "9/2";
    });
    EXPECT_EQ(f.dest->objects["k"], "v2 longer");
    EXPECT_EQ(f.db->kv["k"], "9/2");
    EXPECT_EQ(f.dest->puts, 2);
  }
  {
    SCOPED_TRACE("a deletion racing the upload of the same key ends with neither copy nor record");
    Fixture f(true, false, false, transfers(4));
    f.src->Add("k", "v1");
    f.dest->onPut = [&](const std::string&) {
      std::lock_guard<std::mutex> g(f.src->mu);
      // erase returns 0 once the file is gone, so the hook pushes the key a single time. The
      // engine may queue it again itself when it finds the file missing after writing the record,
      // which is why more than one deletion is accepted below.
      if (f.src->files.erase("k")) f.syncer->TaskQ().Push("k");
    };
    f.RunOpen({"k"}, [&] {
      std::lock_guard<std::mutex> g(f.dest->mu);
      return f.dest->ops.size() >= 2;
    });
    EXPECT_EQ(f.dest->objects.count("k"), 0u);
    EXPECT_FALSE(f.Recorded("k"));
    // The upload, then the deletion (perhaps told twice), never at once.
    ASSERT_GE(f.dest->ops.size(), 2u);
    EXPECT_EQ(f.dest->ops[0], "put k");
    for (size_t i = 1; i < f.dest->ops.size(); i++) EXPECT_EQ(f.dest->ops[i], "delete k");
  }
  {
    SCOPED_TRACE("a slow or failing key does not hold up the other workers");
    Fixture f(false, false, false, transfers(4));
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> others{0};
    f.dest->putErrors["bad"] = errors::Errno(EIO);
    f.dest->onPut = [&](const std::string& key) {
      if (key == "slow") {
        std::unique_lock<std::mutex> lk(mu);
        // The time limit keeps a broken engine from hanging the test. It is longer than the five
        // seconds the polling below may take, so "slow" is still stuck when the others are
        // counted.
        cv.wait_for(lk, 10s, [&] { return release; });
      } else if (key != "bad") {
        others++;
      }
    };
    std::vector<std::string> keys = {"slow", "bad"};
    f.src->Add("slow", "s");
    f.src->Add("bad", "b");
    for (int i = 0; i < 30; i++) {
      keys.push_back("k" + std::to_string(i));
      f.src->Add(keys.back(), "x");
    }
    std::thread loop([&] { f.Run(keys); });
    for (int i = 0; i < 500 && others < 30; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(others, 30) << "every other key went while one was stuck";
    {
      // `release` is changed under the mutex the waiting worker checks it with, so the wake-up
      // cannot slip in between its check and its sleep.
      std::lock_guard<std::mutex> g(mu);
      release = true;
    }
    cv.notify_all();
    loop.join();
    EXPECT_EQ(f.syncer->Stats().failed, 1);
    // The 30 ordinary keys and "slow"; "bad" used up its attempts and left no object.
    EXPECT_EQ(f.dest->objects.size(), 31u);
  }
  {
    SCOPED_TRACE("one transfer: operations in the queue's order");
    Fixture f(true, false, false, transfers(1));
    std::vector<std::string> keys, want;
    for (int i = 0; i < 20; i++) {
      keys.push_back("k" + std::to_string(i));
      // Every third key, from k0 to k18, is a deletion: seven of them among thirteen uploads.
      // `want` grows in step with `keys`, so with one worker the operations must match the order
      // of the pushes, with neither kind moved ahead of the other.
      if (i % 3 == 0) {
        f.dest->objects[keys.back()] = "old";  // vanished from the source
        f.db->kv[keys.back()] = "3/1";           // and recorded: its copy is ours
        want.push_back("delete " + keys.back());
      } else {
        f.src->Add(keys.back(), "x");
        want.push_back("put " + keys.back());
      }
    }
    f.Run(keys);
    EXPECT_EQ(f.dest->ops, want);
  }
}

}  // namespace
}  // namespace kestro::sync
