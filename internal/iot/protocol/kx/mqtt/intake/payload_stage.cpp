/*
 * Passes payloads from the pushing threads to one worker thread through a queue per key and two
 * lanes of turns. Push decides under mu_ whether a payload fits and charges it to its lane's
 * counts; TakeTurnLocked takes the charge back as it moves payloads into the batch that Run
 * handles with the lock released. Between calls, a key in keys_ has at least one payload waiting
 * and exactly one entry in the turn queue its newcomer flag names, so these change together. Stop
 * moves the generation on, empties the queues and joins the worker. Emptied buffers and map nodes
 * return to the spare lists.
 */
#include "internal/iot/protocol/kx/mqtt/intake/payload_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek::iot::kx::intake {

namespace {

// A lane allowed zero keys would refuse each payload pushed to it, so the counts are raised to 1.
// The byte budgets stay as given: one below kItemCost admits nothing.
PayloadStage::Limits AtLeastOne(PayloadStage::Limits l) {
  l.per_key = std::max<size_t>(l.per_key, 1);
  l.max_keys = std::max<size_t>(l.max_keys, 1);
  l.max_new_keys = std::max<size_t>(l.max_new_keys, 1);
  return l;
}

}  // namespace

// The log names are built from name_ because the parameter has been moved from by then; name_ must
// therefore stay declared ahead of both budgets.
PayloadStage::PayloadStage(std::string name, Handle handle, Limits limits,
                           const Clock& clock, KeyName key_name)
    : name_(std::move(name)),
      handle_(std::move(handle)),
      limits_(AtLeastOne(limits)),
      key_name_(std::move(key_name)),
      superseded_log_(clock, fmt::format("superseded payloads of {}", name_),
                      1),
      refused_log_(clock, fmt::format("refused payloads of {}", name_), 1) {}

// A std::thread destroyed while joinable terminates the process, so the worker ends before the
// members go.
PayloadStage::~PayloadStage() { Stop(); }

// Without a key_name_, key 7 is logged as 0x7.
std::string PayloadStage::Name(uint64_t key) const {
  return key_name_ ? key_name_(key) : fmt::format("{:#x}", key);
}

PayloadStage::Item PayloadStage::NewItemLocked(const Context& ctx,
                                               std::string_view payload) {
  if (spare_.empty()) return Item{ctx, std::string(payload)};
  Item item = std::move(spare_.back());
  spare_.pop_back();
  // Assigning into the old string reuses its capacity, so a payload that fits allocates no buffer.
  item.ctx = ctx;
  item.payload.assign(payload);
  return item;
}

// Called with mu_ held, since it changes spare_. The context is reset so that an idle spare does
// not hold on to the last message's.
void PayloadStage::Recycle(Item&& item) {
  if (spare_.size() >= kSpares || item.payload.capacity() > kSpareCapacity) {
    return;
  }
  item.ctx = Context();
  item.payload.clear();
  spare_.push_back(std::move(item));
}

void PayloadStage::DropOldestLocked(Queue& q) {
  Item& oldest = q.items[q.head++];
  // The size is read before Recycle clears the payload; afterwards too little would be taken off
  // the lane.
  BytesOf(q.newcomer) -= oldest.payload.size() + kItemCost;
  --payloads_;
  Recycle(std::move(oldest));
}

