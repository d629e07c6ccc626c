// Cache: the handle callers hold on a memory store, and the process-wide
// default store.
//
// A handle forwards every operation unchanged to its adapter (see adapter.h
// for what each operation does). The Must... forms return the plain result
// and throw PanicError when the operation failed (only a producer can fail).
//
// Thread-safe for every operation. SetAdapter is meant for start-up and must
// not race with operations on the same handle.
#pragma once

#include <memory>

#include "common/cache/adapter.h"
#include "common/core/clock.h"

namespace vek::cache {

class Cache {
 public:
  explicit Cache(std::shared_ptr<Adapter> adapter)
      : adapter_(std::move(adapter)) {}

  void SetAdapter(std::shared_ptr<Adapter> adapter) {
    adapter_ = std::move(adapter);
  }
  const std::shared_ptr<Adapter>& GetAdapter() const { return adapter_; }
  Adapter* operator->() const { return adapter_.get(); }

  // The live keys as texts.
  Result<std::vector<std::string>> KeyStrings(const Context& ctx) {
    return adapter_->Keys(ctx);
  }
  // Remove without its result.
  Status Removes(const Context& ctx, const std::vector<std::string>& keys);

  std::optional<Var> MustGet(const Context& ctx, const std::string& key);
  std::optional<Var> MustGetOrSet(const Context& ctx, const std::string& key,
                                  const Var& value, Duration d);
  std::optional<Var> MustGetOrSetFunc(const Context& ctx,
                                      const std::string& key, const Producer& f,
                                      Duration d);
  std::optional<Var> MustGetOrSetFuncLock(const Context& ctx,
                                          const std::string& key,
                                          const Producer& f, Duration d);
  bool MustContains(const Context& ctx, const std::string& key);
  Duration MustGetExpire(const Context& ctx, const std::string& key);
  int64_t MustSize(const Context& ctx);
  std::map<std::string, Var> MustData(const Context& ctx);
  std::vector<std::string> MustKeys(const Context& ctx);
  std::vector<std::string> MustKeyStrings(const Context& ctx);
  std::vector<Var> MustValues(const Context& ctx);

 private:
  std::shared_ptr<Adapter> adapter_;
};

// A handle on a new in-memory store on `clock`, its sweeper on the
// process-wide timer.
Cache New(const Clock& clock = DefaultClock());

// The default store: created on first use on the system clock, never
// destroyed. The free functions below act on it.
Cache& Default();

Result<std::optional<Var>> Get(const Context& ctx, const std::string& key);
Status Set(const Context& ctx, const std::string& key, const Var& value,
           Duration d);
Result<bool> SetIfNotExist(const Context& ctx, const std::string& key,
                           const Var& value, Duration d);
Status SetMap(const Context& ctx, const std::map<std::string, Var>& values,
              Duration d);
Result<std::optional<Var>> Remove(const Context& ctx,
                                  const std::vector<std::string>& keys);
Result<Duration> UpdateExpire(const Context& ctx, const std::string& key,
                              Duration d);
Result<std::map<std::string, Var>> MGet(const Context& ctx,
                                        const std::vector<std::string>& keys);
// The key is given as any value and used in its text form.
Result<int64_t> Incr(const Context& ctx, const Var& key);
Result<int64_t> IncrBy(const Context& ctx, const Var& key, int64_t delta);
Result<int64_t> HSet(const Context& ctx, const std::string& key,
                     const std::map<std::string, Var>& fields);
Result<bool> HSetNX(const Context& ctx, const std::string& key,
                    const std::string& field, const Var& value);
Result<std::optional<Var>> HGet(const Context& ctx, const std::string& key,
                                const std::string& field);
Result<std::vector<Var>> HMGet(const Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields);
Result<std::vector<Var>> HGetAll(const Context& ctx, const std::string& key);
Result<int64_t> ZAdd(const Context& ctx, const std::string& key,
                     const ZAddOptions* opts, const Var& member, double score,
                     const std::vector<ZAddMember>& more = {});
Result<std::vector<Var>> ZRange(const Context& ctx, const std::string& key,
                                const std::string& min, const std::string& max,
                                const std::vector<ZRangeOptions>& opts = {});
Result<int64_t> ZRem(const Context& ctx, const std::string& key,
                     const Var& member, const std::vector<Var>& more = {});
Result<int64_t> ZRemRangeByScore(const Context& ctx, const std::string& key,
                                 const std::string& min,
                                 const std::string& max);

}  // namespace vek::cache
