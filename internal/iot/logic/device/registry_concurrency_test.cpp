#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/iot/logic/device/testing_device.h"

namespace vek::iot::device {
namespace {

using testing::DeviceServiceTest;

// Invariant: of callers registering one new uid at the same moment, exactly
// one writes the row and succeeds; every other gets "get lock failed". The
// test holds the database in a transaction, so the caller that took the
// registration lock waits in its row write until every other caller has
// answered: they all meet the taken lock.
TEST_F(DeviceServiceTest, ConcurrentRegistrationOfOneUid) {
  constexpr int kThreads = 8;
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    Status s = conn_->Transaction(Context(), [&](const Context&) -> Status {
      holding.set_value();
      released.wait();
      return OkStatus();
    });
    EXPECT_TRUE(s);
  });
  holding.get_future().wait();

  std::atomic<int> ready{0};
  std::atomic<int> answered{0};
  std::vector<Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      results[t] = device_->RegisterDevice(
          Context(), {{DeviceType::kAnchor, ""}, "a1b2c3d4e5f6"});
      ++answered;
    });
  }
  // Every caller but the lock holder answers while the database is held.
  while (answered.load() < kThreads - 1) std::this_thread::yield();
  EXPECT_EQ(answered.load(), kThreads - 1);
  release.set_value();
  holder.join();
  for (auto& th : threads) th.join();

  int ok = 0;
  for (const Status& r : results) {
    if (r) {
      ++ok;
      continue;
    }
    EXPECT_EQ(r.error().code, Code::kInternalError);
    EXPECT_EQ(r.error().message, kGetLockFailed);
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device"), 1);
  EXPECT_EQ(Number("a1b2c3d4e5f6"), 1);
  EXPECT_EQ(Key("iot_device_register_a1b2c3d4e5f6"), 2);
}

// Invariant: concurrent numbering of distinct devices of one kind gives
// distinct numbers 1..N.
TEST_F(DeviceServiceTest, ConcurrentNumbersAreDistinct) {
  constexpr int kDevices = 50;
  for (int i = 0; i < kDevices; ++i) {
    Exec("INSERT INTO iot_device (uid, type) VALUES (?, 5)",
         {"t" + std::to_string(i)});
  }
  std::vector<int64_t> numbers(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      auto r = device_->AssignNumber(
          Context(), {DeviceType::kTag, "t" + std::to_string(i), 0});
      numbers[i] = r ? r->Number : -1;
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kDevices));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kDevices);
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_EQ(Number("t" + std::to_string(i)), numbers[i]);
  }
}

}  // namespace
}  // namespace vek::iot::device
