// The memory store's operations, as one interface that a store handle
// forwards to (see cache.h for the handle and the default store).
//
// Conventions of every operation:
//  - The first argument is the caller's request context; the store only hands
//    it on to the producers the caller supplies.
//  - Durations are nanoseconds: 0 means "never expires", a negative duration
//    stores an already expired key, otherwise the expiry is
//    now + d / 1'000'000 ms (truncated toward zero) on the store's clock.
//  - A key is live while its expiry is not earlier than now. Expired keys stay
//    in the table until the sweeper deletes them; plain reads treat them as
//    absent.
//  - "No value" is std::nullopt; a stored empty value is a Var holding null.
//  - A hash reads as a JSON object of its fields, a sorted set as a JSON list
//    of {"member", "score"} objects in score order.
//  - The in-memory store never fails by itself: the only error an operation
//    returns is the one a caller-supplied producer returned, unchanged, and
//    nothing is stored then.
//
// Implementations are thread-safe: any operation may be called from any
// thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/cache/zadd_options.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::cache {

using Duration = std::chrono::nanoseconds;
// A caller-supplied producer of a value; a null Var is an "empty yield".
using Producer = std::function<Result<Var>(const Context&)>;

// The range flags of ZRange; only ByScore changes anything.
struct ZRangeOptions {
  bool by_score = false;
  bool by_lex = false;
  bool rev = false;
  bool limit = false;
  bool with_scores = false;
};

