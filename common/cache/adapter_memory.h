// AdapterMemory: the in-memory store.
//
// Key table: concurrent hash maps from key to item, split into shards by a
// hash of the key; lookups, inserts of absent keys and deletes of different
// keys never share a lock, and the growth of one shard (which locks that
// shard whole while it rehashes) stalls only the keys of that shard.
// Each item keeps one lock for its value and an atomic expiry (epoch ms on
// the injected clock). An item stays the same object for the key's whole
// life; a deleter marks it dead under its lock before unlinking it, and a
// writer that meets a dead item retries on the key's current item, so no
// write lands on an unlinked item and set-if-absent has exactly one winner.
//
// Expiry bookkeeping: a writer appends {key, expiry} to an event queue; the
// sweeper (SweepOnce, run every second on the process-wide timer unless the
// store was made without it) files events into per-second buckets and deletes
// the expired keys of every bucket that has fallen due. The queue is split
// into shards by a hash of the key, each with its own lock, so writers of
// different keys rarely meet on one lock; all events of one key go to the
// same shard and keep their order, which is the only order the filing
// depends on.
//
// Thread-safe. Lock order: item, then table shard; the filing tables and the
// event shards each have their own lock and are never held while an item
// lock is taken.
#pragma once

#include <array>
#include <atomic>
#include <boost/unordered/concurrent_flat_map.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/cache/adapter.h"
#include "common/cache/sorted_set.h"
#include "common/core/brief_mutex.h"
#include "common/core/clock.h"

namespace vek::cache {

// The expiry of keys that never expire: the largest whole number of
// milliseconds whose nanosecond count fits a signed 64-bit integer.
inline constexpr int64_t kNoExpiryMs = 9223372036854;

using Hash = std::unordered_map<std::string, Var>;

class AdapterMemory final : public Adapter {
 public:
  // A store on `clock` (which must outlive it). With `start_sweeper` the
  // sweeper is registered on DefaultTimer() at a one-second interval and ends
  // at Close or when the store is destroyed; without it tests call SweepOnce.
  static std::shared_ptr<AdapterMemory> Create(const Clock& clock,
                                               bool start_sweeper);

  // One sweeper run: files pending events, then deletes the expired keys of
  // every bucket up to the current second. Returns false once Close was
  // called (and does nothing then).
  bool SweepOnce();

  // Keys filed with the sweeper (for tests of the bookkeeping).
  size_t FiledKeys() const;

  // Entries in the key table whatever their state, expired keys not yet swept
  // and the placeholders of calls in progress included (for tests that check
  // that nothing is left behind).
  size_t TableEntries() const;

