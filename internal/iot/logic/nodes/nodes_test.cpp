// The recording's claim, state, task and recorder, on a fake clock with
// tasks that pause until the test lets a second pass.
#include "internal/iot/logic/nodes/nodes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/cache/cache.h"
#include "common/testing/temp_dir.h"
#include "internal/iot/logic/nodes/testing_nodes.h"

namespace vek::iot::nodes {
namespace {

using testing::RecorderLog;
using testing::TaskDriver;

// Drives a real sNodes with a recorder log in place of processes and a driver that holds the
// queued checks until Tick.
class RecordingTest : public ::testing::Test {
 protected:
  RecordingTest()
      : cache_(cache::AdapterMemory::Create(clock_, false)),
        driver_(std::make_unique<TaskDriver>(clock_)),
        dir_(tmp_.File("server/record")),
        nodes_(testing::TestNodesDeps(cache_, clock_, dir_, log_, *driver_)) {}

  vek::nodes::RecordStatus Status() {
    auto s = nodes_.RecordStatus(ctx_);
    EXPECT_TRUE(s) << s.error().ToString();
    return s ? *s : vek::nodes::RecordStatus{};
  }
  // Looks at the store itself, because Status reports "not recording" for a bare claim as well as
  // for no entry.
  bool EntryLive() { return cache_->Get(ctx_, kRecordingKey)->has_value(); }

