/*
 * Checks the replacing, escaping and shortening of text with tables of inputs and exact results.
 * Many literals are split in two because a hex escape takes every hex digit after it: "\xBD"
 * followed directly by "2" would be read as one escape. The s suffix keeps the bytes after an
 * embedded NUL, which a plain C string would drop.
 */
#include "common/text/safe_text.h"

#include <gtest/gtest.h>

namespace vek::text {
namespace {

using namespace std::string_literals;

TEST(SafeTextTest, ControlCharactersAreReplaced) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"192.168.1.101", "192.168.1.101"},
      {"1\n2.168\0"s
       "1.101",
       "1\xEF\xBF\xBD"
       "2.168\xEF\xBF\xBD"
       "1.101"},
      {"\t\r\x1f\x7f", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xC2\x85z", "a\xEF\xBF\xBDz"},  // C1 NEL
      {"\xC2\xA0标签", "\xC2\xA0标签"},  // no-break space and CJK stay
      {"\xC2", "\xC2"},                  // a cut sequence is no control
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(LogValue(c.in));
    EXPECT_EQ(ReplaceControls(c.in), c.out);
    // Ties the two functions together: the test for controls must be true exactly when replacing
    // changes the text.
    EXPECT_EQ(HasControls(c.in), c.in != c.out);
  }
}

TEST(SafeTextTest, EveryTextOfADocument) {
  // Covers a top-level value, a member name, an array item beside non-text items, and a nested
  // object.
  Json doc = {{"ip", "1\n2"},
              {"n\x01"
               "ame",
               "x"},
              {"list", {"a\tb", 3, nullptr}},
              {"deep", {{"k", "\0"s}}}};
  ReplaceControlsIn(doc);
  const Json want = {{"ip",
                      "1\xEF\xBF\xBD"
                      "2"},
                     {"n\xEF\xBF\xBD"
                      "ame",
                      "x"},
                     {"list",
                      {"a\xEF\xBF\xBD"
                       "b",
                       3, nullptr}},
                     {"deep", {{"k", "\xEF\xBF\xBD"}}}};
  EXPECT_EQ(doc, want);
}

TEST(SafeTextTest, LogValueIsOneBoundedLine) {
  const std::string long_name(5000, 'x');
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"WriteTagParam", kLogValueMax, "WriteTagParam"},
      {long_name, kLogValueMax,
       std::string(kLogValueMax, 'x') + "...(5000 bytes)"},
      {"a\nINFO forged", 100, "a\\x0aINFO forged"},
      {"标签标签", 4, "标...(12 bytes)"},  // not inside a character
      {"abc", 3, "abc"},
  };
  // In the case with max 4, byte 4 lies inside the second three-byte character, so the cut moves
  // back to 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(LogValue(c.in, c.max), c.out);
  }
}

TEST(SafeTextTest, JoinBoundedEchoesAtMostTheBound) {
  const std::vector<std::string> many(100000, "uid 0123456789ab, err = x");
  const struct {
    const char* what;
    std::vector<std::string> items;
    size_t max;
    std::string out;
  } cases[] = {
      {"none", {}, 10, ""},
      {"all fit", {"a", "b", "c"}, 5, "a|b|c"},
      {"the rest counted", {"a", "b", "c"}, 4, "a|b|... 1 more"},
      {"a long first item",
       {std::string(50, 'x'), "b"},
       8,
       "xxxxxxxx...|... 1 more"},
      {"not inside a character", {"标签标签"}, 4, "标..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JoinBounded(c.items, "|", c.max), c.out);
  }
  // Each item has 25 bytes, and 26 with its separator. 39 items take 25 + 38 * 26 = 1013 bytes and
  // a 40th would pass 1024, which leaves 99961.
  const std::string echo = JoinBounded(many, "|");
  // The bound applies to the joined items; the 32 extra bytes leave room for the closing count.
  EXPECT_LE(echo.size(), kEchoMax + 32);
  EXPECT_TRUE(echo.ends_with("|... 99961 more")) << echo.substr(1000);
}

}  // namespace
}  // namespace vek::text
