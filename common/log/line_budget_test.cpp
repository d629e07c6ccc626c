#include "common/log/line_budget.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"

namespace vek::log {
namespace {

// The lines a burst writes: its first few, then one summary per second.
TEST(LineBudgetTest, TheFirstFewLinesThenOneSummaryPerSecond) {
  FakeClock clock;
  LineBudget budget(clock, "devices online", 3);
  ::vek::testing::ScopedLogCapture log;
  const struct {
    int64_t advance_ms;  // before the calls
    int calls;
    int admitted;
    const char* logged;  // by these calls and the Flush after them
  } steps[] = {
      {0, 10, 3, ""},  // 7 counted, the second goes on
      {999, 1, 0, ""},
      {1, 2, 2,
       "info 8 more devices online within a second, not logged "
       "one by one\n"},
      {1000, 0, 0, ""},  // the Flush of an ended second without extras
      {0, 5, 3, ""},
      {1000, 0, 0,
       "info 2 more devices online within a second, not logged "
       "one by one\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.advance_ms);
    clock.Advance(std::chrono::milliseconds(s.advance_ms));
    const size_t before = log.Text().size();
    int admitted = 0;
    for (int i = 0; i < s.calls; ++i) admitted += budget.Admit() ? 1 : 0;
    budget.Flush();
    EXPECT_EQ(admitted, s.admitted);
    EXPECT_EQ(log.Text().substr(before), s.logged);
  }
}

}  // namespace
}  // namespace vek::log
