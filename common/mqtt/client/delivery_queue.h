// A bounded queue of tasks run in order on one thread of its own: the
// delivery thread of one MQTT client. Thread-safe.
#pragma once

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
  std::thread thread_;
  std::thread::id thread_id_;  // written before the thread runs any task
};

}  // namespace vek::mqtt::detail
