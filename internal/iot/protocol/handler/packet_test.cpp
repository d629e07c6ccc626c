/*
 * Pins the lenient packet readers with tables of inputs and expected results. The integer, text
 * and truth readings of one member are checked side by side from one row, and the copying and the
 * moving data reader must give the same document for the same message.
 */
#include "internal/iot/protocol/handler/packet.h"

#include <gtest/gtest.h>

namespace vek::iot::handler {
namespace {

TEST(PacketTest, LenientReads) {
  const Json doc = {{"i", 7},        {"f", -7.9},         {"t", "12"},
                    {"h", "0x10"},   {"frac", "3.7"},     {"b", true},
                    {"no", "No"},    {"off", "OFF"},      {"zero", "0"},
                    {"e", ""},       {"obj", {{"a", 1}}}, {"list", {1, 2}},
                    {"word", "abc"}, {"n", nullptr}};
  // A row holds the three readings expected of one key. "frac" is the text "3.7": 3 as an integer,
  // unchanged as a text, and true. "missing" is not in the document, so it shows each reader's
  // default.
  const struct {
    const char* key;
    int64_t i;
    std::string text;
    bool truth;
  } cases[] = {
      {"i", 7, "7", true},       {"f", -7, "-7.9", true},
      {"t", 12, "12", true},     {"h", 16, "0x10", true},
      {"frac", 3, "3.7", true},  {"b", 1, "true", true},
      {"no", 0, "No", false},    {"off", 0, "OFF", false},
      {"zero", 0, "0", false},   {"e", 0, "", false},
      {"obj", 0, "", true},      {"list", 0, "", true},
      {"word", 0, "abc", true},  {"n", 0, "", false},
      {"missing", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(PacketInt(doc, c.key), c.i);
    EXPECT_EQ(PacketText(doc, c.key), c.text);
    EXPECT_EQ(PacketBool(doc, c.key), c.truth);
  }
  // A document that is not an object reads as empty.
  EXPECT_EQ(PacketInt(Json::array({1}), "i"), 0);
  EXPECT_EQ(PacketText(Json("x"), "i"), "");
}

TEST(PacketTest, DataIsADocumentOrAJsonTextOfOne) {
  const struct {
    Json message;
    Json data;
  } cases[] = {
      {{{"data", {{"a", 1}}}}, {{"a", 1}}},
      {{{"data", R"({"a": [1, 2]})"}}, {{"a", {1, 2}}}},
      {{{"data", "not json"}}, Json()},
      {{{"data", "[1]"}}, Json()},
      {{{"data", 5}}, Json()},
      {Json::object(), Json()},
      {Json("x"), Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(PeekData(c.message), c.data);
    // TakeData moves the member out of its argument, so it works on a copy and the const row stays
    // whole.
    Json m = c.message;
    EXPECT_EQ(TakeData(m), c.data);
  }
  // Nesting beyond the parser's limit is refused, not recursed into.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_TRUE(PeekData(Json{{"data", deep}}).is_null());
}

TEST(PacketTest, PositiveNumberNames) {
  for (const char* n : {"12", "1", "+3", "007"}) {
    EXPECT_TRUE(IsPositiveNumberName(n)) << n;
  }
  // The last name has only digits but exceeds int64_t, so it fails on range; "12a" fails because a
  // number must fill the whole name.
  for (const char* n :
       {"0", "-5", "Pos", "1.5", "", "+", "12a", "99999999999999999999"}) {
    EXPECT_FALSE(IsPositiveNumberName(n)) << n;
  }
}

}  // namespace
}  // namespace vek::iot::handler
