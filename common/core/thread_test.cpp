/*
 * Checks that the marks change the scheduling of the calling thread alone. Each case marks a
 * short-lived thread, reads the policy or nice value inside it, joins it, and then reads the
 * test's own thread, which must be as before.
 */
#include "common/core/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vek {
namespace {

TEST(MarkBackgroundThreadTest, OnlyTheCallingThreadBecomesABatchThread) {
  const struct {
    const char* name;
    bool (*mark)();
  } cases[] = {{"background", [] { return MarkBackgroundThread(); }},
               {"io", [] { return MarkIoThread(); }}};
  for (const auto& c : cases) {
    int inside = -1;
    bool marked = false;
    std::thread t([&] {
      marked = c.mark();
      inside = sched_getscheduler(0);
    });
    t.join();
    EXPECT_TRUE(marked) << c.name;
    EXPECT_EQ(inside, SCHED_BATCH) << c.name;
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << c.name;
  }
}

TEST(MarkBackgroundThreadTest, NiceStepsLowerOnlyTheCallingThreadsWeight) {
  const auto nice_of = [] {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  };
  const int outside = nice_of();
  // Outside the range of nice values, so a thread that never stored its reading cannot pass.
  int inside = -100;
  int policy = -1;
  bool marked = false;
  std::thread t([&] {
    marked = MarkBackgroundThread(5);
    inside = nice_of();
    policy = sched_getscheduler(0);
  });
  t.join();
  EXPECT_TRUE(marked);
  EXPECT_EQ(policy, SCHED_BATCH);
  // The cap matters when the test itself runs niced: from 0 the thread ends at 5, from 17 at 19.
  EXPECT_EQ(inside, std::min(19, outside + 5));
  EXPECT_EQ(nice_of(), outside);
}

}  // namespace
}  // namespace vek
