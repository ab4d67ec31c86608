#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pathutil/pathutil.h"
#include "stg/local/local.h"
#include "testsupport/conformance.h"

namespace kestro::local {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's in place and creates the directory, hence the writable array. The path
// has no trailing slash, so the tests join with "/" while Storage::Root adds its own.
std::string TempDir() {
  char tmpl[] = "/tmp/kestro-local-XXXXXX";
  return mkdtemp(tmpl);
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary that closes at the end of the statement, so the content is in the
  // file when this returns. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as "", the same as an empty one, so absence has to be checked with
// fs::exists.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

testsupport::DestFactory LocalFactory() {
  return {"local", [] { return TempDir(); },
          [](const std::string& desc, std::unique_ptr<proto::Destination>* d) {
            return OpenDest(desc, d);
          },
          true};
}

}  // namespace
}  // namespace kestro::local

namespace kestro::testsupport {
// Stands in the suite's own namespace, as the macro needs the fixture's unqualified name; hence
// the break in kestro::local.
INSTANTIATE_TEST_SUITE_P(Local, DestinationConformance, ::testing::Values(local::LocalFactory()));
}

namespace kestro::local {
namespace {

TEST(LocalOpen, DescriptionsAndModes) {
  std::string cwd = fs::current_path();
  struct Case {
    std::string desc;
    bool ok;
    std::string root;
    int64_t mode;
    std::string errPart;
  } cases[] = {
      {"local:", true, cwd + "/", 0, ""},
      {"local:symlink=follow", true, cwd + "/", 2, ""},
      {"local:base=/data&symlink=skip", true, "/data/", 1, ""},
      {"local:base=/data;symlink=skip", true, "/data/", 1, ""},
      {"local:symlink=keep&base=/a/../b/./c/", true, "/b/c/", 0, ""},
      {"local:symlink=Keep", false, "", 0, "invalid symlink Keep"},
      {"local:base=%zz", false, "", 0, "url.ParseQuery failed"},
  };
  // An absent base gives an empty root, which cleans to the working directory. Mode names are
  // matched exactly, so "Keep" is refused though "keep" is valid.
  for (auto& tc : cases) {
    std::unique_ptr<Storage> s;
    Error err = openEx(tc.desc, &s);
    EXPECT_EQ(!err, tc.ok) << tc.desc;
    if (err) {
      EXPECT_EQ(err.Message(), "invalid argument");
      // Both kinds of failure share the message "invalid argument"; the detail alone tells a bad
      // mode from a bad query.
      EXPECT_NE(errors::Detail(err).find(tc.errPart), std::string::npos) << errors::Detail(err);
      continue;
    }
    EXPECT_EQ(s->Root, tc.root) << tc.desc;
    EXPECT_EQ(s->Cfg.SymlinkMode, tc.mode) << tc.desc;
  }
  ConfigEx c;
  EXPECT_EQ(Parse("locl:base=x", &c), errors::Errno(22));

  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New("data/../data/./x/", nullptr, &s));
  EXPECT_EQ(s->Root, cwd + "/data/x/");
  EXPECT_EQ(s->Eigen(), cwd + "/data/x");
  EXPECT_EQ(s->DisplayBase(), cwd + "/data/x/");
}

TEST(LocalStorage, StatOpenAndFingerprint) {
  std::string root = TempDir();
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  WriteFile(root + "/a/Photo.JPG", std::string(1024, 'p'));
  // 2015-05-29 00:00:00.123456789 UTC
  struct timespec ts[2] = {{1432857600, 123456789}, {1432857600, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/a/Photo.JPG").c_str(), ts, 0), 0);
  proto::Entry e;
  ASSERT_FALSE(s->Stat("a/Photo.JPG", &e));
  EXPECT_EQ(e.Key, "a/Photo.JPG");
  // Size and edit time, both in base 36: 1024 = 28*36 + 16 gives "sg". The time counts 100-ns
  // units, so the last two digits of 123456789 ns are dropped.
  EXPECT_EQ(e.Etag, "sg/3x320xy9klj");
  EXPECT_EQ(s->Stat("missing", &e), proto::ErrNoSuchEntry());
  // A key names a file: a directory there (a file replaced by one) and a
  // path below a file are no entry, so the loop deletes the stale copy.
  EXPECT_EQ(s->Stat("a", &e), proto::ErrNoSuchEntry());
  EXPECT_EQ(s->Stat("a/Photo.JPG/x", &e), proto::ErrNoSuchEntry());
  EXPECT_FALSE(s->Stat("", &e)) << "the root itself is there";
  EXPECT_EQ(s->Delete("a/Photo.JPG/x"), proto::ErrNoSuchEntry()) << "below a file: nothing to delete";
  EXPECT_EQ(s->Delete("a"), proto::ErrNoSuchEntry()) << "a directory is no file";

  std::unique_ptr<io::ReadCloser> r;
  int64_t fsize;
  std::string mime;
  ASSERT_FALSE(s->Open("a/Photo.JPG", &r, &fsize, &mime));
  EXPECT_EQ(fsize, 1024);
  // Extension hands over ".JPG" as written, so the type lookup has to ignore case.
  EXPECT_EQ(mime, "image/jpeg");
  r->Close();
  Error err = s->Open("missing", &r, &fsize, &mime);
  // Unlike Stat, Open wraps the system error with the operation and the full path.
  EXPECT_EQ(err.Message(), "open " + root + "/missing: no such file or directory");
  // A size of -1 is written as an unsigned 64-bit number, 2^64 - 1, so no minus sign appears in a
  // tag.
  EXPECT_EQ(proto::EtagOf(-1, 0), "3w5e11264sgsf/0");
  EXPECT_EQ(proto::EtagOf(1000, 36), "rs/10");
  fs::remove_all(root);
}

TEST(LocalStorage, SkipModeStatSeesNothingBehindALink) {
  std::string root = TempDir();
  WriteFile(root + "/real/f", "f");
  fs::create_symlink(root + "/real", root + "/dirlink");
  fs::create_symlink(root + "/real/f", root + "/filelink");
  std::unique_ptr<Storage> skip, keep;
  Config skipCfg{"", 1};
  ASSERT_FALSE(New(root, &skipCfg, &skip));
  ASSERT_FALSE(New(root, nullptr, &keep));
  proto::Entry e;
  EXPECT_FALSE(skip->Stat("real/f", &e));
  // Skip mode compares the resolved path with root plus key: filelink resolves to real/f, which
  // differs, so the key names no entry.
  EXPECT_EQ(skip->Stat("filelink", &e), proto::ErrNoSuchEntry());
  EXPECT_EQ(skip->Stat("dirlink/f", &e), proto::ErrNoSuchEntry()) << "a link inside the path";
  EXPECT_FALSE(keep->Stat("dirlink/f", &e)) << "keep reads through links";
  EXPECT_FALSE(keep->Stat("filelink", &e));
  // A link to itself, and two that point at each other, name no file in
  // any mode (the model test found a copy kept for ever behind one).
  fs::create_symlink(root + "/self", root + "/self");
  fs::create_symlink(root + "/pong", root + "/ping");
  fs::create_symlink(root + "/ping", root + "/pong");
  for (const char* k : {"self", "ping", "self/x"}) {
    EXPECT_EQ(skip->Stat(k, &e), proto::ErrNoSuchEntry()) << k;
    EXPECT_EQ(keep->Stat(k, &e), proto::ErrNoSuchEntry()) << k;
  }
  // A link back up the tree: the walk never goes round it, so a key that
  // does names no entry, while the same file by its own path does.
  fs::create_symlink(root + "/real", root + "/real/up");
  EXPECT_FALSE(keep->Stat("real/f", &e));
  // Its parent was looked up before the new link was made, so this answer comes from the
  // remembered ones; "real/" is asked for the first time above.
  EXPECT_FALSE(keep->Stat("dirlink/f", &e));
  for (const char* k : {"real/up/f", "dirlink/up/f", "real/up/up/f"})
    EXPECT_EQ(keep->Stat(k, &e), proto::ErrNoSuchEntry()) << k;
  fs::remove_all(root);
}

TEST(LocalStorage, EmptyFileThatGrowsIsBeingEdited) {
  std::string root = TempDir();
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  WriteFile(root + "/still", "");
  std::unique_ptr<io::ReadCloser> r;
  int64_t fsize = -1;
  std::string mime;
  // The file is younger than the 100 ms pause, so Open waits, finds it still empty and accepts it.
  ASSERT_FALSE(s->Open("still", &r, &fsize, &mime));
  EXPECT_EQ(fsize, 0);
  // Just made, so it is watched for a moment, and grows meanwhile.
  WriteFile(root + "/growing", "");
  std::thread writer([&] {
    // 30 ms falls inside Open's 100 ms pause, so the second size check sees 4 bytes instead of 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ofstream(root + "/growing", std::ios::app) << "more";
  });
  EXPECT_EQ(s->Open("growing", &r, &fsize, &mime), proto::ErrFileEditing());
  writer.join();
  fs::remove_all(root);
}

// A root moved away and replaced (here by a link to another tree) is not
// followed: every operation fails as the root having changed, and neither
// tree sees a write, a read or a deletion of the other's.
TEST(LocalStorage, ARootThatStopsBeingTheOneHeldIsNeverFollowed) {
  const std::string base = TempDir(), root = base + "/root", other = base + "/other";
  WriteFile(root + "/old.txt", "mine");
  WriteFile(other + "/old.txt", "OTHER");
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  io::StringReader r1("first");
  ASSERT_FALSE(s->Put("a.txt", r1, 5, ""));
  fs::rename(root, base + "/moved");
  fs::create_directory_symlink(other, root);
  io::StringReader r2("second");
  EXPECT_TRUE(proto::IsRootChanged(s->Put("b.txt", r2, 6, "")));
  EXPECT_TRUE(proto::IsRootChanged(s->Delete("old.txt")));
  EXPECT_TRUE(proto::IsRootChanged(s->Move("old.txt", "new.txt")));
  proto::Entry e;
  // A file's absence is told only of the tree the path leads to: else the
  // files of a root moved away would look deleted.
  EXPECT_TRUE(proto::IsRootChanged(s->Stat("gone.txt", &e)));
  EXPECT_EQ(s->Stat("", &e), proto::ErrNoSuchEntry()) << "the root asked for itself is gone";
  std::unique_ptr<io::ReadCloser> reader;
  int64_t size;
  std::string mime;
  EXPECT_TRUE(proto::IsRootChanged(s->Open("old.txt", &reader, &size, &mime)));
  int walked = 0;
  Error werr = s->Walk([&](const proto::Entry*, const Error&) { walked++; });
  EXPECT_TRUE(proto::IsRootChanged(werr)) << werr.Message();
  EXPECT_TRUE(proto::IsRootChanged(s->CheckRoot()));
  EXPECT_NE(werr.Message().find("is no longer the directory this run started with"),
            std::string::npos);
  EXPECT_EQ(ReadFile(other + "/old.txt"), "OTHER");
  EXPECT_FALSE(fs::exists(other + "/b.txt"));
  EXPECT_EQ(ReadFile(base + "/moved/a.txt"), "first");
  // Put back, it is the same tree again.
  fs::remove(root);
  fs::rename(base + "/moved", root);
  io::StringReader r3("third");
  EXPECT_FALSE(s->Put("c.txt", r3, 5, ""));
  EXPECT_EQ(ReadFile(root + "/c.txt"), "third");
  fs::remove_all(base);
}

TEST(LocalStorage, PutDeleteMoveManageDirectories) {
  std::string root = TempDir();
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  io::StringReader r1("c");
  ASSERT_FALSE(s->Put("a/b/c.txt", r1, 1, ""));
  EXPECT_EQ(ReadFile(root + "/a/b/c.txt"), "c");
  io::StringReader r2("d");
  ASSERT_FALSE(s->Put("a/d.txt", r2, 1, ""));
  ASSERT_FALSE(s->Delete("a/b/c.txt"));
  EXPECT_FALSE(fs::exists(root + "/a/b"));
  EXPECT_TRUE(fs::exists(root + "/a")) << "a still holds d.txt";
  // Move makes y/z before the rename and prunes the old key's parents after it, which takes away
  // the now empty a.
  ASSERT_FALSE(s->Move("a/d.txt", "y/z/new.txt"));
  EXPECT_EQ(ReadFile(root + "/y/z/new.txt"), "d");
  EXPECT_FALSE(fs::exists(root + "/a"));
  ASSERT_FALSE(s->Delete("y/z/new.txt"));
  EXPECT_TRUE(fs::exists(root)) << "the root is never removed";
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(s->Move("nope", "x"), proto::ErrNoSuchEntry());

  WriteFile(root + "/file", "f");
  io::StringReader r3("x");
  EXPECT_TRUE(s->Put("file/inside", r3, 1, "")) << "a parent that is a file";
  fs::remove_all(root);
}

// A copy in flight into a directory whose last file is deleted meanwhile
// (as when a directory's content is replaced): the deletion finds the
// directory empty and removes it, and the copy still lands.
TEST(LocalStorage, APutOutlivesThePruningOfItsDirectory) {
  std::string root = TempDir();
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  WriteFile(root + "/d/old", "o");
  // Reads one byte, then waits until the deletion is done.
  struct Held : io::Reader {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, go = false, sent = false;
    Error Read(char* p, size_t n, size_t* got) override {
      std::unique_lock<std::mutex> lk(mu);
      if (!sent && n > 0) {
        *p = 'n';
        *got = 1;
        sent = started = true;
        cv.notify_all();
        return {};
      }
      cv.wait(lk, [&] { return go; });
      *got = 0;  // the end
      return {};
    }
  } reader;
  Error put;
  std::thread t([&] { put = s->Put("d/new", reader, 1, ""); });
  {
    std::unique_lock<std::mutex> lk(reader.mu);
    reader.cv.wait(lk, [&] { return reader.started; });
  }
  ASSERT_FALSE(s->Delete("d/old"));
  {
    std::lock_guard<std::mutex> g(reader.mu);
    reader.go = true;
    reader.cv.notify_all();
  }
  t.join();
  EXPECT_FALSE(put) << put.Message();
  EXPECT_EQ(ReadFile(root + "/d/new"), "n");
  fs::remove_all(root);
}

// The directory of the last copy is kept open a moment for the next ones:
// one removed since, or replaced by a link to another tree, is opened again
// from the root, and the copy lands in the tree, never behind the link.
TEST(LocalStorage, AKeptDirectoryRemovedOrReplacedByALinkIsOpenedAgain) {
  const std::string base = TempDir(), root = base + "/root", outside = base + "/outside";
  fs::create_directories(outside);
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  io::StringReader r1("1"), r2("2"), r3("3"), r4("4");
  ASSERT_FALSE(s->Put("a/x", r1, 1, ""));
  ASSERT_FALSE(s->Delete("a/x"));
  ASSERT_FALSE(fs::exists(root + "/a")) << "the emptied directory went";
  Error again = s->Put("a/y", r2, 1, "");
  ASSERT_FALSE(again) << again.Message();
  EXPECT_EQ(ReadFile(root + "/a/y"), "2");

  ASSERT_FALSE(s->Put("b/x", r3, 1, ""));
  fs::remove_all(root + "/b");
  fs::create_directory_symlink(outside, root + "/b");
  Error err = s->Put("b/y", r4, 1, "");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing went behind the link";
  EXPECT_FALSE(fs::is_symlink(root + "/b"));
  EXPECT_EQ(ReadFile(root + "/b/y"), "4");
  fs::remove_all(base);
}

// A source at base/src and a destination at base/dst, with the source's
// `key` opened for a copy.
struct Copying {
  std::unique_ptr<Storage> src, dst;
  std::unique_ptr<io::ReadCloser> r;
  int64_t fsize = 0;
  std::string mime;
};
void StartCopy(const std::string& base, const std::string& key, Copying* c) {
  ASSERT_FALSE(New(base + "/src", nullptr, &c->src));
  ASSERT_FALSE(New(base + "/dst", nullptr, &c->dst));
  ASSERT_FALSE(c->src->Open(key, &c->r, &c->fsize, &c->mime));
}

// A file's bytes are copied as many as it held when opened, then to its
// end: one that grew since is copied whole.
TEST(LocalStorage, ACopyOfAFileThatGrewSinceItsOpeningIsWhole) {
  const std::string base = TempDir();
  WriteFile(base + "/src/f", "0123456789");
  Copying c;
  ASSERT_NO_FATAL_FAILURE(StartCopy(base, "f", &c));
  ASSERT_EQ(c.fsize, 10);
  std::ofstream(base + "/src/f", std::ios::app) << "abcde";
  ASSERT_FALSE(c.dst->Put("f", *c.r, c.fsize, ""));
  EXPECT_EQ(ReadFile(base + "/dst/f"), "0123456789abcde");
  // And one that shrank holds what was there to read.
  ASSERT_FALSE(c.src->Open("f", &c.r, &c.fsize, &c.mime));
  fs::resize_file(base + "/src/f", 4);
  ASSERT_FALSE(c.dst->Put("g", *c.r, c.fsize, ""));
  EXPECT_EQ(ReadFile(base + "/dst/g"), "0123");
  fs::remove_all(base);
}

// Copies of every size are whole: empty, one byte, below and above the
// kernel copy's chunk; on one file system (the kernel copies) and, where
// /dev/shm is another, across two (the kernel refuses: a buffer copies).
TEST(LocalStorage, CopiesOfEverySizeAreWholeWithinAndAcrossFileSystems) {
  std::vector<std::string> bases = {TempDir()};
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) == 0 && ::stat("/tmp", &tmp) == 0 && shm.st_dev != tmp.st_dev) {
    char tmpl[] = "/dev/shm/kestro-local-XXXXXX";
    if (mkdtemp(tmpl)) bases.push_back(tmpl);
  }
  const std::string dstRoot = TempDir();
  std::unique_ptr<Storage> dst;
  ASSERT_FALSE(New(dstRoot, nullptr, &dst));
  std::string big(9 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 7919) >> 5);
  for (const std::string& base : bases) {
    std::unique_ptr<Storage> src;
    ASSERT_FALSE(New(base, nullptr, &src));
    for (size_t size : {size_t{0}, size_t{1}, size_t{300000}, big.size()}) {
      const std::string key = "f" + std::to_string(size);
      WriteFile(base + "/" + key, big.substr(0, size));
      std::unique_ptr<io::ReadCloser> r;
      int64_t fsize = 0;
      std::string mime;
      ASSERT_FALSE(src->Open(key, &r, &fsize, &mime));
      Error err = dst->Put(base.substr(1) + "/" + key, *r, fsize, "");
      ASSERT_FALSE(err) << base << " " << size << ": " << err.Message();
      EXPECT_EQ(ReadFile(dstRoot + base + "/" + key), big.substr(0, size)) << base << " " << size;
    }
    fs::remove_all(base);
  }
  fs::remove_all(dstRoot);
}

