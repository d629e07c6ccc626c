// Test support: fences built from rectangles and rings, and the ids of an
// answer.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/geo/testing_outlines.h"
#include "internal/fence/model/fence.h"

namespace vek::fence::testing {

// The open ring of the rectangle [x0, x1] x [y0, y1].
inline Ring Rect(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

using ::vek::geo::testing::Zigzag;

inline Param EnabledParam(Polygon bounds, double leave_buffer = 0,
                          std::string name = "f") {
  Param p;
  p.name = std::move(name);
  p.properties.enable = true;
  p.properties.bounds = std::move(bounds);
  p.properties.leave_buffer = leave_buffer;
  return p;
}

// The sorted ids of an answer.
inline std::vector<uint32_t> Ids(const QueryInFencesOutput& out) {
  std::vector<uint32_t> ids;
  for (const InFence& f : out.Fences()) ids.push_back(f.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vek::fence::testing
