/*
 * Tests the queue worker against a temporary database under a fake clock, so pauses end only when
 * a test moves the time or stops the writer. The write function given to the worker notes the
 * attempt, then fails, throws or passes the batch on to the database. Tests that step through
 * batches repeat one cycle: wait for attempt n, wait until the worker is pausing, then advance the
 * clock by that pause. Records are appended before the worker starts, which makes the batch
 * boundaries predictable.
 */
#include "internal/iot/logic/device/reported_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/iot/logic/rdbms/testing_env.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

model::DeviceShadow Record(int i, const std::string& prefix = "u") {
  return {fmt::format("{}{:04}", prefix, i), "NetParam", Json{{"i", i}}, Json(),
          5};
}

// The writer over the temporary database; every attempt is recorded (first
// uid and size) before it is handed on, and the test chooses which attempts
// fail.
class ReportedWriterTest : public rdbms::testing::RdbmsTest {
 protected:
  struct Attempt {
    std::string first_uid;
    size_t size;
  };
  enum class Fault { kNone, kError, kThrow };

  // The write function captures the fixture, so the writer has to be destroyed, and its worker
  // joined, before the fixture goes; a local in the test body ensures that.
  std::unique_ptr<ReportedWriter> Make(ReportWriterOptions opts = {}) {
    return std::make_unique<ReportedWriter>(
        clock_,
        [this](const Context& ctx,
               const std::vector<model::DeviceShadow>& batch) -> Status {
          Fault fault;
          {
            std::lock_guard lock(mu_);
            // front() is valid because the worker takes records only from a list that is not
            // empty. The attempt is noted before the write runs, so a count of n means that
            // attempt n began, not that its rows are stored.
            attempts_.push_back({batch.front().Uid, batch.size()});
            fault = fault_for_(batch.front().Uid);
          }
          cv_.notify_all();
          if (fault == Fault::kThrow) throw std::runtime_error("thrown");
          if (fault == Fault::kError) {
            return Error(Code::kDbOperationError, "", "disk I/O error");
          }
          return rdbms_->UpdateDeviceReported(ctx, batch);
        },
        opts);
  }
  // Waits until `n` attempts were made.
  void WaitAttempts(size_t n) {
    std::unique_lock lock(mu_);
    // The 30 seconds are real time, a bound against hanging; the fake clock plays no part here.
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return attempts_.size() >= n; }))
        << attempts_.size();
  }
  // Waits until the worker waits on the fake clock (a pause).
  void WaitPaused() {
    clock_.WaitWatches(1);
    ASSERT_GT(clock_.Watches(), 0u);
  }
  // The order matters: a pause computes its deadline when it begins, so an advance made before
  // that would not shorten it and the worker would stay asleep.
  void AdvanceWhenWaiting(std::chrono::milliseconds d) {
    WaitPaused();
    clock_.Advance(d);
  }
  std::vector<Attempt> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  int64_t Rows() { return Scalar("SELECT count(*) FROM iot_device_shadow"); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;  // guarded by mu_
  std::function<Fault(const std::string&)> fault_for_ = [](const std::string&) {
    return Fault::kNone;
  };  // guarded by mu_
};

TEST_F(ReportedWriterTest, BatchesOfAtMost500InOrderWithAPauseBetween) {
  auto w = Make();
  for (int i = 0; i < 1200; ++i) w->Append(Record(i));
  w->Start();
  WaitAttempts(1);
  AdvanceWhenWaiting(200ms);
  WaitAttempts(2);
  AdvanceWhenWaiting(200ms);
  WaitAttempts(3);
  // The third attempt may still be writing at this point; the row count is settled only once the
  // writer is idle.
  ASSERT_TRUE(w->WaitIdle(30s));
  auto a = Attempts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].first_uid, "u0000");
  EXPECT_EQ(a[0].size, 500u);
  EXPECT_EQ(a[1].first_uid, "u0500");
  EXPECT_EQ(a[1].size, 500u);
  EXPECT_EQ(a[2].first_uid, "u1000");
  EXPECT_EQ(a[2].size, 200u);
  EXPECT_EQ(Rows(), 1200);
  EXPECT_EQ(Text("SELECT reported FROM iot_device_shadow WHERE uid = 'u1199'"),
            R"({"i":1199})");
}

