// The storage conformance suite: what the engine relies on of every
// Destination, run against each driver (the local one, the bucket against
// the emulator, and a fan-out of two members). Every operation the engine
// calls is here: puts (replaced, failed, interrupted), deletions, moves and
// copies with their "missing" and "taken" answers, each batch operation's
// per-item results, SameMode, Preflight, and an Eigen that two openings of
// one description share (the state store is named by it). A test binary
// includes this header once and instantiates the suite with its factory:
//   INSTANTIATE_TEST_SUITE_P(Local, DestinationConformance,
//                            ::testing::Values(MyFactory()));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <atomic>

#include "etag/etag.h"
#include "proto/proto.h"

namespace kestro::testsupport {

struct DestFactory {
  std::string name;
  // The description of a fresh, empty store, each call another.
  std::function<std::string()> fresh;
  // Opens a description (as the registry would).
  std::function<errors::Error(const std::string&, std::unique_ptr<proto::Destination>*)> openDesc;
  // Whether stored entries keep permission bits (SameMode tells them).
  bool keepsModes = false;
  // A destination over a fresh, empty store.
  std::unique_ptr<proto::Destination> open() const {
    std::unique_ptr<proto::Destination> d;
    EXPECT_FALSE(openDesc(fresh(), &d)) << name;
    return d;
  }
  friend std::ostream& operator<<(std::ostream& os, const DestFactory& f) { return os << f.name; }
};

class DestinationConformance : public ::testing::TestWithParam<DestFactory> {};

inline std::string EtagOf(const std::string& s) {
  io::StringReader r(s);
  std::string out;
  etag::KetagOf(r, &out);
  return out;
}

// A reader that fails after handing out some bytes.
class BrokenReader : public io::Reader {
 public:
  explicit BrokenReader(size_t good) : good_(good) {}
  errors::Error Read(char* p, size_t n, size_t* got) override {
    if (good_ == 0) {
      *got = 0;
      return errors::Errno(EIO);
    }
    // With 100000 good bytes and reads of 32768, three reads come back full, the fourth gives 1696
    // and the fifth fails with EIO.
    size_t k = std::min(n, good_);
    std::memset(p, 'b', k);
    good_ -= k;
    *got = k;
    return {};
  }