// One additional member of ZAdd; a member that is not text is turned into
// its text form.
struct ZAddMember {
  double score = 0;
  Var member;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Removes every key, one by one (not atomic as a whole).
  virtual Status Clear(const Context& ctx) = 0;
  // Stops the sweeper; every operation keeps working.
  virtual Status Close(const Context& ctx) = 0;
  virtual Result<bool> Contains(const Context& ctx, const std::string& key) = 0;
  // Every live key with its value.
  virtual Result<std::map<std::string, Var>> Data(const Context& ctx) = 0;
  virtual Result<std::optional<Var>> Get(const Context& ctx,
                                         const std::string& key) = 0;
  // Time left: (expiry - now) in ns; negative for an expired key not yet
  // deleted; the time left until the no-expiry instant for a key without
  // expiry; -1 ns for a key not in the table.
  virtual Result<Duration> GetExpire(const Context& ctx,
                                     const std::string& key) = 0;
  // The live value, else stores `value` and returns it.
  virtual Result<std::optional<Var>> GetOrSet(const Context& ctx,
                                              const std::string& key,
                                              const Var& value, Duration d) = 0;
  // As GetOrSet, with the value produced outside the key's lock. A producer
  // failure is returned; an empty yield stores nothing and gives no value.
  virtual Result<std::optional<Var>> GetOrSetFunc(const Context& ctx,
                                                  const std::string& key,
                                                  const Producer& f,
                                                  Duration d) = 0;
  // As GetOrSetFunc, with the producer called while the key's lock is held
  // (it must not touch the same key).
  virtual Result<std::optional<Var>> GetOrSetFuncLock(const Context& ctx,
                                                      const std::string& key,
                                                      const Producer& f,
                                                      Duration d) = 0;
  // The number of the given fields that existed and are now deleted.
  virtual Result<int64_t> HDel(const Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) = 0;
  // The field's value; a null Var when the hash lacks it; no value when the
  // key is not in the table.
  virtual Result<std::optional<Var>> HGet(const Context& ctx,
                                          const std::string& key,
                                          const std::string& field) = 0;
  // Alternating field and value, pairs in no fixed order.
  virtual Result<std::vector<Var>> HGetAll(const Context& ctx,
                                           const std::string& key) = 0;
  // One entry per field, in order; null for a missing field.
  virtual Result<std::vector<Var>> HMGet(
      const Context& ctx, const std::string& key,
      const std::vector<std::string>& fields) = 0;
  // Writes every field; returns the number of fields given.
  virtual Result<int64_t> HSet(const Context& ctx, const std::string& key,
                               const std::map<std::string, Var>& fields) = 0;
  // True when the field was absent and is now added.
  virtual Result<bool> HSetNX(const Context& ctx, const std::string& key,
                              const std::string& field, const Var& value) = 0;
  // The counter after adding 1 / `delta` (64-bit, wrapping). The current value
  // is read by the lenient integer rule (empty and non-numeric text are 0).
  virtual Result<int64_t> Incr(const Context& ctx, const std::string& key) = 0;
  virtual Result<int64_t> IncrBy(const Context& ctx, const std::string& key,
                                 int64_t delta) = 0;
  virtual Result<std::vector<std::string>> Keys(const Context& ctx) = 0;
  // The live keys among `keys` with their values; absent and expired keys are
  // left out. Not atomic as a whole.
  virtual Result<std::map<std::string, Var>> MGet(
      const Context& ctx, const std::vector<std::string>& keys) = 0;
  // Removes each key in the table (an expired one included); returns the
  // value of the last given key that was in the table.
  virtual Result<std::optional<Var>> Remove(
      const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Status Set(const Context& ctx, const std::string& key,
                     const Var& value, Duration d) = 0;
  // Exactly one of concurrent calls on one absent key returns true.
  virtual Result<bool> SetIfNotExist(const Context& ctx, const std::string& key,
                                     const Var& value, Duration d) = 0;
  // The producer runs outside the key's lock; a failure is returned with
  // false; any yield, an empty one included, is stored and true returned.
  virtual Result<bool> SetIfNotExistFunc(const Context& ctx,
                                         const std::string& key,
                                         const Producer& f, Duration d) = 0;
  // The producer runs under the key's lock. Beware: an empty yield stores
  // nothing and still returns true.
  virtual Result<bool> SetIfNotExistFuncLock(const Context& ctx,
                                             const std::string& key,
                                             const Producer& f, Duration d) = 0;
  // Sets each key as Set does, all with one expiry; not atomic as a whole.
  virtual Status SetMap(const Context& ctx,
                        const std::map<std::string, Var>& values,
                        Duration d) = 0;
  virtual Result<int64_t> Size(const Context& ctx) = 0;
  // Replaces the value of a key in the table (an expired one stays expired)
  // and returns the old one; no value and false when the key is not there.
  virtual Result<std::pair<std::optional<Var>, bool>> Update(
      const Context& ctx, const std::string& key, const Var& value) = 0;
  // Gives a key in the table a new expiry (an expired one becomes live again
  // when that lies ahead); returns the time left before, as GetExpire, or -1
  // ns when the key is not there.
  virtual Result<Duration> UpdateExpire(const Context& ctx,
                                        const std::string& key, Duration d) = 0;
  virtual Result<std::vector<Var>> Values(const Context& ctx) = 0;

  // The structured operations act on whatever item the table holds, an
  // expired one included, and never make it live again; keys they create
  // never expire. A value of another kind is replaced by the writers.
  virtual Result<int64_t> ZAdd(const Context& ctx, const std::string& key,
                               const ZAddOptions* opts, const Var& member,
                               double score,
                               const std::vector<ZAddMember>& more = {}) = 0;
  // Only the first options element counts; without ByScore the result is
  // empty. WithScores alternates member (text) and score (double).
  virtual Result<std::vector<Var>> ZRange(
      const Context& ctx, const std::string& key, const std::string& min,
      const std::string& max, const std::vector<ZRangeOptions>& opts = {}) = 0;
  virtual Result<int64_t> ZRem(const Context& ctx, const std::string& key,
                               const Var& member,
                               const std::vector<Var>& more = {}) = 0;
  virtual Result<int64_t> ZRemRangeByScore(const Context& ctx,
                                           const std::string& key,
                                           const std::string& min,
                                           const std::string& max) = 0;
};

}  // namespace vek::cache
