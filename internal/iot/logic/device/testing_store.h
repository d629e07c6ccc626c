// Test support: a memory store that counts the writes made through it and
// fails chosen operations, around the real in-memory store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cache/adapter_memory.h"

namespace vek::iot::device::testing {

// Wraps another cache adapter so that a test can count the calls made through it and make chosen
// operations fail. Each forwarded operation first goes through Enter(), which counts it under its
// method name and looks that name up in the failing set; the call then either returns the Down()
// error or goes on to the wrapped adapter. Counts and failing names share one mutex, so a test
// thread may read or change them while other threads use the store. Only calls entering through
// this wrapper are seen; whatever the wrapped adapter calls on itself is not.
class RecordingStore final : public cache::Adapter {
 public:
  // The wrapper shares ownership of `inner`, which must not be null because the forwarders
  // dereference it unchecked.
  explicit RecordingStore(std::shared_ptr<cache::Adapter> inner)
      : inner_(std::move(inner)) {}

  // Operations named here fail with kInternalError "store down".
  void Fail(std::set<std::string> ops) {
    // The new set replaces the old one, so an empty set ends all failures. Names must match the
    // method names exactly, as in {"Get", "HSet"}; an unknown name simply never matches. Counts
    // are kept.
    std::lock_guard lock(mu_);
    failing_ = std::move(ops);
  }
  // How many times the named operation was called.
  int Calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    // A lookup with find() leaves the map unchanged, which this const method needs; an operation
    // not called yet, or a misspelled name, gives 0.
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  // Calls of every operation that writes.
  int Writes() const {
    // Calls that were made to fail are included, since they are counted before the failure is
    // decided. Each Calls() locks separately, so the sum is a consistent picture only while no
    // other thread uses the store.
    int n = 0;
    for (const char* op :
         {"Set", "SetIfNotExist", "UpdateExpire", "ZAdd", "ZRem",
          "ZRemRangeByScore", "HSet", "HSetNX", "Remove", "Incr"}) {
      n += Calls(op);
    }
    return n;
  }

