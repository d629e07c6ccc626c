/*
 * Checks how a Value reads as text, number and truth value, what survives a trip through JSON, and
 * how the path functions treat missing, non-map and empty entries.
 */
#include "common/bin_to_json/value.h"

#include <gtest/gtest.h>

namespace vek::bin {
namespace {

TEST(Value, TextOfEachKind) {
  // The uint64_t row lies above INT64_MAX, so printing it as signed would show -1. The two float
  // rows cover the fraction and the whole-number branch of Text.
  const struct {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), ""},
      {Value(true), "true"},
      {Value(int64_t{-5}), "-5"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(0.1f), "0.1"},
      {Value(2.0f), "2"},
      {Value(2.0), "2"},
      {Value(0.25), "0.25"},
      {Value("x"), "x"},
      {Value(Bytes{0x41, 0x42}), "AB"},
      {Value(List{Value(1), Value("a")}), R"([1,"a"])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(tc.v.Text(), tc.want);
  }
}

TEST(Value, LenientNumbersAndTruth) {
  EXPECT_EQ(Value("0x10").Int(), 16);
  EXPECT_EQ(Value("12.9").Int(), 12);
  // Too large a double is clamped, while the negative one on the next line wraps instead of
  // becoming 0.
  EXPECT_EQ(Value(1e300).Int(), INT64_MAX);
  EXPECT_EQ(Value(-1.0).Uint(), UINT64_MAX);
  EXPECT_EQ(Value(Bytes{1}).Int(), 0);
  EXPECT_TRUE(Value("true").Bool());
  EXPECT_TRUE(Value(int64_t{2}).Bool());
  EXPECT_FALSE(Value("false").Bool());
  EXPECT_FALSE(Value().Bool());
}

TEST(Value, JsonEdgesKeepFloat32TextAndBytes) {
  Value v(Map{{"f", Value(0.1f)},
              {"b", Value(Bytes{0, 255})},
              {"i", Value(int64_t{1})}});
  nlohmann::json j = ToJson(v);
  // Exact equality holds only because ToJson goes through the float's shortest text; plain
  // widening would fail here.
  EXPECT_EQ(j["f"].get<double>(), 0.1);
  EXPECT_TRUE(j["b"].is_binary());
  EXPECT_TRUE(j["i"].is_number_integer());
  Value back = FromJson(j);
  EXPECT_EQ(back.map()->at("b"), Value(Bytes{0, 255}));
  // The value is now a double, so its text is compared; it would not equal Value(0.1f).
  EXPECT_EQ(back.map()->at("f").Text(), "0.1");
  EXPECT_EQ(back.map()->at("i"), Value(int64_t{1}));
  // 2^63 is the smallest integer that must stay unsigned.
  EXPECT_EQ(FromJson(nlohmann::json(uint64_t{1} << 63)),
            Value(uint64_t{1} << 63));
}

// The steps share one map and build on each other, so their order matters.
TEST(CasMap, SetGetRemoveCombine) {
  Map m;
  PathSet(m, SplitPath("a.b"), Value(1));
  EXPECT_EQ(PathGet(m, SplitPath("a.b")), Value(1));
  PathSet(m, SplitPath("n"), Value(3));
  PathSet(m, SplitPath("n.x"), Value(4));  // "n" holds a number: nothing stored
  EXPECT_EQ(m.at("n"), Value(3));
  EXPECT_TRUE(PathGet(m, SplitPath("n.x")).IsNull());
  PathSet(m, SplitPath("e"), Value(Map{}));
  // An empty map on the way reads like a missing key.
  EXPECT_TRUE(PathGet(m, SplitPath("e.k")).IsNull());
  PathRemove(m, SplitPath("a.b"));
  // The emptied "a" stays as a map, which Combine then fills with "c".
  EXPECT_TRUE(m.at("a").map()->empty());

  Map other{
      {"a", Value(Map{{"c", Value(2)}})}, {"n", Value(9)}, {"z", Value(1)}};
  // Covers the three cases: "a" is merged, "n" keeps 3 instead of taking 9, and "z" is copied.
  Combine(m, other);
  EXPECT_EQ(PathGet(m, SplitPath("a.c")), Value(2));
  EXPECT_EQ(m.at("n"), Value(3));
  EXPECT_EQ(m.at("z"), Value(1));
}

}  // namespace
}  // namespace vek::bin
