/*
 * Checks the generated site over several seeds and sizes: that equal settings give equal sites,
 * that ids and places are valid, that tags keep to the area at walking speed, and that the noise
 * is repeatable and even. Only the public functions are used, so the properties hold however the
 * draws are made.
 */
#include "companion/sim/installation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace vek::companion::sim {
namespace {

using companion_program::SimOptions;

TEST(InstallationTest, TheSeedAloneDecides) {
  SimOptions o;
  o.tags = 5;
  const Installation a = Installation::Build(o), b = Installation::Build(o);
  ASSERT_EQ(a.anchors().size(), 4u);
  ASSERT_EQ(a.tags().size(), 5u);
  for (size_t i = 0; i < a.anchors().size(); ++i) {
    EXPECT_EQ(a.anchors()[i].id, b.anchors()[i].id);
    EXPECT_EQ(a.anchors()[i].pos, b.anchors()[i].pos);
  }
  for (size_t i = 0; i < a.tags().size(); ++i) {
    EXPECT_EQ(a.tags()[i].id, b.tags()[i].id);
    EXPECT_EQ(Installation::PoseAt(a.tags()[i], 12.5).pos,
              Installation::PoseAt(b.tags()[i], 12.5).pos);
  }
  o.seed = 2;
  const Installation c = Installation::Build(o);
  EXPECT_NE(c.anchors()[0].id, a.anchors()[0].id);
  EXPECT_NE(c.tags()[0].id, a.tags()[0].id);
}

TEST(InstallationTest, AnchorsOnTheEdgeWithDistinctTwelveDigitIds) {
  // Covers fewer anchors than corners, exactly the corners, and counts that need further points
  // along the edge.
  for (int n : {1, 4, 5, 9, 64}) {
    SCOPED_TRACE(n);
    SimOptions o;
    o.anchors = n;
    o.tags = 100;
    const Installation inst = Installation::Build(o);
    std::set<uint64_t> ids;
    for (const auto& a : inst.anchors()) ids.insert(a.id);
    for (const auto& t : inst.tags()) ids.insert(t.id);
    // A set drops duplicates, so the full size proves the ids distinct, also between anchors and
    // tags.
    EXPECT_EQ(ids.size(), static_cast<size_t>(n + 100));
    EXPECT_FALSE(ids.contains(0));
    // The set is sorted, so its last element is the largest id.
    EXPECT_LT(*ids.rbegin(), uint64_t{1} << 48);
    for (const auto& a : inst.anchors()) {
      // Exact comparison works because the coordinate that lies on an edge is assigned as a
      // constant, not calculated.
      const bool on_edge = a.pos.x == 0 || a.pos.x == kAreaWidth ||
                           a.pos.y == 0 || a.pos.y == kAreaHeight;
      EXPECT_TRUE(on_edge) << a.pos.x << "," << a.pos.y;
      // Six pairs of digits and five colons: 6 * 2 + 5 = 17.
      EXPECT_EQ(a.mac.size(), 17u);
    }
  }
  SimOptions o;
  const Installation inst = Installation::Build(o);
  EXPECT_EQ(inst.anchors()[0].pos, (Vec3{0, 0, kAnchorHeight}));
  EXPECT_EQ(inst.anchors()[1].pos, (Vec3{kAreaWidth, 0, kAnchorHeight}));
  EXPECT_EQ(inst.anchors()[2].pos,
            (Vec3{kAreaWidth, kAreaHeight, kAnchorHeight}));
  EXPECT_EQ(inst.anchors()[3].pos, (Vec3{0, kAreaHeight, kAnchorHeight}));
}

TEST(InstallationTest, TagsWalkInsideTheAreaAtAboutOneMetrePerSecond) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SimOptions o;
    o.seed = seed;
    o.tags = 20;
    const Installation inst = Installation::Build(o);
    for (const Tag& tag : inst.tags()) {
      double walked = 0;
      Vec3 last = Installation::PoseAt(tag, 0).pos;
      for (int step = 1; step <= 3000; ++step) {
        const Pose p = Installation::PoseAt(tag, step * 0.1);
        // The small allowance covers rounding where a path just touches the margin.
        ASSERT_GE(p.pos.x, kPathMargin - 1e-9) << seed;
        ASSERT_LE(p.pos.x, kAreaWidth - kPathMargin + 1e-9) << seed;
        ASSERT_GE(p.pos.y, kPathMargin - 1e-9) << seed;
        ASSERT_LE(p.pos.y, kAreaHeight - kPathMargin + 1e-9) << seed;
        ASSERT_EQ(p.pos.z, kTagHeight);
        walked += Distance(last, p.pos);
        last = p.pos;
      }
      // 3000 steps of 0.1 s make 300 s.
      const double speed = walked / 300;
      // Speeds are drawn from 0.8 to 1.2, but the mean of a Lissajous figure is only approximated,
      // hence the wider limits.
      EXPECT_GT(speed, 0.6) << seed;
      EXPECT_LT(speed, 1.4) << seed;
    }
  }
}

TEST(InstallationTest, NoiseIsAPureUniformFunction) {
  double sum = 0;
  for (uint64_t step = 0; step < 10000; ++step) {
    const double v = Noise(42, step, 3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 1);
    ASSERT_EQ(v, Noise(42, step, 3));
    sum += v;
  }
  // The mean of 10000 uniform numbers has a standard deviation of about 0.289 / 100 = 0.003, so
  // 0.02 leaves ample room.
  EXPECT_NEAR(sum / 10000, 0.5, 0.02);
  EXPECT_NE(Noise(42, 1, 3), Noise(42, 1, 4));
  EXPECT_NE(Noise(42, 1, 3), Noise(43, 1, 3));
}

}  // namespace
}  // namespace vek::companion::sim