TEST_F(ReportedWriterTest, DatabaseFaultOnTheFirstAttemptIsRetried) {
  ::vek::testing::ScopedLogCapture log;
  auto w = Make();
  for (int i = 0; i < 10; ++i) w->Append(Record(i));
  // This fault is raised below the write function, so the error comes back through the real update
  // call instead of from fault_for_.
  conn_->InjectFault({1, "iot_device_shadow", Code::kDbOperationError});
  w->Start();
  WaitAttempts(1);
  AdvanceWhenWaiting(1s);
  WaitAttempts(2);
  ASSERT_TRUE(w->WaitIdle(30s));
  conn_->InjectFault({});
  EXPECT_EQ(Rows(), 10);
  EXPECT_EQ(w->DroppedBatches(), 0);
  EXPECT_NE(log.Text().find("warning update shadow reported expect "),
            std::string::npos);
}

TEST_F(ReportedWriterTest, PermanentFaultDropsTheBatchAndTheWorkerGoesOn) {
  for (Fault fault : {Fault::kError, Fault::kThrow}) {
    SCOPED_TRACE(static_cast<int>(fault));
    Exec("DELETE FROM iot_device_shadow");
    {
      std::lock_guard lock(mu_);
      // WaitAttempts counts from the start of the list, so the second round needs it empty.
      attempts_.clear();
      fault_for_ = [fault](const std::string& uid) {
        return uid.starts_with("bad") ? fault : Fault::kNone;
      };
    }
    ::vek::testing::ScopedLogCapture log;
    auto w = Make();
    // Exactly one default batch of 500 bad records, so the five good ones land in the next batch;
    // the fault is chosen by a batch's first uid alone.
    for (int i = 0; i < 500; ++i) w->Append(Record(i, "bad"));
    for (int i = 0; i < 5; ++i) w->Append(Record(i));
    w->Start();
    WaitAttempts(1);
    AdvanceWhenWaiting(1s);
    WaitAttempts(2);
    AdvanceWhenWaiting(1s);
    WaitAttempts(3);
    AdvanceWhenWaiting(200ms);  // the pause after the dropped batch
    WaitAttempts(4);
    ASSERT_TRUE(w->WaitIdle(30s));
    auto a = Attempts();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[2].first_uid, "bad0000");
    EXPECT_EQ(a[3].first_uid, "u0000");
    EXPECT_EQ(a[3].size, 5u);
    EXPECT_EQ(Rows(), 5);
    EXPECT_EQ(w->DroppedBatches(), 1);
    EXPECT_NE(
        log.Text().find("a batch of 500 records dropped after 3 attempts"),
        std::string::npos)
        << log.Text();
  }
}

TEST_F(ReportedWriterTest, FullListDropsTheOldest) {
  ::vek::testing::ScopedLogCapture log;
  ReportWriterOptions opts;
  opts.cap = 3;
  auto w = Make(opts);
  // With a cap of 3, u0003 pushes out u0000 and u0004 pushes out u0001. The clock stands still, so
  // only the first drop is logged at once.
  for (int i = 0; i < 5; ++i) w->Append(Record(i));
  EXPECT_EQ(w->Pending(), 3u);
  EXPECT_EQ(w->DroppedRecords(), 2);
  w->Start();
  // The line about remaining drops is logged before the writer counts as idle, so the captured
  // text already holds it.
  ASSERT_TRUE(w->WaitIdle(30s));
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow WHERE uid IN "
                   "('u0002', 'u0003', 'u0004')"),
            3);
  // Logged once within the second, not per record.
  const std::string text = log.Text();
  const size_t first = text.find("oldest dropped");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("oldest dropped", first + 1), std::string::npos);
  // Every drop is counted in a line: the one of the second drop once the
  // backlog was written.
  EXPECT_TRUE(
      log.HasLine("warning reported shadows waiting for the database "
                  "exceed 3: 1 oldest dropped"))
      << text;
  EXPECT_TRUE(log.HasLine(
      "warning reported shadows: 1 more dropped before the backlog cleared"))
      << text;
}

TEST_F(ReportedWriterTest, StopEndsARetryPauseAndLeavesTheRest) {
  {
    std::lock_guard lock(mu_);
    fault_for_ = [](const std::string&) { return Fault::kError; };
  }
  auto w = Make();
  w->Append(Record(0));
  w->Start();
  WaitAttempts(1);
  WaitPaused();
  w->Stop();  // without the clock moving
  EXPECT_EQ(Attempts().size(), 1u);
  w->Append(Record(1));
  w->Stop();
  // Only the second record is pending: the first left the list when its batch was taken, and a
  // stopped writer still accepts appends without writing them.
  EXPECT_EQ(w->Pending(), 1u);
}

}  // namespace
}  // namespace vek::iot::device
