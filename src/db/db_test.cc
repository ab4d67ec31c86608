#include "db/db.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>

namespace kestro::db {
namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/kestro-db-XXXXXX";
  return mkdtemp(tmpl);
}

TEST(LevelDBStore, GetPutDeleteAndKeysInOrder) {
  std::string dir = TempDir();
  std::unique_ptr<DB> db;
  ASSERT_FALSE(OpenFile(dir + "/s.db", &db));
  std::string v;
  EXPECT_EQ(db->Get("a", &v), ErrNotFound());
  ASSERT_FALSE(db->Put("b", "rs/10"));
  ASSERT_FALSE(db->Put("a", ""));
  ASSERT_FALSE(db->Get("a", &v));
  EXPECT_EQ(v, "");
  ASSERT_FALSE(db->Get("b", &v));
  EXPECT_EQ(v, "rs/10");
  std::vector<std::string> keys;
  ASSERT_FALSE(db->ForEachKey([&](const std::string& k) { keys.push_back(k); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(db->Delete("a"));
  EXPECT_EQ(db->Get("a", &v), ErrNotFound());
  // Many changes in one write: puts and removals.
  ASSERT_FALSE(db->Apply({{"c", "rs/1"}, {"b", std::nullopt}, {"d", "rs/2"}}));
  keys.clear();
  ASSERT_FALSE(db->ForEachKey([&](const std::string& k) { keys.push_back(k); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "d"}));
  db->Close();
  std::filesystem::remove_all(dir);
}

// The engine's notes (keys that begin with a NUL) are kept like records,
// and no walk over the records hands them out as files; a name that begins
// with byte 1 is a file's.
TEST(Stores, NotesAreKeptButNeverWalkedAsRecords) {
  std::string dir = TempDir();
  std::unique_ptr<DB> disk;
  ASSERT_FALSE(OpenFile(dir + "/s.db", &disk));
  for (DB* db : {disk.get(), NewMemory().release()}) {
    std::unique_ptr<DB> owned(db == disk.get() ? nullptr : db);
    ASSERT_FALSE(db->Put(std::string("\0note", 5), "a/b"));
    ASSERT_FALSE(db->Put("\x01odd name", "rs/1"));
    ASSERT_FALSE(db->Put("z", "rs/2"));
    std::string v;
    ASSERT_FALSE(db->Get(std::string("\0note", 5), &v));
    EXPECT_EQ(v, "a/b");
    std::vector<std::string> keys;
    ASSERT_FALSE(db->ForEachKey([&](const std::string& k) { keys.push_back(k); }));
    EXPECT_EQ(keys, (std::vector<std::string>{"\x01odd name", "z"}));
    keys.clear();
    ASSERT_FALSE(db->ForEachKeyWithPrefix("", [&](const std::string& k) { keys.push_back(k); }));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), std::string("\0note", 5)), 1)
        << "a prefix seek is the engine's own and finds its notes";
  }
  disk->Close();
  std::filesystem::remove_all(dir);
}