Status PayloadStage::Push(const Context& ctx, uint64_t key,
                          std::string_view payload) {
  const size_t cost = payload.size() + kItemCost;
  bool wake = false;
  bool superseded = false;
  std::optional<std::string> refusal;
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return OkStatus();
    if (auto it = keys_.find(key); it != keys_.end()) {
      Queue& q = it->second;
      const size_t budget =
          q.newcomer ? limits_.max_new_bytes : limits_.max_bytes;
      const bool full = q.size() >= limits_.per_key;
      const size_t freed =
          full ? q.items[q.head].payload.size() + kItemCost : 0;
      // What the oldest payload would free is counted before anything is dropped, so a refusal
      // leaves the queue as it was. With 393 bytes waiting, nothing to free and a budget of 394, a
      // 12-byte payload costs 140 and is refused at 533.
      if (BytesOf(q.newcomer) - freed + cost > budget) {
        refusal = fmt::format("{} bytes waiting", BytesOf(q.newcomer));
      } else {
        if (full) {
          DropOldestLocked(q);
          superseded = true;
          count = ++superseded_;
        }
        // Its consumed front goes once it is as long as what waits.
        if (q.head > 0 && q.head >= q.size()) {
          // Waiting for this point means an erase shifts no more items than were consumed. With
          // four per key and only drops, the third drop leaves head at 3 with 3 waiting, and six
          // slots shrink to three.
          q.items.erase(q.items.begin(),
                        q.items.begin() + static_cast<ptrdiff_t>(q.head));
          q.head = 0;
        }
        q.items.push_back(NewItemLocked(ctx, payload));
        BytesOf(q.newcomer) += cost;
        ++payloads_;
      }
    } else {
      const bool newcomer = !seen_.contains(key);
      const size_t max_keys =
          newcomer ? limits_.max_new_keys : limits_.max_keys;
      const size_t budget =
          newcomer ? limits_.max_new_bytes : limits_.max_bytes;
      if (KeysOf(newcomer) >= max_keys) {
        refusal = fmt::format("{} {}keys waiting", KeysOf(newcomer),
                              newcomer ? "new " : "");
      } else if (BytesOf(newcomer) + cost > budget) {
        refusal = fmt::format("{} bytes waiting", BytesOf(newcomer));
      } else {
        // A map node's key may be changed only while the node is outside a map. A fresh node is
        // made by extracting it from a temporary map.
        Keys::node_type node;
        if (spare_keys_.empty()) {
          Keys one;
          node = one.extract(one.emplace(key, Queue{}).first);
        } else {
          node = std::move(spare_keys_.back());
          spare_keys_.pop_back();
          node.key() = key;
        }
        Queue& q = node.mapped();
        q.newcomer = newcomer;
        q.items.push_back(NewItemLocked(ctx, payload));
        keys_.insert(std::move(node));
        (newcomer ? new_turns_ : known_turns_).push_back(key);
        ++KeysOf(newcomer);
        BytesOf(newcomer) += cost;
        ++payloads_;
      }
    }
    if (refusal) count = ++refused_;
    if (!refusal && !thread_.joinable()) {
      // The new thread finds the payload when it first looks.
      thread_ = std::thread([this, gen = generation_.load()] { Run(gen); });
    } else if (!refusal) {
      wake = work_.NeedsWake(payloads_ >= kWakeBacklog);
    }
  }
  // Waking and logging happen after mu_ is released, so neither holds up the worker or other
  // pushers; count was copied under the lock for the log lines.
  if (wake) work_.NotifyOne();
  if (superseded && superseded_log_.Admit()) {
    VLOG_WARN(
        "{}: an older payload of {} superseded by a newer one, dropped "
        "({} so far)",
        name_, Name(key), count);
  }
  if (!refusal) return OkStatus();
  if (refused_log_.Admit()) {
    VLOG_WARN("{}: a payload of {} refused, {} ({} so far)", name_, Name(key),
              *refusal, count);
  }
  return Error(Code::kServerBusy,
               fmt::format("{} is full: {}", name_, *refusal));
}

PayloadStage::Counts PayloadStage::counts() const {
  std::lock_guard lock(mu_);
  Counts c{payloads_,  keys_count_, new_keys_,   bytes_,
           new_bytes_, 0,           superseded_, refused_};
  // Walks each waiting key under mu_, a cost that waiting() pays too.
  for (const auto& [key, q] : keys_) {
    c.most_per_key = std::max(c.most_per_key, q.size());
  }
  return c;
}