  using VarMap = std::map<std::string, Var>;
  using Replaced = std::pair<std::optional<Var>, bool>;

// `#Op` turns the method name into the string used for counting and failing, so the two cannot
// drift apart. Params and Args come in parentheses, and map and pair results go through the
// aliases VarMap and Replaced, because a bare comma would split the macro arguments. Enter() has
// released the mutex before the wrapped adapter runs, so a producer callback may call back into
// this store without deadlocking on `mu_`.
#define VEK_STORE_FORWARD(Ret, Op, Params, Args) \
  Result<Ret> Op Params override {               \
    if (Enter(#Op)) return Down();               \
    return inner_->Op Args;                      \
  }
  // This line becomes a Clear(c) that calls Enter("Clear") and then either returns Down() or
  // inner_->Clear(c). `override` makes a signature that differs from the base class a compile
  // error.
  VEK_STORE_FORWARD(void, Clear, (const Context& c), (c))
  VEK_STORE_FORWARD(void, Close, (const Context& c), (c))
  VEK_STORE_FORWARD(bool, Contains, (const Context& c, const std::string& k),
                    (c, k))
  VEK_STORE_FORWARD(VarMap, Data, (const Context& c), (c))
  VEK_STORE_FORWARD(std::optional<Var>, Get,
                    (const Context& c, const std::string& k), (c, k))
  VEK_STORE_FORWARD(cache::Duration, GetExpire,
                    (const Context& c, const std::string& k), (c, k))
  VEK_STORE_FORWARD(std::optional<Var>, GetOrSet,
                    (const Context& c, const std::string& k, const Var& v,
                     cache::Duration d),
                    (c, k, v, d))
  VEK_STORE_FORWARD(std::optional<Var>, GetOrSetFunc,
                    (const Context& c, const std::string& k,
                     const cache::Producer& f, cache::Duration d),
                    (c, k, f, d))
  VEK_STORE_FORWARD(std::optional<Var>, GetOrSetFuncLock,
                    (const Context& c, const std::string& k,
                     const cache::Producer& f, cache::Duration d),
                    (c, k, f, d))
  VEK_STORE_FORWARD(int64_t, HDel,
                    (const Context& c, const std::string& k,
                     const std::vector<std::string>& f),
                    (c, k, f))
  VEK_STORE_FORWARD(std::optional<Var>, HGet,
                    (const Context& c, const std::string& k,
                     const std::string& f),
                    (c, k, f))
  VEK_STORE_FORWARD(std::vector<Var>, HGetAll,
                    (const Context& c, const std::string& k), (c, k))
  VEK_STORE_FORWARD(std::vector<Var>, HMGet,
                    (const Context& c, const std::string& k,
                     const std::vector<std::string>& f),
                    (c, k, f))
  VEK_STORE_FORWARD(int64_t, HSet,
                    (const Context& c, const std::string& k, const VarMap& f),
                    (c, k, f))
  VEK_STORE_FORWARD(bool, HSetNX,
                    (const Context& c, const std::string& k,
                     const std::string& f, const Var& v),
                    (c, k, f, v))
  VEK_STORE_FORWARD(int64_t, Incr, (const Context& c, const std::string& k),
                    (c, k))
  VEK_STORE_FORWARD(int64_t, IncrBy,
                    (const Context& c, const std::string& k, int64_t d),
                    (c, k, d))
  VEK_STORE_FORWARD(std::vector<std::string>, Keys, (const Context& c), (c))
  VEK_STORE_FORWARD(VarMap, MGet,
                    (const Context& c, const std::vector<std::string>& k),
                    (c, k))
  VEK_STORE_FORWARD(std::optional<Var>, Remove,
                    (const Context& c, const std::vector<std::string>& k),
                    (c, k))
  VEK_STORE_FORWARD(void, Set,
                    (const Context& c, const std::string& k, const Var& v,
                     cache::Duration d),
                    (c, k, v, d))
  VEK_STORE_FORWARD(bool, SetIfNotExist,
                    (const Context& c, const std::string& k, const Var& v,
                     cache::Duration d),
                    (c, k, v, d))
  VEK_STORE_FORWARD(bool, SetIfNotExistFunc,
                    (const Context& c, const std::string& k,
                     const cache::Producer& f, cache::Duration d),
                    (c, k, f, d))
  VEK_STORE_FORWARD(bool, SetIfNotExistFuncLock,
                    (const Context& c, const std::string& k,
                     const cache::Producer& f, cache::Duration d),
                    (c, k, f, d))
  VEK_STORE_FORWARD(void, SetMap,
                    (const Context& c, const VarMap& v, cache::Duration d),
                    (c, v, d))
  VEK_STORE_FORWARD(int64_t, Size, (const Context& c), (c))
  VEK_STORE_FORWARD(Replaced, Update,
                    (const Context& c, const std::string& k, const Var& v),
                    (c, k, v))
  VEK_STORE_FORWARD(cache::Duration, UpdateExpire,
                    (const Context& c, const std::string& k, cache::Duration d),
                    (c, k, d))
  VEK_STORE_FORWARD(std::vector<Var>, Values, (const Context& c), (c))
  VEK_STORE_FORWARD(int64_t, ZAdd,
                    (const Context& c, const std::string& k,
                     const cache::ZAddOptions* o, const Var& m, double s,
                     const std::vector<cache::ZAddMember>& more),
                    (c, k, o, m, s, more))
  VEK_STORE_FORWARD(std::vector<Var>, ZRange,
                    (const Context& c, const std::string& k,
                     const std::string& min, const std::string& max,
                     const std::vector<cache::ZRangeOptions>& o),
                    (c, k, min, max, o))
  VEK_STORE_FORWARD(int64_t, ZRem,
                    (const Context& c, const std::string& k, const Var& m,
                     const std::vector<Var>& more),
                    (c, k, m, more))
  VEK_STORE_FORWARD(int64_t, ZRemRangeByScore,
                    (const Context& c, const std::string& k,
                     const std::string& min, const std::string& max),
                    (c, k, min, max))
#undef VEK_STORE_FORWARD

 private:
  // Counts the call; true when it is to fail.
  bool Enter(const std::string& op) {
    std::lock_guard lock(mu_);
    // Counting comes before the failure check: after Fail({"Get"}), two Get calls give
    // Calls("Get") == 2 though neither reaches the wrapped adapter.
    ++calls_[op];
    return failing_.contains(op);
  }
  // Converts to the Result of any forwarder, whatever its value type.
  static Error Down() { return Error(Code::kInternalError, "store down"); }

  std::shared_ptr<cache::Adapter> inner_;
  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mu_;
  // Keyed by method name; an entry appears with the first call and is never reset.
  std::map<std::string, int> calls_;  // guarded by mu_
  std::set<std::string> failing_;     // guarded by mu_
};

}  // namespace vek::iot::device::testing
