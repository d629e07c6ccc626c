// CloseGate: lets the tasks of an object through until the object closes.
// Close waits for the tasks inside to leave, and from then on Enter refuses,
// so a task queued before the close (or a retry due after it) never reaches
// what the object's owner is tearing down.
//
// Close must not be called by a task inside the gate (it would wait for
// itself). Thread-safe; `mu_` guards the count and the flag.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vek {

class CloseGate {
 public:
  // True when the caller may go on; it must then call Leave.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }
  // Refuses later Enters and waits until no caller is inside. Idempotent.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;       // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace vek
