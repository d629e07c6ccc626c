// Trimming: the given set at either end, nothing inside, nothing left of a
// text that is all trimmed characters.
#include "common/core/trim.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

TEST(Trim, TakesOnlyTheGivenCharactersAtTheEnds) {
  const struct {
    std::string_view text;
    std::string_view chars;
    std::string_view both, left, right;
  } cases[] = {
      {" \t a b \r\n", kWhiteSpace, "a b", "a b \r\n", " \t a b"},
      {"\v\fx\v\f", kWhiteSpace, "x", "x\v\f", "\v\fx"},
      {" \ta\t ", kHeaderBlanks, "a", "a\t ", " \ta"},
      {"\t a \t", " ", "\t a \t", "\t a \t", "\t a \t"},
      {"  ", " ", "", "", ""},
      {"", kWhiteSpace, "", "", ""},
      {"x", kWhiteSpace, "x", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Trim(c.text, c.chars), c.both);
    EXPECT_EQ(TrimLeft(c.text, c.chars), c.left);
    EXPECT_EQ(TrimRight(c.text, c.chars), c.right);
  }
}

}  // namespace
}  // namespace vek
