// How the worker thread of a queue whose pushers sit on hot paths waits for
// work (the MQTT client's delivery queue, the position intake's stages).
//
// Waking a sleeping thread is a system call, made for every item of a steady
// stream if done naively. So a worker that has run out of work first naps
// for short spells (kNap) in which a pusher need not wake it, since it comes
// back by itself, unless the push is urgent (kWakeBacklog items wait, say);
// only after kNaps empty spells does it sleep until woken. Under a steady
// stream an item waits at most one spell longer than it would otherwise; the
// first item after a quiet time is handled at once.
//
// Not thread-safe by itself: every call is made under the lock of the mutex
// that guards the queue, except NotifyOne and NotifyAll, which are made
// after releasing it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vek {

class NappingWait {
 public:
  static constexpr std::chrono::microseconds kNap{1000};
  static constexpr int kNaps = 2;
  static constexpr size_t kWakeBacklog = 64;

  // The worker: waits under `lock` until `ready()`, napping first.
  template <typename Ready>
  void Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    int naps = 0;
    while (!ready()) {
      if (naps < kNaps) {
        idle_ = Idle::kNapping;
        cv_.wait_for(lock, kNap);
        ++naps;
      } else {
        idle_ = Idle::kSleeping;
        cv_.wait(lock);
      }
    }
    idle_ = Idle::kBusy;
  }

  // A pusher, after queueing its item: true when it must call NotifyOne
  // once it has released the lock (the worker sleeps, or naps and the push
  // is `urgent`). The worker then counts as busy, so that later pushes do
  // not wake it again.
  bool NeedsWake(bool urgent) {
    const bool wake =
        idle_ == Idle::kSleeping || (idle_ == Idle::kNapping && urgent);
    if (wake) idle_ = Idle::kBusy;
    return wake;
  }

  // Counts the worker as busy (a stop under way wakes it by NotifyAll).
  void SetBusy() { idle_ = Idle::kBusy; }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // How the worker waits right now (busy: it runs, or a wake is on its
  // way): for a test that needs the worker in one of these states.
  enum class Idle { kBusy, kNapping, kSleeping };
  Idle State() const { return idle_; }

 private:
  Idle idle_ = Idle::kBusy;
  std::condition_variable cv_;
};

}  // namespace vek
