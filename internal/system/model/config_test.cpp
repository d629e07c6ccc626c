/*
 * Pins down the stored text of settings and how it is read back. Encoding and decoding have
 * separate tables because they are not exact inverses: null is written as "" but "" is read as an
 * empty string. The remaining tests cover the refused numbers, the properties column and the
 * optional properties member.
 */
#include "internal/system/model/config.h"

#include <gtest/gtest.h>

namespace vek::system {
namespace {

TEST(ConfigValueTest, StoredFormOfEveryKind) {
  // The number 3.0 loses its fraction and would be read back as an integer. 18446744073709551615
  // is the largest uint64_t, which the signed branch could not hold.
  const struct {
    Json value;
    const char* stored;
  } cases[] = {
      {Json::object({{"port", 8080}}), R"({"port":8080})"},
      {Json::array({1, "a"}), R"([1,"a"])"},
      {"plain text", "plain text"},
      {"123", "123"},
      {"", ""},
      {true, "true"},
      {false, "false"},
      {nullptr, ""},
      {42, "42"},
      {-7, "-7"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-2.5e-3, "-0.0025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto s = EncodeConfigValue(c.value);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.stored);
  }
}

TEST(ConfigValueTest, NonFiniteNumberIsRefused) {
  // Without the check the fixed notation would give the text "nan", which reads back as a string.
  auto s = EncodeConfigValue(Json(std::nan("")));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInvalidParameter);
}

TEST(ConfigValueTest, DecodingRule) {
  const struct {
    const char* text;
    Json want;
  } cases[] = {
      {"123", 123},
      {"true", true},
      {"[1]", Json::array({1})},
      {R"({"a":{"b":1}})", Json::object({{"a", {{"b", 1}}}})},
      {"\"quoted\"", "quoted"},
      {"null", nullptr},
      {"", ""},
      {"plain text", "plain text"},
      {"{broken", "{broken"},
      {"0.0000001", 1e-7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Json compares numbers by value, so the parsed unsigned 123 equals the signed 123 of the
    // table.
    EXPECT_EQ(DecodeConfigValue(c.text), c.want);
  }
}

TEST(ConfigValueTest, PropertiesColumn) {
  EXPECT_TRUE(DecodeConfigProperties("").is_null());
  EXPECT_TRUE(DecodeConfigProperties("null").is_null());
  // This parses, but properties must be an object.
  EXPECT_TRUE(DecodeConfigProperties("[1]").is_null());
  EXPECT_EQ(DecodeConfigProperties(R"({"name":"web config"})"),
            Json({{"name", "web config"}}));
  EXPECT_EQ(EncodeConfigProperties(nullptr), "null");
  // An empty object stays "{}" and is not folded into "null", so the column keeps the two apart.
  EXPECT_EQ(EncodeConfigProperties(Json::object()), "{}");
  EXPECT_EQ(EncodeConfigProperties(Json({{"debug", true}})),
            R"({"debug":true})");
}

TEST(ConfigValueTest, JsonLeavesOutEmptyPropertiesOnlyWhenAsked) {
  Config c{"open.web", Json({{"port", 1}}), nullptr};
  EXPECT_FALSE(ConfigToJson(c, true).contains("properties"));
  // The member is there with the value null.
  EXPECT_TRUE(ConfigToJson(c, false).contains("properties"));
  // An empty object counts as empty just as null does.
  c.properties = Json::object();
  EXPECT_FALSE(ConfigToJson(c, true).contains("properties"));
  c.properties = Json({{"name", "web"}});
  EXPECT_EQ(ConfigToJson(c, true)["properties"]["name"], "web");
}

}  // namespace
}  // namespace vek::system
