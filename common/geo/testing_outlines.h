// Test support: outlines that are costly for a polygon buffer.
#pragma once

#include <cstddef>
#include <vector>

namespace vek::geo::testing {

// A ring of n ≥ 3 points folded like a saw blade along the top of a box:
// every other point 3 m higher, 0.1 m apart. A valid polygon whose buffer
// the geometry library takes seconds for at a thousand points.
inline std::vector<std::vector<double>> Zigzag(size_t n) {
  std::vector<std::vector<double>> r;
  for (size_t i = 0; i + 2 < n; ++i) {
    r.push_back({0.1 * static_cast<double>(i), i % 2 ? 3.0 : 0.0});
  }
  r.push_back({0.1 * static_cast<double>(n - 3), -10});
  r.push_back({0, -10});
  return r;
}

}  // namespace vek::geo::testing