  // The order of these members matters. nodes_ is built last from the ones above it, and on
  // destruction driver_ goes before log_, cache_ and clock_, which the tasks it ends still use.
  Context ctx_;
  FakeClock clock_;
  ::vek::testing::TempDir tmp_;
  cache::Cache cache_;
  RecorderLog log_;
  std::unique_ptr<TaskDriver> driver_;
  std::string dir_;
  sNodes nodes_;
};

TEST_F(RecordingTest, RunsForItsDurationThenClosesTheRecorder) {
  const int64_t start = clock_.NowSec();
  ASSERT_TRUE(nodes_.StartRecord(ctx_, 5, {"a1", "B2"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  ASSERT_EQ(log_.Args().size(), 1u);
  EXPECT_EQ(log_.Args()[0], (std::vector<std::string>{
                                "--log_level", "info", "--mq_addr",
                                "127.0.0.1:1885", "--data_dir", dir_,
                                "--topics", "vek_ccp_trx", "vek_blink_rx"}));
  // The refused start must leave everything as it was: the log still holds one launch, and the
  // status below shows the first start's devices.
  auto second = nodes_.StartRecord(ctx_, 5, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Code::kOperationFailed);
  EXPECT_EQ(second.error().message, kRecordingInProgress);
  EXPECT_EQ(log_.Args().size(), 1u);

  vek::nodes::RecordStatus s = Status();
  EXPECT_TRUE(s.recording);
  EXPECT_EQ(s.start_time, start);
  EXPECT_EQ(s.duration, 0);
  EXPECT_EQ(s.total_duration, 5);
  EXPECT_EQ(s.device_uids, (std::vector<std::string>{"a1", "B2"}));

  // The entry lives 3 s at a time: only the task's renewals keep it.
  for (int k = 1; k <= 5; ++k) {
    driver_->Tick();
    SCOPED_TRACE(k);
    EXPECT_EQ(Status().duration, k);
    EXPECT_FALSE(log_.Recorders()[0]->closed());
  }
  // The checks at 1 to 5 s go on because the time must exceed start + 5; the sixth does, so the
  // task closes the recorder and removes the entry.
  driver_->Tick();  // 6 s: past start + duration
  EXPECT_EQ(driver_->Running(), 0);
  EXPECT_TRUE(log_.Recorders()[0]->closed());
  EXPECT_FALSE(EntryLive());
  EXPECT_FALSE(Status().recording);
  // Works at once, without moving the clock, because the ended task removed the entry instead of
  // leaving it to expire.
  EXPECT_TRUE(nodes_.StartRecord(ctx_, 1, {}));
}

// The first check comes 1 s after the start, which is already past start + 0 and start - 7. The
// second round can start only because the first one removed its entry, and it looks at back()
// since each start adds a recorder.
TEST_F(RecordingTest, DurationOfZeroOrLessEndsAtTheFirstCheck) {
  for (int32_t duration : {0, -7}) {
    SCOPED_TRACE(duration);
    ASSERT_TRUE(nodes_.StartRecord(ctx_, duration, {}));
    EXPECT_TRUE(Status().device_uids.empty());
    driver_->Tick();
    EXPECT_EQ(driver_->Running(), 0);
    EXPECT_TRUE(log_.Recorders().back()->closed());
    EXPECT_FALSE(EntryLive());
  }
}

// The two effects of a stop come apart in time: the status changes at once, while the recorder
// stays open until the next tick lets the task see that its entry is gone.
TEST_F(RecordingTest, StopEndsTheRecordingAtTheNextCheck) {
  ASSERT_TRUE(nodes_.StartRecord(ctx_, 60, {}));
  driver_->Tick();
  ASSERT_TRUE(nodes_.StopRecord(ctx_));
  EXPECT_FALSE(Status().recording);
  EXPECT_FALSE(log_.Recorders()[0]->closed());
  driver_->Tick();
  EXPECT_EQ(driver_->Running(), 0);
  EXPECT_TRUE(log_.Recorders()[0]->closed());
}

// A stop and a new start before the old task's next check: the old task
// ends with its own recorder and leaves the new entry alone.
TEST_F(RecordingTest, QuickRestartKeepsTheNewRecordingForItsFullDuration) {
  ASSERT_TRUE(nodes_.StartRecord(ctx_, 5, {}));
  driver_->Tick();
  ASSERT_TRUE(nodes_.StopRecord(ctx_));
  const int64_t restart = clock_.NowSec();
  ASSERT_TRUE(nodes_.StartRecord(ctx_, 5, {"n1"}));
  // In the first tick both tasks run their check. The old one finds a foreign token, closes
  // recorder 0 and must not remove the entry; the new one renews it. Five ticks on, the new
  // recording is still live, so its time runs from the restart and not from the first start.
  for (int k = 1; k <= 5; ++k) {
    driver_->Tick();
    SCOPED_TRACE(k);
    EXPECT_TRUE(log_.Recorders()[0]->closed());
    EXPECT_FALSE(log_.Recorders()[1]->closed());
    vek::nodes::RecordStatus s = Status();
    EXPECT_TRUE(s.recording);
    EXPECT_EQ(s.start_time, restart);
    EXPECT_EQ(s.device_uids, std::vector<std::string>{"n1"});
  }
  // Only the new start's task is left; the next tick is its sixth second and ends it.
  EXPECT_EQ(driver_->Running(), 1);
  driver_->Tick();
  EXPECT_EQ(driver_->Running(), 0);
  EXPECT_TRUE(log_.Recorders()[1]->closed());
  EXPECT_FALSE(EntryLive());
}

// A launch failure leaves no task behind, so nothing renews or removes the entry. It refuses the
// next start until its 3 s are over.
TEST_F(RecordingTest, FailedStartLeavesTheClaimToExpire) {
  log_.Fail(true);
  auto st = nodes_.StartRecord(ctx_, 5, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(st.error().message, "Operation Failed: execFile is not exe");
  EXPECT_NE(st.error().cause.find("execFile is not exe"), std::string::npos);
  EXPECT_EQ(driver_->Running(), 0);
  log_.Fail(false);
  EXPECT_EQ(nodes_.StartRecord(ctx_, 5, {}).error().message,
            kRecordingInProgress);
  // Just past 3 s. This also shows that the failed start cut the entry's life back from the 60 s
  // allowance.
  clock_.Advance(std::chrono::milliseconds(3001));
  EXPECT_FALSE(EntryLive());
  EXPECT_TRUE(nodes_.StartRecord(ctx_, 5, {}));
}

// Starting the recorder may take longer than the entry's 3 s (a busy
// machine, other programs starting): the entry outlives the start, so a
// second start is refused and the task does not take the recording for
// ended; from then on it lives 3 s at a time again.
TEST_F(RecordingTest, SlowRecorderStartKeepsTheRecording) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    log_.Fail(fail);
    // The clock moves 5 s inside the launch: longer than the entry's normal 3 s, but within the 60
    // s allowance.
    log_.During([this] { clock_.Advance(std::chrono::seconds(5)); });
    const int64_t start = clock_.NowSec();
    const bool started = static_cast<bool>(nodes_.StartRecord(ctx_, 60, {}));
    EXPECT_EQ(started, !fail);
    log_.During(nullptr);
    EXPECT_EQ(nodes_.StartRecord(ctx_, 5, {}).error().message,
              kRecordingInProgress);
    if (!fail) {
      // This check runs 6 s after the recorded start, which was taken before the launch, and so
      // well within the 60 s duration.
      driver_->Tick();
      EXPECT_EQ(driver_->Running(), 1);
      vek::nodes::RecordStatus s = Status();
      EXPECT_TRUE(s.recording);
      EXPECT_EQ(s.start_time, start);
      EXPECT_EQ(s.total_duration, 60);
      // The stop and the tick clear the entry, so the failing round can make its own claim.
      ASSERT_TRUE(nodes_.StopRecord(ctx_));
      driver_->Tick();
      EXPECT_EQ(driver_->Running(), 0);
      continue;
    }
    clock_.Advance(std::chrono::milliseconds(3001));
    EXPECT_FALSE(EntryLive());
  }
}

// The parent directory is made first so that a plain file can take the very path of the record
// directory; creating the directory then fails.
TEST_F(RecordingTest, RecordDirectoryThatCannotBeMadeFails) {
  std::filesystem::create_directories(tmp_.File("server"));
  std::ofstream(dir_) << "a file in the way";
  auto st = nodes_.StartRecord(ctx_, 5, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  // The kind of the failure reaches the client; the path only the log.
  EXPECT_TRUE(st.error().message == "Operation Failed: File exists" ||
              st.error().message == "Operation Failed: Not a directory")
      << st.error().message;
  EXPECT_NE(st.error().cause.find(dir_), std::string::npos);
  // The directory is made before the launch, so no recorder was started.
  EXPECT_TRUE(log_.Args().empty());
}

// Destroying the driver stands for the process stop: the pending pause is ended by its stop
// callback rather than by a check. That closes the recorder and, as the token still matches,
// removes the entry without waiting for expiry.
TEST_F(RecordingTest, ProcessStopClosesTheRecorder) {
  ASSERT_TRUE(nodes_.StartRecord(ctx_, 60, {}));
  driver_.reset();
  EXPECT_TRUE(log_.Recorders()[0]->closed());
  EXPECT_FALSE(EntryLive());
}

// The refusal does not depend on the arguments, so plausible ones are enough here.
TEST_F(RecordingTest, SerialNodesAreNotSupported) {
  EXPECT_EQ(nodes_.Open(ctx_, "SerialPort", "{}").error().code,
            Code::kNotSupported);
  EXPECT_EQ(nodes_.Close(ctx_, "SerialPort", "{}").error().code,
            Code::kNotSupported);
  EXPECT_EQ(nodes_.QuerySerialPort(ctx_).error().code, Code::kNotSupported);
}

}  // namespace
}  // namespace vek::iot::nodes
