#include "internal/iot/logic/device/registrar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

// The registrar with its tasks captured and run by the test, and a batch
// function that records the uids of each batch (failing while `fail_`).
class RegistrarTest : public ::testing::Test {
 protected:
  Registrar Make(RegistrarOptions options) {
    return Registrar(
        [this](const Context&,
               const std::vector<model::RegisterDeviceInput>& batch) {
          std::vector<std::string> uids;
          for (const auto& in : batch) uids.push_back(in.Uid);
          batches_.push_back(uids);
          return fail_ ? Status(Error(Code::kDbOperationError, "db down"))
                       : OkStatus();
        },
        [this](std::function<void()> f) { tasks_.push_back(std::move(f)); },
        clock_, options);
  }
  static model::RegisterDeviceInput Tag(const std::string& uid) {
    return {{DeviceType::kTag, ""}, uid, true};
  }
  // Runs the queued tasks one at a time; the number run.
  int RunTasks() {
    int n = 0;
    while (!tasks_.empty()) {
      auto f = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      f();
      ++n;
    }
    return n;
  }

  vek::testing::ScopedLogCapture log_;
  FakeClock clock_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::vector<std::string>> batches_;
  bool fail_ = false;
};

// Devices handed in before the task runs are written in batches of the
// configured size, one batch per task, in order; a device handed in twice
// while it waits is written once.
TEST_F(RegistrarTest, BatchesInOrderOncePerDevice) {
  Registrar r = Make({.cap = 100, .batch = 2});
  for (const char* uid : {"a", "b", "a", "c", "d", "e"}) {
    EXPECT_TRUE(r.Put(Tag(uid)));
  }
  EXPECT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(RunTasks(), 3);
  EXPECT_EQ(batches_, (std::vector<std::vector<std::string>>{
                          {"a", "b"}, {"c", "d"}, {"e"}}));
  // Written: a device handed in again is a new registration.
  EXPECT_TRUE(r.Put(Tag("a")));
  EXPECT_EQ(RunTasks(), 1);
  EXPECT_EQ(batches_.back(), (std::vector<std::string>{"a"}));
}

// Beyond the cap a device is refused and counted; the refusals are logged
// at most once a second, with the number refused since the last line.
TEST_F(RegistrarTest, FullQueueRefusesCountsAndLogsOnceASecond) {
  Registrar r = Make({.cap = 2, .batch = 10});
  EXPECT_TRUE(r.Put(Tag("a")));
  EXPECT_TRUE(r.Put(Tag("b")));
  EXPECT_FALSE(r.Put(Tag("c")));
  EXPECT_FALSE(r.Put(Tag("d")));
  EXPECT_TRUE(r.Put(Tag("a")));  // already waiting: not refused
  EXPECT_EQ(r.Refused(), 2);
  EXPECT_TRUE(
      log_.HasLine("warning registration queue full: 1 new devices refused"))
      << log_.Text();
  clock_.Advance(1s);
  EXPECT_FALSE(r.Put(Tag("e")));
  EXPECT_TRUE(
      log_.HasLine("warning registration queue full: 2 new devices refused"))
      << log_.Text();
  RunTasks();
  EXPECT_TRUE(r.Put(Tag("c")));  // room again
  EXPECT_EQ(r.Refused(), 3);
}

// A failed batch is logged and its devices can be handed in again.
TEST_F(RegistrarTest, FailedBatchIsLoggedAndForgotten) {
  Registrar r = Make({.cap = 10, .batch = 10});
  fail_ = true;
  EXPECT_TRUE(r.Put(Tag("a")));
  EXPECT_TRUE(r.Put(Tag("b")));
  RunTasks();
  EXPECT_TRUE(log_.HasLine("warning register 2 devices err db down"))
      << log_.Text();
  fail_ = false;
  EXPECT_TRUE(r.Put(Tag("a")));
  RunTasks();
  EXPECT_EQ(batches_,
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"a"}}));
}

}  // namespace
}  // namespace vek::iot::device
