#include "common/core/clock.h"

namespace vek {

int64_t SystemClock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock& DefaultClock() {
  static Clock* clock = new SystemClock();
  return *clock;
}

}  // namespace vek
