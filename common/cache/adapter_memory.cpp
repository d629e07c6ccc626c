/*
 * Implements the plain key operations of an in-memory key/value store with expiry: set,
 * set-if-absent, read, remove, change of expiry and whole-store listing. A call on a key finds its
 * shared item in a sharded table, then usually works on it under that item's own lock. Calls that
 * set an expiry queue the key for the sweeper after releasing that lock. Get, MGet and the
 * listings check the clock themselves, so they leave out an expired key even before it is swept.
 * All set-if-absent and get-or-set forms share one routine, SetIfAbsent.
 */
#include "common/cache/adapter_memory.h"

#include <utility>

#include "common/timer/timer.h"

namespace vek::cache {

// Flattens the three kinds of stored value into one Var: a plain value is copied, a hash becomes a
// JSON object, and a sorted set becomes a list such as [{"member": "a", "score": 1.5}] in node
// order. It reads the item's value directly, so callers hold the item lock while it runs.
Var ToVar(const AdapterMemory::Value& v) {
  if (const Var* var = std::get_if<Var>(&v)) return *var;
  if (const Hash* h = std::get_if<Hash>(&v)) {
    Json obj = Json::object();
    for (const auto& [field, value] : *h) obj[field] = value.json();
    return Var(std::move(obj));
  }
  Json list = Json::array();
  for (const auto& n : std::get<SortedSet>(v).nodes()) {
    list.push_back(Json{{"member", n.member}, {"score", n.score}});
  }
  return Var(std::move(list));
}

std::shared_ptr<AdapterMemory> AdapterMemory::Create(const Clock& clock,
                                                     bool start_sweeper) {
  auto store = std::make_shared<AdapterMemory>(clock);
  if (start_sweeper) {
    // The timer's callback holds only a weak pointer, so the registration does not keep the store
    // alive. Once the store is gone, lock() yields null and the callback returns false.
    std::weak_ptr<AdapterMemory> weak = store;
    DefaultTimer().Add("memory store sweeper", std::chrono::seconds(1), [weak] {
      auto s = weak.lock();
      return s && s->SweepOnce();
    });
  }
  return store;
}

// Turns a lifetime in nanoseconds into an instant in epoch milliseconds, dropping any fraction:
// 1,500,000 ns at now = 1000 gives 1001. Zero means no expiry, and a negative lifetime of a
// millisecond or more gives an instant already past.
int64_t AdapterMemory::ExpiryFor(Duration d) const {
  if (d.count() == 0) return kNoExpiryMs;
  return NowMs() + d.count() / 1'000'000;
}

// Converts the gap in milliseconds to nanoseconds, negative when e has passed: e = 1000 and now =
// 1005 give -5,000,000. A gap too large for 64 bits is clamped to the limit on its own side
// instead of wrapping.
Duration AdapterMemory::TimeLeft(int64_t e, int64_t now) const {
  int64_t ns = 0;
  if (__builtin_sub_overflow(e, now, &ns) ||
      __builtin_mul_overflow(ns, 1'000'000, &ns)) {
    ns = e >= now ? INT64_MAX : INT64_MIN;
  }
  return Duration(ns);
}

AdapterMemory::TableShard& AdapterMemory::TableOf(
    const std::string& key) const {
  // The high bits: the map inside the shard places keys by the low ones.
  const size_t h = std::hash<std::string>{}(key);
  // Shifting a 64-bit hash right by 58 leaves six bits, 0 to 63, one value for each shard.
  return tables_[(h >> 58) & (kTableShards - 1)];
}

// Adds up the shards one after another, so under concurrent writes the sum need not match any
// single moment.
size_t AdapterMemory::TableEntries() const {
  size_t n = 0;
  for (size_t i = 0; i < kTableShards; ++i) n += tables_[i].map.size();
  return n;
}

// Copies the shared pointer inside the visit, so the item outlives a concurrent unlink. The result
// may be dead, fresh or expired; callers must check for that themselves.
AdapterMemory::ItemPtr AdapterMemory::Find(const std::string& key) const {
  ItemPtr item;
  TableOf(key).map.cvisit(key, [&](const auto& kv) { item = kv.second; });
  return item;
}

AdapterMemory::ItemPtr AdapterMemory::FindOrInsert(const std::string& key) {
  // The common case of a present key returns here without allocating an item.
  if (ItemPtr item = Find(key)) return item;
  auto fresh = std::make_shared<Item>();
  ItemPtr item = fresh;
  // Another thread may have inserted the key since the lookup. The visitor then replaces our
  // pointer with the item in the table, and the spare one is dropped, so all callers share one
  // item.
  TableOf(key).map.try_emplace_or_cvisit(
      key, fresh, [&](const auto& kv) { item = kv.second; });
  return item;
}

// Callers must test the returned lock, not `item`, which stays set even when the lock comes back
// empty. Expiry is not checked: an expired item still in the table is locked like any other.
std::unique_lock<BriefMutex> AdapterMemory::LockExisting(const std::string& key,
                                                         ItemPtr& item) const {
  item = Find(key);
  if (!item) return {};
  std::unique_lock lock(item->mu);
  if (item->dead.load() || item->fresh) return {};
  return lock;
}

// Comparing the pointer as well as the key means a newer item under the same key is not erased by
// mistake.
void AdapterMemory::Unlink(const std::string& key, const ItemPtr& item) {
  item->dead.store(true);
  TableOf(key).map.erase_if(key,
                            [&](const auto& kv) { return kv.second == item; });
}

AdapterMemory::EventShard& AdapterMemory::ShardOf(const std::string& key) {
  return event_shards_[std::hash<std::string>{}(key) & (kEventShards - 1)];
}

void AdapterMemory::Append(std::string key, int64_t e) {
  // The shard must be picked before the key is moved into the event.
  EventShard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  shard.events.push_back(Event{std::move(key), e});
}

// Copies out keys and item pointers so that callers can lock items after the table visit has
// ended. Locking an item inside the visit would reverse the item-then-shard lock order.
std::vector<std::pair<std::string, AdapterMemory::ItemPtr>>
AdapterMemory::Snapshot() const {
  std::vector<std::pair<std::string, ItemPtr>> out;
  out.reserve(TableEntries());
  for (size_t i = 0; i < kTableShards; ++i) {
    tables_[i].map.cvisit_all(
        [&](const auto& kv) { out.emplace_back(kv.first, kv.second); });
  }
  return out;
}

Status AdapterMemory::Set(const Context&, const std::string& key,
                          const Var& value, Duration d) {
  int64_t e = WithItem(key, [&](Item& item) {
    item.v = value;
    item.fresh = false;
    int64_t exp = ExpiryFor(d);
    item.e.store(exp);
    return exp;
  });
  Append(key, e);
  return OkStatus();
}

Status AdapterMemory::SetMap(const Context& ctx,
                             const std::map<std::string, Var>& values,
                             Duration d) {
  // One instant is computed up front so that all keys of the batch expire together. The keys are
  // still written one by one, so a reader can see part of the batch.
  int64_t e = ExpiryFor(d);
  for (const auto& [key, value] : values) {
    WithItem(key, [&](Item& item) {
      item.v = value;
      item.fresh = false;
      item.e.store(e);
      return 0;
    });
  }
  (void)ctx;
  for (const auto& [key, value] : values) Append(key, e);
  return OkStatus();
}

// There are three outcomes: `stored` true means this call wrote the value, a result without
// `stored` means a live value was found, and nullopt means the producer yielded nothing to store.
Result<std::optional<Var>> AdapterMemory::SetIfAbsent(
    const Context& ctx, const std::string& key, Duration d, Produce mode,
    const Var* value, const Producer* f, bool store_empty, bool want_value,
    bool* stored) {
  *stored = false;
  auto live_value = [want_value](const Value& v) {
    return std::optional<Var>(want_value ? ToVar(v) : Var());
  };
  // Tries for a live value first, which spares a hit both the producer and a new item. Liveness is
  // tested again under the lock because the item may have died or expired in between.
  if (ItemPtr item = Find(key); item && Live(*item, NowMs())) {
    std::lock_guard lock(item->mu);
    if (Live(*item, NowMs()) && !item->fresh) return live_value(item->v);
  }
  Var produced;
  if (mode == Produce::kValue) produced = *value;
  if (mode == Produce::kOutsideLock) {
    // No lock is held while the producer runs, so several callers may produce at once; those who
    // then find a live value below discard their own.
    ASSIGN_OR_RETURN(produced, (*f)(ctx));
    if (produced.IsNil() && !store_empty) return std::optional<Var>();
  }
  for (;;) {
    ItemPtr item = FindOrInsert(key);
    std::unique_lock lock(item->mu);
    // The item was unlinked between lookup and lock; writing to it would be lost, so look the key
    // up again.
    if (item->dead.load()) continue;
    if (!item->fresh && Live(*item, NowMs())) return live_value(item->v);
    if (mode == Produce::kUnderLock) {
      // The producer runs with the item locked, so other callers that need this key's lock wait
      // until it returns.
      Result<Var> r = (*f)(ctx);
      // An item that already held an expired value is left as it was; only a placeholder is
      // unlinked.
      if (!r || r->IsNil()) {
        // Nothing is stored: a placeholder inserted for this call must not
        // linger unfiled in the table.
        if (item->fresh) Unlink(key, item);
        if (!r) return r.error();
        return std::optional<Var>();
      }
      produced = std::move(*r);
    }
    if (want_value) {
      item->v = produced;
    } else {
      item->v = std::move(produced);
      // Resets the moved-from value so that the result is a definite nil, still distinct from
      // nullopt.
      produced = Var();
    }
    item->fresh = false;
    // The lifetime is counted from the moment of storing, so time spent in the producer does not
    // shorten it.
    int64_t e = ExpiryFor(d);
    item->e.store(e);
    lock.unlock();
    Append(key, e);
    *stored = true;
    return std::optional<Var>(std::move(produced));
  }
}

Result<bool> AdapterMemory::SetIfNotExist(const Context& ctx,
                                          const std::string& key,
                                          const Var& value, Duration d) {
  bool stored = false;
  RETURN_IF_ERROR(SetIfAbsent(ctx, key, d, Produce::kValue, &value, nullptr,
                              true, false, &stored));
  return stored;
}

Result<bool> AdapterMemory::SetIfNotExistFunc(const Context& ctx,
                                              const std::string& key,
                                              const Producer& f, Duration d) {
  bool stored = false;
  // Passes store_empty as true, so a nil yield is stored and counts as success, whereas
  // GetOrSetFunc does not store one.
  RETURN_IF_ERROR(SetIfAbsent(ctx, key, d, Produce::kOutsideLock, nullptr, &f,
                              true, false, &stored));
  return stored;
}

Result<bool> AdapterMemory::SetIfNotExistFuncLock(const Context& ctx,
                                                  const std::string& key,
                                                  const Producer& f,
                                                  Duration d) {
  bool stored = false;
  if (ItemPtr item = Find(key); item && Live(*item, NowMs())) {
    std::lock_guard lock(item->mu);
    if (Live(*item, NowMs()) && !item->fresh) return false;
  }
  ASSIGN_OR_RETURN(std::optional<Var> got,
                   SetIfAbsent(ctx, key, d, Produce::kUnderLock, nullptr, &f,
                               false, false, &stored));
  // An empty yield stores nothing yet counts as success; a live key found
  // under the lock (got holds a stand-in for its value, nothing stored) does
  // not.
  return stored || !got.has_value();
}

Result<std::optional<Var>> AdapterMemory::GetOrSet(const Context& ctx,
                                                   const std::string& key,
                                                   const Var& value,
                                                   Duration d) {
  bool stored = false;
  return SetIfAbsent(ctx, key, d, Produce::kValue, &value, nullptr, true, true,
                     &stored);
}

Result<std::optional<Var>> AdapterMemory::GetOrSetFunc(const Context& ctx,
                                                       const std::string& key,
                                                       const Producer& f,
                                                       Duration d) {
  bool stored = false;
  return SetIfAbsent(ctx, key, d, Produce::kOutsideLock, nullptr, &f, false,
                     true, &stored);
}

Result<std::optional<Var>> AdapterMemory::GetOrSetFuncLock(
    const Context& ctx, const std::string& key, const Producer& f, Duration d) {
  bool stored = false;
  return SetIfAbsent(ctx, key, d, Produce::kUnderLock, nullptr, &f, false, true,
                     &stored);
}

Result<std::optional<Var>> AdapterMemory::Get(const Context&,
                                              const std::string& key) {
  ItemPtr item = Find(key);
  if (!item) return std::optional<Var>();
  std::lock_guard lock(item->mu);
  // Live compares with >=, so a key is still readable in the millisecond of its expiry: with e =
  // 5000 it is found at 5000 and gone at 5001.
  if (item->fresh || !Live(*item, NowMs())) return std::optional<Var>();
  return std::optional<Var>(ToVar(item->v));
}

// Needs no item lock because Live reads only atomics, so it does not wait for a producer running
// under the lock. A placeholder still has expiry 0 and so counts as absent.
Result<bool> AdapterMemory::Contains(const Context&, const std::string& key) {
  ItemPtr item = Find(key);
  return item && Live(*item, NowMs());
}

Result<Duration> AdapterMemory::GetExpire(const Context&,
                                          const std::string& key) {
  ItemPtr item;
  auto lock = LockExisting(key, item);
  // -1 ns marks a missing key. An expired key still in the table gives a negative multiple of
  // 1,000,000 ns instead, so the two can be told apart.
  if (!lock) return Duration(-1);
  return TimeLeft(item->e.load(), NowMs());
}

// Returns the value of the last key in the list that was present; missing keys do not reset it.
// For {a, b, missing} that is b's value.
Result<std::optional<Var>> AdapterMemory::Remove(
    const Context&, const std::vector<std::string>& keys) {
  std::optional<Var> last;
  for (const std::string& key : keys) {
    // Declared before the lock so that it is destroyed after it; the item must not be freed while
    // its mutex is held.
    ItemPtr item;
    auto lock = LockExisting(key, item);
    if (!lock) continue;
    last = ToVar(item->v);
    Unlink(key, item);
    lock.unlock();
    // The event carries an expiry one second back, so it is already past when it is queued.
    Append(key, NowMs() - 1000);
  }
  return last;
}

Result<std::pair<std::optional<Var>, bool>> AdapterMemory::Update(
    const Context&, const std::string& key, const Var& value) {
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return std::pair<std::optional<Var>, bool>(std::nullopt, false);
  std::optional<Var> old = ToVar(item->v);
  // Only the value changes; the expiry stays, so there is nothing to queue for the sweeper.
  item->v = value;
  return std::pair<std::optional<Var>, bool>(std::move(old), true);
}

// Returns the time that was left before the change, or -1 for a missing key. A d of zero makes the
// key permanent.
Result<Duration> AdapterMemory::UpdateExpire(const Context&,
                                             const std::string& key,
                                             Duration d) {
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return Duration(-1);
  Duration left = TimeLeft(item->e.load(), NowMs());
  int64_t e = ExpiryFor(d);
  item->e.store(e);
  lock.unlock();
  Append(key, e);
  return left;
}

Result<int64_t> AdapterMemory::Size(const Context&) {
  int64_t n = 0;
  int64_t now = NowMs();
  // Judges every item against one reading of the clock and takes no item locks.
  for (const auto& [key, item] : Snapshot()) n += Live(*item, now) ? 1 : 0;
  return n;
}

Result<std::vector<std::string>> AdapterMemory::Keys(const Context&) {
  std::vector<std::string> out;
  int64_t now = NowMs();
  for (auto& [key, item] : Snapshot()) {
    // The key is moved out of the snapshot's own copy, not out of the table.
    if (Live(*item, now)) out.push_back(std::move(key));
  }
  return out;
}

// Locks one item at a time, so each value is whole but the map as a whole is not a view of one
// instant. The clock is read again per item because waiting for a lock takes time.
Result<std::map<std::string, Var>> AdapterMemory::Data(const Context&) {
  std::map<std::string, Var> out;
  for (auto& [key, item] : Snapshot()) {
    std::lock_guard lock(item->mu);
    if (!item->fresh && Live(*item, NowMs()))
      out.emplace(std::move(key), ToVar(item->v));
  }
  return out;
}

Result<std::vector<Var>> AdapterMemory::Values(const Context&) {
  std::vector<Var> out;
  for (auto& [key, item] : Snapshot()) {
    std::lock_guard lock(item->mu);
    if (!item->fresh && Live(*item, NowMs())) out.push_back(ToVar(item->v));
  }
  return out;
}

Status AdapterMemory::Clear(const Context&) {
  for (const auto& [key, item] : Snapshot()) {
    std::lock_guard lock(item->mu);
    // A fresh item belongs to a call still in progress, which will fill or unlink it. Keys
    // inserted after the snapshot passed their shard also survive.
    if (item->dead.load() || item->fresh) continue;
    Unlink(key, item);
  }
  return OkStatus();
}

Status AdapterMemory::Close(const Context&) {
  // Only raises the flag that ends the sweeper; the entries stay in the table.
  closed_.store(true);
  return OkStatus();
}

// Absent and expired keys are left out of the map. A key listed twice is read twice, and the later
// live value wins.
Result<std::map<std::string, Var>> AdapterMemory::MGet(
    const Context&, const std::vector<std::string>& keys) {
  std::map<std::string, Var> out;
  for (const std::string& key : keys) {
    ItemPtr item = Find(key);
    if (!item) continue;
    std::lock_guard lock(item->mu);
    if (!item->fresh && Live(*item, NowMs()))
      out.insert_or_assign(key, ToVar(item->v));
  }
  return out;
}

}  // namespace vek::cache
