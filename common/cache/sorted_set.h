// SortedSet: members (texts) ordered by ascending score; among equal scores
// the member inserted last comes last. A map from member to its list node
// makes removal by name free of walks; insertion walks from the highest
// score, so a member at or above the current maximum is placed at once.
// Not thread-safe: the memory store guards each set with its item's lock.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vek::cache {

// The add flags of ZAdd. CH and INCR are accepted and change nothing.
struct ZAddOptions {
  bool xx = false;
  bool nx = false;
  bool lt = false;
  bool gt = false;
  bool ch = false;
  bool incr = false;
};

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

  // Inserts or moves `member` to `score` under `opts`; 1 when it was newly
  // added, else 0.
  int Add(const std::string& member, double score, const ZAddOptions& opts);
  // 1 when `member` was present and is now removed, else 0.
  int Remove(const std::string& member);
  // The members within [min, max] (bounds as their flags say), lowest first.
  std::vector<Node> Range(const ScoreBound& min, const ScoreBound& max) const;
  // Removes the members Range would return; their number.
  int64_t RemoveRange(const ScoreBound& min, const ScoreBound& max);

  size_t size() const { return list_.size(); }
  const std::list<Node>& nodes() const { return list_; }

 private:
  std::list<Node> list_;  // ascending score
  std::unordered_map<std::string, std::list<Node>::iterator> dict_;
};

}  // namespace vek::cache
