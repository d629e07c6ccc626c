// Invariant: every member of a tag's status is read and written only under
// that tag's lock, and the model a call matches against stays alive and
// unchanged for the whole call while the map's walls are re-installed.
// ThreadSanitizer reports any access that breaks this; beyond it, every
// answer holds finite points and the guard never fires.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/location/logic/wall/match.h"
#include "internal/location/logic/wall/testing/features.h"

namespace vek::location::wall {
namespace {

using Route = std::vector<std::vector<double>>;

bool Finite(const Route& r) {
  for (const auto& p : r) {
    for (double v : p) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

TEST(WallMatcherConcurrency, TagsOnThreadsWhileWallsAreReinstalled) {
  testing::ScopedLogCapture log(spdlog::level::err);
  WallManagerTable table;
  FakeClock clock;
  WallMatcher matcher(table, clock);
  ASSERT_TRUE(table.UpdateMapWallManager(1, fixtures::TwoRoomsWithCorridor()));

  std::atomic<int> bad{0};
  // Many tags of their own per thread, and one tag driven from two threads
  // at once (as the tag-position task and the UDP debug input can).
  const auto walk = [&](int thread, bool shared) {
    std::mt19937 rng(static_cast<unsigned>(thread));
    std::uniform_real_distribution<double> x(-1, 21);
    std::uniform_real_distribution<double> y(-1, 11);
    for (int i = 0; i < 600; ++i) {
      const std::string uid =
          shared ? "shared"
                 : "t" + std::to_string(thread) + "-" + std::to_string(i % 4);
      const Json data = {{"cnt", i}, {"posVar", {0.1, 0.1, 0.1}}};
      const Route r = matcher.processBoundaryConstraints(
          Context(), uid, 1, {x(rng), y(rng), 1}, data);
      if (!Finite(r)) ++bad;
      if (i % 50 == 0) {
        (void)matcher.ProcessDeviceOffline(Context(), {DeviceType::kTag, uid});
        (void)matcher.Status(uid);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(walk, t, false);
  threads.emplace_back(walk, 10, true);
  threads.emplace_back(walk, 11, true);
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      const Json feature = i % 2 ? fixtures::GridOfRooms(2, 4, 5, 1)
                                 : fixtures::TwoRoomsWithCorridor();
      if (!table.UpdateMapWallManager(1, feature)) ++bad;
      clock.Advance(std::chrono::milliseconds(10));
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(log.Text(), "");
  const std::optional<TagStatusView> shared = matcher.Status("shared");
  ASSERT_TRUE(shared);
  EXPECT_GE(shared->Pos.size(), 2u);
}

}  // namespace
}  // namespace vek::location::wall
