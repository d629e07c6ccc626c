#include "internal/iot/protocol/kx/mqtt/intake/payload_stage.h"

#include <utility>

#include "common/core/thread.h"

namespace vek::iot::kx::intake {

PayloadStage::PayloadStage(std::string name, Handle handle, size_t bound)
    : name_(std::move(name)),
      handle_(std::move(handle)),
      bound_(bound == 0 ? 1 : bound) {}

PayloadStage::~PayloadStage() { Stop(); }

void PayloadStage::Push(const Context& ctx, std::string_view payload) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    const bool on_thread =
        thread_.joinable() && std::this_thread::get_id() == thread_id_;
    if (!on_thread) {
      while (items_.size() >= bound_ && !stopping_) {
        pusher_waiting_ = true;
        room_.wait(lock);
      }
      if (stopping_) return;
    }
    if (spare_.empty()) {
      items_.push_back(Item{ctx, std::string(payload)});
    } else {
      items_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      items_.back().ctx = ctx;
      items_.back().payload.assign(payload);
    }
    if (!thread_.joinable()) {
      // The new thread finds the payload when it first looks.
      thread_ = std::thread([this, gen = generation_.load()] { Run(gen); });
      thread_id_ = thread_.get_id();
      return;
    }
    wake = work_.NeedsWake(items_.size() >= kWakeBacklog);
  }
  if (wake) work_.NotifyOne();
}

size_t PayloadStage::waiting() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool PayloadStage::push_waiting() const {
  std::lock_guard lock(mu_);
  return pusher_waiting_;
}

void PayloadStage::Run(uint64_t generation) {
  std::vector<Item> batch;
  for (;;) {
    bool room = false;
    {
      std::unique_lock lock(mu_);
      // The buffers of the last batch go back for the pushers to reuse, up
      // to the most that can wait; large ones are freed.
      for (Item& item : batch) {
        if (spare_.size() >= bound_) break;
        if (item.payload.capacity() > kSpareCapacity) continue;
        item.ctx = Context();
        item.payload.clear();
        spare_.push_back(std::move(item));
      }
      batch.clear();
      work_.Wait(lock, [&] {
        return generation != generation_.load() || !items_.empty();
      });
      if (generation != generation_.load()) return;
      batch.swap(items_);
      room = std::exchange(pusher_waiting_, false);
    }
    if (room) room_.notify_all();
    for (const Item& item : batch) {
      // A Stop discards what this thread has taken but not begun.
      if (generation != generation_.load()) return;
      RunGuarded(name_, [&] { handle_(item.ctx, item.payload); });
    }
  }
}

void PayloadStage::Stop() {
  std::thread t;
  std::vector<Item> discarded;  // freed outside the lock
  {
    std::unique_lock lock(mu_);
    // A second Stop waits for the first to finish.
    room_.wait(lock, [&] { return !stopping_; });
    if (!thread_.joinable()) return;
    stopping_ = true;
    generation_.store(generation_.load() + 1);
    t = std::move(thread_);
    thread_id_ = {};
    discarded.swap(items_);
    pusher_waiting_ = false;
    work_.SetBusy();
  }
  work_.NotifyAll();
  room_.notify_all();
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  room_.notify_all();
}

}  // namespace vek::iot::kx::intake