void PayloadStage::TakeTurnLocked(std::vector<Item>& batch) {
  while (batch.size() < kTurn &&
         !(known_turns_.empty() && new_turns_.empty())) {
    // The lane not served last goes first, unless it is empty. known_turn_ outlives the batch, so
    // the alternation carries on across turns.
    const bool known =
        new_turns_.empty() || (known_turn_ && !known_turns_.empty());
    known_turn_ = !known;
    std::deque<uint64_t>& turns = known ? known_turns_ : new_turns_;
    const uint64_t key = turns.front();
    turns.pop_front();
    auto it = keys_.find(key);
    Queue& q = it->second;
    Item& item = q.items[q.head++];
    // Charged back before the move below, which leaves the payload's size unspecified.
    BytesOf(q.newcomer) -= item.payload.size() + kItemCost;
    --payloads_;
    batch.push_back(std::move(item));
    // seen_ is never trimmed: once it is full, further new keys stay newcomers, and are still
    // handled in that lane.
    if (q.newcomer) {
      // Handled now: its next payloads wait with the known keys, when
      // their lane has room for what it still holds.
      if (seen_.size() < limits_.seen_memory) seen_.insert(key);
      // The charge that moves with the key: two payloads left of 10 and 20 bytes make 2 * 128 + 30
      // = 286.
      size_t held = q.size() * kItemCost;
      for (size_t i = q.head; i < q.items.size(); ++i) {
        held += q.items[i].payload.size();
      }
      if (q.size() > 0 && seen_.contains(key) &&
          keys_count_ < limits_.max_keys &&
          bytes_ + held <= limits_.max_bytes) {
        // Counts and flag change together, because later removals charge the lane the flag names;
        // a mismatch would wrap the unsigned counts.
        new_bytes_ -= held;
        bytes_ += held;
        --new_keys_;
        ++keys_count_;
        q.newcomer = false;
      }
    }
    if (q.size() > 0) {
      (q.newcomer ? new_turns_ : known_turns_).push_back(key);
      continue;
    }
    --KeysOf(q.newcomer);
    Keys::node_type node = keys_.extract(it);
    if (spare_keys_.size() < kSpares) {
      node.mapped().items.clear();  // taken already: nothing to recycle
      node.mapped().head = 0;
      spare_keys_.push_back(std::move(node));
    }
  }
}

void PayloadStage::Run(uint64_t generation) {
  std::vector<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The buffers of the last turn go back for the pushers to reuse.
      for (Item& item : batch) Recycle(std::move(item));
      batch.clear();
      work_.Wait(lock, [&] {
        return generation != generation_.load() || payloads_ > 0;
      });
      if (generation != generation_.load()) return;
      TakeTurnLocked(batch);
    }
    for (const Item& item : batch) {
      // A Stop discards what this thread has taken but not begun.
      if (generation != generation_.load()) return;
      // Runs without mu_, so the handler may itself call Push or Stop.
      RunGuarded(name_, [&] { handle_(item.ctx, item.payload); });
    }
  }
}

// Only what waits is cleared; seen_ and the totals of superseded and refused payloads survive a
// Stop.
void PayloadStage::ClearLocked(std::vector<Item>& discarded) {
  for (auto& [key, q] : keys_) {
    for (size_t i = q.head; i < q.items.size(); ++i) {
      discarded.push_back(std::move(q.items[i]));
    }
  }
  keys_.clear();
  known_turns_.clear();
  new_turns_.clear();
  payloads_ = keys_count_ = new_keys_ = bytes_ = new_bytes_ = 0;
}

void PayloadStage::Stop() {
  std::thread t;
  std::vector<Item> discarded;  // freed outside the lock
  {
    std::unique_lock lock(mu_);
    // A second Stop waits for the first to finish.
    cv_.wait(lock, [&] { return !stopping_; });
    // No thread means nothing waits, since the first accepted payload starts one.
    if (!thread_.joinable()) return;
    // Until this is reset, Push discards payloads, so no new thread starts while the old one is
    // being joined.
    stopping_ = true;
    generation_.store(generation_.load() + 1);
    t = std::move(thread_);
    ClearLocked(discarded);
    work_.SetBusy();
  }
  work_.NotifyAll();
  // A thread cannot join itself. Detached, it leaves Run at the next generation check after the
  // handler returns.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  cv_.notify_all();
}

}  // namespace vek::iot::kx::intake
