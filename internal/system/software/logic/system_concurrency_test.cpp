// Invariant: however many "switch the DHCP server on" requests race, exactly
// one server is created and started, and the stored switch ends up on.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/system/software/logic/system.h"

namespace vek::system {
namespace {

// The counter belongs to the test and is atomic because Run is called from whichever thread wins
// the race.
struct CountingDhcp final : DhcpRunner {
  std::atomic<int>* runs;
  explicit CountingDhcp(std::atomic<int>* r) : runs(r) {}
  void Run(bool) override { ++*runs; }
  void Stop() override {}
};

TEST(SystemConcurrencyTest, RacingSwitchOnCreatesOneServer) {
  auto config = std::make_shared<vek::testing::FakeConfig>();
  service::ScopedOverride<IConfig> override(config);
  std::atomic<int> created{0};
  std::atomic<int> runs{0};
  SystemDeps d;
  d.new_dhcp = [&](std::string_view) -> Result<std::unique_ptr<DhcpRunner>> {
    ++created;
    return std::unique_ptr<DhcpRunner>(new CountingDhcp(&runs));
  };
  // Declared after the counters, so it is destroyed before them, along with the server that points
  // at runs.
  sSystem sys(std::move(d));

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Holds each thread until all eight have arrived, so that the updates start close together
      // and compete for the mutex.
      start.arrive_and_wait();
      UpdateSoftwareConfigInput in;
      in.open_dhcp_server = true;
      if (!sys.UpdateSoftwareConfig(Context(), in)) ++failures;
      (void)sys.DhcpRunning();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(runs.load(), 1);
  // FakeConfig has no lock of its own: its writes here happen under the mutex of
  // UpdateSoftwareConfig, and this read comes after the joins.
  EXPECT_EQ(config->values[kDhcpServerKey]["on"], true);
}

}  // namespace
}  // namespace vek::system
