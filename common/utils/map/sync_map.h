// Map: a concurrent key-value map for read-mostly tables shared between
// threads (handler tables, the child registry, per-device and per-tag state).
//
// A lookup of a key that has been in the map since the last promotion takes no
// mutex and allocates nothing; replacing the value of such a key takes no mutex
// either. Adding a key, and looking up a key the snapshot lacks while keys are
// being added, take the map's one mutex.
//
// Design: readers use an atomically published, immutable snapshot (`read_`).
// Keys added since the snapshot live in `dirty_`, guarded by `mu_`. Lookups
// that had to consult `dirty_` are counted; once the count reaches the number
// of keys in `dirty_`, `dirty_` becomes the snapshot (promotion). Every key's
// value sits in a shared `Entry` whose cell pointer is either null (deleted),
// the expunged marker (deleted and absent from `dirty_`), or an immutable value
// cell.
//
// Thread safety: every operation may be called from any number of threads.
// Snapshots, entries and cells are reference counted, so nothing a thread may
// hold without the mutex is freed under it. The map is never copied or moved.
// A default-constructed map is empty and ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vek {

struct MapTestPeer;

namespace map_detail {

// A shared_ptr slot that is read and replaced atomically. A tiny spin flag
// orders the pointer copy with its reference count (libstdc++ 12's
// std::atomic<std::shared_ptr> releases its internal bit with relaxed order,
// which ThreadSanitizer rightly reports). Critical sections are a pointer copy
// and a reference-count change; no allocation, and a replaced pointer is
// released after the flag is dropped, so a destructor never runs under it.
template <typename T>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const {
    Lock();
    std::shared_ptr<T> out = p_;
    Unlock();
    return out;
  }
  void store(std::shared_ptr<T> p) {
    Lock();
    p_.swap(p);
    Unlock();
  }
  // Replaces the pointer with `desired` when it equals `expected` (same
  // address); otherwise loads the current pointer into `expected`.
  bool compare_exchange(std::shared_ptr<T>& expected,
                        std::shared_ptr<T> desired) {
    Lock();
    if (p_.get() == expected.get()) {
      p_.swap(desired);
      Unlock();
      return true;
    }
    std::shared_ptr<T> current = p_;
    Unlock();
    expected = std::move(current);
    return false;
  }

 private:
  void Lock() const {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) {
      }
    }
  }
  void Unlock() const { flag_.clear(std::memory_order_release); }

  mutable std::atomic_flag flag_;
  std::shared_ptr<T> p_;
};

}  // namespace map_detail

