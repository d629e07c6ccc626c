/*
 * Runs queued tasks one at a time on a dedicated thread. Push adds to the back under the mutex and
 * decides there whether to wake the thread; Run takes from the front and executes outside the
 * lock, so a task may itself call Push or Stop.
 */
#include "common/mqtt/client/delivery_queue.h"

#include <memory>
#include <utility>

#include "common/core/thread.h"

namespace vek::mqtt::detail {

DeliveryQueue::DeliveryQueue(std::string name, size_t max_droppable)
    : name_(std::move(name)), max_droppable_(max_droppable) {}

DeliveryQueue::~DeliveryQueue() { Stop(); }

void DeliveryQueue::Start(std::shared_ptr<void> keep_alive) {
  // Held until thread_id_ is set: Run needs the same mutex before it can take its first task.
  std::lock_guard lock(mu_);
  thread_ = std::thread([this, keep_alive = std::move(keep_alive)]() mutable {
    Run();
    // Dropping `keep_alive` may destroy this queue; touch nothing after.
    keep_alive.reset();
  });
  thread_id_ = thread_.get_id();
}

bool DeliveryQueue::Push(std::function<void()> task, bool droppable) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (droppable) {
      if (droppable_ >= max_droppable_) {
        ++dropped_;
        return false;
      }
      ++droppable_;
    }
    items_.push_back(Item{std::move(task), droppable});
    wake = idle_.NeedsWake(!droppable || items_.size() >= kWakeBacklog);
  }
  if (wake) idle_.NotifyOne();
  return true;
}

void DeliveryQueue::Run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      idle_.Wait(lock, [&] { return stopping_ || !items_.empty(); });
      if (stopping_) return;
      item = std::move(items_.front());
      items_.pop_front();
      // The place is freed when the task is taken, not when it ends: with a limit of 5, one can
      // run while five wait.
      if (item.droppable) --droppable_;
    }
    RunGuarded(name_, item.task);
  }
}

void DeliveryQueue::Stop() {
  std::thread t;
  std::deque<Item> discarded;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    discarded.swap(items_);
    droppable_ = 0;
    t = std::move(thread_);
  }
  idle_.NotifyAll();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself.
    t.detach();
  } else {
    t.join();
  }
}

uint64_t DeliveryQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace vek::mqtt::detail
