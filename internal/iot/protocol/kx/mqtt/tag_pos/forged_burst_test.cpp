// Invariant: a burst of 3,000 positions for unseen tag ids, interleaved with
// the positions of one known tag, leaves the known tag's positions flowing
// while the database is held by another writer for the whole burst: every
// one of them reaches the "event" callbacks, because the registration of
// the new ids waits off the road. Once the database is free, the new ids are
// registered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/utils/executor/task_pool.h"
#include "internal/iot/logic/device/testing_device.h"
#include "internal/iot/protocol/handler/processor.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "internal/service/registry.h"
#include "messages/location_msg.pb.h"

namespace vek::iot::kx::tag_pos {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRealId = 0x100000001ull;
constexpr char kRealUid[] = "010000000100";  // the uid of kRealId
constexpr int kForged = 3'000;
constexpr int kForgedPerReal = 100;

class ForgedBurstTest : public device::testing::DeviceServiceTest {
 protected:
  void OnEvent(const Json& event) {
    if (event.value("name", "") != "Pos") return;
    std::lock_guard lock(mu_);
    if (event.value("uid", "") == kRealUid) {
      ++real_;
    } else {
      ++forged_;
    }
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
  ShardedIntake intakes(
      clock_,
      [&](const Context& ctx, Json packet) {
        (void)processor.ProcessPacket(ctx, std::move(packet));
      },
      3, 8, [](const Context&) -> Result<std::string> { return ""; });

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
          ctx_, Position(0x200000000ull + static_cast<uint64_t>(i), 1)));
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
  intakes.Stop();
  ASSERT_TRUE(pool.WaitIdle(120s));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device WHERE type = 5"),
            kForged + 1);
  device_.reset();
}

}  // namespace
}  // namespace vek::iot::kx::tag_pos
