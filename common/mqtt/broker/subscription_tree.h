// The broker's index from topic filters to subscribers, one level per node,
// so that routing a message costs the depth of its topic rather than the
// number of subscriptions.
//
// Subscribers are non-owning pointers; the caller removes a subscriber before
// destroying it. Not thread-safe: the broker uses it from its one I/O thread.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vek::mqtt {

template <typename Subscriber>
class SubscriptionTree {
 public:
  // Adds `sub` under `filter` (a valid topic filter). Adding it twice under
  // the same filter keeps one entry.
  void Add(std::string_view filter, Subscriber* sub) {
    Node* node = &root_;
    ForEachLevel(filter, [&](std::string_view level) {
      auto& child = node->children[std::string(level)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    });
    if (std::find(node->subs.begin(), node->subs.end(), sub) ==
        node->subs.end()) {
      node->subs.push_back(sub);
    }
  }

  // Removes `sub` from `filter`; false when it was not there. Empty branches
  // are pruned so that a churn of filters does not grow memory.
  bool Remove(std::string_view filter, Subscriber* sub) {
    std::vector<std::string_view> levels;
    ForEachLevel(filter,
                 [&](std::string_view level) { levels.push_back(level); });
    return RemoveAt(&root_, levels, 0, sub);
  }

  // Appends every subscriber whose filter matches `topic` to `out`, each
  // once, in no fixed order. Earlier content of `out` counts for the
  // de-duplication.
  void Match(std::string_view topic, std::vector<Subscriber*>* out) const {
    const size_t first = out->size();
    std::vector<std::string_view> levels;
    ForEachLevel(topic,
                 [&](std::string_view level) { levels.push_back(level); });
    const bool dollar = !topic.empty() && topic[0] == '$';
    MatchAt(&root_, levels, 0, dollar, out);
    std::sort(out->begin() + first, out->end());
    out->erase(std::unique(out->begin() + first, out->end()), out->end());
    if (first > 0) {
      // Overlap with what the caller already had is rare; a linear pass is
      // cheaper than keeping a set.
      auto end =
          std::remove_if(out->begin() + first, out->end(), [&](Subscriber* s) {
            return std::find(out->begin(), out->begin() + first, s) !=
                   out->begin() + first;
          });
      out->erase(end, out->end());
    }
  }

  bool empty() const { return root_.children.empty() && root_.subs.empty(); }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::vector<Subscriber*> subs;
  };

  template <typename Fn>
  static void ForEachLevel(std::string_view s, Fn&& fn) {
    size_t start = 0;
    while (true) {
      const size_t slash = s.find('/', start);
      if (slash == std::string_view::npos) {
        fn(s.substr(start));
        return;
      }
      fn(s.substr(start, slash - start));
      start = slash + 1;
    }
  }

  static void AddAll(const Node& n, std::vector<Subscriber*>* out) {
    out->insert(out->end(), n.subs.begin(), n.subs.end());
  }

  static void MatchAt(const Node* node,
                      const std::vector<std::string_view>& levels, size_t i,
                      bool dollar, std::vector<Subscriber*>* out) {
    const bool wildcards_allowed = !(i == 0 && dollar);
    if (wildcards_allowed) {
      if (auto it = node->children.find("#"); it != node->children.end())
        AddAll(*it->second, out);
    }
    if (i == levels.size()) {
      AddAll(*node, out);
      return;
    }
    if (auto it = node->children.find(levels[i]); it != node->children.end()) {
      MatchAt(it->second.get(), levels, i + 1, dollar, out);
    }
    if (wildcards_allowed && levels[i] != "+") {
      if (auto it = node->children.find("+"); it != node->children.end()) {
        MatchAt(it->second.get(), levels, i + 1, dollar, out);
      }
    }
  }

  static bool RemoveAt(Node* node, const std::vector<std::string_view>& levels,
                       size_t i, Subscriber* sub) {
    if (i == levels.size()) {
      auto it = std::find(node->subs.begin(), node->subs.end(), sub);
      if (it == node->subs.end()) return false;
      node->subs.erase(it);
      return true;
    }
    auto it = node->children.find(levels[i]);
    if (it == node->children.end()) return false;
    const bool removed = RemoveAt(it->second.get(), levels, i + 1, sub);
    if (removed && it->second->subs.empty() && it->second->children.empty()) {
      node->children.erase(it);
    }
    return removed;
  }

  Node root_;
};

}  // namespace vek::mqtt
