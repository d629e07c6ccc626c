/*
 * Drives sStatus with a fake clock and a memory store that is swept by hand, so expiry and renewal
 * happen at exact moments without real waiting. Each test advances the clock, optionally sweeps
 * expired keys, runs Tick or the whole loop, and reads the start time back.
 */
#include "internal/system/logic/status.h"

#include <gtest/gtest.h>

#include "common/cache/adapter_memory.h"
#include "common/testing/log_capture.h"

namespace vek::system {
namespace {

using std::chrono::seconds;

class StatusTest : public ::testing::Test {
 protected:
  StatusTest()
      : mem_(cache::AdapterMemory::Create(clock_, false)),
        status_(cache::Cache(mem_), clock_) {}

  // 0 means the key is absent, so an error gives -1 to stay distinct from it.
  int64_t Read() {
    auto r = status_.LoadStartTime(ctx_);
    EXPECT_TRUE(r);
    return r ? r->time : -1;
  }

  FakeClock clock_;
  Context ctx_;
  std::shared_ptr<cache::AdapterMemory> mem_;
  sStatus status_;
};

TEST_F(StatusTest, StartTimeStaysTheSameWhileRenewed) {
  const int64_t start = clock_.NowSec();
  EXPECT_EQ(Read(), 0);  // before the first pass
  // The first pass comes 5 seconds late to show that the stored time is that of construction, not
  // of the pass.
  clock_.Advance(seconds(5));
  ASSERT_TRUE(status_.Tick(ctx_));
  EXPECT_EQ(Read(), start);
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(seconds(1));
    mem_->SweepOnce();
    ASSERT_TRUE(status_.Tick(ctx_));
    EXPECT_EQ(Read(), start);
  }
  // Without renewal the key expires.
  clock_.Advance(seconds(4));
  // No sweep ran here: a key past its 3 seconds reads as absent even before it is removed.
  EXPECT_EQ(Read(), 0);
}

TEST_F(StatusTest, LateRenewalAfterTheKeyWasSweptSetsItAgain) {
  const int64_t start = status_.start_time();
  ASSERT_TRUE(status_.Tick(ctx_));
  clock_.Advance(seconds(10));  // a suspend: no renewal for 10 s
  // The sweep removes the key, so the next Tick has nothing to renew and must take its branch that
  // sets it again.
  mem_->SweepOnce();
  EXPECT_EQ(Read(), 0);
  ASSERT_TRUE(status_.Tick(ctx_));
  EXPECT_EQ(Read(), start);
  clock_.Advance(seconds(2));
  EXPECT_EQ(Read(), start);
}

TEST_F(StatusTest, KeepAliveLoopEndsWhenToldAndWhenItThrows) {
  int waits = 0;
  // Each wait advances 2 seconds, within the 3-second expiry. The fifth pass runs at 8 seconds, so
  // the key is still alive at the final read at 10.
  status_.RunKeepAlive(ctx_, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, seconds(1));
    clock_.Advance(seconds(2));
    mem_->SweepOnce();
    return ++waits == 5;
  });
  EXPECT_EQ(waits, 5);
  EXPECT_EQ(Read(), status_.start_time());

  // A throw inside the task is caught and logged: the loop ends instead of
  // the process.
  vek::testing::ScopedLogCapture log;
  int calls = 0;
  status_.RunKeepAlive(ctx_, [&](std::chrono::milliseconds) -> bool {
    ++calls;
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.HasLine("error system keepalive exception: boom"))
      << log.Text();
}

}  // namespace
}  // namespace vek::system
