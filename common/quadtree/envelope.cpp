/*
 * Compares, merges and splits rectangles. Emptiness is decided first in comparisons and merges,
 * because an empty envelope still holds numbers that must not be used as bounds.
 */
#include "common/quadtree/envelope.h"

#include <algorithm>
#include <cmath>

namespace vek::quadtree {

bool Envelope::operator==(const Envelope& o) const {
  // Two empty envelopes are equal even when their stored numbers differ.
  if (IsNull() || o.IsNull()) return IsNull() && o.IsNull();
  return MinX == o.MinX && MaxX == o.MaxX && MinY == o.MinY && MaxY == o.MaxY;
}

bool Envelope::Intersects(const Envelope& o) const {
  if (IsNull() || o.IsNull()) return false;
  return o.MinX <= MaxX && o.MaxX >= MinX && o.MinY <= MaxY && o.MaxY >= MinY;
}

bool Envelope::IsFinite() const {
  return std::isfinite(MinX) && std::isfinite(MaxX) && std::isfinite(MinY) &&
         std::isfinite(MaxY);
}

void Envelope::ExpandToInclude(const Envelope& o) {
  // Merging a default empty envelope into 5..6 would otherwise stretch the minimum down to 0.
  if (o.IsNull()) return;
  if (IsNull()) {
    *this = o;
    return;
  }
  MinX = std::min(MinX, o.MinX);
  MaxX = std::max(MaxX, o.MaxX);
  MinY = std::min(MinY, o.MinY);
  MaxY = std::max(MaxY, o.MaxY);
}

namespace {
// Sorting each pair keeps the minimum first even if the input bounds were reversed.
Envelope Ordered(double x1, double x2, double y1, double y2) {
  return Envelope{std::min(x1, x2), std::max(x1, x2), std::min(y1, y2),
                  std::max(y1, y2)};
}
}  // namespace

Envelope childEnv(const Envelope& n, int index) {
  // For 0..10 on both axes the centre is 5, so child 1 covers x 5..10 and y 0..5.
  double cx = (n.MaxX + n.MinX) * 0.5;
  double cy = (n.MaxY + n.MinY) * 0.5;
  switch (index) {
    case 0:
      return Ordered(n.MinX, cx, n.MinY, cy);
    case 1:
      return Ordered(cx, n.MaxX, n.MinY, cy);
    case 2:
      return Ordered(n.MinX, cx, cy, n.MaxY);
    case 3:
      return Ordered(cx, n.MaxX, cy, n.MaxY);
    default:
      return Envelope{0, 0, 0, 0};
  }
}

}  // namespace vek::quadtree
