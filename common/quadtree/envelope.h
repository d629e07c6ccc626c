// Axis-aligned rectangles in a map's local metres, as the quadtree and the
// geometry helpers use them. Plain value type.
#pragma once

namespace vek::quadtree {

struct Envelope {
  // A default envelope is empty.
  double MinX = 0;
  double MaxX = -1;
  double MinY = 0;
  double MaxY = -1;

  // Empty when MinX > MaxX.
  bool IsNull() const { return MinX > MaxX; }
  // Both empty, or the same four numbers.
  bool operator==(const Envelope& o) const;
  // Neither is empty and the closed intervals overlap on both axes (touching
  // edges meet).
  bool Intersects(const Envelope& o) const;
  // True when all four numbers are finite.
  bool IsFinite() const;
  double Width() const { return IsNull() ? 0 : MaxX - MinX; }
  double Height() const { return IsNull() ? 0 : MaxY - MinY; }
  // Grows this envelope to cover `o` too (an empty `o` changes nothing; an
  // empty this becomes `o`). For building a root from its items.
  void ExpandToInclude(const Envelope& o);
};

// The envelope of child `index` of a node with envelope `n`, split at the
// exact middle: 0 lower-left, 1 lower-right, 2 upper-left, 3 upper-right (y
// grows upward). An index outside 0..3 gives the point (0, 0). `n` must not
// be empty.
Envelope childEnv(const Envelope& n, int index);

}  // namespace vek::quadtree
