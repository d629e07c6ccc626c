// A bounded queue of tasks run in order on one thread of its own: the
// delivery thread of one MQTT client. Thread-safe.
//
// Waking a sleeping thread is a system call, and the caller of Push is the
// MQTT library's one receiving thread, the narrowest point of every busy
// subscription. So the delivery thread, once it has run out of work, first
// naps for short spells in which Push does not wake it (unless a backlog of
// kWakeBacklog has built up or the task is not droppable); only after
// kNaps empty spells does it sleep until woken. Under a steady stream a
// message waits at most one spell (kNap) longer than it would otherwise; the
// first message after a quiet time is delivered at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vek::mqtt::detail {

class DeliveryQueue {
 public:
  // `name` names the thread in logs; at most `max_droppable` droppable
  // tasks wait at once.
  DeliveryQueue(std::string name, size_t max_droppable);
  ~DeliveryQueue();  // Stop()
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Starts the thread. `keep_alive` is held by the thread until it ends (the
  // owner of the queue, so that a task may drop the last outside reference).
  void Start(std::shared_ptr<void> keep_alive);

  // Queues `task`. A droppable task is refused (false, counted) when
  // max_droppable droppable tasks already wait; other tasks always go in.
  // Tasks pushed after Stop are discarded.
  bool Push(std::function<void()> task, bool droppable);

  // Ends the thread after the task it runs; waiting tasks are discarded.
  // Called from a task of this queue it does not wait. Idempotent.
  void Stop();

  bool OnQueueThread() const {
    return std::this_thread::get_id() == thread_id_;
  }
  uint64_t Dropped() const;

  static constexpr std::chrono::microseconds kNap{1000};
  static constexpr int kNaps = 2;
  static constexpr size_t kWakeBacklog = 64;

 private:
  struct Item {
    std::function<void()> task;
    bool droppable;
  };
  void Run();

  const std::string name_;
  const size_t max_droppable_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  size_t droppable_ = 0;    // guarded by mu_: droppable items waiting
  uint64_t dropped_ = 0;    // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  enum class Idle { kBusy, kNapping, kSleeping };
  Idle idle_ = Idle::kBusy;  // guarded by mu_: how the thread waits
  std::thread thread_;
  std::thread::id thread_id_;  // written before the thread runs any task
};

}  // namespace vek::mqtt::detail
