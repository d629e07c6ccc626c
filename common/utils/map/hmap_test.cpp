/*
 * Checks HMap's listings and CascadeMap's entry count on one thread. Each test starts from an
 * empty map and changes it step by step, so every expected length depends on the calls before it.
 */
#include "common/utils/map/hmap.h"

#include <gtest/gtest.h>

#include <string>

namespace vek {
namespace {

TEST(HMapTest, ListingsAndAbsentKeys) {
  HMap<std::string, int> m;
  EXPECT_FALSE(m.Values().has_value());  // no list at all
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_EQ(m.Get("x"), 0);
  EXPECT_FALSE(m.Has("x"));
  m.Delete("x");
  m.Set("a", 1);
  m.Set("a", 2);
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Get("a"), 2);
  auto keys = m.Keys();
  auto values = m.Values();
  // Both lists were taken before this call and must still hold the old contents afterwards.
  m.Clear();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(keys, std::vector<std::string>{"a"});
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, std::vector<int>{2});
}

TEST(CascadeMapTest, LenArithmetic) {
  CascadeMap<int, int, std::string> c;
  c.Set(1, 2, "v");
  c.Set(1, 2, "w");
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Get(1, 2), std::make_pair(std::string("w"), true));
  c.Set(1, 3, "v");
  EXPECT_EQ(c.Len(), 2);
  EXPECT_TRUE(c.Del(1, 2));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_FALSE(c.Del(1, 2));
  EXPECT_FALSE(c.Del(9, 9));
  EXPECT_EQ(c.Len(), 1);
  c.Set(1, 4, "v");  // inner map of 1 now holds 2 entries
  // Len() is 2 here; replacing 2 entries by 3 adds 3 - 2, which gives 3.
  c.SetK2(1, {{10, "a"}, {11, "b"}, {12, "c"}});
  EXPECT_EQ(c.Len(), 3);
  EXPECT_FALSE(c.Get(1, 3).second);

  auto copy = c.GetK2(1);
  ASSERT_TRUE(copy.has_value());
  (*copy)[99] = "x";
  EXPECT_FALSE(c.Get(1, 99).second);
  EXPECT_EQ(c.Len(), 3);
  EXPECT_FALSE(c.GetK2(7).has_value());

  auto taken = c.GetAndDelK2(1);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->size(), 3u);
  EXPECT_EQ(c.Len(), 0);
  EXPECT_FALSE(c.GetAndDelK2(1).has_value());

  c.Set(5, 6, "q");
  // Removing the last entry brings Len() to 0 but leaves key 5 with an empty inner map.
  c.Del(5, 6);
  EXPECT_TRUE(c.GetData().contains(5));  // inner map stays
  int n = 0;
  c.ForEach([&](int, int, const std::string&) { ++n; });
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace vek
