// Construction of a map's wall model from the properties of its "map"
// feature: boundary rings and drawn walls become straight walls, walls on one
// line are merged, every wall must lie within the outline, walls are split at
// their crossings into area walls, the area walls are linked at every
// junction, the regions between them are traced as numbered areas and each
// area is marked enterable or not.
//
// A build works on its own data only; any number may run at once.
#pragma once

#include <vector>

#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/location/logic/wall/model.h"
#include "internal/location/logic/wall/polygon.h"

namespace vek::location::wall {

// The result of a build: the rings of "bounds" as read (the first the
// outline, the others holes), the area walls (key I at position I) and the
// areas (number n at position n - 1).
struct BuiltWalls {
  std::vector<Ring> Bounds;
  std::vector<AreaWall> AreaWalls;
  std::vector<WallArea> Areas;
};

// Builds the wall model of a "map" feature's properties. "boundsEnable" other
// than the JSON value true, or "bounds" without a ring, gives an empty model.
// Errors, all kInvalidParameter (53):
//  - "The wall cannot be located outside the boundary." when an end of a
//    wall is not strictly inside the outline widened by 0.05 m;
//  - "invalid point in bounds[j][i]" / "invalid point in walls[k].line[i]"
//    for a point with fewer than two numbers or a coordinate that is not
//    finite;
//  - "wall model build failed: ..." when the model came out inconsistent
//    (the error's cause says where); callers log these.
// Zero-length sides and wall pieces (two equal consecutive points) are left
// out.
Result<BuiltWalls> buildMapAreaWalls(const Json& properties);

}  // namespace vek::location::wall
