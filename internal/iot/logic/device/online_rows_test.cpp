#include "internal/iot/logic/device/online_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

// The writer with its tasks and delayed tasks captured and run by the test,
// and a batch function that records each batch and fails the rows of the
// uids in `fail_` (as many times as their count says).
class OnlineRowsTest : public ::testing::Test {
 protected:
  // Runs the queued tasks, and those they queue, until none is left.
  void RunTasks() {
    while (!tasks_.empty()) {
      auto now = std::move(tasks_);
      tasks_.clear();
      for (auto& f : now) f();
    }
  }
  // Runs the delayed tasks as if their pause had passed.
  void RunDelayed() {
    auto now = std::move(delayed_);
    delayed_.clear();
    for (auto& f : now) f();
    RunTasks();
  }
  // A batch as "uid:online@t" texts.
  static std::vector<std::string> Texts(
      const std::vector<model::UpdateOnlineInput>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      out.push_back(r.Uid + (r.Online ? ":on@" : ":off@") +
                    std::to_string(r.OnlineTime));
    }
    return out;
  }

  vek::testing::ScopedLogCapture log_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::function<void()>> delayed_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::vector<std::string>> batches_;
  std::map<std::string, int> fail_;
  bool throw_ = false;
  OnlineRowWriter writer_{
      [this](const Context&, const std::vector<model::UpdateOnlineInput>& in) {
        if (throw_) throw std::runtime_error("boom");
        batches_.push_back(Texts(in));
        std::vector<Status> out;
        for (const auto& r : in) {
          if (fail_[r.Uid] > 0) {
            --fail_[r.Uid];
            out.push_back(Error(Code::kInternalError, "db down"));
          } else {
            out.push_back(OkStatus());
          }
        }
        return out;
      },
      [this](std::function<void()> f) { tasks_.push_back(std::move(f)); },
      [this](std::chrono::milliseconds d, std::function<void()> f) {
        pauses_.push_back(d);
        delayed_.push_back(std::move(f));
      }};
};

// States handed in before the writer's task runs go in one batch, in order,
// the latest state of a device replacing its earlier one; one task at a
// time: a state handed in while a batch waits joins it.
TEST_F(OnlineRowsTest, OneBatchPerTaskLatestStateWins) {
  writer_.Put("a", DeviceType::kTag, true, 10);
  writer_.Put("b", DeviceType::kAnchor, true, 10);
  writer_.Put("a", DeviceType::kTag, false, 12);
  writer_.Put("c", DeviceType::kTag, true, 11);
  EXPECT_EQ(tasks_.size(), 1u);
  RunTasks();
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0],
            (std::vector<std::string>{"a:off@12", "b:on@10", "c:on@11"}));

  writer_.Put("d", DeviceType::kTag, true, 13);
  RunTasks();
  ASSERT_EQ(batches_.size(), 2u);
  EXPECT_EQ(batches_[1], (std::vector<std::string>{"d:on@13"}));
  EXPECT_TRUE(pauses_.empty());
}

// A failed row is logged and tried again after 1 s, three tries in all.
TEST_F(OnlineRowsTest, FailedRowTriedThreeTimesOneSecondApart) {
  fail_["a"] = 5;
  writer_.Put("a", DeviceType::kTag, true, 10);
  writer_.Put("b", DeviceType::kTag, true, 10);
  RunTasks();
  RunDelayed();
  RunDelayed();
  RunDelayed();  // nothing left
  EXPECT_EQ(batches_, (std::vector<std::vector<std::string>>{
                          {"a:on@10", "b:on@10"}, {"a:on@10"}, {"a:on@10"}}));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 1s}));
  EXPECT_TRUE(log_.HasLine("warning 标签 a update online err db down"))
      << log_.Text();
}

// A newer state handed in before the retry ends the older state's tries:
// the row ends as the newer state.
TEST_F(OnlineRowsTest, NewerStateSupersedesARetry) {
  fail_["a"] = 1;
  writer_.Put("a", DeviceType::kTag, true, 10);
  RunTasks();
  writer_.Put("a", DeviceType::kTag, false, 20);
  RunTasks();
  RunDelayed();  // the retry of "on@10" finds the newer state
  EXPECT_EQ(batches_,
            (std::vector<std::vector<std::string>>{{"a:on@10"}, {"a:off@20"}}));
}

// A throwing batch function ends the tries of its rows, each logged.
TEST_F(OnlineRowsTest, ThrowEndsTheTries) {
  throw_ = true;
  writer_.Put("a", DeviceType::kTag, true, 10);
  writer_.Put("b", DeviceType::kTag, false, 10);
  RunTasks();
  EXPECT_TRUE(delayed_.empty());
  EXPECT_TRUE(log_.HasLine("warning online update exception boom"))
      << log_.Text();
  EXPECT_TRUE(log_.HasLine("warning offline update exception boom"));
  throw_ = false;
  writer_.Put("a", DeviceType::kTag, true, 11);
  RunTasks();
  EXPECT_EQ(batches_, (std::vector<std::vector<std::string>>{{"a:on@11"}}));
}

}  // namespace
}  // namespace vek::iot::device
