// Service invocation and retrying tasks with acknowledgements delivered on
// other threads, as the MQTT delivery threads do.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/iot/logic/device/testing_invoke.h"

namespace vek::iot::device {
namespace {

class InvokeConcurrencyTest : public testing::InvokeTestBase {
 protected:
  void SetUp() override {
    InvokeTestBase::SetUp();
    Device("a1", DeviceType::kAnchor, true);
  }
};

// Invariant: acknowledgements arriving while calls register, give up and
// remove their key neither block the delivering thread nor reach a future
// that is gone (the callback owns its future); every call ends with its key
// removed.
TEST_F(InvokeConcurrencyTest, LateAcknowledgementsRaceTheReturn) {
  constexpr int kCalls = 300;
  std::atomic<bool> done{false};
  std::thread delivery([&] {
    while (!done.load()) callbacks_.ProcessAck(Context(), "a1", "FindAck");
  });
  for (int i = 0; i < kCalls; ++i) {
    Status r = device_->InvokeService(ctx_, {"a1", "Find", 0, Json(), {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kOperationTimeout);
  }
  done = true;
  delivery.join();
  EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));
}

// Invariant: an acknowledgement delivered on another thread after the send
// ends the wait with success, long before the time-out.
TEST_F(InvokeConcurrencyTest, AcknowledgementFromAnotherThreadEndsTheWait) {
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    std::promise<void> sent;
    OnSend([&](const std::string&) { sent.set_value(); });
    std::thread delivery([&] {
      sent.get_future().wait();
      callbacks_.ProcessAck(Context(), "a1", "FindAck");
    });
    // The time-out only bounds a failing run.
    Status r = device_->InvokeService(ctx_, {"a1", "Find", 30, Json(), {}});
    delivery.join();
    ASSERT_TRUE(r) << r.error().ToString();
  }
}

// Invariant: of concurrent AddTask calls for one (uid, service), exactly one
// stores its data; the others leave the pending task alone. Sweeps and
// acknowledgements running beside them never bring back a task whose last
// event was its acknowledgement.
TEST_F(InvokeConcurrencyTest, TaskQueueUnderConcurrentCallers) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      EXPECT_TRUE(device_->AddTask(
          Context(), {"a1", "ReadDeviceInfo", Json{{"t", t}}, 5, 0, 0}));
    });
  }
  for (std::thread& th : threads) th.join();
  auto data = (*cache_)->Get(ctx_, "iot_device_task_data_a1-ReadDeviceInfoAck");
  ASSERT_TRUE(data && *data);
  const int winner = (*data)->json().at("serviceData").at("t").get<int>();
  EXPECT_GE(winner, 0);
  EXPECT_LT(winner, kThreads);

  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    for (int i = 0; i < 200; ++i) {
      clock_.Advance(std::chrono::seconds(1));
      (void)device_->CheckTasks(Context(), {});
    }
    done = true;
  });
  std::thread adder([&] {
    while (!done.load()) {
      (void)device_->AddTask(Context(),
                             {"a1", "ReadNetParam", Json(), 1, 0, 0});
    }
  });
  std::thread acker([&] {
    while (!done.load()) {
      callbacks_.ProcessAck(Context(), "a1", "ReadNetParamAck");
    }
  });
  sweeper.join();
  adder.join();
  acker.join();
  callbacks_.ProcessAck(ctx_, "a1", "ReadNetParamAck");
  callbacks_.ProcessAck(ctx_, "a1", "ReadDeviceInfoAck");
  auto members = (*cache_)->ZRange(ctx_, "iot_device_task", "-inf", "+inf",
                                   {{.by_score = true}});
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
  EXPECT_FALSE(Sent().empty());
}

}  // namespace
}  // namespace vek::iot::device
