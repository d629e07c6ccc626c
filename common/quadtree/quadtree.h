// A region quadtree over items with axis-aligned envelopes, to find the items
// whose envelopes meet a search envelope without testing every item.
//
// The owner makes the root with the envelope of the whole indexed area
// (normally the union of its items' envelopes); the tree never grows beyond
// it, and an item that does not meet it is not stored. An item goes down into
// the child quadrant that holds it whole with a margin of 0.01; items within
// 0.01 of a centre line stay at the node. Nodes below 1 x 1 are never divided.
// A root envelope with a non-finite number (or a non-finite centre) gives a
// tree that stores nothing, since dividing it would never end.
//
// Items are values of a pointer-like T (const Wall*, std::shared_ptr<Fence>)
// compared with ==; the tree does not own what they point to.
//
// Not thread-safe: users guard the tree with their own reader-writer lock
// (Visit is const and may run concurrently with other Visits).
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/quadtree/envelope.h"

namespace vek::quadtree {

template <typename T>
struct NodeItem {
  T Val;
  Envelope Env;
};

// The receiver of a search.
template <typename T>
class ItemVisitor {
 public:
  virtual ~ItemVisitor() = default;
  // Called once per matching item.
  virtual void VisitItem(const T& item) = 0;
  // The items collected so far.
  virtual std::vector<T> Items() const = 0;
};

// Collects the matching items in visiting order.
template <typename T>
class ArrayVisitor : public ItemVisitor<T> {
 public:
  void VisitItem(const T& item) override { ItemsArray.push_back(item); }
  std::vector<T> Items() const override { return ItemsArray; }
  std::vector<T> ItemsArray;
};

namespace internal {
constexpr double kMargin = 0.01;
constexpr int kNone = -1;
}  // namespace internal

template <typename T>
class Node {
 public:
  explicit Node(const Envelope& env) : Env(env) {
    CentreX = (Env.MaxX + Env.MinX) * 0.5;
    CentreY = (Env.MaxY + Env.MinY) * 0.5;
    if (!Env.IsFinite() || !std::isfinite(CentreX) || !std::isfinite(CentreY)) {
      Env = Envelope{};
    }
  }

  std::vector<NodeItem<T>> Items;                 // in insertion order
  std::array<std::unique_ptr<Node>, 4> Children;  // 0 LL, 1 LR, 2 UL, 3 UR
  Envelope Env;
  double CentreX = 0;
  double CentreY = 0;

  // Stores `item` under this node; nothing happens when `e` does not meet
  // the node's envelope (an empty `e` meets nothing).
  void Insert(const Envelope& e, T item) {
    Node* node = this;
    for (;;) {
      if (node->Env.IsNull() || !e.Intersects(node->Env)) return;
      int q = node->IsSmall() ? internal::kNone : node->Quadrant(e);
      if (q == internal::kNone) {
        node->Items.push_back(NodeItem<T>{std::move(item), e});
        return;
      }
      auto& child = node->Children[q];
      if (!child) child = std::make_unique<Node>(childEnv(node->Env, q));
      node = child.get();
    }
  }

  // Calls `visitor.VisitItem` once for every item of this subtree whose
  // envelope meets `s`: this node's items in order first, then the children
  // that `s` may reach.
  void Visit(const Envelope& s, ItemVisitor<T>& visitor) const {
    Visit(s, [&visitor](const T& item) { visitor.VisitItem(item); });
  }
  void Visit(const Envelope& s, const std::function<void(const T&)>& fn) const {
    if (Env.IsNull() || !s.Intersects(Env)) return;
    for (const NodeItem<T>& it : Items) {
      if (it.Env.Intersects(s)) fn(it.Val);
    }
    if (IsSmall()) return;
    int q = Quadrant(s);
    if (q == internal::kNone) {
      for (const auto& c : Children) {
        if (c) c->Visit(s, fn);
      }
    } else if (Children[q]) {
      Children[q]->Visit(s, fn);
    }
  }

  // Removes the first entry holding `item` (==) from where an item with
  // envelope `e` would have been put, pruning children left without items
  // and children. The envelope only chooses the path. True when an entry was
  // removed.
  bool Remove(const Envelope& e, const T& item) {
    int q = IsSmall() ? internal::kNone : Quadrant(e);
    if (q == internal::kNone) {
      for (auto it = Items.begin(); it != Items.end(); ++it) {
        if (it->Val == item) {
          Items.erase(it);
          return true;
        }
      }
      return false;
    }
    auto& child = Children[q];
    if (!child || !child->Remove(e, item)) return false;
    if (child->Items.empty() && !child->HasChildren()) child.reset();
    return true;
  }

  // Width and height both below 1 (an empty envelope counts as 0 x 0).
  bool IsSmall() const { return Env.Width() < 1 && Env.Height() < 1; }
  bool HasChildren() const {
    for (const auto& c : Children) {
      if (c) return true;
    }
    return false;
  }

 private:
  // The child index that holds `e` whole with the margin, or kNone.
  int Quadrant(const Envelope& e) const {
    bool right = e.MinX >= CentreX + internal::kMargin;
    bool left = e.MaxX <= CentreX - internal::kMargin;
    bool above = e.MinY >= CentreY + internal::kMargin;
    bool below = e.MaxY <= CentreY - internal::kMargin;
    if (right && below) return 1;
    if (right && above) return 3;
    if (left && below) return 0;
    if (left && above) return 2;
    return internal::kNone;
  }
};

template <typename T>
class Quadtree {
 public:
  explicit Quadtree(const Envelope& root) : Root(root) {}

  void Insert(const Envelope& e, T item) { Root.Insert(e, std::move(item)); }
  void Visit(const Envelope& s, ItemVisitor<T>& visitor) const {
    Root.Visit(s, visitor);
  }
  void Visit(const Envelope& s, const std::function<void(const T&)>& fn) const {
    Root.Visit(s, fn);
  }
  // The root's Remove; the root itself is never dropped.
  bool Remove(const Envelope& e, const T& item) { return Root.Remove(e, item); }

  Node<T> Root;
};

}  // namespace vek::quadtree
