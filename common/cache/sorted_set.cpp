#include "common/cache/sorted_set.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/core/error.h"

namespace vek::cache {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

ScoreBound ParseScoreBound(std::string_view text) {
  ScoreBound b;
  if (!text.empty() && text.front() == '(') {
    b.exclusive = true;
    text.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualsNoCase(text, "-inf")) {
    b.value = -kInf;
    return b;
  }
  if (EqualsNoCase(text, "+inf") || EqualsNoCase(text, "inf")) {
    b.value = kInf;
    return b;
  }
  // from_chars rejects a leading '+'; strip one, but never "+-1".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return b;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Partial parses ("1.2.3") and NaN count as not a number.
  if (ec == std::errc() && end == text.data() + text.size() && v == v)
    b.value = v;
  return b;
}

SortedSet::Prepared::Prepared(std::string member) {
  Order scratch;
  node_ = scratch.extract(
      scratch.emplace(Key{0, 0}, Node{std::move(member), 0}).first);
}

int SortedSet::Add(std::string_view member, double score,
                   const ZAddOptions& opts) {
  return Place(member, nullptr, score, opts);
}

int SortedSet::Add(Prepared& member, double score, const ZAddOptions& opts) {
  if (member.node_.empty()) Panic("a prepared sorted-set entry added twice");
  return Place(member.node_.mapped().member, &member.node_, score, opts);
}

int SortedSet::Place(std::string_view member, Order::node_type* fresh,
                     double score, const ZAddOptions& opts) {
  if (std::isnan(score)) return 0;
  // Every new key is the largest among its score, so the hint of end() is
  // exact when the score is the highest one (the common append).
  if (auto found = index_.find(member); found != index_.end()) {
    const double old = found->second->second.score;
    if (opts.nx) return 0;
    if (opts.gt && !(score > old)) return 0;
    if (opts.lt && !(score < old)) return 0;
    // Moved in place: the entry, and the text the index views, stay; only
    // its key changes.
    Order::node_type entry = order_.extract(found->second);
    entry.key() = Key{score, next_seq_++};
    entry.mapped().score = score;
    found->second = order_.insert(order_.end(), std::move(entry));
    return 0;
  }
  if (opts.xx) return 0;
  Order::iterator it;
  if (fresh != nullptr && !fresh->empty()) {
    fresh->key() = Key{score, next_seq_++};
    fresh->mapped().score = score;
    it = order_.insert(order_.end(), std::move(*fresh));
  } else {
    it = order_.emplace_hint(order_.end(), Key{score, next_seq_++},
                             Node{std::string(member), score});
  }
  index_.emplace(std::string_view(it->second.member), it);
  return 1;
}

int SortedSet::Remove(std::string_view member) {
  auto found = index_.find(member);
  if (found == index_.end()) return 0;
  Order::iterator entry = found->second;
  index_.erase(found);  // before the text its key views is freed
  order_.erase(entry);
  return 1;
}

SortedSet::Order::const_iterator SortedSet::First(const ScoreBound& min) const {
  // Insertion numbers lie strictly between 0 and UINT64_MAX.
  return min.exclusive ? order_.upper_bound(Key{min.value, UINT64_MAX})
                       : order_.lower_bound(Key{min.value, 0});
}

std::vector<SortedSet::Node> SortedSet::Range(const ScoreBound& min,
                                              const ScoreBound& max) const {
  std::vector<Node> out;
  ForEachInRange(min, max, [&](const Node& n) { out.push_back(n); });
  return out;
}

int64_t SortedSet::RemoveRange(const ScoreBound& min, const ScoreBound& max) {
  int64_t removed = 0;
  // Erasing the empty range turns First's iterator into a mutable one.
  const auto first = First(min);
  auto it = order_.erase(first, first);
  while (it != order_.end() && BelowMax(it->first.score, max)) {
    index_.erase(std::string_view(it->second.member));
    it = order_.erase(it);
    ++removed;
  }
  return removed;
}

}  // namespace vek::cache
