// The route of a tag through the wall crossings of one move: for each group
// of crossings it decides whether the tag passed a gate (a gap between wall
// ends), slipped around a corner of its area, went through the wall (beyond
// its threshold) or is held at the wall, and returns the points the tag is
// taken to have followed with the area and sides where it ends.
//
// Pure computation on the groups of one call and on a finished, immutable
// wall model: any number of calls may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "internal/location/logic/wall/model.h"

namespace vek::location::wall {

// Wall key (AreaWall::I) -> side. Ordered by key, so every walk over a side
// table ("the first that qualifies", "the farthest", "later ones overwrite")
// is reproducible.
using SideMap = std::map<int64_t, ConnectSide>;

// The area and the wall sides on one side of a crossing group.
struct CrossArea {
  int64_t Area = 0;  // 0: no area determined
  SideMap Ss;
  // The sides that lie in an enterable area, computed on first use by
  // GetSsInArea and then kept. Null until then; a copy of a CrossArea copies
  // the pointer and so shares the computed table. Each wall has one side
  // here: the rules that fill the table never give a wall two.
  std::shared_ptr<SideMap> SsInArea;
  std::vector<const AreaWall*> Ws;

  // The enterable sides (see SsInArea). Throws std::out_of_range when an
  // area number lies outside `areas`.
  const SideMap& GetSsInArea(std::span<const WallArea> areas);
};

// A group of crossing points of one move lying within 0.001 m of its first
// point P. The first group of a move holds the old position, the last the
// new one; either may also hold walls.
struct CrossPointWithWalls {
  std::vector<const AreaWall*> Ws;  // in the order found
  Point P;
  std::map<int64_t, const AreaWall*> WSet;
  CrossArea ANext;  // just after the group
  CrossArea APrev;  // just before the group
};

struct ProjectPath {
  // Never empty. Points are [x, y] (crossings, outline vertices, feet and
  // projections on walls) unless they are the old or the new position.
  std::vector<Point> Route;
  CrossArea Final;
};

// The route through `groups` (at least one; the caller has filled APrev and
// ANext of the groups between the first and the last) over the model's area
// walls and areas. Changes APrev of some groups and caches enterable sides
// in them. A malformed model (an index past the end of an area's lists, an
// area number outside `areas`) throws std::out_of_range or PanicError and
// leaves the groups in an unspecified state.
ProjectPath FindProjectPath(std::vector<CrossPointWithWalls>& groups,
                            std::span<const AreaWall> walls,
                            std::span<const WallArea> areas);

// Checked access to the model: the area wall of a key and the area of a
// number (1-based; 0 and negative numbers are out of range too). Throw
// std::out_of_range.
const AreaWall& AreaWallAt(std::span<const AreaWall> walls, int64_t key);
const WallArea& AreaAt(std::span<const WallArea> areas, int64_t number);

}  // namespace vek::location::wall
