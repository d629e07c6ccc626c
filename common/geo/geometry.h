// Extents, envelopes and the corner points of geo-referenced map images.
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/var.h"
#include "common/quadtree/envelope.h"

namespace vek::geo {

// A point is x (or longitude), y (or latitude), optionally z.
using Point = std::vector<double>;
// minX, minY, maxX, maxY.
using Extent = std::array<double, 4>;

// The extent of the points with at least two numbers; fewer than two such
// points give no extent.
std::optional<Extent> CalExtent(const std::vector<Point>& points);

// The extent of a map's properties document from its member "local" (the
// corner points in local metres); no extent when it is missing.
std::optional<Extent> GetExtent(const Json& properties);

// Each element read leniently as a list of numbers.
std::vector<Point> ToFloat64ss(const std::vector<Var>& values);

// The envelope spanned by the first two numbers of a and b; missing numbers
// count as 0.
quadtree::Envelope ToEnvelope(const Point& a, const Point& b);

// Splits a geo-referenced image name "floor1(x,y,z,x,y,z,...).png" into the
// name without the bracketed part ("floor1.png") and its points (triples; an
// unreadable number is 0, an incomplete last triple is dropped). Three points
// are completed with a fourth [x of p2, y of p0, z of p0]; four points are
// then reordered p1, p2, p3, p0. Only ".jpg", ".jpeg" and ".png" (lower case)
// are recognised; without a match the name comes back unchanged with no
// points. Names longer than kMaxBoundsFileName bytes come back unchanged with
// no points.
inline constexpr size_t kMaxBoundsFileName = 255;
std::pair<std::string, std::vector<Point>> ParseBoundsInFileName(
    std::string_view file_name);

// The corners [lng, lat] of an image of width x height metres centred on
// (lng, lat): top-left, top-right, bottom-right, bottom-left.
std::array<std::array<double, 2>, 4> CalImageCoordinates(double lng, double lat,
                                                         double width,
                                                         double height);

}  // namespace vek::geo
