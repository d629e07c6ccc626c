/*
 * Checks which texts the parser accepts, what its errors say and exactly where the nesting limit
 * lies. Refused texts are compared by code and message, since a syntax error and excess depth
 * share one code and differ only in the message. The depth tests use generated texts of several
 * shapes, and a wide but shallow list shows that the number of containers alone is no reason to
 * refuse. The last test repeats the order and limit checks for the ordered form.
 */
#include "common/utils/json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/nested_json.h"

namespace vek::utils {
namespace {

using ::vek::testing::NestedJson;
using ::vek::testing::Nesting;

// 18446744073709551615 is the largest 64-bit unsigned value. It does not fit a signed integer, so
// this row shows that it is kept exactly and not rounded to a double.
TEST(ParseJsonTest, ValidTextsAreParsed) {
  const struct {
    const char* text;
    Json want;
  } cases[] = {
      {R"({"b":[1,2.5,"x",null,true]})",
       Json{{"b", Json::array({1, 2.5, "x", nullptr, true})}}},
      {" 7 ", Json(7)},
      {R"("t")", Json("t")},
      {"null", Json()},
      {"[]", Json::array()},
      {"18446744073709551615", Json(18446744073709551615ull)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Json> got = ParseJson(c.text);
    ASSERT_TRUE(got) << got.error().ToString();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseJsonTest, InvalidTextsAreInvalidRequest) {
  // The texts are std::string so that the row with a single NUL byte keeps its length of one; as a
  // C string it would be the same as the empty row.
  const std::string cases[] = {
      "",       "{",        "[1,]",        R"({"a":1} x)", "{'a':1}",
      "nul",    "\"\xff\"", "[1] [2]",     R"({"a"})",     std::string(1, '\0'),
      "[\"a\\", "01",       R"({"a":1,})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Result<Json> got = ParseJson(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::kInvalidRequest);
    EXPECT_EQ(got.error().message, "invalid JSON");
  }
}

TEST(ParseJsonTest, CauseNeverQuotesTheText) {
  // The text breaks off inside a string, so that string is the last token read, which the
  // library's own error message would quote.
  Result<Json> got = ParseJson(R"({"password":"hunter2)");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cause.find("hunter2"), std::string::npos)
      << got.error().cause;
}

TEST(ParseJsonTest, NestingLimitCountsArraysAndObjectsTogether) {
  const struct {
    const char* name;
    Nesting shape;
  } shapes[] = {
      {"arrays", Nesting::kArrays},
      {"objects", Nesting::kObjects},
      {"mixed", Nesting::kMixed},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    // Exactly 512 levels must pass, and 513 below must fail, which pins the limit to one value for
    // each shape.
    Result<Json> at_limit = ParseJson(NestedJson(kMaxJsonDepth, s.shape));
    ASSERT_TRUE(at_limit) << at_limit.error().ToString();
    // A copy and a dump of the deepest accepted value are safe.
    Json copy = *at_limit;
    EXPECT_EQ(copy.dump(), at_limit->dump());

    // The first depth is the edge itself; the larger ones show that the answer stays the same
    // however far the text goes on.
    for (int depth : {kMaxJsonDepth + 1, 5000, 100000}) {
      SCOPED_TRACE(depth);
      Result<Json> got = ParseJson(NestedJson(depth, s.shape));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Code::kInvalidRequest);
      EXPECT_EQ(got.error().message, "JSON nested deeper than 512 levels");
    }
  }
}

TEST(ParseJsonTest, TooDeepIsRefusedBeforeTheRestIsRead) {
  // Past the limit the parser stops: the garbage after it is never seen, so
  // the answer is the depth, not a syntax error.
  std::string text = NestedJson(kMaxJsonDepth + 1, Nesting::kArrays, "@@@");
  Result<Json> got = ParseJson(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "JSON nested deeper than 512 levels");
}

TEST(ParseJsonTest, DepthIsOpenContainersNotTheirCount) {
  // Many siblings at a shallow depth are fine.
  std::string text = "[";
  // The first element has no comma before it. Each element opens two lists inside the outer one,
  // so the depth never exceeds 3 while 10001 lists are opened in total. A counter that ignored
  // closings would pass 512 early on.
  for (int i = 0; i < 5000; ++i) text += i ? ",[[]]" : "[[]]";
  text += "]";
  Result<Json> got = ParseJson(text);
  ASSERT_TRUE(got) << got.error().ToString();
  EXPECT_EQ(got->size(), 5000u);
}

TEST(ParseOrderedJsonTest, KeepsOrderAndTheSameLimit) {
  // The keys are given out of byte order on purpose: objects with sorted keys would print "a"
  // first.
  Result<nlohmann::ordered_json> got = ParseOrderedJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"z":1,"a":2})");
  // The ordered form builds a different type, so its limit is checked separately, one level past
  // the last accepted depth.
  Result<nlohmann::ordered_json> deep =
      ParseOrderedJson(NestedJson(kMaxJsonDepth + 1, Nesting::kObjects));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, Code::kInvalidRequest);
}

}  // namespace
}  // namespace vek::utils
