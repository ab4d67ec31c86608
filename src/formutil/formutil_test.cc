/*
 * Checks query decoding and the binding of a form onto records. Conf gathers the field kinds in
 * one record, and the tests parse query strings into it and look at members, messages and context.
 * BadHas and BadOption carry tags that must be refused. The descriptions are function-local
 * statics because an embedding field keeps a pointer to the inner one, which must outlive it.
 */
#include "formutil/formutil.h"

#include <gtest/gtest.h>

namespace kestro::formutil {
namespace {

struct Inner {
  std::string Prefix;
  static const RecordDesc& Fields() {
    static const RecordDesc d{{MakeField("Prefix", R"(json:"prefix")", &Inner::Prefix)}};
    return d;
  }
};

// HasBucket has no tag; it is written through the "has" option of Bucket, which finds it by name.
// OtherCate is tagged for another category, so binding by "json" passes it over.
struct Conf {
  std::string Bucket;
  bool HasBucket = false;
  int64_t Threshold = 0;
  int64_t Kept = 0;
  uint8_t Small = 0;
  std::vector<std::string> Ops;
  std::vector<int32_t> Nums;
  // Being optional, this is zeroed to no value, which tells an absent key from a false one.
  std::optional<bool> Flag;
  double Ratio = 0;
  std::string Untagged;
  std::string OtherCate;
  Inner In;
  static const RecordDesc& Fields() {
    static const RecordDesc d{{
        MakeField("Bucket", R"(json:"bucket,has")", &Conf::Bucket),
        MakeField("HasBucket", "", &Conf::HasBucket),
        MakeField("Threshold", R"(json:"threshold,omitempty")", &Conf::Threshold),
        MakeField("Kept", R"(json:"kept,default")", &Conf::Kept),
        MakeField("Small", R"(json:"small")", &Conf::Small),
        MakeField("Ops", R"(json:"op")", &Conf::Ops),
        MakeField("Nums", R"(json:"n")", &Conf::Nums),
        MakeField("Flag", R"(json:"flag")", &Conf::Flag),
        MakeField("Ratio", R"(json:"ratio")", &Conf::Ratio),
        MakeField("Untagged", "", &Conf::Untagged),
        MakeField("OtherCate", R"(xml:"other")", &Conf::OtherCate),
        Embed("In", &Conf::In),
    }};
    return d;
  }
};

Form Q(std::string_view q) {
  Form f;
  EXPECT_FALSE(ParseQuery(q, &f)) << q;
  return f;
}

TEST(FormParse, BindsEveryKindAndZeroesAbsentKeys) {
  Conf c;
  // These start out nonzero so that being zeroed, kept or skipped can be told apart.
  c.Threshold = 99;
  c.Kept = 5;
  c.Untagged = "u";
  c.OtherCate = "o";
  ASSERT_FALSE(Parse(&c, Q("bucket=b&op=x&op=y&n=1&n=-2&flag=T&ratio=0.5&small=255&prefix=p%2Fq+r")));
  EXPECT_EQ(c.Bucket, "b");
  EXPECT_TRUE(c.HasBucket);
  EXPECT_EQ(c.Threshold, 0) << "absent without default zeroes";
  EXPECT_EQ(c.Kept, 5) << "absent with default keeps";
  EXPECT_EQ(c.Ops, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c.Nums, (std::vector<int32_t>{1, -2}));
  ASSERT_TRUE(c.Flag.has_value());
  EXPECT_TRUE(*c.Flag);
  EXPECT_EQ(c.Ratio, 0.5);
  EXPECT_EQ(c.Small, 255);
  EXPECT_EQ(c.Untagged, "u");
  EXPECT_EQ(c.OtherCate, "o");
  EXPECT_EQ(c.In.Prefix, "p/q r");

  // The same record is bound again, so leftovers from the first form would show. "%2B7" decodes to
  // "+7", which parses as 7; a raw "+" would become a blank and be refused.
  ASSERT_FALSE(Parse(&c, Q("kept=7&threshold=%2B7&op=z")));
  EXPECT_EQ(c.Kept, 7) << "default with key present: the form wins";
  EXPECT_EQ(c.Threshold, 7);
  EXPECT_FALSE(c.HasBucket);
  EXPECT_EQ(c.Ops, std::vector<std::string>{"z"});
  EXPECT_FALSE(c.Flag.has_value());
}

TEST(FormParse, RepeatedKeyBindsFirstToSingleField) {
  Conf c;
  ASSERT_FALSE(Parse(&c, Q("bucket=a&bucket=b")));
  EXPECT_EQ(c.Bucket, "a");
}

TEST(FormParse, ConversionFailures) {
  // An empty value is still a value, so "threshold=" goes to the converter and fails instead of
  // zeroing the field. 256 is one above what uint8_t holds, and the 1 after Nums is the index of
  // the bad element.
  struct Case {
    const char* query;
    std::string wantDetailPart;
    std::string wantMessage;
  } cases[] = {
      {"threshold=", "formutil.ParseValue: parse struct field - Threshold",
       "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"threshold=0x10", "parse struct field - Threshold",
       "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"small=256", "parse struct field - Small",
       "strconv.ParseUint: parsing \"256\": value out of range"},
      {"n=1&n=x", "formutil.ParseValue: parse slice field - Nums 1",
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"flag=yes", "parse struct field - Flag",
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
  };
  for (auto& tc : cases) {
    Conf c;
    Error err = Parse(&c, Q(tc.query));
    ASSERT_TRUE(err) << tc.query;
    // The message is that of the converter alone; the field name is found in the detail.
    EXPECT_EQ(err.Message(), tc.wantMessage) << tc.query;
    EXPECT_NE(errors::Detail(err).find(tc.wantDetailPart), std::string::npos)
        << errors::Detail(err);
  }
}

struct BadHas {
  std::string Bucket;
  static const RecordDesc& Fields() {
    static const RecordDesc d{{MakeField("Bucket", R"(json:"bucket,has")", &BadHas::Bucket)}};
    return d;
  }
};

struct BadOption {
  std::string Bucket;
  static const RecordDesc& Fields() {
    static const RecordDesc d{{MakeField("Bucket", R"(json:"bucket,required")", &BadOption::Bucket)}};
    return d;
  }
};

TEST(FormParse, TagErrors) {
  // The empty query fails too, since the flag is looked up whether or not the key is present.
  for (const char* q : {"bucket=x", ""}) {
    BadHas b;
    Error err = Parse(&b, Q(q));
    EXPECT_EQ(err.Message(), "Struct filed `HasBucket` not found or not bool") << q;
  }
  BadOption o;
  Error err = Parse(&o, Q("bucket=x"));
  EXPECT_EQ(err.Message(), "Unknown tag option: required");
  EXPECT_NE(errors::Detail(err).find("~ Parse struct field: Bucket"), std::string::npos);
  EXPECT_EQ(ParseValue(nullptr, &Conf::Fields(), {}, "json").Message(), "invalid argument");
  EXPECT_NE(errors::Detail(ParseValue(nullptr, &Conf::Fields(), {}, "json")).find("ret.type != pointer"),
            std::string::npos);
}

TEST(Query, ParseAndEncode) {
  Form f;
  // The empty pair between the two "&" is skipped, "c" gets an empty value, and "%41" decodes to
  // the key A.
  EXPECT_FALSE(ParseQuery("a=1;b=2&&c&a=3+4&%41=%2f", &f));
  EXPECT_EQ(f["a"], (std::vector<std::string>{"1", "3 4"}));
  EXPECT_EQ(f["b"], std::vector<std::string>{"2"});
  EXPECT_EQ(f["c"], std::vector<std::string>{""});
  EXPECT_EQ(f["A"], std::vector<std::string>{"/"});
  Form g;
  Error err = ParseQuery("x=%zz&y=1", &g);
  EXPECT_EQ(err.Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(g["y"], std::vector<std::string>{"1"}) << "well-formed pairs are kept";
  // Keys come out in the map's order, so a precedes b although b is given first.
  EXPECT_EQ(Encode({{"b", {"x y"}}, {"a", {"1/2", "&"}}}), "a=1%2F2&a=%26&b=x+y");
}

}  // namespace
}  // namespace kestro::formutil
