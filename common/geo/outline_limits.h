// The budgets of a fence outline (see outline.h for the check). They are
// constants of the program: change them here and rebuild. Every fence that
// is stored, and every stored fence that is loaded at start, is held to
// them.
#pragma once

#include <cstddef>

namespace vek::geo {

// Points in one ring (the outline or a hole), as given.
inline constexpr size_t kMaxRingVertices = 2000;
// Points in all rings of one fence.
inline constexpr size_t kMaxOutlineVertices = 5000;
// Numbers in one point: x, y and a z that is carried but not used.
inline constexpr size_t kMaxPointNumbers = 3;
// The largest magnitude of a coordinate or a leave buffer, in metres.
inline constexpr double kMaxCoordinate = 1e7;

}  // namespace vek::geo
