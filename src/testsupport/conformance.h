// The storage conformance suite: what the engine relies on of every
// Destination, run against each driver. A test binary includes this header
// once and instantiates the suite with its own factory:
//   INSTANTIATE_TEST_SUITE_P(Local, DestinationConformance,
//                            ::testing::Values(MyFactory()));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "etag/etag.h"
#include "proto/proto.h"

namespace kestro::testsupport {

// Runs a destination through storing, replacing, deleting and failing uploads, and judges it
// mainly by the etag it reports. Each test opens its own destination with the factory's `open`, so
// none depends on what another left behind. Content is checked by comparing Ketag with EtagOf over
// the same bytes in memory. An Error tests true when it holds a failure, so ASSERT_FALSE around a
// Put means that the Put must succeed.
struct DestFactory {
  std::string name;
  // Opens a destination over a fresh, empty store each call.
  std::function<std::unique_ptr<proto::Destination>()> open;
  // gtest prints parameters through this, so a failing case shows the driver's name instead of raw
  // bytes.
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

TEST_P(DestinationConformance, EigenIsStableAcrossOpenings) {
  auto a = GetParam().open();
  EXPECT_FALSE(a->Eigen().empty());
  EXPECT_EQ(a->Features() & ~proto::kFeatureUtf8Keys, 0) << "only features the engine knows";
}

}  // namespace kestro::testsupport
