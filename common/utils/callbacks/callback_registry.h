// CallbackRegistry: callbacks stored under keys of their owners' choosing
// and called one after the other for every notification (device events,
// acknowledgements). Made for tables that are read on every message and
// changed rarely.
//
// Copy-on-write: the registry holds an immutable snapshot, a shared vector
// of (key, callback) pairs. Register and Remove build a new vector and swap
// the pointer in; a reader copies the pointer and walks its own snapshot with
// no lock held, so a callback may register, replace or remove callbacks (its
// own included) without deadlock. A change made during a walk is seen by the
// next walk, not necessarily by the current one.
//
// CallEach runs every callback under a guard: an exception is logged at
// ERROR as "callback <key> exception: <what>" and the next callback still
// runs.
//
// Thread safety: every operation may be called from any thread. `mu_` guards
// the snapshot pointer and is held only to copy or swap it; `write_mu_`
// serialises writers so that concurrent changes are not lost. A replaced
// snapshot is released after both are dropped, so no callback's destructor
// ever runs under them.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/log.h"

namespace vek {

template <typename Fn>
class CallbackRegistry {
 public:
  using Entries = std::vector<std::pair<std::string, Fn>>;

  CallbackRegistry() : entries_(std::make_shared<const Entries>()) {}
  CallbackRegistry(const CallbackRegistry&) = delete;
  CallbackRegistry& operator=(const CallbackRegistry&) = delete;

  // Stores `fn` under `key`, replacing the callback stored there before (it
  // keeps its place in the order of calls). The caller decides what a null
  // `fn` means; it is stored like any other.
  void Register(std::string key, Fn fn) {
    std::shared_ptr<const Entries> old;
    std::lock_guard w(write_mu_);
    auto next = std::make_shared<Entries>(*Snapshot());
    bool replaced = false;
    for (auto& [k, f] : *next) {
      if (k == key) {
        f = std::move(fn);
        replaced = true;
        break;
      }
    }
    if (!replaced) next->emplace_back(std::move(key), std::move(fn));
    old = Swap(std::move(next));
  }

  // Removes the callback under `key`; returns it with true, or (Fn{}, false)
  // when none was stored.
  std::pair<Fn, bool> Remove(std::string_view key) {
    std::shared_ptr<const Entries> old;
    std::pair<Fn, bool> out{Fn{}, false};
    std::lock_guard w(write_mu_);
    auto current = Snapshot();
    auto next = std::make_shared<Entries>();
    next->reserve(current->size());
    for (const auto& entry : *current) {
      if (entry.first == key) {
        out = {entry.second, true};
      } else {
        next->push_back(entry);
      }
    }
    if (out.second) old = Swap(std::move(next));
    return out;
  }

  // The callbacks stored now, in order of first registration.
  std::shared_ptr<const Entries> Snapshot() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

  // Calls every callback of the current snapshot with `args`, guarded as
  // described above. Every callback receives the same objects as lvalues
  // (nothing is moved from).
  template <typename... Args>
  void CallEach(Args&&... args) const {
    const std::shared_ptr<const Entries> snapshot = Snapshot();
    for (const auto& [key, fn] : *snapshot) CallGuarded(key, fn, args...);
  }

  // Calls `fn` with `args`; an exception is logged against `key` and
  // swallowed. Returns false when `fn` threw.
  template <typename F, typename... Args>
  static bool CallGuarded(std::string_view key, const F& fn, Args&&... args) {
    try {
      fn(args...);
      return true;
    } catch (const std::exception& e) {
      VLOG_ERROR("callback {} exception: {}", key, e.what());
    } catch (...) {
      VLOG_ERROR("callback {} exception: {}", key, "unknown");
    }
    return false;
  }

 private:
  std::shared_ptr<const Entries> Swap(std::shared_ptr<const Entries> next) {
    std::lock_guard lock(mu_);
    entries_.swap(next);
    return next;
  }

  mutable std::mutex mu_;
  std::mutex write_mu_;
  std::shared_ptr<const Entries> entries_;  // guarded by mu_; never null
};

}  // namespace vek
