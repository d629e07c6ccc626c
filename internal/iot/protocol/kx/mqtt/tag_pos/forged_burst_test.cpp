// Invariant: a burst of 30,000 positions of 3,000 unseen tag ids (ten
// rounds of them), interleaved with the positions of one known tag, leaves
// the known tag's positions flowing while the database is held by another
// writer for the whole burst: every one of them reaches the "event"
// callbacks, in order, because the registration of the new ids waits off
// the road and the known tag takes its turns with the others. Once the
// database is free, the new ids are registered.
//
// And a flood the shards cannot keep up with stays within the stage's
// limits: the newcomers beyond them are refused, a flooding tag keeps only
// its newest positions, the other shards flow on, and the known tag's
// newest positions come out ahead of the flood's backlog.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "common/testing/log_capture.h"
#include "common/utils/executor/task_pool.h"
#include "internal/iot/logic/device/testing_device.h"
#include "internal/iot/protocol/handler/processor.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "internal/service/registry.h"
#include "messages/location_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::tag_pos {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRealId = 0x100000001ull;
constexpr char kRealUid[] = "010000000100";  // the uid of kRealId
constexpr int kForged = 30'000;              // positions, ten of each forged id
constexpr int kForgedIds = 3'000;
constexpr int kForgedPerReal = 100;

class ForgedBurstTest : public device::testing::DeviceServiceTest {
 protected:
  void OnEvent(const Json& event) {
    if (event.value("name", "") != "Pos") return;
    std::lock_guard lock(mu_);
    std::string uid = event.value("uid", "");
    if (uid == kRealUid) {
      ++real_;
    } else {
      ++forged_;
    }
    delivered_.emplace_back(std::move(uid),
                            event["data"].value("cnt", int64_t{-1}));
    cv_.notify_all();
  }
  // Waits (60 s at most, so that a stuck road fails the test instead of
  // hanging it) until `n` positions of the real tag arrived.
  bool WaitReal(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return real_ >= n; });
  }
  // The same for the forged positions (Stop would discard those waiting).
  bool WaitForged(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 120s, [&] { return forged_ >= n; });
  }
  static std::string Position(uint64_t id, uint32_t seq) {
    ::location::TagPosDataMsg msg;
    msg.set_id(id);
    msg.set_seq(seq);
    msg.mutable_pos()->set_x(1);
    return msg.SerializeAsString();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int real_ = 0;    // guarded by mu_
  int forged_ = 0;  // guarded by mu_
  // Guarded by mu_: uid and "cnt" of every position, in delivery order.
  std::vector<std::pair<std::string, int64_t>> delivered_;
};

