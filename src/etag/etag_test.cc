/*
 * Checks the etag against fixed texts, against a fold done by hand, and for independence from how
 * the stream is cut. Small readers feed KetagOf in chosen pieces or fail midway, and a Digest with
 * blocks of 4 bytes makes block edges cheap to reach.
 */
#include "etag/etag.h"

#include <gtest/gtest.h>

namespace kestro::etag {
namespace {

// A reader that hands out its content in pieces of a fixed size.
class PieceReader : public io::Reader {
 public:
  PieceReader(std::string s, size_t piece) : s_(std::move(s)), piece_(piece) {}
  errors::Error Read(char* p, size_t n, size_t* got) override {
    // At the end of the content k is 0, which KetagOf takes as the end of the stream.
    size_t k = std::min({n, piece_, s_.size() - off_});
    std::memcpy(p, s_.data() + off_, k);
    off_ += k;
    *got = k;
    return {};
  }

 private:
  std::string s_;
  size_t piece_;
  size_t off_ = 0;
};

std::string EtagOfString(const std::string& s) {
  io::StringReader r(s);
  std::string out;
  EXPECT_FALSE(KetagOf(r, &out));
  return out;
}

TEST(Etag, KnownVectors) {
  // 4194304 bytes are still one block and print F first; one byte more folds two digests and
  // prints l.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "Fto5o-5ea0sNMlW_75VgGJCv2AcJ"},
      {"abc", "FqmZPjZHBoFquj4lcXhQwmyc0Nid"},
      {std::string(4194304, '\0'), "FivMvS848VwT631aif2dhfWV4jvD"},
      {std::string(4194305, '\0'), "lhCFgki5yzon0rjN9uJusf6qtsF6"},
  };
  for (auto& tc : cases) EXPECT_EQ(EtagOfString(tc.content), tc.want) << tc.content.size();
}

TEST(Etag, TwoFullBlocksFoldTwoDigests) {
  std::string data(8388608, 'x');
  Sha1 b;
  b.Write(data.data(), 4194304);
  auto d1 = b.Sum();  // both blocks are equal
  Sha1 fold;
  fold.Write(d1.data(), 20);
  fold.Write(d1.data(), 20);
  EXPECT_EQ(EtagOfString(data), EtagText(8388608, fold.Sum()));
  // 0x96 is 10010110 in binary; its top six bits are 37, the index of l in the alphabet.
  EXPECT_EQ(EtagOfString(data)[0], 'l') << "prefix 0x96";
}

TEST(Etag, SameEtagWhateverThePieceSize) {
  std::string data(4194304 + 12345, '\0');
  // The i / 4096 term shifts the pattern between 4096-byte runs, so the data does not simply
  // repeat every 256 bytes.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string whole = EtagOfString(data);
  for (size_t piece : {size_t(1), size_t(32 * 1024), size_t(4194304), size_t(5000000)}) {
    if (piece == 1) {
      // byte by byte straight into the digest (a reader call per byte is slow)
      Digest d;
      for (char c : data) d.Write(&c, 1);
      EXPECT_EQ(EtagText(static_cast<int64_t>(data.size()), d.Sum()), whole);
      continue;
    }
    // KetagOf asks for at most 1 MiB, so the two largest pieces both arrive as reads of that size.
    PieceReader r(data, piece);
    std::string got;
    ASSERT_FALSE(KetagOf(r, &got));
    EXPECT_EQ(got, whole) << piece;
  }
}

TEST(Etag, SumDoesNotDisturbTheState) {
  Digest d(4);
  // This folds "abcd" and leaves "ef" pending, so both hash states are in use when Sum runs.
  d.Write("abcdef", 6);
  auto s1 = d.Sum();
  EXPECT_EQ(s1, d.Sum());
  d.Write("gh", 2);  // exactly two full blocks now
  Digest e(4);
  e.Write("abcdefgh", 8);
  EXPECT_EQ(d.Sum(), e.Sum());
  EXPECT_NE(d.Sum(), s1);
}

class FailingReader : public io::Reader {
 public:
  errors::Error Read(char* p, size_t n, size_t* got) override {
    // The first read fills the buffer, so the error comes after bytes were already hashed.
    if (calls_++ == 0) {
      std::memset(p, 'a', n);
      *got = n;
      return {};
    }
    *got = 0;
    return errors::Errno(EIO);
  }
  int calls_ = 0;
};

TEST(Etag, ReadErrorIsReturnedAndNoEtagMade) {
  FailingReader r;
  std::string out = "untouched";
  auto err = KetagOf(r, &out);
  EXPECT_EQ(err, errors::Errno(EIO));
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace kestro::etag
