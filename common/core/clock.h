// The one injectable clock.
//
// Wall time (epoch milliseconds and seconds) for everything counted in Unix
// time, the memory store's expiry included; monotonic time for our own waits
// and time-outs. FakeClock::Advance moves both, so tests never sleep.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vek {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual int64_t NowMs() const = 0;
  int64_t NowSec() const { return NowMs() / 1000; }
  virtual Monotonic MonotonicNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override;
  Monotonic MonotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'700'000'000'000) : ms_(start_ms) {}
  int64_t NowMs() const override { return ms_.load(); }
  Monotonic MonotonicNow() const override {
    return Monotonic(std::chrono::nanoseconds(mono_ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) {
    ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    mono_ns_ += d.count();
  }
  void SetNowMs(int64_t ms) { ms_ = ms; }

 private:
  std::atomic<int64_t> ms_;
  std::atomic<int64_t> mono_ns_{1'000'000'000};
};

// The process-wide system clock (never destroyed).
Clock& DefaultClock();

}  // namespace vek
