// Batching executors: producers add messages to a bounded queue and return at
// once; one consumer thread takes everything that has gathered and hands it to
// the batch handler as one batch.
//
// Executor<M>: one queue, one consumer. Overload drops the oldest messages
// (beyond `max_size`) and, when an expiry is set, messages older than it at
// the time a new one is added; dropped messages go to the lost callback, oldest
// first, on the adding thread. The message just added is never dropped by its
// own call. Settings are made before Start and the first message; messages
// added before Start queue (subject to the limits) and are handed on after it.
//
// MultiExecutor<M>: n executors; a key chooses one by FNV-1a, so messages of
// one key keep their order while different keys are handled in parallel.
//
// Thread safety: AddTask may be called from any number of threads. The queue
// lock is never held while the handler or the lost callback runs; the handler
// of one executor never runs twice at once. A handler exception is logged and
// the consumer carries on with the next batch. Destroying an executor stops
// and joins its consumer (messages not yet taken are discarded).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/core/clock.h"
#include "common/core/error.h"
#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek {

// 32-bit FNV-1a (offset basis 2166136261, prime 16777619) of the bytes.
uint32_t Fnv1a32(std::string_view bytes);

template <typename M>
struct MsgWithTime {
  M msg;
  int64_t time_ms;  // when it was added, epoch milliseconds
};

template <typename M>
class Executor {
 public:
  using Handler = std::function<void(std::vector<M>)>;
  using LostCb = std::function<void(std::vector<M>)>;

  // `max_size` <= 0 means no length limit; a null `handler` discards batches.
  Executor(int64_t max_size, Handler handler,
           const Clock& clock = DefaultClock())
      : clock_(clock), handler_(std::move(handler)), max_size_(max_size) {}
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor() {
    if (consumer_.joinable()) {
      consumer_.request_stop();
      consumer_.join();
    }
  }

  // `ms` <= 0 means messages never expire.
  void SetExpireTimeMs(int64_t ms) {
    std::lock_guard lock(mu_);
    expire_ms_ = ms;
  }
  // With `d` > 0 the consumer that finds the queue empty first waits up to
  // `d` on its own, up to kLingerRounds times, before it sleeps until woken;
  // pushes meanwhile wake no one until the queue is half full, so a steady
  // stream costs its producers no wake-up, and a message waits at most about
  // `d` longer. An idle consumer
  // is woken by the next push as without it.
  static constexpr int kLingerRounds = 20;
  void SetLinger(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    linger_ = d;
  }
  // True while the consumer sleeps until woken (past its linger rounds),
  // and before Start: for a test that needs it asleep.
  bool Asleep() const {
    std::lock_guard lock(mu_);
    return sleeping_;
  }
  // `cb` may be null: dropped messages then vanish silently.
  void SetLostCb(LostCb cb) {
    std::lock_guard lock(mu_);
    lost_cb_ = std::move(cb);
  }

  void AddTask(M msg) {
    const int64_t t = clock_.NowMs();
    std::vector<M> dropped;
    LostCb cb;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(msg), t});
      // Only a consumer asleep on an empty queue needs a wake-up; one that
      // is busy or lingering looks at the queue again by itself. A lingering
      // one is woken early once its queue is half full, so that a burst is
      // taken before the limit drops anything.
      wake =
          sleeping_ || (linger_.count() > 0 && max_size_ > 0 &&
                        static_cast<int64_t>(queue_.size()) * 2 >= max_size_);
      if (max_size_ > 0) {
        while (static_cast<int64_t>(queue_.size()) > max_size_)
          PopFrontLocked(dropped);
      }
      if (expire_ms_ > 0) {
        while (!queue_.empty() && t >= queue_.front().time_ms + expire_ms_)
          PopFrontLocked(dropped);
      }
      if (!dropped.empty()) cb = lost_cb_;
    }
    if (wake) cv_.notify_one();
    if (cb) cb(std::move(dropped));
  }

  // Messages waiting for the consumer.
  size_t Queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Starts the consumer thread. A second call does nothing.
  void Start() {
    std::lock_guard lock(mu_);
    if (consumer_.joinable()) {
      VLOG_WARN("executor started twice; the second start is ignored");
      return;
    }
    consumer_ = std::jthread([this](std::stop_token st) { Consume(st); });
  }

 private:
  void PopFrontLocked(std::vector<M>& out) {
    out.push_back(std::move(queue_.front().msg));
    queue_.pop_front();
  }

  void Consume(std::stop_token st) {
    {
      std::lock_guard lock(mu_);
      sleeping_ = false;  // running: it looks at the queue by itself
    }
    for (;;) {
      std::vector<M> batch;
      {
        std::unique_lock lock(mu_);
        for (int idle = 0; queue_.empty();) {
          if (st.stop_requested()) return;
          if (linger_.count() > 0 && idle < kLingerRounds) {
            ++idle;
            cv_.wait_for(lock, st, linger_, [this] { return !queue_.empty(); });
            continue;
          }
          sleeping_ = true;
          const bool got =
              cv_.wait(lock, st, [this] { return !queue_.empty(); });
          sleeping_ = false;
          if (!got) return;
        }
        batch.reserve(queue_.size());
        for (auto& m : queue_) batch.push_back(std::move(m.msg));
        queue_.clear();
      }
      if (handler_)
        RunGuarded("executor batch handler",
                   [&] { handler_(std::move(batch)); });
    }
  }

  const Clock& clock_;
  const Handler handler_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<MsgWithTime<M>> queue_;  // guarded by mu_
  const int64_t max_size_;
  int64_t expire_ms_ = 0;                // guarded by mu_
  LostCb lost_cb_;                       // guarded by mu_
  std::chrono::milliseconds linger_{0};  // guarded by mu_
  bool sleeping_ = true;   // guarded by mu_: the consumer waits to be woken
  std::jthread consumer_;  // last: stopped and joined before the rest goes
};

