// The random texts: their alphabet, their length and that draws differ.
#include "common/core/random_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace vek {
namespace {

TEST(RandomLowerAlnum, GivesLowerCaseLettersAndDigits) {
  std::set<char> seen;
  std::set<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    auto s = RandomLowerAlnum(32);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 32u);
    for (char c : *s) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
      seen.insert(c);
    }
    texts.insert(*s);
  }
  EXPECT_EQ(texts.size(), 50u);
  EXPECT_EQ(seen.size(), 36u);  // 1600 draws reach every character
}

TEST(RandomLowerAlnum, IsLowerAlnumAndVaries) {
  auto a = RandomLowerAlnum(32);
  auto b = RandomLowerAlnum(32);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[a-z0-9]{32}")));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vek
