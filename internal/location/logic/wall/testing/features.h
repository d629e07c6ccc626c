// Properties of "map" features for tests and benchmarks of the wall model,
// and a structural check of a built model.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "internal/location/logic/wall/build.h"

namespace vek::location::wall::fixtures {

using Line = std::vector<Point>;

struct DrawnWall {
  Line line;
  std::optional<double> threshold;  // absent: no "crossThreshold" key
};

// {"boundsEnable": enable, "bounds": [...], "walls": [{"line", ...}]}.
Json Feature(const std::vector<Ring>& bounds,
             const std::vector<DrawnWall>& walls = {}, bool enable = true);

// The closed ring of the axis-aligned rectangle, counter-clockwise from
// (x0, y0), the first point repeated.
Ring Rect(double x0, double y0, double x1, double y1);

// A floor of rows x cols square rooms of side `room`, each inner side with a
// door of width `door` in its middle: 2 rows (cols - 1) + 2 cols (rows - 1)
// drawn walls.
Json GridOfRooms(int rows, int cols, double room, double door);

// Two rooms of 10 m x 10 m side by side, joined by a 2 m door in the
// dividing line x = 10 (walls of threshold 1), with a corridor wall from
// (10, 8) to (16, 8) (default threshold) in the right room: areas 1 (left
// room), 2 (right room), 3 (below the corridor wall) enterable, 4 (outside).
Json TwoRoomsWithCorridor();

// A 10 m square room with a 2 m square pillar hole at (4..6, 4..6): areas 2
// (the room) and 3 (around the pillar) enterable, 1 (outside) and 4 (the
// pillar) not.
Json RoomWithPillar();

// A random valid floor: a rectangle split by a few straight lines into
// rooms, doors in some of the sides, sometimes a free-standing wall, a
// diagonal wall or a pillar hole inside a room, and sometimes an outline
// given without its closing point.
Json RandomRooms(std::mt19937& rng);

// Faults of the links between areas and area walls: every side of every
// area wall has an area; Walls[k] of an area runs from Points[k] (or
// another point of the same junction) to Points[k + 1] and knows its
// position k on the area's side; SumDisS grows by
// each wall's length; a closed outline ends where it began. Empty when sound.
std::vector<std::string> StructureFaults(const BuiltWalls& model);

}  // namespace vek::location::wall::fixtures
