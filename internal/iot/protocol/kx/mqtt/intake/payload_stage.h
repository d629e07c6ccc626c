// A queue of message payloads handled in order on a thread of its own.
//
// At most `bound` payloads wait to be taken; the thread takes all that wait
// at once, so at most 2 × `bound` are held. A Push that finds `bound`
// waiting waits for room: a backlog then builds up in the MQTT client's own
// delivery queue, which drops and counts what it cannot hold, and not here.
//
// The thread waits for payloads as a NappingWait: a Push wakes a napping
// thread only when kWakeBacklog payloads wait.
//
// The thread starts with the first Push and ends with Stop, which waits for
// the payload in progress and discards those waiting (as the client's own
// queue does when the client closes); a Push after Stop starts a new thread.
//
// Thread-safe. A Push on the stage's own thread never waits (it would wait
// for itself).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/core/context.h"
#include "common/core/napping_wait.h"

namespace vek::iot::kx::intake {

class PayloadStage {
 public:
  using Handle =
      std::function<void(const Context& ctx, std::string_view payload)>;

  // `name` names the stage in logs; `handle` runs on the stage's thread.
  PayloadStage(std::string name, Handle handle, size_t bound);
  ~PayloadStage();  // Stop()
  PayloadStage(const PayloadStage&) = delete;
  PayloadStage& operator=(const PayloadStage&) = delete;

  // Queues a copy of `payload`, waiting while `bound` payloads wait.
  // Discarded while a Stop is under way.
  void Push(const Context& ctx, std::string_view payload);

  // Ends the thread after the payload in progress; waiting payloads are
  // discarded. Idempotent; called on the stage's thread (and no other Stop
  // under way) it does not wait.
  void Stop();

  // What waits to be taken, and whether a Push waits for room (tests).
  size_t waiting() const;
  bool push_waiting() const;

  static constexpr size_t kWakeBacklog = NappingWait::kWakeBacklog;
  // Buffers up to this size are kept for reuse.
  static constexpr size_t kSpareCapacity = 4096;

 private:
  void Run(uint64_t generation);

  const std::string name_;
  const Handle handle_;
  const size_t bound_;
  mutable std::mutex mu_;
  NappingWait work_;              // guarded by mu_: the thread waits
  std::condition_variable room_;  // pushers wait for room, Stops for Stop
  struct Item {
    Context ctx;
    std::string payload;
  };
  std::vector<Item> items_;  // guarded by mu_
  // Guarded by mu_: emptied strings kept for their buffers, so that a
  // steady stream reuses them instead of allocating one per payload.
  std::vector<Item> spare_;
  bool pusher_waiting_ = false;  // guarded by mu_
  // Written under mu_, read by the thread between payloads without it: the
  // thread runs while its generation is current; Stop moves on to the next,
  // so that a new thread never meets an old one's stop.
  std::atomic<uint64_t> generation_{0};
  bool stopping_ = false;      // guarded by mu_: a Stop waits for the thread
  std::thread thread_;         // guarded by mu_
  std::thread::id thread_id_;  // guarded by mu_
};

}  // namespace vek::iot::kx::intake
