// A queue of message payloads handled on a thread of its own, fairly across
// their senders.
//
// Every payload comes with a key, its sender (a tag id). The payloads of one
// key are handled in the order of their pushes, one at a time. Keys take
// turns: the thread goes round the keys that have payloads waiting and takes
// one payload of each at a turn, so one key's flood delays another key by at
// most one of its payloads a round, however many it sends.
//
// Keys the stage has handled before (it remembers up to `seen_memory` of
// them) and keys it has never handled wait in two lanes, and the thread
// takes from the two in turn. So a flood from many senders never seen before
// (forged ids, each sending once) costs a known sender at most every other
// turn: its payloads keep flowing while the newcomers' backlog drains.
//
// Budgets, checked before a payload is copied (Limits):
// - `per_key` payloads wait per key; a newer one supersedes the oldest one
//   waiting, which is dropped and counted (a position superseded by a newer
//   one of the same tag is what may be lost);
// - `max_keys` / `max_new_keys` keys wait in the lane of the known keys and
//   in the newcomers' lane, `max_bytes` / `max_new_bytes` bytes (each payload
//   counts its size and kItemCost): a payload of a key with nothing waiting
//   whose lane is full, or one that would take its lane past its bytes, is
//   refused with kServerBusy and counted.
// So the stage holds at most max_bytes + max_new_bytes of payloads, plus the
// payloads in progress (one turn of at most kTurn). The first drop and the
// first refusal of each second are logged at WARN with the key and the count
// so far, the rest summarised (log::LineBudget).
//
// A Push never waits: one sender's flood, or a stage that has stopped
// keeping up, never holds the thread that pushes (and with it the payloads
// of every other stage it feeds).
//
// The thread waits for payloads as a NappingWait: a Push wakes a napping
// thread only when kWakeBacklog payloads wait.
//
// The thread starts with the first Push and ends with Stop, which waits for
// the payload in progress and discards those waiting (as the client's own
// queue does when the client closes); a Push after Stop starts a new thread.
//
// Thread-safe: `mu_` guards the queues, the counts and the thread's handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/napping_wait.h"
#include "common/log/line_budget.h"

namespace vek::iot::kx::intake {

class PayloadStage {
 public:
  using Handle =
      std::function<void(const Context& ctx, std::string_view payload)>;
  // How a key is named in the log lines.
  using KeyName = std::function<std::string(uint64_t key)>;

  struct Limits {
    size_t per_key = 8;
    size_t max_keys = 16'384;
    size_t max_new_keys = 4'096;
    size_t max_bytes = size_t{16} << 20;
    size_t max_new_bytes = size_t{4} << 20;
    size_t seen_memory = 65'536;
  };

  // What each payload waiting counts beyond its size: its share of the
  // queues' own memory.
  static constexpr size_t kItemCost = 128;
  // Payloads taken at once, each of a key's turn.
  static constexpr size_t kTurn = 32;
  static constexpr size_t kWakeBacklog = NappingWait::kWakeBacklog;
  // Buffers up to this size are kept for reuse, at most kSpares of them.
  static constexpr size_t kSpareCapacity = 4096;
  static constexpr size_t kSpares = 256;

  // `name` names the stage in logs; `handle` runs on the stage's thread;
  // `clock` (which must outlive the stage) times the log budget.
  PayloadStage(std::string name, Handle handle, Limits limits,
               const Clock& clock = DefaultClock(), KeyName key_name = {});
  ~PayloadStage();  // Stop()
  PayloadStage(const PayloadStage&) = delete;
  PayloadStage& operator=(const PayloadStage&) = delete;

  // Queues a copy of `payload` behind the earlier ones of `key`. Answers
  // kServerBusy when the key's lane is full (the payload is dropped); never
  // waits. Discarded while a Stop is under way.
  Status Push(const Context& ctx, uint64_t key, std::string_view payload);

  // Ends the thread after the payload in progress; waiting payloads are
  // discarded. Idempotent; called on the stage's thread (and no other Stop
  // under way) it does not wait.
  void Stop();

  struct Counts {
    size_t payloads = 0;      // waiting to be taken
    size_t keys = 0;          // known keys with payloads waiting
    size_t new_keys = 0;      // newcomers with payloads waiting
    size_t bytes = 0;         // counted bytes waiting, known keys
    size_t new_bytes = 0;     // and newcomers
    size_t most_per_key = 0;  // the longest queue of one key
    int64_t superseded = 0;   // dropped for a newer payload of their key
    int64_t refused = 0;      // refused by a full lane
  };
  Counts counts() const;
  size_t waiting() const { return counts().payloads; }

 private:
  struct Item {
    Context ctx;
    std::string payload;
  };
  // The payloads of one key waiting, oldest first from `head`.
  struct Queue {
    std::vector<Item> items;
    size_t head = 0;
    bool newcomer = false;
    size_t size() const { return items.size() - head; }
  };
  using Keys = std::unordered_map<uint64_t, Queue>;

  void Run(uint64_t generation);
  // Takes the next turn's payloads into `batch`, in the order of turns.
  void TakeTurnLocked(std::vector<Item>& batch);
  // Drops the oldest payload of `q`, its buffer kept for reuse.
  void DropOldestLocked(Queue& q);
  Item NewItemLocked(const Context& ctx, std::string_view payload);
  void Recycle(Item&& item);
  void ClearLocked(std::vector<Item>& discarded);
  size_t& KeysOf(bool newcomer) { return newcomer ? new_keys_ : keys_count_; }
  size_t& BytesOf(bool newcomer) { return newcomer ? new_bytes_ : bytes_; }
  std::string Name(uint64_t key) const;

  const std::string name_;
  const Handle handle_;
  const Limits limits_;
  const KeyName key_name_;
  log::LineBudget superseded_log_;
  log::LineBudget refused_log_;
  mutable std::mutex mu_;
  NappingWait work_;            // guarded by mu_: the thread waits
  std::condition_variable cv_;  // Stops wait for Stop
  Keys keys_;                   // guarded by mu_: keys with payloads waiting
  // Guarded by mu_: the keys with payloads waiting, in the order of their
  // turns; each such key is in exactly one of the two.
  std::deque<uint64_t> known_turns_;
  std::deque<uint64_t> new_turns_;
  bool known_turn_ = true;             // guarded by mu_: whose turn is next
  std::unordered_set<uint64_t> seen_;  // guarded by mu_
  size_t payloads_ = 0;                // guarded by mu_
  size_t keys_count_ = 0;              // guarded by mu_
  size_t new_keys_ = 0;                // guarded by mu_
  size_t bytes_ = 0;                   // guarded by mu_
  size_t new_bytes_ = 0;               // guarded by mu_
  int64_t superseded_ = 0;             // guarded by mu_
  int64_t refused_ = 0;                // guarded by mu_
  // Guarded by mu_: emptied items kept for their buffers and emptied key
  // entries for their nodes, so that a steady stream allocates nothing.
  std::vector<Item> spare_;
  std::vector<Keys::node_type> spare_keys_;
  // Written under mu_, read by the thread between payloads without it: the
  // thread runs while its generation is current; Stop moves on to the next,
  // so that a new thread never meets an old one's stop.
  std::atomic<uint64_t> generation_{0};
  bool stopping_ = false;  // guarded by mu_: a Stop waits for the thread
  std::thread thread_;     // guarded by mu_
};

}  // namespace vek::iot::kx::intake