TEST_F(ForgedBurstTest, KnownTagFlowsWhileNewIdsWaitForTheDatabase) {
  TaskPool pool(4, clock_);
  run_ = [&pool](std::function<void()> f) { pool.Submit(std::move(f)); };
  after_ = [&pool](std::chrono::milliseconds d, std::function<void()> f) {
    pool.RunAfter(d, std::move(f));
  };
  Restart();
  service::ScopedOverride<IDevice> device(device_);
  service::ScopedOverride<IConfig> config(config_);
  callbacks_.RegisterCallback(
      ctx_, "test", [this](const Context&, const Json& e) { OnEvent(e); });
  handler::Processor processor(handler::ProcessorDeps{
      *cache_, clock_, callbacks_, [](std::function<void()> f) { f(); }});
  // Room for the whole burst, however far the shards fall behind, so that
  // every position is counted and every forged id registered in the end.
  intake::PayloadStage::Limits limits;
  limits.per_key = kForged / kForgedPerReal + 1;
  limits.max_new_keys = kForgedIds;
  ShardedIntake intakes(
      clock_,
      [&](const Context& ctx, Json packet) {
        (void)processor.ProcessPacket(ctx, std::move(packet));
      },
      3, limits, [](const Context&) -> Result<std::string> { return ""; });

  // The real tag is known before the burst.
  ASSERT_TRUE(intakes.ProcessMsg(ctx_, Position(kRealId, 1)));
  ASSERT_TRUE(WaitReal(1));
  ASSERT_TRUE(pool.WaitIdle(60s));

  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  int real_while_held = -1;
  std::thread holder([&] {
    Status s = conn_->Transaction(Context(), [&](const Context&) -> Status {
      holding.set_value();
      released.wait();
      std::lock_guard lock(mu_);
      real_while_held = real_;
      return OkStatus();
    });
    EXPECT_TRUE(s);
  });
  holding.get_future().wait();

  // The burst comes from a thread of its own: a road stuck behind the
  // database stops it, and the test still lets the database go.
  const int real_total = 1 + (kForged + kForgedPerReal - 1) / kForgedPerReal;
  std::thread burst([&] {
    uint32_t seq = 1;
    for (int i = 0; i < kForged; ++i) {
      ASSERT_TRUE(intakes.ProcessMsg(
          ctx_, Position(0x200000000ull + static_cast<uint64_t>(i % kForgedIds),
                         static_cast<uint32_t>(i / kForgedIds + 1))));
      if (i % kForgedPerReal == 0) {
        ASSERT_TRUE(intakes.ProcessMsg(ctx_, Position(kRealId, ++seq)));
      }
    }
  });
  (void)WaitReal(real_total);
  release.set_value();
  holder.join();
  burst.join();
  EXPECT_EQ(real_while_held, real_total);

  EXPECT_TRUE(WaitForged(kForged));
  {
    // Every real position came, none lost, in order.
    std::lock_guard lock(mu_);
    std::vector<int64_t> real, want;
    for (const auto& [uid, cnt] : delivered_) {
      if (uid == kRealUid) real.push_back(cnt);
    }
    for (int i = 1; i <= real_total; ++i) want.push_back(i);
    EXPECT_EQ(real, want);
  }
  intakes.Stop();
  ASSERT_TRUE(pool.WaitIdle(120s));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device WHERE type = 5"),
            kForgedIds + 1);
  device_.reset();
}

// The hand-over of a flood test: records uid and "cnt" of each packet and
// holds the shard that hands over the gate's uid until Open.
class GatedCapture {
 public:
  intake::HandOver HandOver() {
    return [this](const Context&, Json packet) {
      std::unique_lock lock(mu_);
      std::string uid = packet["uid"];
      int64_t cnt = -1;
      for (const Json& m : packet["messages"]) {
        if (m["name"] == "Pos") cnt = m["data"].value("cnt", int64_t{-1});
      }
      handed_.emplace_back(uid, cnt);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || uid != gate_; });
    };
  }
  void Gate(std::string uid) {
    std::lock_guard lock(mu_);
    gate_ = std::move(uid);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (at most 60 s) until `done` holds of what was handed over.
  template <typename Done>
  std::vector<std::pair<std::string, int64_t>> WaitUntil(Done done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return done(handed_); });
    return handed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, int64_t>> handed_;  // guarded by mu_
  std::string gate_;                                     // guarded by mu_
  bool open_ = false;                                    // guarded by mu_
};

size_t CountOf(const std::vector<std::pair<std::string, int64_t>>& handed,
               const std::string& uid) {
  size_t n = 0;
  for (const auto& h : handed) n += h.first == uid;
  return n;
}

