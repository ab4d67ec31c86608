// Files that hold the same bytes as one the bucket holds already are
// copied there, not sent again: each copy is proven by the service's etag
// of it and recorded; a copy that proves to hold other bytes is sent.
#include <gtest/gtest.h>

#include <string>

#include <filesystem>

#include "etag_of.h"
#include "kestrod_process.h"
#include "mirrors.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

using testsupport::EmuProcess;

constexpr int64_t kMiB = 1 << 20;

std::string Content(int64_t size, unsigned seed) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class Duplicates : public Scenario {
 protected:
  int64_t BytesIn(const EmuProcess& emu) { return EmuGet(emu, "/_emu/stats")["bytesIn"].get<int64_t>(); }
  int Field(const Result& r, const std::string& name) {
    const std::string v = SummaryField(r.out, name);
    return v.empty() ? 0 : std::stoi(v);
  }
};

// A library of one 8 MiB file and 100 copies of it, and a second file of
// the same size with other bytes: two files' bytes go, the rest is copied.
// Copies made later (a `cp -r` between runs) are copied too.
TEST_F(Duplicates, CopiesAreMadeAtTheServiceProvenAndRecorded) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  const std::string photo = Content(8 * kMiB, 1), other = Content(8 * kMiB, 2);
  std::map<std::string, std::string> want;
  WriteFile(src + "/photo.jpg", photo);
  want["photo.jpg"] = EtagOfBytes(photo);
  WriteFile(src + "/other.jpg", other);
  want["other.jpg"] = EtagOfBytes(other);
  for (int i = 0; i < 100; i++) {
    const std::string key = "albums/" + std::to_string(i % 10) + "/copy" + std::to_string(i) + ".jpg";
    WriteFile(src + "/" + key, photo);
    want[key] = want["photo.jpg"];
  }
  const std::string task = WriteTask(emu.Dest("lib"));
  Result first = RunKestro(task, {}, {{"HOME", home}});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(Bucket(emu, "lib"), want);
  EXPECT_LE(BytesIn(emu), 2 * 8 * kMiB * 105 / 100) << first.out;
  EXPECT_EQ(Field(first, "Uploaded"), 2) << first.out;
  EXPECT_EQ(Field(first, "Copied"), 100) << first.out;

  // Recorded: the next run has nothing to do.
  const int64_t before = BytesIn(emu);
  Result again = RunKestro(task);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Field(again, "Uploaded") + Field(again, "Copied"), 0) << again.out;

  // A directory copied between runs: its files are copied at the service.
  for (int i = 0; i < 10; i++) {
    const std::string key = "backup/copy" + std::to_string(i) + ".jpg";
    WriteFile(src + "/" + key, i % 2 ? photo : other);
    want[key] = EtagOfBytes(i % 2 ? photo : other);
  }
  Result later = RunKestro(task);
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(Field(later, "Copied"), 10) << later.out;
  EXPECT_EQ(Bucket(emu, "lib"), want);
  EXPECT_LT(BytesIn(emu) - before, kMiB) << later.out;
}

// kestrod watching: a directory of ten 2 MiB files, then a `cp -r` of it.
// The copies are copied at the bucket and the service receives next to
// nothing of their bytes.
TEST_F(Duplicates, AWatchedCopyOfADirectoryIsCopiedAtTheService) {
  EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  std::map<std::string, std::string> want;
  for (int i = 0; i < 10; i++) {
    const std::string body = Content(2 * kMiB, 10 + i);
    WriteFile(src + "/dir/f" + std::to_string(i), body);
    want["dir/f" + std::to_string(i)] = want["copy/f" + std::to_string(i)] = EtagOfBytes(body);
  }
  const std::string task = WriteTask(
      emu.Dest("w"), {{"settle_time", 0.2}, {"delete_grace", 0.5}, {"rescan_interval", 0}});
  Kestrod k(home, task);
  ASSERT_TRUE(Eventually([&] { return Metric(k, "kestro_uploaded_files_total") == 10 && Idle(k); },
                         60))
      << ReadFile(k.errPath);
  const int64_t before = BytesIn(emu);
  std::filesystem::copy(src + "/dir", src + "/copy", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(Eventually([&] { return Metric(k, "kestro_copied_files_total") == 10 && Idle(k); },
                         60))
      << ReadFile(k.errPath);
  EXPECT_EQ(Bucket(emu, "w"), want);
  EXPECT_LT(BytesIn(emu) - before, 20 * kMiB / 100) << "at most 1 % of the copies' bytes";
  EXPECT_EQ(Metric(k, "kestro_uploaded_files_total"), 10);
  EXPECT_EQ(k.Stop(), 0);
}

// A service whose copies hold other bytes (badcopy=1): every copy fails
// its proof and the file is sent; what the bucket ends with is the files'
// bytes, and the note that led astray is dropped.
TEST_F(Duplicates, ACopyThatProvesOtherBytesIsSent) {
  EmuProcess emu({"--faults", "badcopy=1"});
  ASSERT_FALSE(emu.url.empty());
  const std::string photo = Content(4 * kMiB, 3);
  WriteFile(src + "/photo.jpg", photo);
  const std::string task = WriteTask(emu.Dest("lib"));
  Result first = RunKestro(task);
  ASSERT_EQ(first.status, 0) << first.err;
  std::map<std::string, std::string> want{{"photo.jpg", EtagOfBytes(photo)}};
  for (int i = 0; i < 3; i++) {
    WriteFile(src + "/c" + std::to_string(i), photo);
    want["c" + std::to_string(i)] = EtagOfBytes(photo);
  }
  const int64_t before = BytesIn(emu);
  Result r = RunKestro(task);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Bucket(emu, "lib"), want);
  EXPECT_EQ(Field(r, "Copied"), 0) << r.out;
  EXPECT_EQ(Field(r, "Uploaded"), 3) << r.out;
  EXPECT_GE(BytesIn(emu) - before, 3 * 4 * kMiB) << "each file was sent";
  EXPECT_GE(EmuGet(emu, "/_emu/stats")["routes"]["copy"]["faults"].get<int>(), 1);
}

}  // namespace
}  // namespace kestro::e2e
