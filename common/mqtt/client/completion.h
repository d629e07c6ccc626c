// Completions of library requests (subscribe, unsubscribe, publish).
//
// The library answers a request on its own thread with the context pointer
// given at request time, possibly before the request call has returned and
// possibly never (a dropped connection, a closed client). So the context is
// an id into one process-wide table rather than a pointer: an answer whose id
// is gone (waiter timed out, connection failed) is ignored, and nothing ever
// dangles. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/core/error.h"

namespace vek::mqtt::detail {

// One request's outcome; the first Complete wins.
class Completion {
 public:
  // Called once, by the first Complete, with no lock held, on whichever
  // thread completes: it must not block.
  using OnDone = std::function<void(const Status&)>;

  // `subscribe`: the answer carries a granted QoS, where 0x80 is a refusal.
  explicit Completion(bool subscribe = false, OnDone on_done = nullptr)
      : subscribe_(subscribe), on_done_(std::move(on_done)) {}
  bool subscribe() const { return subscribe_; }
  // `answered`: the status is the library's answer to the request, not a
  // lost connection or a close.
  void Complete(Status status, bool answered = true);
  bool answered() const;
  // The outcome, or nullopt when `timeout` passed first.
  std::optional<Status> WaitFor(std::chrono::milliseconds timeout);

 private:
  const bool subscribe_;
  const OnDone on_done_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> status_;  // guarded by mu_
  bool answered_ = false;         // guarded by mu_
};

// Registers `c` for a request of client `owner`; the id is never reused.
uint64_t RegisterCompletion(uint64_t owner, std::shared_ptr<Completion> c);
// Removes and returns the completion of `id`; nullptr when gone.
std::shared_ptr<Completion> TakeCompletion(uint64_t id);
// Completes every request of `owner` with `error` and forgets them: its
// connection is gone, so no answer will come.
void FailCompletions(uint64_t owner, const Error& error);

}  // namespace vek::mqtt::detail
