#include "internal/iot/logic/device/gateway_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStartMs = 1'700'000'000'000;
constexpr char kSet[] = "iot_gateway_status_T1";
constexpr char kUsed[] = "iot_gateway_used_T1";

class GatewayChoiceTest : public ::testing::Test {
 protected:
  GatewayChoiceTest() { clock_.SetNowMs(kStartMs); }

  // `n` receptions by `gateway`, one per second.
  void Hear(const std::string& gateway, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(
          choice_.UpdateGatewayStatus(ctx_, {"T1", ++cnt_, gateway, 180s}));
      clock_.Advance(1s);
    }
  }
  std::string Choose() {
    auto r = choice_.LoadGatewayStatus(ctx_, {"T1", 180s});
    EXPECT_TRUE(r) << r.error().ToString();
    return r ? r->GatewayUid : "<error>";
  }
  std::vector<std::string> Members() {
    std::vector<std::string> out;
    auto r = cache_->ZRange(ctx_, kSet, "0", "99999999999",
                            {cache::ZRangeOptions{.by_score = true}});
    EXPECT_TRUE(r);
    for (const Var& v : *r) out.push_back(v.String());
    return out;
  }

  Context ctx_;
  FakeClock clock_;
  cache::Cache cache_ = cache::New(clock_);
  GatewayChoice choice_{cache_, clock_};
  int64_t cnt_ = 0;
};

TEST_F(GatewayChoiceTest, KeepsTheGatewayInUseAboveFourFifthsOfTheBest) {
  struct Case {
    int g1, g2;
    const char* want;
  } const cases[] = {
      {10, 12, "G1"},  // 0.83 keeps
      {9, 12, "G2"},   // 0.75 switches
      {8, 10, "G2"},   // exactly 0.8 (as 32-bit floats) switches
      {0, 5, "G2"},    // the gateway in use no longer hears the device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.g1 << " vs " << c.g2);
    ASSERT_TRUE(cache_.GetAdapter()->Clear(ctx_));
    ASSERT_TRUE(cache_->Set(ctx_, kUsed, "G1", 180s));
    Hear("G1", c.g1);
    Hear("G2", c.g2);
    clock_.Advance(30s);
    EXPECT_EQ(Choose(), c.want);
    EXPECT_EQ(cache_.MustGet(ctx_, kUsed), Var(c.want));
    // Kept or chosen, the used key lives one window from now.
    EXPECT_EQ(cache_.MustGetExpire(ctx_, kUsed), 180s);
  }
}

TEST_F(GatewayChoiceTest, NothingHeardInTheWindowLeavesTheUsedKey) {
  Hear("G1", 3);
  ASSERT_TRUE(cache_->Set(ctx_, kUsed, "G1", 600s));
  clock_.Advance(200s);
  EXPECT_EQ(Choose(), "");
  EXPECT_EQ(cache_.MustGet(ctx_, kUsed), Var("G1"));
  EXPECT_EQ(cache_.MustGetExpire(ctx_, kUsed), 400s);
}

TEST_F(GatewayChoiceTest, EqualCountsGoToTheFirstToReachThemFromTheNewest) {
  // Oldest to newest: G1 G2 G2 G1. From the newest, G2 reaches 2 first.
  Hear("G1", 1);
  Hear("G2", 2);
  Hear("G1", 1);
  testing::ScopedLogCapture log;
  EXPECT_EQ(Choose(), "G2");
  EXPECT_TRUE(log.HasLine(
      R"(info uid T1 used  gateway {"G1":2,"G2":2}, max counts 2.000000)"))
      << log.Text();
  EXPECT_EQ(cache_.MustGet(ctx_, kUsed), Var("G2"));
}

TEST_F(GatewayChoiceTest, BothOperationsCutTheSetToTheWindow) {
  Hear("G1", 1);  // at t0
  clock_.Advance(99s);
  Hear("G2", 1);                                      // at t0 + 100
  EXPECT_EQ(cache_.MustGetExpire(ctx_, kSet), 179s);  // L after the update
  clock_.SetNowMs(kStartMs + 180'000);  // t0 is exactly now - L: still counted
  EXPECT_EQ(Choose(), "G2");            // one each: G2 is the newest
  EXPECT_EQ(Members(), (std::vector<std::string>{"G2-2"}));

  clock_.SetNowMs(kStartMs + 280'000);  // t0 + 100 is now - L
  ASSERT_TRUE(choice_.UpdateGatewayStatus(ctx_, {"T1", 7, "G3", 180s}));
  EXPECT_EQ(Members(), (std::vector<std::string>{"G3-7"}));
  EXPECT_EQ(cache_.MustGetExpire(ctx_, kSet), 180s);

  // The same message heard again takes the new score, not a second member.
  clock_.Advance(5s);
  ASSERT_TRUE(choice_.UpdateGatewayStatus(ctx_, {"T1", 7, "G3", 180s}));
  EXPECT_EQ(Members(), (std::vector<std::string>{"G3-7"}));
}

}  // namespace
}  // namespace vek::iot::device