 private:
  size_t good_;
};

TEST_P(DestinationConformance, PutStoresExactlyTheBytesUnderOddKeys) {
  auto d = GetParam().open();
  std::string big(4 * 1024 * 1024 + 1, '\0');
  // 251 does not divide 4 MiB: the byte right after the first 4 MiB is 94, not 0, so a driver that
  // starts the data over at that point stores different content.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
  struct Case {
    std::string key, content;
  } cases[] = {
      {"plain.txt", "hello"},
      {"empty", ""},
      {"dir/sub/with space #1 \"q\".bin", "nested"},
      {"-dash/\xc3\xa9t\xc3\xa9.jpg", "accents"},
      {"big/exactly4M", std::string(4 * 1024 * 1024, 'x')},
      {"big/over4M", big},
  };
  for (auto& tc : cases) {
    io::StringReader r(tc.content);
    ASSERT_FALSE(d->Put(tc.key, r, static_cast<int64_t>(tc.content.size()), "text/plain"))
        << tc.key;
  }
  // Checked only after the last Put, so a key that overwrote another one's content shows up too.
  for (auto& tc : cases) EXPECT_EQ(d->Ketag(tc.key), EtagOf(tc.content)) << tc.key;
  EXPECT_EQ(d->Ketag("absent"), "");
}

TEST_P(DestinationConformance, PutReplacesAndAFailedPutKeepsTheOldContent) {
  auto d = GetParam().open();
  io::StringReader first("first version");
  ASSERT_FALSE(d->Put("k", first, 13, ""));
  io::StringReader second("second");
  ASSERT_FALSE(d->Put("k", second, 6, ""));
  EXPECT_EQ(d->Ketag("k"), EtagOf("second"));
  // Announces 200000 bytes but breaks after 100000, so the failure comes in the middle of the
  // data.
  BrokenReader broken(100000);
  EXPECT_TRUE(d->Put("k", broken, 200000, ""));
  EXPECT_EQ(d->Ketag("k"), EtagOf("second"));
}

TEST_P(DestinationConformance, DeleteReportsMissingEntriesBare) {
  auto d = GetParam().open();
  io::StringReader r("x");
  ASSERT_FALSE(d->Put("a/b/c.txt", r, 1, ""));
  EXPECT_FALSE(d->Delete("a/b/c.txt"));
  EXPECT_EQ(d->Ketag("a/b/c.txt"), "");
  errors::Error err = d->Delete("a/b/c.txt");
  EXPECT_EQ(err, proto::ErrNoSuchEntry());
  EXPECT_EQ(err.As<errors::RecordBase>(), nullptr) << "must be the bare value";
}

// The state store of a task is named by the destination's Eigen: a second
// opening of the same description must give the same (else every record
// would be forgotten), another store another.
TEST_P(DestinationConformance, EigenIsStableAcrossOpenings) {
  const std::string desc = GetParam().fresh();
  std::unique_ptr<proto::Destination> a, b, other;
  ASSERT_FALSE(GetParam().openDesc(desc, &a));
  io::StringReader r("x");
  ASSERT_FALSE(a->Put("k", r, 1, ""));
  ASSERT_FALSE(GetParam().openDesc(desc, &b));
  EXPECT_FALSE(a->Eigen().empty());
  EXPECT_EQ(a->Eigen(), b->Eigen()) << desc;
  EXPECT_EQ(b->Ketag("k"), EtagOf("x")) << "the second opening sees the same store";
  ASSERT_FALSE(GetParam().openDesc(GetParam().fresh(), &other));
  EXPECT_NE(a->Eigen(), other->Eigen());
  EXPECT_EQ(a->Features() & ~(proto::kFeatureUtf8Keys | proto::kFeatureCopy), 0)
      << "only features the engine knows";
}

namespace conformance {
inline bool Is(const errors::Error& err, const errors::Error& kind) {
  return errors::NumberOf(err) == kind.Errno();
}
inline void PutText(proto::Destination& d, const std::string& key, const std::string& text) {
  io::StringReader r(text);
  ASSERT_FALSE(d.Put(key, r, static_cast<int64_t>(text.size()), "text/plain")) << key;
}
}  // namespace conformance

TEST_P(DestinationConformance, MovesTellMissingAndTakenNamesAndLoseNothing) {
  using conformance::Is;
  auto d = GetParam().open();
  conformance::PutText(*d, "a/one", "one");
  conformance::PutText(*d, "taken", "taken");
  ASSERT_FALSE(d->Move("a/one", "b/c/moved"));
  EXPECT_EQ(d->Ketag("a/one"), "");
  EXPECT_EQ(d->Ketag("b/c/moved"), EtagOf("one"));
  errors::Error missing = d->Move("nothing/here", "x");
  EXPECT_TRUE(Is(missing, proto::ErrNoSuchEntry())) << missing.Message();
  EXPECT_EQ(d->Ketag("x"), "");
  errors::Error taken = d->Move("b/c/moved", "taken");
  EXPECT_TRUE(Is(taken, proto::ErrEntryExists())) << taken.Message();
  EXPECT_EQ(d->Ketag("b/c/moved"), EtagOf("one")) << "a refused move keeps both";
  EXPECT_EQ(d->Ketag("taken"), EtagOf("taken"));

  // A batch answers item by item, as the single calls would.
  conformance::PutText(*d, "m1", "m1");
  conformance::PutText(*d, "m2", "m2");
  std::vector<errors::Error> out;
  d->MoveMany({{"m1", "n1"}, {"gone", "n2"}, {"m2", "taken"}}, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0]) << out[0].Message();
  EXPECT_TRUE(Is(out[1], proto::ErrNoSuchEntry())) << out[1].Message();
  EXPECT_TRUE(Is(out[2], proto::ErrEntryExists())) << out[2].Message();
  EXPECT_EQ(d->Ketag("n1"), EtagOf("m1"));
  EXPECT_EQ(d->Ketag("m1"), "");
  EXPECT_EQ(d->Ketag("m2"), EtagOf("m2"));
  EXPECT_EQ(d->Ketag("taken"), EtagOf("taken"));
}

TEST_P(DestinationConformance, CopiesAreMadeOrPlainlyUnsupported) {
  using conformance::Is;
  auto d = GetParam().open();
  conformance::PutText(*d, "orig", "original");
  conformance::PutText(*d, "taken", "taken");
  errors::Error err = d->Copy("orig", "dir/copy");
  EXPECT_EQ((d->Features() & proto::kFeatureCopy) != 0, !Is(err, errors::Errno(ENOTSUP)))
      << "the feature says whether copies are made";
  if (Is(err, errors::Errno(ENOTSUP))) {
    EXPECT_EQ(d->Ketag("dir/copy"), "");
    std::vector<errors::Error> out;
    d->CopyMany({{"orig", "c1"}}, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(Is(out[0], errors::Errno(ENOTSUP))) << out[0].Message();
    GTEST_SKIP() << GetParam().name << " makes no copies";
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d->Ketag("orig"), EtagOf("original"));
  EXPECT_EQ(d->Ketag("dir/copy"), EtagOf("original"));
  errors::Error taken = d->Copy("orig", "taken");
  EXPECT_TRUE(Is(taken, proto::ErrEntryExists())) << taken.Message();
  EXPECT_EQ(d->Ketag("taken"), EtagOf("taken"));
  std::vector<errors::Error> out;
  d->CopyMany({{"orig", "c1"}, {"gone", "c2"}, {"orig", "taken"}}, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0]) << out[0].Message();
  EXPECT_TRUE(Is(out[1], proto::ErrNoSuchEntry())) << out[1].Message();
  EXPECT_TRUE(Is(out[2], proto::ErrEntryExists())) << out[2].Message();
  EXPECT_EQ(d->Ketag("c1"), EtagOf("original"));
  EXPECT_EQ(d->Ketag("c2"), "");
}

