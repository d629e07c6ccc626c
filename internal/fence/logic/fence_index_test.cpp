#include "internal/fence/logic/fence_index.h"

#include <gtest/gtest.h>

#include <random>

#include "common/geo/outline.h"
#include "common/testing/log_capture.h"
#include "internal/fence/logic/testing_fences.h"

namespace vek::fence {
namespace {

using testing::EnabledParam;
using testing::Ids;
using testing::Rect;
using Want = std::vector<uint32_t>;

class FenceIndexTest : public ::testing::Test {
 protected:
  FenceIndexTest() { index_.UpdateOrCreateMap(1, "m"); }

  void Put(uint32_t id, Param p, uint32_t map_id = 1) {
    index_.AddOrUpdateFences(map_id,
                             {NewFenceData(Fence{id, map_id, std::move(p)})});
  }
  Want At(const std::string& uid, double x, double y, uint32_t map_id = 1) {
    return Ids(index_.QueryInFences(uid, map_id, {x, y}));
  }

  FenceIndex index_;
};

TEST_F(FenceIndexTest, LeaveBufferHysteresis) {
  const struct {
    double leave_buffer;
    std::vector<std::pair<double, Want>> walk;  // x at y = 5, expected ids
  } cases[] = {
      // In; 1 m out still in; 3 m out leaves; 1 m out stays out (outline
      // only); back in only inside the outline.
      {2, {{5, {7}}, {-1, {7}}, {-3, {}}, {-1, {}}, {0.5, {7}}}},
      // 0.01 and 0 give no hysteresis.
      {0.01, {{5, {7}}, {-0.005, {}}}},
      {0, {{5, {7}}, {-0.005, {}}}},
      // A device that found nothing before is tested against the outline.
      {2, {{-1, {}}, {-0.5, {}}, {0, {7}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    Put(7, EnabledParam({Rect(0, 0, 10, 10)}, c.leave_buffer));
    const std::string uid = "tag" + std::to_string(n++);
    for (const auto& [x, want] : c.walk) {
      SCOPED_TRACE(::testing::Message() << "x " << x);
      EXPECT_EQ(At(uid, x, 5), want);
    }
  }
}

// The leave area holds every point within the leave buffer of the outline:
// round a corner too, and for a finely folded outline with a wide buffer,
// whose buffered polygon would cost the geometry library minutes.
TEST_F(FenceIndexTest, LeaveAreaIsTheDistanceFromTheOutline) {
  index_.UpdateOrCreateMap(2, "folded");
  Put(1, EnabledParam({Rect(0, 0, 10, 10)}, 2));
  Put(2, EnabledParam({testing::Zigzag(geo::kMaxRingVertices)}, 50), 2);
  const struct {
    uint32_t map_id;
    std::vector<std::pair<std::pair<double, double>, Want>> walk;
  } cases[] = {
      {1, {{{5, 5}, {1}}, {{-1.4, -1.4}, {1}}, {{-1.5, -1.5}, {}}}},
      {2, {{{10, -5}, {2}}, {{10, 52}, {2}}, {{10, 54}, {}}, {{10, 52}, {}}}},
  };
  for (const auto& c : cases) {
    const std::string uid = "walker" + std::to_string(c.map_id);
    for (const auto& [at, want] : c.walk) {
      SCOPED_TRACE(::testing::Message() << "map " << c.map_id << " at "
                                        << at.first << "," << at.second);
      EXPECT_EQ(At(uid, at.first, at.second, c.map_id), want);
    }
  }
}

TEST_F(FenceIndexTest, OutlineIsInsideHoleIsOutside) {
  Put(1, EnabledParam({Rect(0, 0, 10, 10), Rect(3, 3, 7, 7)}));
  // A closed ring (first point repeated) and an open one behave alike.
  Ring closed = Rect(20, 0, 30, 10);
  closed.push_back(closed.front());
  Put(2, EnabledParam({closed}));
  const struct {
    double x, y;
    Want want;
  } cases[] = {
      {0, 5, {1}},   {10, 10, {1}}, {5, 5, {}},    {3, 5, {1}}, {1, 1, {1}},
      {-0.1, 5, {}}, {25, 5, {2}},  {20, 10, {2}}, {15, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(At("t", c.x, c.y), c.want);
  }
}

TEST_F(FenceIndexTest, IncludesAndExcludes) {
  Param only_a = EnabledParam({Rect(0, 0, 10, 10)});
  only_a.properties.includes = {"A"};
  only_a.properties.excludes = {"A"};  // ignored beside includes
  Param not_b = EnabledParam({Rect(0, 0, 10, 10)});
  not_b.properties.excludes = {"B"};
  Param upper = EnabledParam({Rect(0, 0, 10, 10)});
  upper.properties.includes = {"AABB"};
  Put(1, only_a);
  Put(2, not_b);
  Put(3, upper);
  const struct {
    const char* uid;
    Want want;
  } cases[] = {
      {"A", {1, 2}}, {"B", {}}, {"C", {2}}, {"AABB", {2, 3}}, {"aabb", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(At(c.uid, 5, 5), c.want);
  }
}

TEST_F(FenceIndexTest, DisableRemovesEnablePutsBackSeveralHold) {
  Put(1, EnabledParam({Rect(0, 0, 10, 10)}));
  Put(2, EnabledParam({Rect(4, 4, 6, 6)}, 2));
  Put(3, EnabledParam({Rect(-50, -50, 50, 50)}));
  EXPECT_EQ(At("t", 5, 5), (Want{1, 2, 3}));
  Param off = EnabledParam({Rect(0, 0, 10, 10)});
  off.properties.enable = false;
  Put(1, off);
  EXPECT_EQ(index_.FenceIds(1), (Want{2, 3}));
  EXPECT_EQ(At("t", 5, 5), (Want{2, 3}));
  Put(1, EnabledParam({Rect(0, 0, 10, 10)}));
  EXPECT_EQ(At("t", 5, 5), (Want{1, 2, 3}));
  index_.DeleteFence(1, 3);
  index_.DeleteFence(1, 0);  // ignored
  EXPECT_EQ(At("t", 5, 5), (Want{1, 2}));
}

TEST_F(FenceIndexTest, MapWithoutManagerKeepsTheSetEmptyManagerClearsIt) {
  Put(1, EnabledParam({Rect(0, 0, 10, 10)}, 2));
  index_.UpdateOrCreateMap(3, "empty");
  EXPECT_EQ(At("t", 5, 5), Want{1});
  EXPECT_EQ(At("t", 5, 5, /*map_id=*/99), Want{});
  EXPECT_EQ(At("t", -1, 5), Want{1}) << "the set survives a map without index";
  EXPECT_EQ(At("t", 5, 5, /*map_id=*/3), Want{});
  EXPECT_EQ(At("t", -1, 5), Want{}) << "an empty index clears the set";

  // A position with fewer than two finite numbers: empty, set untouched.
  EXPECT_EQ(At("u", 5, 5), Want{1});
  EXPECT_TRUE(Ids(index_.QueryInFences("u", 1, {5})).empty());
  EXPECT_TRUE(Ids(index_.QueryInFences("u", 1, {NAN, 5})).empty());
  EXPECT_EQ(At("u", -1, 5), Want{1});
}

TEST_F(FenceIndexTest, UnchangedSetIsSharedAndFollowsUpdates) {
  Put(1, EnabledParam({Rect(0, 0, 10, 10)}, 0, "old"));
  auto first = index_.QueryInFences("t", 1, {5, 5});
  auto again = index_.QueryInFences("t", 1, {6, 5});
  EXPECT_EQ(first.fences.get(), again.fences.get());
  // A renamed fence is a new entry: the answer shows the new name.
  Put(1, EnabledParam({Rect(0, 0, 10, 10)}, 0, "new"));
  auto renamed = index_.QueryInFences("t", 1, {6, 5});
  ASSERT_EQ(renamed.Fences().size(), 1u);
  EXPECT_EQ(renamed.Fences()[0].name, "new");
}

TEST_F(FenceIndexTest, OddShapesAreIndexed) {
  ::vek::testing::ScopedLogCapture log;
  // A figure-eight: not a valid polygon, logged and kept.
  Put(1, EnabledParam({{{0, 0}, {4, 4}, {4, 0}, {0, 4}}}, 0.5));
  EXPECT_NE(log.Text().find("fence 1: the bounds are not a valid polygon"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(index_.FenceIds(1), Want{1});
  // A U whose narrow gap the leave buffer closes.
  Put(2, EnabledParam({{{10, 0},
                        {20, 0},
                        {20, 10},
                        {16, 10},
                        {16, 2},
                        {14, 2},
                        {14, 10},
                        {10, 10}}},
                      1.5));
  EXPECT_EQ(At("t", 15, 9), Want{}) << "the gap is outside the outline";
  EXPECT_EQ(At("t", 12, 5), Want{2});
  EXPECT_EQ(At("t", 15, 9), Want{2}) << "inside the closed gap once held";
}

// Against a brute-force scan: random rectangles without leave buffer and
// random points; the quadtree must never lose a candidate.
TEST_F(FenceIndexTest, MatchesBruteForce) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-100, 100);
  std::uniform_real_distribution<double> side(0.5, 30);
  struct Box {
    double x0, y0, x1, y1;
  };
  std::vector<Box> boxes;
  for (uint32_t id = 1; id <= 60; ++id) {
    Box b{coord(rng), coord(rng), 0, 0};
    b.x1 = b.x0 + side(rng);
    b.y1 = b.y0 + side(rng);
    boxes.push_back(b);
    Put(id, EnabledParam({Rect(b.x0, b.y0, b.x1, b.y1)}));
  }
  for (int i = 0; i < 2000; ++i) {
    const double x = coord(rng);
    const double y = coord(rng);
    Want want;
    for (uint32_t id = 1; id <= boxes.size(); ++id) {
      const Box& b = boxes[id - 1];
      if (x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1) want.push_back(id);
    }
    ASSERT_EQ(At("t", x, y), want) << x << "," << y;
  }
}

}  // namespace
}  // namespace vek::fence
