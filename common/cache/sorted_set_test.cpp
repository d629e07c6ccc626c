#include "common/cache/sorted_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/core/error.h"

namespace vek::cache {
namespace {

// Random adds (by name, or of an entry prepared ahead) and removes checked
// against a brute-force model: a vector kept in (score, last-insertion)
// order.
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
      const int want = it == model.end() ? 1 : 0;
      if (rng() % 2 == 0) {
        EXPECT_EQ(set.Add(m, score, {}), want);
      } else {
        SortedSet::Prepared p(m);
        EXPECT_EQ(set.Add(p, score, {}), want);
      }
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

// Range and RemoveRange with random bounds, inclusive and exclusive, over
// sets with many ties, checked against a scan of the model in
// (score, last-insertion) order; the survivors of each removal keep theirs.
TEST(SortedSetTest, RangesMatchAScan) {
  std::mt19937 rng(11);
  const char* const kBounds[] = {"-inf", "+inf", "0", "(0", "2", "(2",
                                 "3.5",  "(3.5", "5", "(5", "7", "(7"};
  for (int round = 0; round < 200; ++round) {
    SortedSet set;
    std::vector<std::pair<std::string, double>> model;  // in set order
    for (int i = 0; i < 60; ++i) {
      std::string m = "m" + std::to_string(rng() % 30);
      double score = static_cast<double>(rng() % 7);
      std::erase_if(model, [&](const auto& e) { return e.first == m; });
      auto pos = std::upper_bound(
          model.begin(), model.end(), score,
          [](double s, const auto& e) { return s < e.second; });
      model.insert(pos, {m, score});
      set.Add(m, score, {});
    }
    ScoreBound lo = ParseScoreBound(kBounds[rng() % std::size(kBounds)]);
    ScoreBound hi = ParseScoreBound(kBounds[rng() % std::size(kBounds)]);
    auto inside = [&](double s) {
      return (lo.exclusive ? s > lo.value : s >= lo.value) &&
             (hi.exclusive ? s < hi.value : s <= hi.value);
    };
    std::vector<std::string> want, rest;
    for (const auto& [m, s] : model) (inside(s) ? want : rest).push_back(m);
    std::vector<std::string> got;
    for (const auto& n : set.Range(lo, hi)) got.push_back(n.member);
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(set.RemoveRange(lo, hi), static_cast<int64_t>(want.size()));
    got.clear();
    for (const auto& n : set.nodes()) got.push_back(n.member);
    ASSERT_EQ(got, rest);
    for (const std::string& m : want) EXPECT_EQ(set.Remove(m), 0);
    for (const std::string& m : rest) EXPECT_EQ(set.Add(m, 0, {}), 0);
  }
}

// A moved set keeps its index: lookups through it still find the members.
TEST(SortedSetTest, MovedSetKeepsItsIndex) {
  SortedSet a;
  for (int i = 0; i < 100; ++i) a.Add("member-" + std::to_string(i), i, {});
  SortedSet b = std::move(a);
  SortedSet c;
  c = std::move(b);
  EXPECT_EQ(c.Add("member-5", 200, {}), 0);
  EXPECT_EQ(c.Remove("member-7"), 1);
  EXPECT_EQ(c.size(), 99u);
  EXPECT_EQ((*std::prev(c.nodes().end())).member, "member-5");
  EXPECT_EQ(c.RemoveRange(ParseScoreBound("-inf"), ParseScoreBound("(200")),
            98);
}

// A prepared entry is taken by the Add of a new member only; one that was
// taken cannot be added again.
TEST(SortedSetTest, PreparedEntryIsTakenOnce) {
  SortedSet set;
  SortedSet::Prepared a("a");
  EXPECT_EQ(set.Add(a, 1, {}), 1);
  EXPECT_THROW(set.Add(a, 2, {}), PanicError);
  SortedSet::Prepared again("a");
  EXPECT_EQ(set.Add(again, 3, {}), 0);  // moved: `again` keeps its entry
  EXPECT_EQ(set.Add(again, 0, {}), 0);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ((*set.nodes().begin()).score, 0);
  EXPECT_EQ(set.Remove("a"), 1);
  EXPECT_EQ(set.Add(again, 5, {}), 1);  // now new: the entry is taken
  EXPECT_EQ(set.Remove("a"), 1);
  EXPECT_EQ(set.size(), 0u);
}

TEST(SortedSetTest, NanScoreChangesNothing) {
  SortedSet set;
  set.Add("a", 1, {});
  EXPECT_EQ(set.Add("a", NAN, {}), 0);
  EXPECT_EQ(set.Add("b", NAN, {}), 0);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ((*set.nodes().begin()).score, 1);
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
