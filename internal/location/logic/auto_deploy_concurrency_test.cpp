// Invariant: ranges arriving on another thread while the worker polls the
// pair table, the lock keeper renews the lock and a client reads the
// progress are each filed once under their pair: the run ends with every
// pair's mean exactly the distance sent, and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "common/cache/adapter_memory.h"
#include "internal/location/logic/auto_deploy.h"
#include "internal/location/logic/testing/deploy_fakes.h"
#include "internal/location/logic/testing/device_world.h"
#include "internal/service/services.h"

namespace vek::location {
namespace {

using testing::Range;

TEST(AutoDeployConcurrencyTest, RangesFromAnotherThreadWhileTheWorkerPolls) {
  FakeClock clock;
  cache::Cache store{std::make_shared<cache::AdapterMemory>(clock)};
  testing::DeviceWorld world;
  for (const char* uid : {"a1", "a2", "a3"}) {
    world.AddDevice(uid, DeviceType::kAnchor);
    world.SetOnline(uid);
  }
  auto loc = std::make_shared<testing::RunLocation>();
  service::ScopedOverride<IDevice> device(world.fake());
  service::ScopedOverride<ILocation> location(loc);
  testing::FakeEvents events;

  std::mutex mu;
  std::condition_variable cv;
  int rounds = 0;  // guarded by mu; rounds that reached a callback
  int polls = 0;   // the worker's only
  PairStats solved;

  AutoDeployOptions o;
  // Each poll lets at least ten more rounds of ranges in first.
  o.poll_sleep = [&](std::chrono::milliseconds d) {
    clock.Advance(d);
    const int want = 10 * ++polls;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return rounds >= want; });
    return false;
  };
  o.solve = [&](const std::vector<std::string>& uids, const PairStats& stats,
                const std::vector<CoordinateOption>& options, double z) {
    solved = stats;
    std::mt19937_64 rng(3);
    return calAndCheckAnchorPos(uids, stats, options, z, rng);
  };

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) {
      const size_t got = events.Send(Range("a1", "a2", 3)) +
                         events.Send(Range("a3", "a1", 4)) +
                         events.Send(Range("a2", "a3", 5));
      if (got < 3) {
        std::this_thread::yield();  // not listening yet, or already done
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++rounds;
      }
      cv.notify_all();
    }
  });

  {
    AutoDeploy deploy(store, clock, events.Register(), events.Remove(), o);
    ASSERT_TRUE(deploy.Start(Context(), {}));
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      deploy.WaitIdle();
      done = true;
    });
    do {
      EXPECT_TRUE(deploy.Progress(Context(), {}));
    } while (!done.load());
    waiter.join();
    auto p = deploy.Progress(Context(), {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Stage, AutoDeployStage::kPositionSync);
  }
  stop = true;
  sender.join();

  ASSERT_EQ(solved.size(), 3u);
  EXPECT_EQ(solved.at({"a1", "a2"}).Dis, 3);
  EXPECT_EQ(solved.at({"a1", "a3"}).Dis, 4);
  EXPECT_EQ(solved.at({"a2", "a3"}).Dis, 5);
  EXPECT_EQ(events.Removed(), (std::vector<std::string>{kDeployCallbackKey}));
  EXPECT_EQ(loc->Coordinates().size(), 1u);
}

}  // namespace
}  // namespace vek::location
