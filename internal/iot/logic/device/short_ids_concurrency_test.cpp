#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/core/clock.h"
#include "internal/iot/logic/device/short_ids.h"

namespace vek::iot::device {
namespace {

class NoRows : public ShortIdRows {
 public:
  Status UpdateSid(const Context&, const std::string&, int64_t) override {
    return OkStatus();
  }
  Result<std::optional<std::string>> LoadSidGroup(const Context&,
                                                  const std::string&) override {
    return std::optional<std::string>();
  }
  Result<std::vector<ddl::Device>> QueryDeviceBySid(
      const Context&, const std::string&, DeviceType,
      const std::vector<int64_t>&) override {
    return std::vector<ddl::Device>();
  }
};

// Invariant: beacons asking at the same moment for the one sid all get
// distinct well-formed sids, and every one of them is recorded under its
// uid in the allocation table. All but the first draw random slots from
// the one shared generator at once, so ThreadSanitizer reports the draws if
// the generator's lock is missing.
TEST(ShortIdsConcurrency, RacingBeaconsGetDistinctSids) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  FakeClock clock;
  cache::Cache cache(cache::AdapterMemory::Create(clock, false));
  ShortIds ids(
      cache, std::make_shared<NoRows>(), [](std::function<void()> t) { t(); },
      [](std::chrono::milliseconds, std::function<void()>) {},
      std::mt19937(11));

  std::atomic<int> ready{0};
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      Context ctx;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string uid =
            "b" + std::to_string(t) + "-" + std::to_string(i);
        auto r =
            ids.LoadOrAssignDeviceSid(ctx, {"", DeviceType::kBeacon, uid, 41});
        got[t].push_back(r ? r->Sid : -1);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<int64_t> distinct;
  Context ctx;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const int64_t sid = got[t][i];
      SCOPED_TRACE(sid);
      EXPECT_TRUE(IsWellFormedSid(sid));
      EXPECT_EQ(SidKind(sid), DeviceType::kBeacon);
      distinct.insert(sid);
      auto held =
          cache->HGet(ctx, "iot_device_uid_--2", "s-" + std::to_string(sid));
      ASSERT_TRUE(held && *held);
      EXPECT_EQ((*held)->String(),
                "b" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(distinct.size(), size_t{kThreads * kPerThread});
  EXPECT_TRUE(distinct.contains(41));
}

}  // namespace
}  // namespace vek::iot::device
