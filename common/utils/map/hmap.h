// HMap and CascadeMap: small single-owner containers. Neither takes a lock;
// use Map (sync_map.h) where several threads share a table.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vek {

// A hash map with convenience listings. Listing order is the map's own
// iteration order and must not be relied on. Not thread-safe.
template <typename K, typename V>
class HMap {
 public:
  void Set(const K& k, V v) { m_.insert_or_assign(k, std::move(v)); }
  // The value under k, or V{} when k is absent.
  V Get(const K& k) const {
    auto it = m_.find(k);
    return it == m_.end() ? V{} : it->second;
  }
  bool Has(const K& k) const { return m_.contains(k); }
  void Delete(const K& k) { m_.erase(k); }
  int Len() const { return static_cast<int>(m_.size()); }
  // A new list of all keys; empty for an empty map.
  std::vector<K> Keys() const {
    std::vector<K> out;
    out.reserve(m_.size());
    for (const auto& [k, v] : m_) out.push_back(k);
    return out;
  }
  // A new list of all values; an empty map gives no list at all (nullopt),
  // which callers that encode the result show as null rather than [].
  std::optional<std::vector<V>> Values() const {
    if (m_.empty()) return std::nullopt;
    std::vector<V> out;
    out.reserve(m_.size());
    for (const auto& [k, v] : m_) out.push_back(v);
    return out;
  }
  // Replaces the map by a new empty one; lists handed out earlier are copies
  // and stay intact.
  void Clear() { m_ = {}; }

 private:
  std::unordered_map<K, V> m_;
};

// A map of maps addressed by two keys, with a running count of all (k1, k2)
// entries. Not thread-safe: a CascadeMap shared between threads is guarded by
// its user's lock; only the count is atomic, so Len() may be read without it.
template <typename K1, typename K2, typename V>
class CascadeMap {
 public:
  using Inner = std::unordered_map<K2, V>;
  using Outer = std::unordered_map<K1, Inner>;

  CascadeMap() = default;
  CascadeMap(const CascadeMap&) = delete;
  CascadeMap& operator=(const CascadeMap&) = delete;

  // Stores v under (k1, k2); a replaced value does not change Len().
  void Set(const K1& k1, const K2& k2, V v) {
    auto [it, new_k1] = data_.try_emplace(k1);
    auto [_, new_k2] = it->second.insert_or_assign(k2, std::move(v));
    if (new_k1 || new_k2) len_.fetch_add(1);
  }
  // (value, true), or (V{}, false) when k1 or k2 is absent.
  std::pair<V, bool> Get(const K1& k1, const K2& k2) const {
    auto it = data_.find(k1);
    if (it == data_.end()) return {V{}, false};
    auto jt = it->second.find(k2);
    if (jt == it->second.end()) return {V{}, false};
    return {jt->second, true};
  }
  // Removes (k1, k2); false when either is absent. The inner map stays even
  // when it becomes empty.
  bool Del(const K1& k1, const K2& k2) {
    auto it = data_.find(k1);
    if (it == data_.end() || it->second.erase(k2) == 0) return false;
    len_.fetch_sub(1);
    return true;
  }
  // Replaces the inner map of k1 by `inner`; Len() changes by the difference
  // of their sizes.
  void SetK2(const K1& k1, Inner inner) {
    int32_t added = static_cast<int32_t>(inner.size());
    auto [it, fresh] = data_.try_emplace(k1);
    int32_t removed = fresh ? 0 : static_cast<int32_t>(it->second.size());
    it->second = std::move(inner);
    len_.fetch_add(added - removed);
  }
  // A copy of k1's inner map, or nullopt when k1 is absent.
  std::optional<Inner> GetK2(const K1& k1) const {
    auto it = data_.find(k1);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  // Removes k1 and hands back its inner map itself, or nullopt when absent.
  std::optional<Inner> GetAndDelK2(const K1& k1) {
    auto it = data_.find(k1);
    if (it == data_.end()) return std::nullopt;
    Inner inner = std::move(it->second);
    data_.erase(it);
    len_.fetch_sub(static_cast<int32_t>(inner.size()));
    return inner;
  }
  // Calls f(k1, k2, v) for every entry; the walk cannot be stopped.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [k1, inner] : data_)
      for (const auto& [k2, v] : inner) f(k1, k2, v);
  }
  int32_t Len() const { return len_.load(); }
  // The outer map itself; changes made through it bypass Len().
  Outer& GetData() { return data_; }

 private:
  Outer data_;
  std::atomic<int32_t> len_{0};
};

}  // namespace vek
