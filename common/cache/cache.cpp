/*
 * Passes each call on to the store behind a Cache handle and differs only in how the outcome is
 * handed back. The Must methods unwrap the adapter's Result through MustValue, while the free
 * functions return it as it is. Those free functions look up the default handle on every call, so
 * they all share one store, and an adapter set on that handle serves every later call. The first
 * such call also builds the store and starts its sweeper.
 */
#include "common/cache/cache.h"

#include "common/cache/adapter_memory.h"

namespace vek::cache {

// The value of the last removed key is dropped and only an error is passed on, for callers that
// need no more than success or failure.
Status Cache::Removes(const Context& ctx,
                      const std::vector<std::string>& keys) {
  RETURN_IF_ERROR(adapter_->Remove(ctx, keys));
  return OkStatus();
}

// An absent or expired key is not a failure: it comes back as an empty optional without a throw.
std::optional<Var> Cache::MustGet(const Context& ctx, const std::string& key) {
  return MustValue(adapter_->Get(ctx, key));
}
std::optional<Var> Cache::MustGetOrSet(const Context& ctx,
                                       const std::string& key, const Var& value,
                                       Duration d) {
  return MustValue(adapter_->GetOrSet(ctx, key, value, d));
}
// A failing producer surfaces here as PanicError. One that yields an empty value does not throw
// and gives an empty optional.
std::optional<Var> Cache::MustGetOrSetFunc(const Context& ctx,
                                           const std::string& key,
                                           const Producer& f, Duration d) {
  return MustValue(adapter_->GetOrSetFunc(ctx, key, f, d));
}
std::optional<Var> Cache::MustGetOrSetFuncLock(const Context& ctx,
                                               const std::string& key,
                                               const Producer& f, Duration d) {
  return MustValue(adapter_->GetOrSetFuncLock(ctx, key, f, d));
}
bool Cache::MustContains(const Context& ctx, const std::string& key) {
  return MustValue(adapter_->Contains(ctx, key));
}
// An absent key does not throw either. It gives a count of -1, and an expired key not yet swept
// gives a larger negative duration.
Duration Cache::MustGetExpire(const Context& ctx, const std::string& key) {
  return MustValue(adapter_->GetExpire(ctx, key));
}
int64_t Cache::MustSize(const Context& ctx) {
  return MustValue(adapter_->Size(ctx));
}
std::map<std::string, Var> Cache::MustData(const Context& ctx) {
  return MustValue(adapter_->Data(ctx));
}
std::vector<std::string> Cache::MustKeys(const Context& ctx) {
  return MustValue(adapter_->Keys(ctx));
}
// Goes through the handle's own KeyStrings rather than the adapter, so a change to that text form
// reaches this method too.
std::vector<std::string> Cache::MustKeyStrings(const Context& ctx) {
  return MustValue(KeyStrings(ctx));
}
std::vector<Var> Cache::MustValues(const Context& ctx) {
  return MustValue(adapter_->Values(ctx));
}

// Passing true runs the sweeper in the background, so callers never need to sweep. The store goes
// on reading the given clock after this returns, so the clock must outlive it.
Cache New(const Clock& clock) {
  return Cache(AdapterMemory::Create(clock, true));
}

// Initialising a function-local static is thread-safe, so concurrent first callers get the same
// store. Holding it by a pointer that is never deleted keeps it usable by code that still runs
// during program exit.
Cache& Default() {
  static Cache* store = new Cache(New(DefaultClock()));
  return *store;
}

// Default() returns a Cache reference, so the arrow is the handle's own operator and leads
// straight to the adapter. The functions below work the same way.
Result<std::optional<Var>> Get(const Context& ctx, const std::string& key) {
  return Default()->Get(ctx, key);
}
// A duration of zero keeps the key for good, and a negative one stores it already expired.
Status Set(const Context& ctx, const std::string& key, const Var& value,
           Duration d) {
  return Default()->Set(ctx, key, value, d);
}
Result<bool> SetIfNotExist(const Context& ctx, const std::string& key,
                           const Var& value, Duration d) {
  return Default()->SetIfNotExist(ctx, key, value, d);
}
Status SetMap(const Context& ctx, const std::map<std::string, Var>& values,
              Duration d) {
  return Default()->SetMap(ctx, values, d);
}
Result<std::optional<Var>> Remove(const Context& ctx,
                                  const std::vector<std::string>& keys) {
  return Default()->Remove(ctx, keys);
}
// Returns the time that was left before the change, negative for an expired key that this call
// revives.
Result<Duration> UpdateExpire(const Context& ctx, const std::string& key,
                              Duration d) {
  return Default()->UpdateExpire(ctx, key, d);
}
Result<std::map<std::string, Var>> MGet(const Context& ctx,
                                        const std::vector<std::string>& keys) {
  return Default()->MGet(ctx, keys);
}
// Counters share the key space of plain values: Incr on the number 12345 and Get on "12345" reach
// the same item.
Result<int64_t> Incr(const Context& ctx, const Var& key) {
  return Default()->Incr(ctx, key.String());
}
Result<int64_t> IncrBy(const Context& ctx, const Var& key, int64_t delta) {
  return Default()->IncrBy(ctx, key.String(), delta);
}
Result<int64_t> HSet(const Context& ctx, const std::string& key,
                     const std::map<std::string, Var>& fields) {
  return Default()->HSet(ctx, key, fields);
}
Result<bool> HSetNX(const Context& ctx, const std::string& key,
                    const std::string& field, const Var& value) {
  return Default()->HSetNX(ctx, key, field, value);
}
Result<std::optional<Var>> HGet(const Context& ctx, const std::string& key,
                                const std::string& field) {
  return Default()->HGet(ctx, key, field);
}
Result<std::vector<Var>> HMGet(const Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) {
  return Default()->HMGet(ctx, key, fields);
}
Result<std::vector<Var>> HGetAll(const Context& ctx, const std::string& key) {
  return Default()->HGetAll(ctx, key);
}
// opts may be null when no option is wanted. The first member is a separate parameter, so a call
// names at least one.
Result<int64_t> ZAdd(const Context& ctx, const std::string& key,
                     const ZAddOptions* opts, const Var& member, double score,
                     const std::vector<ZAddMember>& more) {
  return Default()->ZAdd(ctx, key, opts, member, score, more);
}
// The bounds are texts so that open ends such as "-inf" and "+inf" can be given for a range by
// score.
Result<std::vector<Var>> ZRange(const Context& ctx, const std::string& key,
                                const std::string& min, const std::string& max,
                                const std::vector<ZRangeOptions>& opts) {
  return Default()->ZRange(ctx, key, min, max, opts);
}
Result<int64_t> ZRem(const Context& ctx, const std::string& key,
                     const Var& member, const std::vector<Var>& more) {
  return Default()->ZRem(ctx, key, member, more);
}
Result<int64_t> ZRemRangeByScore(const Context& ctx, const std::string& key,
                                 const std::string& min,
                                 const std::string& max) {
  return Default()->ZRemRangeByScore(ctx, key, min, max);
}

}  // namespace vek::cache
