/*
 * Checks the lenient conversions of Var through tables of inputs with the wanted result, then
 * through single cases for text, list and map. Each table loop traces the input as JSON, so a
 * failure names the value that broke. No state is shared between the tests.
 */
#include "common/core/var.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

TEST(VarTest, IntegerRules) {
  // A text must be a number as a whole: "12abc" gives 0, not 12. The sign is read before the
  // hexadecimal prefix, so "-0x10" is -16, and "1e3" counts as a decimal fraction worth 1000.
  const struct {
    Var in;
    int64_t want;
  } cases[] = {
      {Var(), 0},
      {Var(true), 1},
      {Var(false), 0},
      {Var(3.9), 3},
      {Var(-3.9), -3},
      {Var("42"), 42},
      {Var("+42"), 42},
      {Var("-42"), -42},
      {Var("0x1F"), 31},
      {Var("0X1f"), 31},
      {Var("-0x10"), -16},
      {Var("12.75"), 12},
      {Var("-12.75"), -12},
      {Var("1e3"), 1000},
      {Var("abc"), 0},
      {Var("12abc"), 0},
      {Var(""), 0},
      {Var(Json::array({1})), 0},
      {Var(Json::object({{"a", 1}})), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.json().dump());
    EXPECT_EQ(c.in.Int64(), c.want);
  }
  // This is 2^64 - 1, beyond the int64 range, so the unsigned reading needs a path of its own.
  EXPECT_EQ(Var("18446744073709551615").Uint64(), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(Var("2.5").Float64(), 2.5);
  EXPECT_DOUBLE_EQ(Var("0x10").Float64(), 16);
}

TEST(VarTest, TruthRules) {
  // An empty list is true although it holds nothing, because falsehood is limited to no value,
  // false, zero and a few texts.
  const struct {
    Var in;
    bool want;
  } cases[] = {
      {Var(), false},     {Var(false), false}, {Var(0), false},
      {Var(0.0), false},  {Var(""), false},    {Var("0"), false},
      {Var("no"), false}, {Var("OFF"), false}, {Var("False"), false},
      {Var(true), true},  {Var(2), true},      {Var("yes"), true},
      {Var("1"), true},   {Var("x"), true},    {Var(Json::array()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.json().dump());
    EXPECT_EQ(c.in.Bool(), c.want);
  }
}

TEST(VarTest, TextRules) {
  EXPECT_EQ(Var().String(), "");
  EXPECT_EQ(Var(12).String(), "12");
  EXPECT_EQ(Var(12.0).String(), "12");
  EXPECT_EQ(Var(0.1).String(), "0.1");
  EXPECT_EQ(Var(true).String(), "true");
  EXPECT_EQ(Var(Json::object({{"a", 1}})).String(), R"({"a":1})");
}

TEST(VarTest, ListAndMapRules) {
  EXPECT_EQ(Var(Json::array({1, "2"})).List().size(), 2u);
  EXPECT_TRUE(Var().List().empty());
  EXPECT_TRUE(Var("1,2").List().empty());
  // An element that is no number keeps its place as 0, so positions still match the source list.
  EXPECT_EQ(Var(Json::array({1, "2.5", "x"})).Float64s(),
            (std::vector<double>{1, 2.5, 0}));
  EXPECT_EQ(Var(Json::object({{"a", 1}})).Map()->at("a"), 1);
  // A text is never decoded here, however it looks.
  EXPECT_FALSE(Var(R"({"a":1})").Map());
  EXPECT_FALSE(Var("[1]").Map());
  EXPECT_FALSE(Var(1).Map());
}

TEST(VarTest, CopyIsDeep) {
  Var a(Json::object({{"k", Json::array({1})}}));
  Var b = a;
  // Changes the copy only; if the two shared storage, the list in a would grow to 2.
  b.json()["k"].push_back(2);
  EXPECT_EQ(a.json()["k"].size(), 1u);
}

}  // namespace
}  // namespace vek
