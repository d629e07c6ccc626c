#include "common/cache/sorted_set.h"

#include <cctype>
#include <charconv>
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

bool AboveMin(double score, const ScoreBound& min) {
  return min.exclusive ? score > min.value : score >= min.value;
}
bool BelowMax(double score, const ScoreBound& max) {
  return max.exclusive ? score < max.value : score <= max.value;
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

int SortedSet::Add(const std::string& member, double score,
                   const ZAddOptions& opts) {
  int result = 0;
  auto found = dict_.find(member);
  if (found != dict_.end()) {
    double old = found->second->score;
    if (opts.nx) return 0;
    if (opts.gt && !(score > old)) return 0;
    if (opts.lt && !(score < old)) return 0;
    list_.erase(found->second);
    dict_.erase(found);
  } else {
    if (opts.xx) return 0;
    result = 1;
  }
  // Walk down from the highest score past every member scored above `score`.
  auto pos = list_.end();
  while (pos != list_.begin()) {
    auto prev = std::prev(pos);
    if (prev->score <= score) break;
    pos = prev;
  }
  auto it = list_.insert(pos, Node{member, score});
  dict_[member] = it;
  return result;
}

int SortedSet::Remove(const std::string& member) {
  auto found = dict_.find(member);
  if (found == dict_.end()) return 0;
  list_.erase(found->second);
  dict_.erase(found);
  return 1;
}

std::vector<SortedSet::Node> SortedSet::Range(const ScoreBound& min,
                                              const ScoreBound& max) const {
  std::vector<Node> out;
  for (const Node& n : list_) {
    if (!AboveMin(n.score, min)) continue;
    if (!BelowMax(n.score, max)) break;
    out.push_back(n);
  }
  return out;
}

int64_t SortedSet::RemoveRange(const ScoreBound& min, const ScoreBound& max) {
  int64_t removed = 0;
  for (auto it = list_.begin(); it != list_.end();) {
    if (!AboveMin(it->score, min)) {
      ++it;
      continue;
    }
    if (!BelowMax(it->score, max)) break;
    dict_.erase(it->member);
    it = list_.erase(it);
    ++removed;
  }
  return removed;
}

}  // namespace vek::cache
