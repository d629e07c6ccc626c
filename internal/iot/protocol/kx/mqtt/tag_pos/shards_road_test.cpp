// Invariant: with the intake's shards handing the positions of many tags to
// the packet processor and the device service at the same time, every tag
// is registered and numbered once, every position reaches the "event"
// callbacks, and each tag's positions reach them in the tag's order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/iot/logic/device/testing_device.h"
#include "internal/iot/protocol/handler/processor.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "internal/service/registry.h"
#include "messages/location_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::tag_pos {
namespace {

using namespace std::chrono_literals;

class ShardsRoadTest : public device::testing::DeviceServiceTest {
 protected:
  // Records the "Pos" events per uid; called on the shards' threads.
  void OnEvent(const Json& event) {
    if (event.value("name", "") != "Pos") return;
    std::lock_guard lock(mu_);
    cnts_[event.value("uid", "")].push_back(
        event["data"].value("cnt", int64_t{-1}));
    ++events_;
    cv_.notify_all();
  }
  bool WaitEvents(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return events_ >= n; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<int64_t>> cnts_;  // guarded by mu_
  size_t events_ = 0;                                 // guarded by mu_
};

TEST_F(ShardsRoadTest, ManyTagsThroughTheProcessorAndTheDeviceService) {
  service::ScopedOverride<IDevice> device(device_);
  service::ScopedOverride<IConfig> config(config_);
  callbacks_.RegisterCallback(
      ctx_, "test", [this](const Context&, const Json& e) { OnEvent(e); });
  handler::Processor processor(handler::ProcessorDeps{
      *cache_, clock_, callbacks_, [](std::function<void()> f) { f(); }});

  constexpr uint64_t kTags = 24;
  constexpr uint32_t kSeqs = 25;
  {
    intake::PayloadStage::Limits limits;
    limits.per_key = kSeqs;  // none superseded: every position is counted
    ShardedIntake intakes(
        clock_,
        [&](const Context& ctx, Json packet) {
          (void)processor.ProcessPacket(ctx, std::move(packet));
        },
        3, limits, [](const Context&) -> Result<std::string> { return ""; });
    ::location::TagPosDataMsg msg;
    for (uint32_t seq = 1; seq <= kSeqs; ++seq) {
      for (uint64_t tag = 1; tag <= kTags; ++tag) {
        msg.set_id(0x100000000ull + tag);
        msg.set_seq(seq);
        msg.mutable_pos()->set_x(static_cast<double>(seq));
        ASSERT_TRUE(intakes.ProcessMsg(ctx_, msg.SerializeAsString()));
      }
    }
    ASSERT_TRUE(WaitEvents(kTags * kSeqs));
  }  // the shards have stopped

  std::vector<int64_t> in_order;
  for (uint32_t seq = 1; seq <= kSeqs; ++seq) in_order.push_back(seq);
  std::lock_guard lock(mu_);
  ASSERT_EQ(cnts_.size(), kTags);
  std::set<int64_t> numbers;
  for (const auto& [uid, seen] : cnts_) {
    EXPECT_EQ(seen, in_order) << uid;
    const int64_t number = Number(uid);
    EXPECT_GT(number, 0) << uid;
    numbers.insert(number);
  }
  EXPECT_EQ(numbers.size(), kTags);  // every tag its own number
}

}  // namespace
}  // namespace vek::iot::kx::tag_pos
