// A bounded queue of tasks run in order on one thread of its own: the
// delivery thread of one MQTT client. Thread-safe.
//
// The caller of Push is the MQTT library's one receiving thread, the
// narrowest point of every busy subscription, so the delivery thread waits
// for work as a NappingWait: a Push wakes a napping thread only when a
// backlog of kWakeBacklog has built up or the task is not droppable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/core/napping_wait.h"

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
  // How the thread waits for work right now (NappingWait::State).
  NappingWait::Idle IdleState() const {
    std::lock_guard lock(mu_);
    return idle_.State();
  }

  static constexpr std::chrono::microseconds kNap = NappingWait::kNap;
  static constexpr int kNaps = NappingWait::kNaps;
  static constexpr size_t kWakeBacklog = NappingWait::kWakeBacklog;

 private:
  struct Item {
    std::function<void()> task;
    bool droppable;
  };
  void Run();

  const std::string name_;
  const size_t max_droppable_;
  mutable std::mutex mu_;
  NappingWait idle_;        // guarded by mu_: how the thread waits
  std::deque<Item> items_;  // guarded by mu_
  size_t droppable_ = 0;    // guarded by mu_: droppable items waiting
  uint64_t dropped_ = 0;    // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;
  std::thread::id thread_id_;  // written before the thread runs any task
};

}  // namespace vek::mqtt::detail
