#include "common/core/thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace vek {
namespace {

TEST(MarkBackgroundThreadTest, OnlyTheCallingThreadBecomesABatchThread) {
  int inside = -1;
  bool marked = false;
  std::thread t([&] {
    marked = MarkBackgroundThread();
    inside = sched_getscheduler(0);
  });
  t.join();
  EXPECT_TRUE(marked);
  EXPECT_EQ(inside, SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace vek
