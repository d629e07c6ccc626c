#include "common/cache/sorted_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vek::cache {
namespace {

// Random adds and removes checked against a brute-force model: a vector kept
// in (score, last-insertion) order.
TEST(SortedSetTest, MatchesAModel) {
  struct Entry {
    std::string member;
    double score;
    uint64_t seq;
  };
  std::vector<Entry> model;
  SortedSet set;
  std::mt19937 rng(7);
  uint64_t seq = 0;
  for (int step = 0; step < 3000; ++step) {
    std::string m = "m" + std::to_string(rng() % 40);
    double score = static_cast<double>(rng() % 10);
    auto it = std::find_if(model.begin(), model.end(),
                           [&](const Entry& e) { return e.member == m; });
    if (rng() % 4 == 0) {
      EXPECT_EQ(set.Remove(m), it != model.end() ? 1 : 0);
      if (it != model.end()) model.erase(it);
    } else {
      EXPECT_EQ(set.Add(m, score, {}), it == model.end() ? 1 : 0);
      if (it != model.end()) model.erase(it);
      model.push_back({m, score, ++seq});
    }
    std::stable_sort(
        model.begin(), model.end(), [](const Entry& a, const Entry& b) {
          return a.score != b.score ? a.score < b.score : a.seq < b.seq;
        });
    ASSERT_EQ(set.size(), model.size());
    size_t i = 0;
    for (const auto& n : set.nodes()) {
      ASSERT_EQ(n.member, model[i].member) << "step " << step;
      ASSERT_EQ(n.score, model[i].score);
      ++i;
    }
  }
  ScoreBound lo = ParseScoreBound("(3"), hi = ParseScoreBound("6");
  size_t want = std::count_if(model.begin(), model.end(), [](const Entry& e) {
    return e.score > 3 && e.score <= 6;
  });
  EXPECT_EQ(set.Range(lo, hi).size(), want);
  EXPECT_EQ(set.RemoveRange(lo, hi), static_cast<int64_t>(want));
  EXPECT_TRUE(set.Range(lo, hi).empty());
}

TEST(SortedSetTest, ParsesBounds) {
  const struct {
    const char* text;
    double value;
    bool exclusive;
  } cases[] = {
      {"1.5", 1.5, false},
      {"(2", 2, true},
      {"+3", 3, false},
      {"-InF", -INFINITY, false},
      {"(+inf", INFINITY, true},
      {"inf", INFINITY, false},
      {"abc", 0, false},
      {"1.2.3", 0, false},
      {"+-1", 0, false},
      {"", 0, false},
      {"(", 0, true},
      {"nan", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScoreBound b = ParseScoreBound(c.text);
    EXPECT_EQ(b.value, c.value);
    EXPECT_EQ(b.exclusive, c.exclusive);
  }
}

}  // namespace
}  // namespace vek::cache
