// SortedSet: members (texts) ordered by ascending score; among equal scores
// the member inserted last comes last. The order is an ordered index keyed by
// (score, insertion number), so an insert, a move to another score and the
// start of a range read cost a logarithmic search, never a walk of the set; a
// hash index from member to its entry makes lookups and removal by name
// constant time.
//
// Not thread-safe: the memory store guards each set with its item's lock.
// Movable, not copyable (the hash index points into the ordered entries).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <map>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "common/cache/zadd_options.h"

namespace vek::cache {

// One score bound of a range read: "(" makes it exclusive; "-inf", "+inf"
// and "inf" in any case are infinities; text that is not a number is 0.
struct ScoreBound {
  double value = 0;
  bool exclusive = false;
};
ScoreBound ParseScoreBound(std::string_view text);

class SortedSet {
 public:
  struct Node {
    std::string member;
    double score = 0;
  };

  SortedSet() = default;
  SortedSet(SortedSet&&) = default;
  SortedSet& operator=(SortedSet&&) = default;
  SortedSet(const SortedSet&) = delete;
  SortedSet& operator=(const SortedSet&) = delete;

  // Inserts or moves `member` to `score` under `opts`; 1 when it was newly
  // added, else 0. A member that is written again goes behind the members of
  // equal score, as if newly inserted. A NaN score changes nothing and
  // returns 0 (callers reject it before calling).
  int Add(std::string_view member, double score, const ZAddOptions& opts);
  // A member's entry made ahead of its Add, so that a caller that holds a
  // lock around the Add does not allocate under it.
  class Prepared;
  // As Add above. A new member takes the prepared entry; otherwise it stays
  // in `member` and is freed with it (after the caller's lock, typically).
  // One Add per prepared entry.
  int Add(Prepared& member, double score, const ZAddOptions& opts);
  // 1 when `member` was present and is now removed, else 0.
  int Remove(std::string_view member);
  // The members within [min, max] (bounds as their flags say), lowest first.
  std::vector<Node> Range(const ScoreBound& min, const ScoreBound& max) const;
  // Calls fn(const Node&) for each member Range would return, in its order,
  // without copying them.
  template <typename Fn>
  void ForEachInRange(const ScoreBound& min, const ScoreBound& max,
                      Fn&& fn) const;
  // Removes the members Range would return; their number.
  int64_t RemoveRange(const ScoreBound& min, const ScoreBound& max);

  size_t size() const { return order_.size(); }
  // Every member, lowest score first (a view of const Node).
  auto nodes() const { return std::views::values(order_); }

 private:
  struct Key {
    double score;
    uint64_t seq;  // insertion number, unique within the set
    bool operator<(const Key& o) const {
      return score < o.score || (score == o.score && seq < o.seq);
    }
  };
  using Order = std::map<Key, Node>;

 public:
  class Prepared {
   public:
    explicit Prepared(std::string member);

   private:
    friend class SortedSet;
    Order::node_type node_;
  };

 private:
  // Add's work; `fresh`, when given and not yet used, becomes a new
  // member's entry.
  int Place(std::string_view member, Order::node_type* fresh, double score,
            const ZAddOptions& opts);

  Order::const_iterator First(const ScoreBound& min) const;
  static bool BelowMax(double score, const ScoreBound& max) {
    return max.exclusive ? score < max.value : score <= max.value;
  }

  Order order_;
  // Views into the members held by order_'s entries (whose addresses are
  // stable until the entry is erased).
  boost::unordered_flat_map<std::string_view, Order::iterator> index_;
  uint64_t next_seq_ = 1;  // 0 and UINT64_MAX bound searches
};

template <typename Fn>
void SortedSet::ForEachInRange(const ScoreBound& min, const ScoreBound& max,
                               Fn&& fn) const {
  for (auto it = First(min); it != order_.end(); ++it) {
    if (!BelowMax(it->first.score, max)) break;
    fn(it->second);
  }
}

}  // namespace vek::cache
