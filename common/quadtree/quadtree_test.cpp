#include "common/quadtree/quadtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace vek::quadtree {
namespace {

using Item = const int*;

Envelope Env(double minx, double maxx, double miny, double maxy) {
  return Envelope{minx, maxx, miny, maxy};
}

std::vector<Item> Find(const Quadtree<Item>& t, const Envelope& s) {
  ArrayVisitor<Item> v;
  t.Visit(s, v);
  return v.Items();
}

TEST(EnvelopeTest, MeetAndChildren) {
  EXPECT_TRUE(Envelope{}.IsNull());
  EXPECT_FALSE(Envelope{}.Intersects(Env(-1e9, 1e9, -1e9, 1e9)));
  EXPECT_TRUE(Env(0, 1, 0, 1).Intersects(Env(1, 2, 1, 2)));  // touching corner
  EXPECT_FALSE(Env(0, 1, 0, 1).Intersects(Env(1.0001, 2, 0, 1)));
  EXPECT_TRUE(Env(0, 0, 0, 0).Intersects(Env(0, 0, 0, 0)));  // points
  const Envelope n = Env(0, 10, 0, 4);
  EXPECT_EQ(childEnv(n, 0), Env(0, 5, 0, 2));
  EXPECT_EQ(childEnv(n, 1), Env(5, 10, 0, 2));
  EXPECT_EQ(childEnv(n, 2), Env(0, 5, 2, 4));
  EXPECT_EQ(childEnv(n, 3), Env(5, 10, 2, 4));
  EXPECT_EQ(childEnv(n, 4), Env(0, 0, 0, 0));
  EXPECT_EQ(childEnv(n, -1), Env(0, 0, 0, 0));
}

TEST(QuadtreeTest, PlacesItemsByQuadrant) {
  int a = 1, b = 2, c = 3, d = 4, e = 5;
  Quadtree<Item> t(Env(0, 8, 0, 8));
  t.Insert(Env(9, 10, 9, 10), &a);      // outside: not stored
  t.Insert(Env(8, 9, 0, 1), &b);        // touches the right edge: stored
  t.Insert(Env(1, 3.995, 1, 2), &c);    // within 0.01 of x = 4: stays at root
  t.Insert(Env(1, 3.98, 1, 3.98), &d);  // 0.02 off both lines, lower left
  t.Insert(Envelope{}, &e);             // empty: never stored
  ASSERT_EQ(t.Root.Items.size(), 1u);
  EXPECT_EQ(t.Root.Items[0].Val, &c);
  ASSERT_TRUE(t.Root.Children[0]);
  ASSERT_TRUE(t.Root.Children[1]);
  EXPECT_FALSE(t.Root.Children[2]);
  EXPECT_FALSE(t.Root.Children[3]);
  EXPECT_EQ(Find(t, Env(9, 10, 9, 10)), std::vector<Item>{});
  EXPECT_EQ(Find(t, Env(8, 8, 0.5, 0.5)), std::vector<Item>{&b});
  EXPECT_EQ(Find(t, Env(-100, 100, -100, 100)).size(), 3u);
}

TEST(QuadtreeTest, SearchVisitsOnlyTheReachableChildren) {
  int ll = 1, lr = 2, ul = 3, ur = 4;
  Quadtree<Item> t(Env(0, 8, 0, 8));
  t.Insert(Env(1, 2, 1, 2), &ll);
  t.Insert(Env(6, 7, 1, 2), &lr);
  t.Insert(Env(1, 2, 6, 7), &ul);
  t.Insert(Env(6, 7, 6, 7), &ur);
  // A search that straddles the centre reaches all four, in child order.
  EXPECT_EQ(Find(t, Env(0, 8, 0, 8)), (std::vector<Item>{&ll, &lr, &ul, &ur}));
  // Wholly upper-right: child 3 only.
  EXPECT_EQ(Find(t, Env(4.01, 8, 4.01, 8)), std::vector<Item>{&ur});
  // Insert an item straddling into quadrant 0 whose envelope reaches into
  // the search area: it sits at the root, so it is still found.
  int wide = 5;
  t.Insert(Env(3, 5, 3, 5), &wide);
  EXPECT_EQ(Find(t, Env(4.5, 8, 4.5, 8)), (std::vector<Item>{&wide, &ur}));
}

TEST(QuadtreeTest, SmallRootNeverDivides) {
  int a = 1, b = 2;
  Quadtree<Item> t(Env(0, 0.5, 0, 0.5));
  t.Insert(Env(0, 0.1, 0, 0.1), &a);
  t.Insert(Env(0.4, 0.5, 0.4, 0.5), &b);
  EXPECT_EQ(t.Root.Items.size(), 2u);
  EXPECT_FALSE(t.Root.HasChildren());
  EXPECT_TRUE(t.Remove(Env(0.4, 0.5, 0.4, 0.5), &b));
  EXPECT_EQ(Find(t, Env(0, 1, 0, 1)), std::vector<Item>{&a});
}

TEST(QuadtreeTest, RemovePrunesAndRemovesFirstEntryOnly) {
  int deep = 1, other = 2, twice = 3;
  Quadtree<Item> t(Env(0, 16, 0, 16));
  const Envelope e = Env(1, 2, 1, 2);  // goes down several levels
  t.Insert(e, &deep);
  ASSERT_TRUE(t.Root.Children[0]);
  ASSERT_TRUE(t.Root.Children[0]->Children[0]);
  EXPECT_FALSE(t.Remove(e, &other));  // not in the tree
  EXPECT_TRUE(t.Root.HasChildren());
  EXPECT_TRUE(t.Remove(e, &deep));
  EXPECT_FALSE(t.Root.HasChildren());
  EXPECT_FALSE(t.Remove(e, &deep));

  const Envelope mid = Env(7, 9, 7, 9);  // straddles: stays at the root
  t.Insert(mid, &twice);
  t.Insert(mid, &other);
  t.Insert(mid, &twice);
  EXPECT_TRUE(t.Remove(mid, &twice));
  ASSERT_EQ(t.Root.Items.size(), 2u);
  EXPECT_EQ(t.Root.Items[0].Val, &other);
  EXPECT_EQ(t.Root.Items[1].Val, &twice);
  EXPECT_TRUE(t.Remove(mid, &twice));
  EXPECT_FALSE(t.Remove(mid, &twice));
}

TEST(QuadtreeTest, PointsAndSegmentsAreFound) {
  int point = 1, segment = 2;
  Quadtree<std::shared_ptr<int>> t(Env(0, 10, 0, 10));
  auto p = std::make_shared<int>(point), s = std::make_shared<int>(segment);
  t.Insert(Env(2, 2, 2, 2), p);
  t.Insert(Env(6, 9, 7, 7), s);
  ArrayVisitor<std::shared_ptr<int>> v;
  t.Visit(Env(2, 2, 2, 2), v);
  EXPECT_EQ(v.ItemsArray, std::vector<std::shared_ptr<int>>{p});
  v.ItemsArray.clear();
  t.Visit(Env(7, 8, 6, 7), v);
  EXPECT_EQ(v.ItemsArray, std::vector<std::shared_ptr<int>>{s});
}

TEST(QuadtreeTest, NonFiniteRootStoresNothing) {
  int a = 1;
  const double inf = std::numeric_limits<double>::infinity();
  for (const Envelope& root :
       {Env(0, inf, 0, 1), Env(-inf, inf, -inf, inf),
        Env(0, std::nan(""), 0, 1), Env(1e308, 1.7e308, 0, 1)}) {
    Quadtree<Item> t(root);
    t.Insert(Env(1, 2, 0, 1), &a);
    EXPECT_TRUE(t.Root.Items.empty());
    EXPECT_FALSE(t.Root.HasChildren());
  }
}

// Invariant: Visit finds exactly the stored items whose envelopes meet the
// search, and Remove keeps that true, as checked against a flat list.
TEST(QuadtreeTest, MatchesBruteForce) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> pos(-5, 105), len(0, 20);
  std::vector<int> ids(600);
  std::vector<std::pair<Envelope, Item>> model;
  auto random_env = [&] {
    double x = pos(rng), y = pos(rng);
    double w = rng() % 4 == 0 ? 0 : len(rng), h = rng() % 4 == 0 ? 0 : len(rng);
    return Env(x, x + w, y, y + h);
  };
  // As the owners do: the root is the union of the items' envelopes.
  Envelope root;
  for (size_t i = 0; i < ids.size(); ++i) {
    model.emplace_back(random_env(), &ids[i]);
    root.ExpandToInclude(model.back().first);
  }
  Quadtree<Item> t(root);
  for (const auto& [e, item] : model) t.Insert(e, item);
  for (int round = 0; round < 2; ++round) {
    for (int q = 0; q < 300; ++q) {
      Envelope s = random_env();
      std::vector<Item> got = Find(t, s), want;
      for (const auto& [e, item] : model) {
        if (e.Intersects(s)) want.push_back(item);
      }
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << "round " << round << " query " << q;
    }
    // Remove every other item, then check again.
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_TRUE(t.Remove(model[i].first, model[i].second));
      model.erase(model.begin() + i);
    }
  }
}

}  // namespace
}  // namespace vek::quadtree
