#include "common/cache/sorted_set.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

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

int SortedSet::Add(std::string_view member, double score,
                   const ZAddOptions& opts) {
  if (std::isnan(score)) return 0;
  int result = 0;
  auto found = index_.find(member);
  Node node;
  if (found != index_.end()) {
    double old = found->second->second.score;
    if (opts.nx) return 0;
    if (opts.gt && !(score > old)) return 0;
    if (opts.lt && !(score < old)) return 0;
    // Reuse the member's text; the old entry goes with its index row.
    node.member = std::move(found->second->second.member);
    order_.erase(found->second);
    index_.erase(found);
  } else {
    if (opts.xx) return 0;
    node.member = std::string(member);
    result = 1;
  }
  node.score = score;
  // Every new key is the largest among its score, so the hint of end() is
  // exact when the score is the highest one (the common append).
  auto it = order_.emplace_hint(order_.end(), Key{score, next_seq_++},
                                std::move(node));
  index_.emplace(std::string_view(it->second.member), it);
  return result;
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