TEST_P(DestinationConformance, BatchesOfDeletionsAndEtagsAnswerItemByItem) {
  using conformance::Is;
  auto d = GetParam().open();
  conformance::PutText(*d, "d/1", "1");
  conformance::PutText(*d, "d/2", "22");
  std::vector<std::string> etags;
  d->KetagMany({"d/1", "absent", "d/2"}, &etags);
  EXPECT_EQ(etags, (std::vector<std::string>{EtagOf("1"), "", EtagOf("22")}));
  d->MoveSourceKetags({"d/2", "absent"}, &etags);
  EXPECT_EQ(etags, (std::vector<std::string>{EtagOf("22"), ""}));
  std::string one;
  EXPECT_FALSE(d->KetagOf("d/1", &one));
  EXPECT_EQ(one, EtagOf("1"));
  EXPECT_FALSE(d->KetagOf("absent", &one)) << "a missing entry is an answer, not a failure";
  EXPECT_EQ(one, "");
  std::vector<errors::Error> out;
  d->DeleteMany({"d/1", "absent", "d/2"}, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0]) << out[0].Message();
  EXPECT_TRUE(Is(out[1], proto::ErrNoSuchEntry())) << out[1].Message();
  EXPECT_FALSE(out[2]) << out[2].Message();
  d->KetagMany({"d/1", "d/2"}, &etags);
  EXPECT_EQ(etags, (std::vector<std::string>{"", ""}));
  d->DeleteMany({}, &out);
  EXPECT_TRUE(out.empty());
}

TEST_P(DestinationConformance, SameModeAndPreflight) {
  auto d = GetParam().open();
  EXPECT_FALSE(d->Preflight()) << "a fresh store can be used";
  EXPECT_TRUE(d->SameMode("absent", 0600)) << "no copy: no question of its bits";
  conformance::PutText(*d, "k", "k");
  const bool a = d->SameMode("k", 0600), b = d->SameMode("k", 0755);
  if (GetParam().keepsModes) {
    EXPECT_FALSE(a && b) << "bits that are kept tell one mode from another";
  } else {
    EXPECT_TRUE(a && b) << "a destination that keeps no bits has no other mode";
  }
}

// The user's Ctrl-C in the middle of a large put: the put may fail (cut
// off) or have finished, but the entry is never half the new bytes.
TEST_P(DestinationConformance, AnInterruptedPutLeavesTheOldOrTheNewEntryWhole) {
  const std::string desc = GetParam().fresh();
  std::unique_ptr<proto::Destination> d, after;
  ASSERT_FALSE(GetParam().openDesc(desc, &d));
  conformance::PutText(*d, "big", "old content");
  class InterruptingReader : public io::Reader {
   public:
    InterruptingReader(proto::Destination& d, size_t size) : d_(d), left_(size) {}
    errors::Error Read(char* p, size_t n, size_t* got) override {
      size_t k = std::min(n, left_);
      std::memset(p, 'n', k);
      left_ -= k;
      sent_ += k;
      *got = k;
      if (sent_ > 5 * 1024 * 1024 && !told_.exchange(true)) d_.Interrupt();
      return {};
    }

   private:
    proto::Destination& d_;
    size_t left_, sent_ = 0;
    std::atomic<bool> told_{false};
  };
  const size_t size = 9 * 1024 * 1024;
  InterruptingReader r(*d, size);
  errors::Error err = d->Put("big", r, static_cast<int64_t>(size), "");
  // Seen as the next run sees it: an interrupted destination may refuse
  // everything from then on.
  ASSERT_FALSE(GetParam().openDesc(desc, &after));
  const std::string now = after->Ketag("big");
  if (err) {
    // A list whose members stopped at different points holds each copy
    // whole, the old at some and the new at others.
    if (now != proto::Destination::kEtagDiffers) {
      EXPECT_EQ(now, EtagOf("old content")) << err.Message();
    }
  } else {
    EXPECT_EQ(now, EtagOf(std::string(size, 'n')));
  }
}

}  // namespace kestro::testsupport
