/*
 * Pins the exact text ValueText gives for JSON and plain C++ values, and what AppendValueText adds
 * to a string. Lists become space-separated items in brackets, and maps list their entries by
 * ascending key. Strings carry no quotes, so item boundaries can be lost in the text.
 */
#include "common/text/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

namespace vek::text {
namespace {

TEST(ValueTextTest, JsonValues) {
  const struct {
    Json v;
    const char* want;
  } cases[] = {
      {Json(), "<nil>"},
      {Json(true), "true"},
      {Json(-3), "-3"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {Json(5.0), "5"},
      {Json(0.25), "0.25"},
      {Json(1e21), "1e+21"},
      {Json(0.00001), "1e-05"},
      {Json("a b"), "a b"},
      {Json::array(), "[]"},
      {Json::array({5, 9}), "[5 9]"},
      {Json::object(), "map[]"},
      {Json::object({{"k", "v"}}), "map[k:v]"},
      {Json::parse(R"({"b":[1,2.5],"a":{"x":null}})"),
       "map[a:map[x:<nil>] b:[1 2.5]]"},
      {Json::parse(R"([{"a":1},{"b":"t"}])"), "[map[a:1] map[b:t]]"},
      {Json::binary({1, 2, 255}), "[1 2 255]"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected text, since every row shares one assertion.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ValueText(c.v), c.want);
  }
  EXPECT_EQ(ValueText(Var(Json::array({"x", 1}))), "[x 1]");
}

TEST(ValueTextTest, PlainValues) {
  EXPECT_EQ(ValueText(std::vector<int>{5, 9}), "[5 9]");
  EXPECT_EQ(ValueText(std::vector<int64_t>{}), "[]");
  // Two items, yet the result reads like three because the space inside "b c" is not marked.
  EXPECT_EQ(ValueText(std::vector<std::string>{"a", "b c"}), "[a b c]");
  EXPECT_EQ(ValueText(std::vector<double>{1, 0.5, NAN}), "[1 0.5 NaN]");
  // Bytes must print as numbers, not as characters.
  EXPECT_EQ(ValueText(std::vector<uint8_t>{0, 200}), "[0 200]");
  EXPECT_EQ(ValueText(std::set<int>{9, 5}), "[5 9]");
  EXPECT_EQ(ValueText(std::vector<std::vector<int>>{{1}, {2, 3}}),
            "[[1] [2 3]]");
  EXPECT_EQ(ValueText(std::map<std::string, int>{{"b", 2}, {"a", 1}}),
            "map[a:1 b:2]");
  // An unordered_map has no fixed iteration order, so this holds only if the keys are sorted
  // before printing.
  EXPECT_EQ(ValueText(std::unordered_map<int, std::vector<int>>{
                {3, {1}}, {1, {}}, {2, {7, 8}}}),
            "map[1:[] 2:[7 8] 3:[1]]");
  EXPECT_EQ(ValueText(std::map<int, Json>{{1, Json::array({1})}}),
            "map[1:[1]]");
  // Formatting must keep float precision: 0.1f widened to double would give 0.10000000149011612 as
  // its shortest text.
  EXPECT_EQ(ValueText(0.1f), "0.1");
  EXPECT_EQ(ValueText(true), "true");
  EXPECT_EQ(ValueText(uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(ValueText(int8_t{-5}), "-5");
  EXPECT_EQ(ValueText("text"), "text");
  EXPECT_EQ(ValueText(std::string_view("sv")), "sv");
  EXPECT_EQ(ValueText(std::optional<int>()), "<nil>");
  EXPECT_EQ(ValueText(std::optional<int>(4)), "4");
  EXPECT_EQ(ValueText(std::shared_ptr<std::vector<int>>()), "<nil>");
  // The arguments (2, 1) build two elements of value 1.
  EXPECT_EQ(ValueText(std::make_shared<std::vector<int>>(2, 1)), "[1 1]");
}

TEST(ValueTextTest, AppendsToWhatIsThere) {
  std::string out = "chan require in ";
  AppendValueText(out, std::vector<int>{5, 9});
  EXPECT_EQ(out, "chan require in [5 9]");
}

}  // namespace
}  // namespace vek::text