  Status Clear(const Context& ctx) override;
  Status Close(const Context& ctx) override;
  Result<bool> Contains(const Context& ctx, const std::string& key) override;
  Result<std::map<std::string, Var>> Data(const Context& ctx) override;
  Result<std::optional<Var>> Get(const Context& ctx,
                                 const std::string& key) override;
  Result<Duration> GetExpire(const Context& ctx,
                             const std::string& key) override;
  Result<std::optional<Var>> GetOrSet(const Context& ctx,
                                      const std::string& key, const Var& value,
                                      Duration d) override;
  Result<std::optional<Var>> GetOrSetFunc(const Context& ctx,
                                          const std::string& key,
                                          const Producer& f,
                                          Duration d) override;
  Result<std::optional<Var>> GetOrSetFuncLock(const Context& ctx,
                                              const std::string& key,
                                              const Producer& f,
                                              Duration d) override;
  Result<int64_t> HDel(const Context& ctx, const std::string& key,
                       const std::vector<std::string>& fields) override;
  Result<std::optional<Var>> HGet(const Context& ctx, const std::string& key,
                                  const std::string& field) override;
  Result<std::vector<Var>> HGetAll(const Context& ctx,
                                   const std::string& key) override;
  Result<std::vector<Var>> HMGet(
      const Context& ctx, const std::string& key,
      const std::vector<std::string>& fields) override;
  Result<int64_t> HSet(const Context& ctx, const std::string& key,
                       const std::map<std::string, Var>& fields) override;
  Result<bool> HSetNX(const Context& ctx, const std::string& key,
                      const std::string& field, const Var& value) override;
  Result<int64_t> Incr(const Context& ctx, const std::string& key) override;
  Result<int64_t> IncrBy(const Context& ctx, const std::string& key,
                         int64_t delta) override;
  Result<std::vector<std::string>> Keys(const Context& ctx) override;
  Result<std::map<std::string, Var>> MGet(
      const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::optional<Var>> Remove(
      const Context& ctx, const std::vector<std::string>& keys) override;
  Status Set(const Context& ctx, const std::string& key, const Var& value,
             Duration d) override;
  Result<bool> SetIfNotExist(const Context& ctx, const std::string& key,
                             const Var& value, Duration d) override;
  Result<bool> SetIfNotExistFunc(const Context& ctx, const std::string& key,
                                 const Producer& f, Duration d) override;
  Result<bool> SetIfNotExistFuncLock(const Context& ctx, const std::string& key,
                                     const Producer& f, Duration d) override;
  Status SetMap(const Context& ctx, const std::map<std::string, Var>& values,
                Duration d) override;
  Result<int64_t> Size(const Context& ctx) override;
  Result<std::pair<std::optional<Var>, bool>> Update(const Context& ctx,
                                                     const std::string& key,
                                                     const Var& value) override;
  Result<Duration> UpdateExpire(const Context& ctx, const std::string& key,
                                Duration d) override;
  Result<std::vector<Var>> Values(const Context& ctx) override;
  Result<int64_t> ZAdd(const Context& ctx, const std::string& key,
                       const ZAddOptions* opts, const Var& member, double score,
                       const std::vector<ZAddMember>& more) override;
  Result<std::vector<Var>> ZRange(
      const Context& ctx, const std::string& key, const std::string& min,
      const std::string& max, const std::vector<ZRangeOptions>& opts) override;
  Result<int64_t> ZRem(const Context& ctx, const std::string& key,
                       const Var& member,
                       const std::vector<Var>& more) override;
  Result<int64_t> ZRemRangeByScore(const Context& ctx, const std::string& key,
                                   const std::string& min,
                                   const std::string& max) override;

  using Value = std::variant<Var, Hash, SortedSet>;
  struct Item {
    BriefMutex mu;
    Value v;                        // guarded by mu
    std::atomic<int64_t> e{0};      // written under mu, except by UpdateExpire
    std::atomic<bool> dead{false};  // set under mu, just before unlinking
    bool fresh = true;  // guarded by mu: inserted, nothing written yet
  };
  using ItemPtr = std::shared_ptr<Item>;

  explicit AdapterMemory(const Clock& clock) : clock_(clock) {}

 private:
  struct Event {
    std::string key;
    int64_t e;
  };

  int64_t NowMs() const { return clock_.NowMs(); }
  int64_t ExpiryFor(Duration d) const;
  bool Live(const Item& item, int64_t now) const {
    return !item.dead.load() && item.e.load() >= now;
  }
  Duration TimeLeft(int64_t e, int64_t now) const;

  ItemPtr Find(const std::string& key) const;
  // The key's item, inserting a fresh one when absent; `inserted` tells.
  ItemPtr FindOrInsert(const std::string& key);
  // Runs `fn(item)` under the lock of the key's current (non-dead) item,
  // inserting a fresh item when the key is absent.
  template <typename Fn>
  auto WithItem(const std::string& key, Fn&& fn);
  // As WithItem; a fresh item first gets the no-expiry instant, and that
  // creation is filed with the sweeper.
  template <typename Fn>
  auto WithCreate(const std::string& key, Fn&& fn);
  // The key's item locked, or an empty lock when the key is not in the table
  // (dead and fresh items count as not there).
  std::unique_lock<BriefMutex> LockExisting(const std::string& key,
                                            ItemPtr& item) const;
  // Marks `item` dead and unlinks it; the caller holds item->mu.
  void Unlink(const std::string& key, const ItemPtr& item);
  void Append(std::string key, int64_t e);
  // Files one event; the caller holds times_mu_ and sets_mu_.
  void FileLocked(Event&& ev);
  std::vector<std::pair<std::string, ItemPtr>> Snapshot() const;

  enum class Produce { kValue, kOutsideLock, kUnderLock };
  // The set-if-absent / get-or-set algorithm. Returns the live value when the
  // key was live, else what it stored; `stored` tells which. `store_empty`
  // stores an empty yield of an outside-lock producer. Without `want_value`
  // the value is not copied out: a nil Var stands for it (the set-if-absent
  // forms need only to know whether one was found or stored).
  Result<std::optional<Var>> SetIfAbsent(const Context& ctx,
                                         const std::string& key, Duration d,
                                         Produce mode, const Var* value,
                                         const Producer* f, bool store_empty,
                                         bool want_value, bool* stored);

  const Clock& clock_;

  // With one table every insert that grows it makes all other writers spin
  // until the rehash ends, and its element counter is one cache line that
  // every insert and delete writes: a shard each for 1/64 of the keys.
  static constexpr size_t kTableShards = 64;
  struct alignas(64) TableShard {
    boost::concurrent_flat_map<std::string, ItemPtr> map;
  };
  TableShard& TableOf(const std::string& key) const;
  std::unique_ptr<TableShard[]> tables_{new TableShard[kTableShards]};

  // Open-addressing tables: the sweeper touches a million keys a second
  // without a node allocation per key.
  using KeySet = boost::unordered_flat_set<std::string>;
  mutable std::shared_mutex times_mu_;
  boost::unordered_flat_map<std::string, int64_t>
      expire_times_;  // guarded by times_mu_
  mutable std::shared_mutex sets_mu_;
  std::map<int64_t, KeySet> expire_sets_;  // guarded by sets_mu_

  // A power of two well above the core count: with 8 writers two of them
  // share a shard on about one write in eight.
  static constexpr size_t kEventShards = 64;
  struct alignas(64) EventShard {  // own cache line: no false sharing
    std::mutex mu;
    std::vector<Event> events;  // guarded by mu
    // The sweeper's last emptied batch, handed back as the next `events` so
    // a busy shard does not regrow (and reallocate under mu) every second;
    // dropped once a batch leaves most of it unused.
    std::vector<Event> spare;  // guarded by mu
  };
  EventShard& ShardOf(const std::string& key);
  // Hands the sweeper's emptied batches back to their shards as spares.
  void RecycleEventBatches(std::array<std::vector<Event>, kEventShards>& taken);
  std::array<EventShard, kEventShards> event_shards_;

  std::atomic<bool> closed_{false};
};

// The value as a read hands it out.
Var ToVar(const AdapterMemory::Value& v);

template <typename Fn>
auto AdapterMemory::WithItem(const std::string& key, Fn&& fn) {
  for (;;) {
    ItemPtr item = FindOrInsert(key);
    std::unique_lock lock(item->mu);
    if (item->dead.load()) continue;  // unlinked meanwhile: use the new item
    return fn(*item);
  }
}

template <typename Fn>
auto AdapterMemory::WithCreate(const std::string& key, Fn&& fn) {
  bool created = false;
  auto result = WithItem(key, [&](Item& item) {
    if (item.fresh) {
      item.fresh = false;
      item.e.store(kNoExpiryMs);
      created = true;
    }
    return fn(item);
  });
  if (created) Append(key, kNoExpiryMs);
  return result;
}

}  // namespace vek::cache