template <typename K, typename V, typename Hash = std::hash<K>,
          typename Eq = std::equal_to<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The key's value and true when it has a live value; otherwise (V{}, false).
  std::pair<V, bool> Load(const K& key) const {
    auto ro = Snapshot();
    auto e = Find(ro, key);
    if (!e && Amended(ro)) {
      std::lock_guard lock(mu_);
      ++lock_count_;
      ro = Snapshot();
      e = Find(ro, key);
      if (!e && Amended(ro)) {
        auto it = dirty_->find(key);
        if (it != dirty_->end()) e = it->second;
        MissLocked();
      }
    }
    if (!e) return {V{}, false};
    return e->LoadValue();
  }

  // Sets the key's value, adding the key when needed.
  void Store(const K& key, V value) {
    auto cell = std::make_shared<const V>(std::move(value));
    auto ro = Snapshot();
    if (auto e = Find(ro, key); e && e->TryStore(cell)) return;
    std::lock_guard lock(mu_);
    ++lock_count_;
    ro = Snapshot();
    if (auto e = Find(ro, key)) {
      if (e->UnexpungeLocked()) (*dirty_)[key] = e;
      e->StoreLocked(std::move(cell));
      return;
    }
    if (dirty_) {
      if (auto it = dirty_->find(key); it != dirty_->end()) {
        it->second->StoreLocked(std::move(cell));
        return;
      }
    }
    if (!Amended(ro)) {
      DirtyLocked();
      Publish(ro ? ro->m : nullptr, true);
    }
    (*dirty_)[key] = std::make_shared<Entry>(std::move(cell));
  }

  // When the key has a live value, returns it with true without calling
  // `factory`; otherwise stores factory() and returns it with false.
  // `factory` (V()) must not call this map. It runs with the mutex held for a
  // new key, a key found only among recent additions, or an expunged entry, and
  // without it for a deleted entry of the snapshot; racing a writer of the same
  // key, it may run twice or its result may be dropped (loaded is then true).
  // In a map whose keys are never deleted it runs exactly once per key.
  template <typename F>
  std::pair<V, bool> LoadOrStore(const K& key, F&& factory) {
    auto ro = Snapshot();
    if (auto e = Find(ro, key)) {
      auto r = e->TryLoadOrStore(factory);
      if (r.ok) return {std::move(r.value), r.loaded};
    }
    std::lock_guard lock(mu_);
    ++lock_count_;
    ro = Snapshot();
    if (auto e = Find(ro, key)) {
      if (e->UnexpungeLocked()) (*dirty_)[key] = e;
      auto r = e->TryLoadOrStore(factory);
      return {std::move(r.value), r.loaded};
    }
    if (dirty_) {
      if (auto it = dirty_->find(key); it != dirty_->end()) {
        auto r = it->second->TryLoadOrStore(factory);
        MissLocked();
        return {std::move(r.value), r.loaded};
      }
    }
    if (!Amended(ro)) {
      DirtyLocked();
      Publish(ro ? ro->m : nullptr, true);
    }
    auto cell = std::make_shared<const V>(factory());
    V actual = *cell;
    (*dirty_)[key] = std::make_shared<Entry>(std::move(cell));
    return {std::move(actual), false};
  }

  // Deletes the key; gives its former value with true, or (V{}, false).
  std::pair<V, bool> LoadAndDelete(const K& key) {
    auto ro = Snapshot();
    auto e = Find(ro, key);
    if (!e && Amended(ro)) {
      std::lock_guard lock(mu_);
      ++lock_count_;
      ro = Snapshot();
      e = Find(ro, key);
      if (!e && Amended(ro)) {
        auto it = dirty_->find(key);
        if (it != dirty_->end()) {
          e = std::move(it->second);
          dirty_->erase(it);
        }
        MissLocked();
      }
    }
    if (!e) return {V{}, false};
    return e->Delete();
  }

  void Delete(const K& key) { (void)LoadAndDelete(key); }

  // Calls f(const K&, const V&) -> bool for each key with a live value, in no
  // defined order, until f returns false. No lock is held while f runs, so f
  // may call any operation of this map (deleting its own key included). Keys
  // added during the walk are not visited; keys deleted before they are
  // reached are skipped.
  template <typename F>
  void Range(F&& f) const {
    auto ro = Snapshot();
    if (Amended(ro)) {
      std::lock_guard lock(mu_);
      ++lock_count_;
      ro = Snapshot();
      if (Amended(ro)) {
        PromoteLocked();
        ro = Snapshot();
      }
    }
    if (!ro || !ro->m) return;
    for (const auto& [k, e] : *ro->m) {
      auto cell = e->LiveCell();
      if (!cell) continue;
      if (!f(k, *cell)) break;
    }
  }

 private:
  friend struct MapTestPeer;
  using Cell = std::shared_ptr<const V>;

  // The expunged marker: a non-owning pointer no value cell can equal. It is
  // only ever compared, never dereferenced.
  static const Cell& Expunged() {
    alignas(V) static const unsigned char storage[sizeof(V)] = {};
    static const Cell marker(std::shared_ptr<void>(),
                             reinterpret_cast<const V*>(storage));
    return marker;
  }

  struct LoadOrStoreResult {
    V value{};
    bool loaded = false;
    bool ok = false;
  };

  struct Entry {
    explicit Entry(Cell c) : p(std::move(c)) {}
    map_detail::AtomicShared<const V> p;

    Cell LiveCell() const {
      Cell c = p.load();
      if (!c || c.get() == Expunged().get()) return nullptr;
      return c;
    }
    std::pair<V, bool> LoadValue() const {
      Cell c = LiveCell();
      if (!c) return {V{}, false};
      return {*c, true};
    }
    bool TryStore(const Cell& cell) {
      Cell cur = p.load();
      for (;;) {
        if (cur.get() == Expunged().get()) return false;
        if (p.compare_exchange(cur, cell)) return true;
      }
    }
    bool UnexpungeLocked() {
      Cell expected = Expunged();
      return p.compare_exchange(expected, nullptr);
    }
    void StoreLocked(Cell cell) { p.store(std::move(cell)); }

    template <typename F>
    LoadOrStoreResult TryLoadOrStore(F& factory) {
      Cell cur = p.load();
      if (cur.get() == Expunged().get()) return {};
      if (cur) return {*cur, true, true};
      auto cell = std::make_shared<const V>(factory());
      for (;;) {
        Cell expected = nullptr;
        if (p.compare_exchange(expected, cell)) return {*cell, false, true};
        if (expected.get() == Expunged().get()) return {};
        if (expected) return {*expected, true, true};
      }
    }
    std::pair<V, bool> Delete() {
      Cell cur = p.load();
      for (;;) {
        if (!cur || cur.get() == Expunged().get()) return {V{}, false};
        if (p.compare_exchange(cur, nullptr)) return {*cur, true};
      }
    }
    // True when the entry is (now) expunged; false when it holds a value.
    bool TryExpungeLocked() {
      Cell cur = p.load();
      while (!cur) {
        if (p.compare_exchange(cur, Expunged())) return true;
      }
      return cur.get() == Expunged().get();
    }
  };

  using Table = std::unordered_map<K, std::shared_ptr<Entry>, Hash, Eq>;
  // Immutable once published; `m` may be shared by successive snapshots.
  struct ReadOnly {
    std::shared_ptr<const Table> m;
    bool amended = false;
  };

  std::shared_ptr<const ReadOnly> Snapshot() const { return read_.load(); }
  static bool Amended(const std::shared_ptr<const ReadOnly>& ro) {
    return ro && ro->amended;
  }
  static std::shared_ptr<Entry> Find(const std::shared_ptr<const ReadOnly>& ro,
                                     const K& key) {
    if (!ro || !ro->m) return nullptr;
    auto it = ro->m->find(key);
    return it == ro->m->end() ? nullptr : it->second;
  }
  void Publish(std::shared_ptr<const Table> m, bool amended) const {
    auto ro = std::make_shared<ReadOnly>();
    ro->m = std::move(m);
    ro->amended = amended;
    read_.store(std::move(ro));
  }
  void PromoteLocked() const {
    Publish(std::make_shared<const Table>(std::move(*dirty_)), false);
    dirty_.reset();
    misses_ = 0;
  }
  void MissLocked() const {
    ++misses_;
    if (misses_ < static_cast<int64_t>(dirty_->size())) return;
    PromoteLocked();
  }
  void DirtyLocked() {
    if (dirty_) return;
    auto ro = Snapshot();
    dirty_.emplace();
    if (!ro || !ro->m) return;
    dirty_->reserve(ro->m->size());
    for (const auto& [k, e] : *ro->m) {
      if (!e->TryExpungeLocked()) dirty_->emplace(k, e);
    }
  }

  mutable std::mutex mu_;
  mutable map_detail::AtomicShared<const ReadOnly> read_;
  mutable std::optional<Table> dirty_;  // guarded by mu_; present iff amended
  mutable int64_t misses_ = 0;          // guarded by mu_
  mutable int64_t lock_count_ = 0;      // guarded by mu_; read by tests only
};

}  // namespace vek
