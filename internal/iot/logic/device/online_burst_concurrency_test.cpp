// A burst of devices coming online through the real device service, its
// background work on a bounded pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/eventbus/event_bus.h"
#include "common/testing/test_support.h"
#include "common/utils/executor/task_pool.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/logic/device/testing_device.h"
#include "internal/iot/logic/rdbms/testing_env.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

class OnlineBurstTest : public rdbms::testing::RdbmsTest {
 protected:
  static constexpr int kDevices = 2000;
  static constexpr int kProducers = 4;  // as the intake's shards
  static constexpr size_t kWorkers = 4;
  // The service's own long-lived loops: the writers of the status table and
  // of reported shadows.
  static constexpr int kServiceLoops = 2;

  // `n` offline device rows of tags "t0" … in one transaction.
  void StoreTags(int n) {
    ASSERT_TRUE(conn_->Transaction(ctx_, [&](const Context& c) -> Status {
      for (int i = 0; i < n; ++i) {
        RETURN_IF_ERROR(conn_->Exec(
            c, "INSERT INTO iot_device (uid, type, online) VALUES (?, 5, 0)",
            {"t" + std::to_string(i)}));
      }
      return OkStatus();
    }));
  }

  std::shared_ptr<vek::testing::FakeConfig> config_ =
      std::make_shared<vek::testing::FakeConfig>();
  service::ScopedOverride<IStatus> status_override_{
      std::make_shared<testing::StartTimeStatus>(start_)};
  service::ScopedOverride<IConfig> config_override_{config_};
};

// Invariant: 2,000 devices coming online at once add no thread to the
// process (the service's background work runs on the bounded pool, each
// retry and each write a task, never a thread per device), and every
// device's online row and status row are written in the end.
TEST_F(OnlineBurstTest, TwoThousandDevicesOnlineOnTheFixedThreads) {
  StoreTags(kDevices);
  // Whatever reaches for the process-wide pool finds it started already, so
  // its fixed workers are part of the count before the burst.
  (void)DefaultTaskPool();
  const int at_start = vek::testing::ProcessThreadCount();

  TaskPool pool(kWorkers, clock_);
  Bus bus(pool);
  cache::Cache cache(cache::AdapterMemory::Create(clock_, false));
  auto service_rdbms = std::make_shared<rdbms::Rdbms>(
      daos_, [this](const Context&) -> Result<int64_t> { return start_; },
      clock_);
  handler::Callbacks callbacks;
  DeviceDeps deps = NewDeviceDeps(
      cache, clock_, service_rdbms,
      [&pool](std::function<void()> f) { pool.Submit(std::move(f)); });
  deps.after = [&pool](std::chrono::milliseconds d, std::function<void()> f) {
    pool.RunAfter(d, std::move(f));
  };
  deps.topic = device_online::NewTopic(bus);
  deps.callbacks = &callbacks;
  auto device = std::make_shared<sDevice>(std::move(deps));

  std::latch start(kProducers + 1);
  std::atomic<int> peak{0};
  std::atomic<int> failures{0};
  auto note_threads = [&] {
    const int now = vek::testing::ProcessThreadCount();
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  };
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      Context ctx;
      for (int i = p; i < kDevices; i += kProducers) {
        const std::string uid = "t" + std::to_string(i);
        if (!device->Heartbeat(ctx, {uid, {DeviceType::kTag, ""}, {}})) {
          ++failures;
        }
        if (!device->UpdateStatus(
                ctx, {uid, "DirectNodeType", Json{{"directNodeType", true}},
                      15s, 60s})) {
          ++failures;
        }
        if (i % 100 < kProducers) note_threads();
      }
    });
  }
  const int before =
      vek::testing::ProcessThreadCount();  // producers waiting, pool started
  start.arrive_and_wait();
  // While the producers run, the pool's tasks sample too.
  for (int i = 0; i < 20; ++i) pool.Submit(note_threads);
  producers.clear();  // joined
  ASSERT_TRUE(pool.WaitIdle(120s));
  note_threads();
  device->StopReportWriter();  // writes the status documents still waiting

  EXPECT_EQ(failures.load(), 0);
  // The bound: what ran before, the pool, the producers, the service's loops.
  EXPECT_LE(before,
            at_start + static_cast<int>(kWorkers) + kProducers + kServiceLoops);
  EXPECT_LE(peak.load(), before) << "threads before the burst: " << before;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device WHERE online = 1 AND "
                   "online_time > 0"),
            kDevices);
  EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT uid) FROM iot_device_status"),
            kDevices);
  device.reset();
  ASSERT_TRUE(pool.WaitIdle(10s));
}

}  // namespace
}  // namespace vek::iot::device