TEST(ForgedFloodTest, AFloodStaysWithinTheLimitsAndNeverHoldsTheOthersBack) {
  vek::testing::ScopedLogCapture log;
  FakeClock clock;
  GatedCapture capture;
  // Two shards: the real tag, the gate and the forged ids on shard 0, the
  // other tag alone on shard 1.
  constexpr uint64_t kReal = 0x100000002ull, kOther = 0x100000003ull,
                     kGate = 0x200000000ull;
  const std::string real = utility::BuildUid(kReal),
                    other = utility::BuildUid(kOther),
                    gate = utility::BuildUid(kGate);
  auto forged = [](int i) {
    return 0x200000002ull + 2 * static_cast<uint64_t>(i);
  };
  constexpr int kFlood = 30'000, kNewKeys = 1'000;
  intake::PayloadStage::Limits limits;
  limits.per_key = 4;
  limits.max_keys = 64;
  limits.max_new_keys = kNewKeys;
  ShardedIntake intakes(
      clock, capture.HandOver(), 2, limits,
      [](const Context&) -> Result<std::string> { return std::string(); });
  auto push = [&](uint64_t id, uint32_t seq) {
    ::location::TagPosDataMsg msg;
    msg.set_id(id);
    msg.set_seq(seq);
    return intakes.ProcessMsg(Context(), msg.SerializeAsString());
  };

  // Both tags are known before the flood; then the gate holds shard 0.
  ASSERT_TRUE(push(kReal, 1));
  ASSERT_TRUE(push(kOther, 1));
  capture.WaitUntil([](const auto& h) { return h.size() >= 2; });
  capture.Gate(gate);
  ASSERT_TRUE(push(kGate, 1));
  capture.WaitUntil([](const auto& h) { return h.size() >= 3; });

  // The flood: shard 0 takes nothing meanwhile, and no push waits for it.
  int refused = 0;
  uint32_t real_seq = 1, other_seq = 1;
  for (int i = 0; i < kFlood; ++i) {
    Status st = push(forged(i), 1);
    if (!st) {
      ASSERT_EQ(st.error().code, Code::kServerBusy);
      ++refused;
    }
    if (i % 100 == 0) ASSERT_TRUE(push(kReal, ++real_seq));
    if (i % 1000 == 0) ASSERT_TRUE(push(kOther, ++other_seq));
  }
  EXPECT_EQ(refused, kFlood - kNewKeys);
  const intake::PayloadStage::Counts held = intakes.StageOf(kReal).counts();
  EXPECT_EQ(held.new_keys, static_cast<size_t>(kNewKeys));
  EXPECT_EQ(held.keys, 1u);  // the real tag
  EXPECT_EQ(held.most_per_key, limits.per_key);
  EXPECT_EQ(held.payloads, kNewKeys + limits.per_key);
  EXPECT_LE(held.new_bytes, limits.max_new_bytes);
  EXPECT_EQ(held.superseded, static_cast<int64_t>(real_seq - 1 - 4));
  EXPECT_EQ(held.refused, kFlood - kNewKeys);
  EXPECT_TRUE(log.HasLine(fmt::format(
      "warning vek_tag_pos shard 0: a payload of {} refused, {} new "
      "keys waiting (1 so far)",
      utility::BuildUid(forged(kNewKeys)), kNewKeys)))
      << log.Text().substr(0, 2000);
  EXPECT_TRUE(log.HasLine(
      fmt::format("warning vek_tag_pos shard 0: an older payload of {} "
                  "superseded by a newer one, dropped (1 so far)",
                  real)))
      << log.Text().substr(0, 2000);

  // Shard 1 flows while shard 0 is held: the other tag's newest position
  // arrives, its positions in order.
  auto handed = capture.WaitUntil([&](const auto& h) {
    return std::find(h.begin(), h.end(),
                     std::pair(other, static_cast<int64_t>(other_seq))) !=
           h.end();
  });
  int64_t last = 0;
  for (const auto& [uid, cnt] : handed) {
    if (uid != other) continue;
    EXPECT_LT(last, cnt);
    last = cnt;
  }
  EXPECT_EQ(last, static_cast<int64_t>(other_seq));

  // Opened, the real tag's four newest positions come first, each in turn
  // with one newcomer, ahead of the flood's backlog of a thousand.
  const size_t before = handed.size();
  capture.Open();
  handed = capture.WaitUntil([&](const auto& h) {
    return CountOf(h, real) == 5 && h.size() >= before + 4 + kNewKeys;
  });
  std::vector<std::pair<std::string, int64_t>> shard0;
  for (size_t i = before; i < handed.size(); ++i) {
    if (handed[i].first != other) shard0.push_back(handed[i]);
  }
  ASSERT_EQ(shard0.size(), static_cast<size_t>(4 + kNewKeys));
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(shard0[2 * k].first, real);
    EXPECT_EQ(shard0[2 * k].second, static_cast<int64_t>(real_seq - 3 + k));
    EXPECT_EQ(shard0[2 * k + 1].first, utility::BuildUid(forged(k)));
  }
  for (int i = 4; i < kNewKeys; ++i) {
    ASSERT_EQ(shard0[4 + i].first, utility::BuildUid(forged(i))) << i;
  }
  EXPECT_EQ(intakes.StageOf(kReal).counts().payloads, 0u);
}

}  // namespace
}  // namespace vek::iot::kx::tag_pos