TEST(LevelDBStore, RecordsSurviveAProcessThatNeverClosedAndTheLockKeepsOthersOut) {
  std::string dir = TempDir();
  std::string path = dir + "/s.db";
  // ready tells the parent that the child holds the store with its record written; done lets the
  // child exit.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  // The child leaves through _exit with a code for each step that can fail; a gtest assertion here
  // would carry on into the parent's test run.
  if (pid == 0) {
    std::unique_ptr<DB> db;
    if (OpenFile(path, &db)) _exit(3);
    if (db->Put("photos/a.jpg", "sg/3x320xy9klj")) _exit(4);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(5);
    if (read(done[0], &c, 1) != 1) _exit(6);
    _exit(0);  // ends without closing the store
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::unique_ptr<DB> second;
  Error err = OpenFile(path, &second);
  ASSERT_TRUE(err) << "a second process must not open a held store";
  EXPECT_NE(err.Message().find("lock"), std::string::npos) << err.Message();
  ASSERT_EQ(write(done[1], &c, 1), 1);
  int status = 0;
  // The lock goes when the child ends, so the wait comes before the next opening.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::unique_ptr<DB> db;
  ASSERT_FALSE(OpenFile(path, &db));
  std::string v;
  ASSERT_FALSE(db->Get("photos/a.jpg", &v));
  EXPECT_EQ(v, "sg/3x320xy9klj");
  db->Close();
  std::filesystem::remove_all(dir);
}

TEST(LevelDBStore, LostRecordsAreToldAndAStoreOfAnOlderReleaseOpens) {
  std::string dir = TempDir();
  std::string path = dir + "/s.db";
  auto logOf = [&] {
    for (auto& e : std::filesystem::directory_iterator(path))
      if (e.path().extension() == ".log") return e.path().string();
    return std::string();
  };
  {
    std::unique_ptr<DB> db;
    ASSERT_FALSE(OpenFile(path, &db));
    ASSERT_FALSE(db->Put("a", "1/1"));
  }
  {
    // The log of the last run zeroed: LevelDB alone would open it empty.
    std::string log = logOf();
    ASSERT_FALSE(log.empty());
    std::ofstream(log, std::ios::trunc) << std::string(std::filesystem::file_size(log) + 64, '\0');
  }
  std::unique_ptr<DB> db;
  // The generation record sat in the zeroed log too: the store now reads as 0 while the files say
  // 1, and NextGeneration refuses because 0 is below 1.
  Error err = OpenFile(path, &db);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the state store " + path + " is damaged"), std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("--resync"), std::string::npos);

  // A store written by a release without the generation files.
  std::filesystem::remove_all(path);
  // Left behind, this file would make OpenFile report the missing directory as a lost store.
  std::filesystem::remove(path + ".generation");
  {
    std::unique_ptr<DB> first;
    ASSERT_FALSE(OpenFile(path, &first));
    ASSERT_FALSE(first->Put("b", "2/2"));
  }
  // With both files gone the known generation is 0; the store's own 1 is not below it, so the
  // store opens and moves on to 2.
  std::filesystem::remove(path + "/KESTRO-GENERATION");
  std::filesystem::remove(path + ".generation");
  ASSERT_FALSE(OpenFile(path, &db));
  std::string v;
  ASSERT_FALSE(db->Get("b", &v));
  std::vector<std::string> keys;
  ASSERT_FALSE(db->ForEachKey([&](const std::string& k) { keys.push_back(k); }));
  EXPECT_EQ(keys, std::vector<std::string>{"b"}) << "the generation is no file's record";
  db->Close();
  std::filesystem::remove_all(dir);
}

// Whatever took the store away, what it knew is not silently forgotten:
// the evidence that it existed lives beside it, and --resync (afresh)
// is the way to start again.
TEST(LevelDBStore, AStoreThatIsGoneOrDamagedStopsTheRun) {
  const std::string dir = ::testing::TempDir() + "/kestro-db-gone";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> harm;
    const char* says;
  } cases[] = {
      {"CURRENT lost", [](const std::string& p) { std::filesystem::remove(p + "/CURRENT"); },
       "missing its CURRENT file"},
      {"directory emptied",
       [](const std::string& p) {
         for (auto& e : std::filesystem::directory_iterator(p)) std::filesystem::remove_all(e);
       },
       "missing its CURRENT file"},
      {"directory gone", [](const std::string& p) { std::filesystem::remove_all(p); }, "gone"},
      {"a table damaged",
       [](const std::string& p) {
         for (auto& e : std::filesystem::directory_iterator(p)) {
           if (e.path().extension() != ".ldb") continue;
           std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(e.path()) / 3));
           f << "damage damage damage";
         }
       },
       "is damaged"},
      {"a table cut short",
       [](const std::string& p) {
         for (auto& e : std::filesystem::directory_iterator(p))
           if (e.path().extension() == ".ldb")
             std::filesystem::resize_file(e.path(), std::filesystem::file_size(e.path()) / 2);
       },
       "is damaged"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/s.db";
    // More than the store keeps in its log: some of it goes into a table.
    for (int run = 0; run < 2; run++) {
      std::unique_ptr<DB> db;
      ASSERT_FALSE(OpenFile(path, &db));
      for (int i = 0; i < 2000; i++)
        ASSERT_FALSE(db->Put("key-" + std::to_string(i) + "-" + std::to_string(run),
                             "1/1" + std::string(600, 'x')));
    }
    tc.harm(path);
    std::unique_ptr<DB> db;
    Error err = OpenFile(path, &db);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(tc.says), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("--resync"), std::string::npos) << err.Message();
    // Still refused the next time: nothing was re-created meanwhile.
    EXPECT_TRUE(OpenFile(path, &db));
    if (std::string(tc.says) != "is damaged") {
      // Afresh, as --resync asks, the store starts again.
      ASSERT_FALSE(OpenFile(path, &db, true));
      db->Close();
      db.reset();
      ASSERT_FALSE(OpenFile(path, &db));
    }
  }
  std::filesystem::remove_all(dir);
}

