// BriefMutex: a mutex for critical sections of well under a microsecond that
// several threads take at a high rate (the value of one hot key of the memory
// store). A thread that finds it taken tries again for one to two
// microseconds before it sleeps in the kernel as std::mutex does: on a busy
// virtual machine waking a sleeping waiter costs tens of microseconds, far
// more than the wait it replaces. Under a long hold it behaves as std::mutex
// after that short spin.
//
// Meets the standard's Lockable requirements (lock_guard, unique_lock,
// scoped_lock; std::condition_variable_any).
#pragma once

#include <mutex>

namespace vek {

class BriefMutex {
 public:
  void lock() {
    if (mu_.try_lock()) return;
    for (int i = 0; i < kSpins; ++i) {
      Relax();
      if (mu_.try_lock()) return;
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  // With the pause instruction and a failed try_lock a round takes 25 to 50
  // ns here: 48 rounds measured 1.2 to 2.3 us.
  static constexpr int kSpins = 48;

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mu_;
};

}  // namespace vek
