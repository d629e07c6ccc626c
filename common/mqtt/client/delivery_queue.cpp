#include "common/mqtt/client/delivery_queue.h"

#include <memory>
#include <utility>

#include "common/core/thread.h"

namespace vek::mqtt::detail {

DeliveryQueue::DeliveryQueue(std::string name, size_t max_droppable)
    : name_(std::move(name)), max_droppable_(max_droppable) {}

DeliveryQueue::~DeliveryQueue() { Stop(); }

void DeliveryQueue::Start(std::shared_ptr<void> keep_alive) {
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
    // A busy thread looks at the queue before it waits, and a napping one
    // comes back within kNap by itself.
    wake = idle_ == Idle::kSleeping ||
           (idle_ == Idle::kNapping &&
            (!droppable || items_.size() >= kWakeBacklog));
    if (wake) idle_ = Idle::kBusy;
  }
  if (wake) cv_.notify_one();
  return true;
}

void DeliveryQueue::Run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      int naps = 0;
      while (!stopping_ && items_.empty()) {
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
      if (stopping_) return;
      item = std::move(items_.front());
      items_.pop_front();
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
  cv_.notify_all();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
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
