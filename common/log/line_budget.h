// A budget of log lines per second for a line that outside traffic can
// repeat at will (a device announced online for every forged uid): the
// first few lines of each second are written as they are, the rest are
// counted and written as one summary line.
//
// Thread-safe: `mu_` guards the window and the counts; the summary is
// written after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/core/clock.h"

namespace vek::log {

class LineBudget {
 public:
  // `what` names the lines in the summary ("devices online"); `clock`'s
  // monotonic time measures the seconds and must outlive the budget.
  LineBudget(const Clock& clock, std::string what, int per_second = 5);
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // True when the caller may write its line now: the first `per_second`
  // calls of each second. A call beyond them is counted instead. A call in
  // a later second first writes the summary of the counted lines (as
  // Flush).
  bool Admit();
  // Writes, at INFO, "<n> more <what> within a second, not logged one by
  // one" for the lines counted in a second that has ended; nothing when
  // there are none. For a periodic job, so that the tail of a burst is
  // reported without waiting for a later line.
  void Flush();

 private:
  // Starts a new window when the current one has ended; the count of the
  // ended one, 0 when the window goes on.
  int64_t Roll(Clock::Monotonic now);
  void Summarise(int64_t count) const;

  const Clock& clock_;
  const std::string what_;
  const int per_second_;
  std::mutex mu_;
  Clock::Monotonic window_start_;  // guarded by mu_
  int admitted_ = 0;               // guarded by mu_
  int64_t counted_ = 0;            // guarded by mu_
};

}  // namespace vek::log
