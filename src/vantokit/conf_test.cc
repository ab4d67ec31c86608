/*
 * Checks that SetUser puts a plain name into the User-Agent and that a refused one leaves the text
 * unchanged.
 */
#include "vantokit/conf.h"

#include <gtest/gtest.h>

namespace kestro::vantokit::conf {
namespace {

TEST(UserAgent, SetUserAcceptsOnlyPlainNames) {
  EXPECT_TRUE(UserAgent().starts_with("VantoKit/6.0.6 (linux; ")) << UserAgent();
  EXPECT_NE(UserAgent().find("; ) gcc-"), std::string::npos) << "empty user at start-up";
  ASSERT_FALSE(SetUser("kestro-3.0.20150529"));
  std::string good = UserAgent();
  EXPECT_NE(good.find("; kestro-3.0.20150529) "), std::string::npos) << good;
  // A space, a slash and non-ASCII bytes each fall outside the accepted pattern.
  for (const char* bad : {"a b", "a/b", "caf\xc3\xa9"}) {
    errors::Error err = SetUser(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "invalid user format");
    EXPECT_EQ(UserAgent(), good);
  }
  // An empty name is accepted and puts the process-wide text back to its start-up form.
  ASSERT_FALSE(SetUser(""));
  EXPECT_EQ(UserAgent(), formatUserAgent(""));
}

}  // namespace
}  // namespace kestro::vantokit::conf