template <typename M>
std::unique_ptr<Executor<M>> NewExecutor(int64_t max_size,
                                         typename Executor<M>::Handler handler,
                                         const Clock& clock = DefaultClock()) {
  return std::make_unique<Executor<M>>(max_size, std::move(handler), clock);
}

template <typename M>
class MultiExecutor {
 public:
  using Handler = typename Executor<M>::Handler;
  using LostCb = typename Executor<M>::LostCb;

  // Use NewMultiExecutor, which checks n.
  MultiExecutor(int n, int64_t max_size, Handler handler, const Clock& clock) {
    executors_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      executors_.push_back(NewExecutor<M>(max_size, handler, clock));
  }
  MultiExecutor(const MultiExecutor&) = delete;
  MultiExecutor& operator=(const MultiExecutor&) = delete;

  void AddTask(std::string_view key, M msg) {
    total_.fetch_add(1);
    executors_[IndexFor(key)]->AddTask(std::move(msg));
  }
  // The executor a key goes to; with one executor the key is not hashed.
  size_t IndexFor(std::string_view key) const {
    if (executors_.size() == 1) return 0;
    return Fnv1a32(key) % static_cast<uint32_t>(executors_.size());
  }
  void Start() {
    for (auto& e : executors_) e->Start();
  }
  void SetMaxExpiredMs(int64_t ms) {
    for (auto& e : executors_) e->SetExpireTimeMs(ms);
  }
  void SetLinger(std::chrono::milliseconds d) {
    for (auto& e : executors_) e->SetLinger(d);
  }
  // Every executor counts its dropped messages into TotalLost and then passes
  // them to `cb`, if set.
  void SetLostCb(LostCb cb) {
    auto shared = std::make_shared<const LostCb>(std::move(cb));
    for (auto& e : executors_) {
      e->SetLostCb([this, shared](std::vector<M> lost) {
        total_lost_.fetch_add(static_cast<int64_t>(lost.size()));
        if (*shared) (*shared)(std::move(lost));
      });
    }
  }
  int64_t Total() const { return total_.load(); }
  int64_t TotalLost() const { return total_lost_.load(); }

 private:
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> total_lost_{0};
  std::vector<std::unique_ptr<Executor<M>>>
      executors_;  // last: consumers stop first
};

// n executors (n >= 1) sharing `max_size` and `handler`. kInvalidParameter
// when n < 1.
template <typename M>
Result<std::unique_ptr<MultiExecutor<M>>> NewMultiExecutor(
    int n, int64_t max_size, typename Executor<M>::Handler handler,
    const Clock& clock = DefaultClock()) {
  if (n < 1) {
    return std::unexpected(Error{Code::kInvalidParameter,
                                 "executor count must be at least 1",
                                 fmt::format("n={}", n)});
  }
  return std::make_unique<MultiExecutor<M>>(n, max_size, std::move(handler),
                                            clock);
}

}  // namespace vek