// What the store's directory holds: each file's name, size and times.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& d : {dir, dir + ".generation"}) {
    struct stat st;
    if (::lstat(d.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files[d] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_nsec) + " " +
                 std::to_string(st.st_ctim.tv_nsec);
  }
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    files[e.path().filename().string()] = std::to_string(st.st_size) + " " +
                                          std::to_string(st.st_mtim.tv_nsec) + " " +
                                          std::to_string(st.st_ctim.tv_nsec);
  }
  return files;
}

// A run that only reads leaves the store exactly as it was: no file made,
// grown or touched. The next write still raises the generation first.
TEST(LevelDBStore, OpeningAndReadingWritesNothing) {
  std::string dir = TempDir();
  std::string path = dir + "/s.db";
  for (int run = 0; run < 3; run++) {
    std::unique_ptr<DB> db;
    ASSERT_FALSE(OpenFile(path, &db));
    ASSERT_FALSE(db->Put("k" + std::to_string(run), "1/1"));
  }
  const auto before = Files(path);
  for (int run = 0; run < 3; run++) {
    std::unique_ptr<DB> db;
    ASSERT_FALSE(OpenFile(path, &db));
    std::string v;
    ASSERT_FALSE(db->Get("k1", &v));
    EXPECT_EQ(v, "1/1");
  }
  EXPECT_EQ(Files(path), before);
  const std::string generation = [&] {
    std::ifstream in(path + ".generation");
    std::string g;
    in >> g;
    return g;
  }();
  {
    std::unique_ptr<DB> db;
    ASSERT_FALSE(OpenFile(path, &db));
    ASSERT_FALSE(db->Put("k9", "9/9"));
  }
  std::ifstream in(path + ".generation");
  std::string raised;
  in >> raised;
  EXPECT_EQ(std::stoll(raised), std::stoll(generation) + 1);
  std::filesystem::remove_all(dir);
}

// A run killed in the middle of writing a record leaves it cut off at the
// end of the log. The next opening drops it, and the store goes on opening
// with the records written after.
TEST(LevelDBStore, ARecordCutOffAtTheEndOfTheLogHarmsNoLaterOpening) {
  std::string dir = TempDir();
  std::string path = dir + "/s.db";
  {
    std::unique_ptr<DB> db;
    ASSERT_FALSE(OpenFile(path, &db));
    ASSERT_FALSE(db->Put("whole", "1/1"));
    ASSERT_FALSE(db->Put("cut", std::string(300, 'c')));
  }
  std::string log;
  for (auto& e : std::filesystem::directory_iterator(path))
    if (e.path().extension() == ".log" && std::filesystem::file_size(e.path()) > 0)
      log = e.path().string();
  ASSERT_FALSE(log.empty());
  std::filesystem::resize_file(log, std::filesystem::file_size(log) - 100);
  for (int run = 0; run < 3; run++) {
    std::unique_ptr<DB> db;
    Error err = OpenFile(path, &db);
    ASSERT_FALSE(err) << "run " << run << ": " << err.Message();
    std::string v;
    EXPECT_FALSE(db->Get("whole", &v)) << run;
    EXPECT_EQ(db->Get("cut", &v), ErrNotFound()) << run;
    if (run > 0) {
      EXPECT_FALSE(db->Get("after" + std::to_string(run - 1), &v)) << run;
    }
    ASSERT_FALSE(db->Put("after" + std::to_string(run), "2/2"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::db
