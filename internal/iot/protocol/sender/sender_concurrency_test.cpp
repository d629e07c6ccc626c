// Invariant: sends to one relayed device from many threads each get their
// own wire counter (the counter service advances atomically), and every
// send reaches exactly one of the dispatchers installed while it ran, even
// when the dispatcher is replaced meanwhile.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/cache/cache.h"
#include "internal/iot/logic/device_cnt/device_cnt.h"
#include "internal/iot/protocol/sender/sender.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"

namespace vek::iot::sender {
namespace {

TEST(SenderConcurrencyTest, CountersAreDistinctAndNoSendIsLost) {
  FakeClock clock;
  auto dev = std::make_shared<testing::FakeDevice>();
  dev->OnLoadDeviceModel(
      [](const auto&) -> Result<model::LoadDeviceModelOutput> {
        return model::LoadDeviceModelOutput{{DeviceType::kBeacon, ""}};
      });
  dev->OnLoadCacheSomeStatus(
      [](const auto&) -> Result<model::LoadCacheSomeStatusOutput> {
        return model::LoadCacheSomeStatusOutput{{{"ttl", 3}}};
      });
  dev->OnLoadGatewayStatus(
      [](const auto&) -> Result<model::LoadGatewayStatusOutput> {
        return model::LoadGatewayStatusOutput{"c1b2c3d4e5f6"};
      });
  dev->OnLoadCacheSid([](const auto&) -> Result<model::LoadCacheSidOutput> {
    return model::LoadCacheSidOutput{107};
  });
  service::ScopedOverride<IDevice> scoped_dev(dev);
  service::ScopedOverride<IDeviceCnt> scoped_cnt(std::make_shared<sDeviceCnt>(
      cache::Cache(cache::AdapterMemory::Create(clock, false))));
  // The logger exists before the threads log (spdlog makes it on first use).
  spdlog::default_logger();

  std::mutex mu;
  std::vector<int64_t> counters;  // guarded by mu
  std::atomic<int> handled{0};
  auto handler = [&](const vek::Context&, NodeType, DeviceType,
                     const std::string&, const std::string&,
                     const Json& packet) -> Status {
    ++handled;
    std::lock_guard lock(mu);
    counters.push_back(packet["cnt"].get<int64_t>());
    return OkStatus();
  };
  ScopedHandlers scoped(handler, nullptr);

  constexpr int kThreads = 8;
  constexpr int kSends = 30;  // 240 sends: fewer than the 255 wire values
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) SetSendHandler(handler);
  });
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kSends; ++i) {
        if (!Send(vek::Context(), NodeType::kIndirect, "b1b2c3d4e5f6",
                  {{"Call", Json()}})) {
          ++failed;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  stop = true;
  swapper.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(handled.load(), kThreads * kSends);
  std::set<int64_t> distinct(counters.begin(), counters.end());
  EXPECT_EQ(distinct.size(), counters.size());
}

}  // namespace
}  // namespace vek::iot::sender
