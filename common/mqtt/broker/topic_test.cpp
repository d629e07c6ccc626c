#include "common/mqtt/broker/topic.h"

#include <gtest/gtest.h>

#include <string>

#include "common/mqtt/broker/subscription_tree.h"

namespace vek::mqtt {
namespace {

TEST(TopicTest, Matching) {
  const struct {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},       {"a/b", "a/c", false},
      {"a/b", "a/b/c", false},    {"a/+", "a/b", true},
      {"a/+", "a/b/c", false},    {"a/+", "a", false},
      {"a/+", "a/", true},        {"+/+", "/x", true},
      {"+", "a", true},           {"+", "/a", false},
      {"a/#", "a", true},         {"a/#", "a/b/c", true},
      {"a/#", "ab", false},       {"#", "a/b", true},
      {"#", "/", true},           {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},   {"$SYS/#", "$SYS/x", true},
      {"$SYS/+", "$SYS/x", true}, {"a/+/c", "a//c", true},
      {"a//c", "a//c", true},     {"a/+/#", "a/b", true},
      {"a/b/#", "a/b/", true},    {"vek_blink_rx", "vek_blink_rx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " ~ " + c.topic);
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match);
  }
}

TEST(TopicTest, Validity) {
  const struct {
    std::string s;
    bool name;
    bool filter;
  } cases[] = {
      {"a/b", true, true},
      {"", false, false},
      {"a/+", false, true},
      {"a/#", false, true},
      {"#", false, true},
      {"a+", false, false},
      {"a/#/b", false, false},
      {"a#", false, false},
      {"+/+/", false, true},
      {"/", true, true},
      {std::string("a\0b", 3), false, false},
      {"\xC3\xA9t\xC3\xA9", true, true},   // é
      {"\xC0\xAF", false, false},          // overlong "/"
      {"\xED\xA0\x80", false, false},      // surrogate
      {"\xF4\x90\x80\x80", false, false},  // above U+10FFFF
      {"\xE2\x82", false, false},          // truncated
      {"\xFF", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsValidTopicName(c.s), c.name);
    EXPECT_EQ(IsValidTopicFilter(c.s), c.filter);
  }
}

// The tree must agree with TopicMatches over every filter/topic pair, give
// each subscriber once, and forget removed entries.
TEST(SubscriptionTreeTest, AgreesWithBruteForce) {
  const std::vector<std::string> filters = {"a/b",  "a/+", "a/#",    "#",
                                            "+/b",  "+",   "$SYS/#", "a/+/c",
                                            "a//c", "+/+", "b"};
  const std::vector<std::string> topics = {"a/b",  "a",  "a/b/c", "$SYS/x", "b",
                                           "a//c", "/b", "x/y/z", "$SYS"};
  std::vector<int> subs(filters.size());
  SubscriptionTree<int> tree;
  for (size_t i = 0; i < filters.size(); ++i) tree.Add(filters[i], &subs[i]);
  // Subscriber 0 also holds every other filter: still one copy per topic.
  for (const auto& f : filters) tree.Add(f, &subs[0]);
  for (const auto& t : topics) {
    SCOPED_TRACE(t);
    std::vector<int*> got;
    tree.Match(t, &got);
    std::vector<int*> want;
    bool zero = false;
    for (size_t i = 0; i < filters.size(); ++i) {
      if (!TopicMatches(filters[i], t)) continue;
      zero = true;
      if (i != 0) want.push_back(&subs[i]);
    }
    if (zero) want.push_back(&subs[0]);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  for (size_t i = 0; i < filters.size(); ++i) {
    EXPECT_TRUE(tree.Remove(filters[i], &subs[i]));
    EXPECT_FALSE(tree.Remove(filters[i], &subs[i]));
  }
  // subs[0]'s own entry under filters[0] went in the loop above.
  for (size_t i = 1; i < filters.size(); ++i)
    EXPECT_TRUE(tree.Remove(filters[i], &subs[0]));
  EXPECT_TRUE(tree.empty());
}

}  // namespace
}  // namespace vek::mqtt
