/*
 * Checks the retry loop with a fake sleeper that records pauses instead of sleeping, and Future
 * both on one thread and across threads. The one-hour limits are never meant to elapse: a wait
 * returns early when the signal arrives, and a lost signal would show up as a hanging test.
 */
#include "common/utils/wait/wait.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vek::utils {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(RetryTimesTest, CountsCallsAndSleeps) {
  const struct {
    const char* name;
    int n;
    int succeed_on;  // 0: never
    int calls, sleeps;
    bool ok;
  } cases[] = {
      {"always fails", 3, 0, 3, 3, false},
      {"second call succeeds", 3, 2, 2, 1, true},
      {"first call succeeds", 3, 1, 1, 0, true},
      {"n = 0", 0, 0, 0, 0, true},
      {"n < 0", -2, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<std::chrono::nanoseconds> slept;
    Status s = RetryTimes(
        [&]() -> Status {
          ++calls;
          // calls is at least 1 here, so a succeed_on of 0 never matches.
          if (calls == c.succeed_on) return OkStatus();
          return Error(Code::kOperationFailed, fmt::format("try {}", calls));
        },
        c.n, milliseconds(5),
        [&](std::chrono::nanoseconds d) { slept.push_back(d); });
    EXPECT_EQ(calls, c.calls);
    ASSERT_EQ(static_cast<int>(slept.size()), c.sleeps);
    for (auto d : slept) EXPECT_EQ(d, milliseconds(5));
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().code, Code::kOperationFailed);
      // The text carries the number of the call, which shows that the last error is returned and
      // not the first.
      EXPECT_EQ(s.error().message, fmt::format("try {}", c.n));
    }
  }
}

TEST(FutureTest, SignalSemantics) {
  Future f(2);
  f.Done();
  EXPECT_EQ(f.Pending(), 1);
  f.Done();
  EXPECT_TRUE(f.WaitTimeout(std::chrono::nanoseconds(0)));  // never looks
  EXPECT_TRUE(f.WaitTimeout(-milliseconds(1)));
  // This also takes the signal, so the next wait depends on the calls to Done that follow.
  EXPECT_FALSE(f.WaitTimeout(hours(1)));  // the signal is there: no wait
  // The count is already 0; these two calls take it to -1 and -2, and each offers the signal
  // again.
  f.Done();                               // late completers never block
  f.Done();
  EXPECT_FALSE(f.WaitTimeout(hours(1)));  // one value held, not two
  EXPECT_EQ(f.Pending(), -2);
}

// Invariant: a completer on another thread wakes a waiter with a long limit,
// and its extra offers never block.
TEST(FutureTest, CompleterOnAnotherThread) {
  // Repeated so that the threads get a chance to interleave in different ways.
  for (int round = 0; round < 20; ++round) {
    Future f(3);
    std::vector<std::thread> ts;
    // Four completers for a count of 3: the third and the fourth both offer the signal.
    for (int i = 0; i < 4; ++i) ts.emplace_back([&f] { f.Done(); });
    EXPECT_FALSE(f.WaitTimeout(hours(1)));
    // The threads hold a reference to f, so they must finish before it goes out of scope.
    for (auto& t : ts) t.join();
  }
}

}  // namespace
}  // namespace vek::utils
