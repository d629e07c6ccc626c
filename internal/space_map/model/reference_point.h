// The built-in reference point: where the default map's square, a reset
// default map and images without coordinates are placed.
//
// Both of its normalised Web-Mercator coordinates are about 1/3, so at every
// zoom it lies a third of a tile away from the nearest tile boundary: a small
// map placed around it never straddles a power-of-two boundary, which would
// make a tile pyramid run down to zoom 0.
#pragma once

namespace vek::space_map {

inline constexpr double kReferenceLng = -60.0;
inline constexpr double kReferenceLat = 51.3283;

}  // namespace vek::space_map
