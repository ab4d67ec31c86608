/*
 * Drives one WalkedEtags from a single thread, first filling and emptying a chunk, then keeping
 * three batch answers and taking them back by key.
 */
#include "sync/walked.h"

#include <gtest/gtest.h>

namespace kestro::sync {
namespace {

TEST(WalkedEtags, ABatchAnswerIsTakenOnceAndAnUnknownOneIsNoAnswer) {
  WalkedEtags w;
  // Stops one key short of kBatchMax, so the next Add is the one that fills the chunk.
  for (size_t i = 0; i + 1 < proto::kBatchMax; i++) ASSERT_FALSE(w.Add("k" + std::to_string(i)));
  EXPECT_TRUE(w.Add("last")) << "a full chunk is to be asked for";
  EXPECT_EQ(w.TakeChunk().size(), proto::kBatchMax);
  EXPECT_TRUE(w.TakeChunk().empty()) << "taken, the next chunk starts empty";
  w.Keep({"a", "missing", "unknown"}, {"E", "", proto::Destination::kEtagUnknown});
  std::string etag;
  ASSERT_TRUE(w.Take("a", &etag));
  EXPECT_EQ(etag, "E");
  EXPECT_FALSE(w.Take("a", &etag)) << "each answer serves one attempt";
  ASSERT_TRUE(w.Take("missing", &etag)) << "held by none is an answer";
  EXPECT_EQ(etag, "");
  // Take erases the entry before comparing it, so this false also uses the answer up.
  EXPECT_FALSE(w.Take("unknown", &etag)) << "the batch could not say: asked again alone";
  EXPECT_FALSE(w.Take("never", &etag));
}

}  // namespace
}  // namespace kestro::sync
