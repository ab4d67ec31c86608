/*
 * Checks ContentType against known rows, then parses the embedded table itself to check the form
 * those lookups rely on.
 */
#include "mime/mime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestro::mime {
namespace {

// Besides plain hits, the rows pin the folding of letter case (.Ogg), the tie between two types
// (.ogg), and the empty result for an unknown extension or one without its dot.
TEST(Mime, TellingRows) {
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".txt", "text/plain"},
      {".h", "text/plain"},
      {".c", "text/x-c"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".js", "application/javascript"},
      {".gz", "application/x-compressed"},
      {".mp4", "video/mp4"},
      {".mpg", "audio/mpeg"},
      {".mpeg", "video/mpeg"},
      {".ts", "video/MP2T"},
      {".ogg", "application/ogg"},
      {".Ogg", "application/ogg"},
      {".pyc", "applicaiton/x-bytecode.python"},
      {".ipa", "application/octet-stream"},
      {".bin", "application/octet-stream"},
      {".o", "application/octet-stream"},
      {".apk", "application/vnd.android.package-archive"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".JPG", "image/jpeg"},
      {".md", ""},
      {"", ""},
      {".no-such-extension", ""},
      {"jpg", ""},
  };
  for (auto& tc : cases) EXPECT_EQ(ContentType(tc.ext), tc.want) << tc.ext;
}

TEST(Mime, EmbeddedTableIsWellFormed) {
  auto conf = RmimeConf();
  ASSERT_FALSE(conf.empty());
  EXPECT_EQ(conf[0], '\n');
  auto j = nlohmann::json::parse(conf);
  std::string prev;
  size_t exts = 0;
  for (auto& [type, list] : j.items()) {
    // The default json object keeps its keys sorted, so types arrive in ascending order whatever
    // their order in the text; the empty starting value also rejects an empty type name.
    EXPECT_LT(prev, type);
    prev = type;
    for (auto& e : list) {
      auto s = e.get<std::string>();
      EXPECT_EQ(s[0], '.') << type;
      // ContentType lower-cases only the query, so an upper-case letter in the table would make
      // that extension unreachable.
      for (char c : s) EXPECT_FALSE(c >= 'A' && c <= 'Z') << s;
      exts++;
    }
  }
  EXPECT_GT(exts, 900u);
  // .ogg is claimed twice; the tie goes to the byte-wise smaller type.
  EXPECT_NE(conf.find("\"audio/ogg\""), std::string_view::npos);
}

}  // namespace
}  // namespace kestro::mime
