// The broadcast task on a real timer while the setting changes under it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/testing/udp_receiver.h"
#include "internal/iot/protocol/kx/broadcast.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"

namespace vek::iot::kx {
namespace {

using namespace std::chrono_literals;

class CountingNetwork final : public BroadcastNetwork {
 public:
  Result<std::vector<NetInterface>> Interfaces() override {
    return std::vector<NetInterface>{
        {"eth0", true, {{{192, 168, 1, 5}, {255, 255, 255, 0}}}}};
  }
  bool ResolvesToIpv4(const std::string&) override { return false; }
  Status Send(const std::string&, const std::string&, uint16_t,
              std::string_view payload) override {
    std::lock_guard lock(mu);
    payloads.emplace_back(payload);
    return OkStatus();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
  std::mutex mu;
  std::vector<std::string> payloads;  // guarded by mu
};

// Invariant: the task reads the setting while the test writes it and sends
// only what one whole value allows; stopping the timer ends the task.
TEST(BroadcastConcurrencyTest, TicksWhileTheSettingChangesAndEndWithTheTimer) {
  Context ctx;
  auto config = std::make_shared<testing::FakeConfig>();
  service::ScopedOverride<IConfig> scoped{config};
  auto net = std::make_shared<CountingNetwork>();
  Timer timer;
  ASSERT_TRUE(initBroadcast(
      ctx, timer, std::make_shared<Broadcaster>(net, DefaultClock())));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)config->UpsetConfig(
          ctx, {"open.broadcastServerAddressCfg",
                {{"enable", true},
                 {"interval", 1},
                 {"serverAddr", i % 2 ? "10.0.0.1:1" : "10.0.0.2:2"}}});
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(vek::testing::WaitUntil([&] { return net->Count() >= 2; }));
  stop = true;
  writer.join();
  timer.Stop();
  EXPECT_EQ(timer.ActiveJobs(), 0u);
  {
    std::lock_guard lock(net->mu);
    for (const auto& p : net->payloads) {
      EXPECT_TRUE(p == "server_addr=10.0.0.1:1" ||
                  p == "server_addr=10.0.0.2:2")
          << p;
    }
  }
}

}  // namespace
}  // namespace vek::iot::kx
