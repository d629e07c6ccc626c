// BriefMutex: a mutex for critical sections of well under a microsecond that
// several threads take at a high rate (the value of one hot key of the memory
// store). A thread that finds it taken watches it for about six
// microseconds before it sleeps in the kernel as std::mutex does: on a busy
// virtual machine waking a sleeping waiter costs tens of microseconds, far
// more than the wait it replaces, and a hold that misses the cache on every
// step of a large sorted set's insert lasts one to two microseconds, so a
// shorter watch sent such waiters to sleep. Under a long hold it behaves as
// std::mutex after that short spin.
//
// The watching thread only reads the lock word and tries to take it when it
// reads free, so the holder keeps its cache line (which it shares with the
// data it guards in the memory store) while it works; a retried
// compare-and-swap would take the line away from it on every round. The
// sleeping side is the classic three-state futex lock: 0 free, 1 held, 2
// held with possible sleepers, woken one at a time by the unlock.
//
// Meets the standard's Lockable requirements (lock_guard, unique_lock,
// scoped_lock; std::condition_variable_any). Linux only (futex).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace vek {

class BriefMutex {
 public:
  BriefMutex() = default;
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  void lock() {
    uint32_t c = kFree;
    if (state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    for (int i = 0; i < kSpins; ++i) {
      Relax();
      if (state_.load(std::memory_order_relaxed) != kFree) continue;
      c = kFree;
      if (state_.compare_exchange_weak(c, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    // Sleep. Marking the word "held with sleepers" before every sleep makes
    // the unlock that follows wake one of them.
    c = state_.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
      Futex(FUTEX_WAIT_PRIVATE, kContended);
      c = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  bool try_lock() {
    uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) {
      Futex(FUTEX_WAKE_PRIVATE, 1);
    }
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kContended = 2;
  // A round (the pause instruction and a load) takes about 18 ns here: 320
  // rounds are about 6 us.
  static constexpr int kSpins = 320;

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // FUTEX_WAIT returns at once when the word no longer holds `value`, and
  // may return early (a signal, a spurious wake): the callers look again.
  void Futex(int op, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), op, value, nullptr,
            nullptr, 0);
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace vek
