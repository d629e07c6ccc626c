#include "internal/location/logic/auto_deploy_ekf.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vek::location {
namespace {

PairStats Stats(
    std::initializer_list<std::tuple<const char*, const char*, double>> pairs,
    double std_dev = 0.15) {
  PairStats out;
  for (const auto& [a, b, d] : pairs) out[{a, b}] = {d, std_dev};
  return out;
}

CoordinateOption Option(const char* uid, std::optional<double> x,
                        std::optional<double> y) {
  return {uid, x, y, std::nullopt};
}

TEST(AutoDeployEkfTest, TwoAnchorsNeedNoUpdate) {
  std::mt19937_64 rng(1);
  auto out =
      calAndCheckAnchorPos({"b", "a"}, Stats({{"a", "b", 4.5}}), {}, 1.2, rng);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->attempts, 1);
  EXPECT_DOUBLE_EQ(out->residual, 0);
  EXPECT_EQ(out->positions["a"], (std::array<double, 3>{0, 0, 1.2}));
  EXPECT_EQ(out->positions["b"], (std::array<double, 3>{4.5, 0, 1.2}));
}

TEST(AutoDeployEkfTest, TriangleSettlesInTheAutomaticFrame) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Received in another order than sorted: the state order is the received
    // one, the origin the lowest uid.
    auto out = calAndCheckAnchorPos(
        {"c", "a", "b"}, Stats({{"a", "b", 3}, {"a", "c", 4}, {"b", "c", 5}}),
        {}, 0, rng);
    ASSERT_TRUE(out);
    EXPECT_LE(out->residual, 0.3);
    const auto& p = out->positions;
    EXPECT_EQ(p.at("a"), (std::array<double, 3>{0, 0, 0}));
    EXPECT_NEAR(p.at("b")[0], 3, 0.2);
    EXPECT_DOUBLE_EQ(p.at("b")[1], 0);
    EXPECT_NEAR(p.at("c")[0], 0, 0.3);
    EXPECT_NEAR(p.at("c")[1], 4, 0.3);
    EXPECT_GE(p.at("c")[1], 0);
  }
}

TEST(AutoDeployEkfTest, OptionsFixTheFrame) {
  const PairStats square = Stats({{"a", "b", 5},
                                  {"a", "c", 5},
                                  {"a", "d", std::sqrt(50.0)},
                                  {"b", "c", std::sqrt(50.0)},
                                  {"b", "d", 5},
                                  {"c", "d", 5}});
  std::mt19937_64 rng(7);
  // "d" is the origin at (10, 20), "c" the axis anchor, "b" the side anchor;
  // an option of an anchor outside the run is not used.
  auto out = calAndCheckAnchorPos(
      {"a", "b", "c", "d"}, square,
      {Option("zz", 1, 1), Option("d", 10, 20), Option("c", std::nullopt, 0),
       Option("b", 0, std::nullopt)},
      2, rng);
  ASSERT_TRUE(out);
  const auto& p = out->positions;
  EXPECT_EQ(p.at("d"), (std::array<double, 3>{10, 20, 2}));
  EXPECT_NEAR(p.at("c")[0], 15, 0.3);
  EXPECT_DOUBLE_EQ(p.at("c")[1], 20);
  EXPECT_GT(p.at("b")[1], 20);
  EXPECT_LE(out->residual, 0.3);

  // Options without a usable axis fall back to the automatic frame.
  AutoDeployEKF ekf({"a", "b", "c", "d"}, rng);
  ekf.Init(square, {Option("d", 10, 20), Option("d", std::nullopt, 1)});
  EXPECT_EQ(ekf.OriginUid(), "a");
  EXPECT_EQ(ekf.Positions(0).at("a"), (std::array<double, 3>{0, 0, 0}));
}

TEST(AutoDeployEkfTest, CoincidingEstimatesUseTheDistanceGuard) {
  std::mt19937_64 rng(3);
  AutoDeployEKF ekf({"a", "b"}, rng);
  // The axis anchor starts at distance 0: on the origin.
  ekf.Init(Stats({{"a", "b", 0}}), {});
  ASSERT_EQ(ekf.Positions(0).at("b"), (std::array<double, 3>{0, 0, 0}));
  ASSERT_TRUE(ekf.Update({{"a", "b", {2, 0.15}}}));
  const auto p = ekf.Positions(0);
  for (double v : {p.at("b")[0], p.at("b")[1], ekf.D2()}) {
    EXPECT_TRUE(std::isfinite(v)) << v;
  }
  // The guard's direction (1, 1) moves the axis anchor towards -x only (its
  // y is fixed).
  EXPECT_LT(p.at("b")[0], 0);
  EXPECT_DOUBLE_EQ(p.at("b")[1], 0);
}

TEST(AutoDeployEkfTest, SingularInnovationIsAnError) {
  std::mt19937_64 rng(3);
  AutoDeployEKF ekf({"a", "b"}, rng);
  ekf.Init(Stats({{"a", "b", 2}}, 0), {});
  const TOA m{"a", "b", {2, 0}};
  Status s = ekf.Update({m, m});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kOperationFailed);
}

TEST(AutoDeployEkfTest, ImpossibleLayoutSpendsTenAttemptsAndKeepsTheBest) {
  std::mt19937_64 rng(11);
  // The triangle inequality fails badly: no layout fits within 0.3 m.
  const PairStats bad = Stats({{"a", "b", 1}, {"a", "c", 1}, {"b", "c", 30}});
  auto out = calAndCheckAnchorPos({"a", "b", "c"}, bad, {}, 0, rng);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->attempts, 10);
  EXPECT_GT(out->residual, 0.3);
  // The residual reported is that of the positions returned.
  double sum = 0;
  for (const auto& [key, st] : bad) {
    const auto& p = out->positions.at(key.first);
    const auto& q = out->positions.at(key.second);
    sum += std::fabs(st.Dis - std::hypot(p[0] - q[0], p[1] - q[1]));
  }
  EXPECT_NEAR(out->residual, sum / 3, 1e-9);

  // A pair naming an anchor outside the run is not used.
  PairStats extra = Stats({{"a", "b", 3}, {"a", "zz", 1}});
  auto two = calAndCheckAnchorPos({"a", "b"}, extra, {}, 0, rng);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->positions.size(), 2u);
  EXPECT_DOUBLE_EQ(two->residual, 0);
}

}  // namespace
}  // namespace vek::location