// A destination that fills up during the kernel's copy: the copy fails as
// a write with no space left, and nothing of it is left there (the file
// system is a small tmpfs of its own, which needs root to mount).
TEST(LocalStorage, ACopyOntoAFullDiskFailsAndLeavesNothing) {
  const std::string base = TempDir();
  if (::geteuid() != 0 || ::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  WriteFile(base + "/src/big", std::string(700 * 1024, 'b'));
  Copying c;
  StartCopy(base, "big", &c);
  Error err = HasFatalFailure() ? Error() : c.dst->Put("d/big", *c.r, c.fsize, "");
  EXPECT_NE(err.Message().find("write " + base + "/dst/d/big: no space left on device"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(fs::exists(base + "/dst/d")) << "no copy, and no directory made for it";
  c = Copying();  // the roots they hold
  ::umount2(base.c_str(), MNT_DETACH);
  fs::remove_all(base);
}

TEST(LocalStorage, FailedPutLeavesOldContentAndNoTemporaryFile) {
  std::string root = TempDir();
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  WriteFile(root + "/d/k", "precious");
  testsupport::BrokenReader broken(300000);
  // Put ignores the size it is given, so the error comes from the reader and not from a count that
  // falls short of 600000.
  EXPECT_EQ(s->Put("d/k", broken, 600000, ""), errors::Errno(EIO));
  EXPECT_EQ(ReadFile(root + "/d/k"), "precious");
  int entries = 0;
  for (auto& e : fs::directory_iterator(root + "/d")) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1) << "no temporary file left behind";
  fs::remove_all(root);
}

// A copy that failed after making its directories, and what it leaves in
// the way of a file that later takes the directory's name.
TEST(LocalStorage, DirectoriesWithoutFilesNeverBlockAFile) {
  std::string root = TempDir();
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  testsupport::BrokenReader broken(300000);
  EXPECT_TRUE(s->Put("d1/e/e/x", broken, 600000, ""));
  EXPECT_FALSE(fs::exists(root + "/d1")) << "the failed copy's directories are gone";

  // Left by something else (an older run, a copy killed half-way).
  fs::create_directories(root + "/d1/e/e/f");
  fs::create_directories(root + "/d1/e/g");
  io::StringReader r1("now a file");
  // The first rename fails with EISDIR; Put then removes the tree, which holds directories only,
  // and renames again.
  ASSERT_FALSE(s->Put("d1/e", r1, 10, ""));
  EXPECT_EQ(ReadFile(root + "/d1/e"), "now a file");

  // A file anywhere below keeps the directory, and the copy fails.
  WriteFile(root + "/d2/e/e/kept", "k");
  io::StringReader r2("x");
  Error err = s->Put("d2/e", r2, 1, "");
  // Put wraps the error with the path, so it is unwrapped to reach the number of the first rename,
  // which Put saved before trying to clear the directory.
  EXPECT_EQ(errors::Bare(errors::Innermost(err)).Errno(), EISDIR) << err.Message();
  EXPECT_EQ(ReadFile(root + "/d2/e/e/kept"), "k");

  // Deleting a key that is gone already prunes the empty directories.
  fs::create_directories(root + "/d3/f");
  // The parent opens but the file is missing; Delete still prunes upwards, first f and then d3,
  // and stops at the root.
  EXPECT_EQ(s->Delete("d3/f/gone"), proto::ErrNoSuchEntry());
  EXPECT_FALSE(fs::exists(root + "/d3"));
  fs::remove_all(root);
}

TEST(LocalStorage, KetagBlocks) {
  std::string root = TempDir();
  std::unique_ptr<Storage> s;
  ASSERT_FALSE(New(root, nullptr, &s));
  WriteFile(root + "/one", std::string(4194304, 'a'));
  WriteFile(root + "/two", std::string(4194305, 'a'));
  // One byte past 4 MiB switches the leading byte. The first base64 character shows its top six
  // bits: 0x16 gives 5, "F", and 0x96 gives 37, "l".
  EXPECT_EQ(s->Ketag("one")[0], 'F') << "0x16";
  EXPECT_EQ(s->Ketag("two")[0], 'l') << "0x96";
  EXPECT_EQ(s->Ketag("one").size(), 28u);
  // Ketag has no Error to return, so a file that cannot be opened or read yields an empty string.
  EXPECT_EQ(s->Ketag("missing"), "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kestro::local
