/*
 * Turns a feature collection into vector tiles, one zoom level at a time. MakeVectorTiles first
 * has Prepare project each feature into the unit Mercator square, encode its properties and box
 * it, so that the levels reuse that work. For each zoom it checks the tile count and the vertex
 * visits before CutLevel runs, and CutLevel calls AddToTile for the tiles a feature's box touches.
 * AddToTile moves the geometry into tile units and passes it through the clip, simplify and
 * measure functions further down. A level is taken whole or not at all, so the stored zooms have
 * no gaps.
 */
#include "internal/space_map/logic/geojson/tiler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/geo/mercator.h"

namespace vek::space_map::geojson {
namespace {

// A feature ready for tiling: coordinates in the normalised Web-Mercator
// square (0…1, y down), rings without their closing point, properties
// encoded once.
struct Prepared {
  GeometryType type = GeometryType::kNone;
  std::vector<Path> parts;
  std::vector<bool> exterior;
  EncodedProperties properties;
  std::optional<uint64_t> id;
  std::array<double, 4> box{};  // min x, min y, max x, max y
};

// Mercator y runs to infinity at the poles, so the latitude is clamped first.
double ProjectY(double lat) {
  return geo::mercatorYFromLat(
      std::clamp(lat, -geo::kMaxMercatorLat, geo::kMaxMercatorLat));
}

// Consumes the feature, and returns nullopt when it has no geometry type or not a single point, so
// later steps can rely on a valid box.
std::optional<Prepared> Prepare(Feature&& f) {
  if (f.type == GeometryType::kNone) return std::nullopt;
  Prepared out;
  out.type = f.type;
  out.exterior = std::move(f.exterior);
  out.properties = EncodeProperties(f.properties);
  out.id = f.id;
  // Starts inverted, minimum 1 and maximum 0, so the first point sets both sides; without a point
  // min x stays above max x, which the check at the end detects.
  out.box = {1, 1, 0, 0};
  out.parts.reserve(f.parts.size());
  for (std::vector<double>& part : f.parts) {
    Path path;
    path.reserve(part.size() / 2);
    for (size_t i = 0; i + 1 < part.size(); i += 2) {
      const Vec2 p{geo::mercatorXFromLng(part[i]), ProjectY(part[i + 1])};
      path.push_back(p);
      out.box = {std::min(out.box[0], p.x), std::min(out.box[1], p.y),
                 std::max(out.box[2], p.x), std::max(out.box[3], p.y)};
    }
    // Assigning a new vector gives the memory back, which clear() would not, so raw and projected
    // coordinates overlap for one part only.
    part = std::vector<double>();
    // The ring functions join the last point to the first themselves, so a repeated closing point
    // would add a zero-length edge. A closed line keeps its end point.
    if (f.type == GeometryType::kPolygon && path.size() > 1 &&
        path.back() == path.front()) {
      path.pop_back();
    }
    out.parts.push_back(std::move(path));
  }
  if (out.box[0] > out.box[2]) return std::nullopt;  // no point at all
  return out;
}

// The frame of one tile: tile units of a normalised point.
struct Frame {
  // For column 1 at zoom 1, x = 0.75 gives 1.5 − 1 = 0.5 of kTileExtent, the middle of the tile.
  double scale, ox, oy;
  Vec2 operator()(const Vec2& p) const {
    return {p.x * scale - ox, p.y * scale - oy};
  }
};

constexpr double kLo = -kTileBuffer;
constexpr double kHi = kTileExtent + kTileBuffer;

bool Inside(const Vec2& p) {
  return p.x >= kLo && p.x <= kHi && p.y >= kLo && p.y <= kHi;
}

Path ToFrame(const Path& part, const Frame& frame) {
  Path out;
  out.reserve(part.size());
  for (const Vec2& p : part) out.push_back(frame(p));
  return out;
}

// Clips, simplifies and filters one feature for one tile and adds what is
// left of it to the tile's layer.
void AddToTile(const Prepared& f, const Frame& frame, LayerBuilder& layer) {
  std::vector<Path> parts;
  std::vector<bool> exterior;
  // The whole feature inside the buffered tile needs no clipping.
  const bool inside = Inside(frame({f.box[0], f.box[1]})) &&
                      Inside(frame({f.box[2], f.box[3]}));
  if (f.type == GeometryType::kPoint) {
    Path points;
    for (const Path& part : f.parts) {
      for (const Vec2& p : part) {
        const Vec2 q = frame(p);
        if (Inside(q)) points.push_back(q);
      }
    }
    if (points.empty()) return;
    // The surviving points of all parts form one part; exterior stays empty for points and lines.
    parts.push_back(std::move(points));
  } else if (f.type == GeometryType::kLineString) {
    // Summed over all pieces, so pieces that are each shorter than kMinLineLength are kept when
    // together they reach it.
    double length = 0;
    for (const Path& part : f.parts) {
      Path local = ToFrame(part, frame);
      std::vector<Path> pieces;
      if (inside) {
        pieces.push_back(std::move(local));
      } else {
        pieces = ClipLine(local, kLo, kHi);
      }
      for (Path& piece : pieces) {
        Path s = SimplifyLine(piece, kSimplifyTolerance);
        if (s.size() < 2) continue;
        length += LineLength(s);
        parts.push_back(std::move(s));
      }
    }
    if (parts.empty() || length < kMinLineLength) return;
  } else {
    double area = 0;
    bool polygon_kept = false;
    for (size_t i = 0; i < f.parts.size(); ++i) {
      const bool outer = i < f.exterior.size() && f.exterior[i];
      // The holes after an outer ring belong to it. When that ring is clipped away or collapses
      // they are skipped too, or they would attach to the polygon kept before it.
      if (outer) polygon_kept = false;
      if (!outer && !polygon_kept) continue;
      Path local = ToFrame(f.parts[i], frame);
      if (!inside) local = ClipRing(local, kLo, kHi);
      Path s = SimplifyRing(local, kSimplifyTolerance);
      if (s.empty()) continue;
      const double a = std::fabs(RingArea(s));
      // Holes count against the area: an outer ring of 100 with a hole of 99 leaves 1, below
      // kMinPolygonArea, and the feature is dropped from this tile.
      area += outer ? a : -a;
      polygon_kept = polygon_kept || outer;
      parts.push_back(std::move(s));
      exterior.push_back(outer);
    }
    if (parts.empty() || area < kMinPolygonArea) return;
  }
  layer.AddFeature(f.type, parts, exterior, f.properties, f.id);
}

// The tiles of one zoom; none when the level would exceed `byte_budget`.
// The positions the tiles of a level visit: per feature, its positions times
// the tiles its box touches.
size_t LevelVisits(const std::vector<Prepared>& features, int z,
                   const TileRange& range) {
  const double n = std::ldexp(1.0, z);
  const double margin = kTileBuffer / kTileExtent;
  size_t visits = 0;
  for (const Prepared& f : features) {
    // Must use the same margin and clamping as the loops in CutLevel, or the count no longer
    // matches the work. A feature of 5 points over 3 columns and 2 rows adds 5 × 3 × 2 = 30
    // visits.
    const auto span = [&](double lo, double hi, int64_t first, int64_t last) {
      const int64_t a = std::clamp(
          static_cast<int64_t>(std::floor(lo * n - margin)), first, last);
      const int64_t b = std::clamp(
          static_cast<int64_t>(std::floor(hi * n + margin)), first, last);
      return static_cast<size_t>(b - a + 1);
    };
    size_t points = 0;
    for (const Path& p : f.parts) points += p.size();
    visits += points * span(f.box[0], f.box[2], range.x0, range.x1) *
              span(f.box[1], f.box[3], range.y0, range.y1);
  }
  return visits;
}

// Fills the layers feature by feature, then finishes them tile by tile. A nullopt means the budget
// was passed, and the caller then stores nothing of this level.
std::optional<std::vector<SpaceMapSourceTile>> CutLevel(
    const std::vector<Prepared>& features, int z, const TileRange& range,
    std::string_view layer_name, size_t byte_budget) {
  const double n = std::ldexp(1.0, z);
  const int64_t rows = range.y1 - range.y0 + 1;
  std::vector<LayerBuilder> layers(range.count());
  const double margin = kTileBuffer / kTileExtent;
  size_t bytes = 0;
  for (const Prepared& f : features) {
    const auto clamp_x = [&](double v) {
      return std::clamp(static_cast<int64_t>(std::floor(v)), range.x0,
                        range.x1);
    };
    const auto clamp_y = [&](double v) {
      return std::clamp(static_cast<int64_t>(std::floor(v)), range.y0,
                        range.y1);
    };
    // The margin is the buffer as a fraction of a tile: a box that ends just west of a tile border
    // still reaches the buffer of the next tile.
    const int64_t x0 = clamp_x(f.box[0] * n - margin);
    const int64_t x1 = clamp_x(f.box[2] * n + margin);
    const int64_t y0 = clamp_y(f.box[1] * n - margin);
    const int64_t y1 = clamp_y(f.box[3] * n + margin);
    for (int64_t x = x0; x <= x1; ++x) {
      for (int64_t y = y0; y <= y1; ++y) {
        // Column by column, like the result: with 3 rows, the second column's first tile has index
        // 3.
        LayerBuilder& layer = layers[(x - range.x0) * rows + (y - range.y0)];
        const size_t before = layer.size();
        const Frame frame{n * kTileExtent, static_cast<double>(x) * kTileExtent,
                          static_cast<double>(y) * kTileExtent};
        AddToTile(f, frame, layer);
        bytes += layer.size() - before;
        // Gives up while the layers are still growing instead of filling the whole level first.
        if (bytes > byte_budget) return std::nullopt;
      }
    }
  }
  std::vector<SpaceMapSourceTile> tiles;
  tiles.reserve(layers.size());
  size_t encoded = 0;
  for (int64_t x = range.x0; x <= range.x1; ++x) {
    for (int64_t y = range.y0; y <= range.y1; ++y) {
      LayerBuilder& layer = layers[(x - range.x0) * rows + (y - range.y0)];
      std::string data = layer.Finish(layer_name);
      layer = LayerBuilder();
      encoded += data.size();
      // The finished sizes are checked as well, because the caller adds these to its running
      // total.
      if (encoded > byte_budget) return std::nullopt;
      tiles.push_back({std::to_string(z), std::to_string(x), std::to_string(y),
                       std::move(data)});
    }
  }
  return tiles;
}

// Measures to the segment, not to its infinite line: t is the foot of the perpendicular as a
// fraction of a–b, and beyond either end that end point counts. When a equals b, the distance to a
// is used, which the closed ring in SimplifyRing relies on.
double SquaredSegmentDistance(const Vec2& p, const Vec2& a, const Vec2& b) {
  double x = a.x, y = a.y;
  const double dx = b.x - x, dy = b.y - y;
  if (dx != 0 || dy != 0) {
    const double t = ((p.x - x) * dx + (p.y - y) * dy) / (dx * dx + dy * dy);
    if (t > 1) {
      x = b.x;
      y = b.y;
    } else if (t > 0) {
      x += dx * t;
      y += dy * t;
    }
  }
  return (p.x - x) * (p.x - x) + (p.y - y) * (p.y - y);
}

}  // namespace

// Since y grows southward, the north edge e[3] gives the first row. Longitude 180 lands on v * n =
// n, one past the last column, and is clamped back to n − 1.
TileRange TileRangeOf(const geo::Extent& e, int z) {
  const double n = std::ldexp(1.0, z);
  const auto tile = [&](double v) {
    // Clamping lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(v)) return int64_t{0};
    return static_cast<int64_t>(std::clamp(std::floor(v * n), 0.0, n - 1));
  };
  return {tile(geo::mercatorXFromLng(e[0])), tile(ProjectY(e[3])),
          tile(geo::mercatorXFromLng(e[2])), tile(ProjectY(e[1]))};
}

Result<VectorTiles> MakeVectorTiles(FeatureCollection collection,
                                    const geo::Extent& extent,
                                    std::string_view layer_name,
                                    const TileBudget& budget) {
  try {
    std::vector<Prepared> features;
    features.reserve(collection.features.size());
    for (Feature& f : collection.features) {
      if (auto p = Prepare(std::move(f))) features.push_back(std::move(*p));
      f = Feature();
    }
    collection = FeatureCollection();
    VectorTiles out;
    out.min_zoom = geo::calMinZoom(extent);
    // One below min_zoom stands for "no level stored yet" and is tested after the loop.
    out.max_zoom = out.min_zoom - 1;
    size_t bytes = 0, visits = 0;
    for (int z = out.min_zoom; z <= geo::kMaxTileZoom; ++z) {
      const TileRange range = TileRangeOf(extent, z);
      // Comes first because CutLevel allocates one builder for each tile of the range.
      if (out.tiles.size() + range.count() > budget.max_tiles) break;
      visits += LevelVisits(features, z, range);
      if (visits > budget.max_vertex_visits) break;
      // The difference cannot wrap below zero, because a returned level has fitted into the
      // remainder passed here.
      auto level =
          CutLevel(features, z, range, layer_name, budget.max_bytes - bytes);
      if (!level) break;
      for (SpaceMapSourceTile& t : *level) {
        bytes += t.Data.size();
        out.tiles.push_back(std::move(t));
      }
      out.max_zoom = z;
    }
    if (out.max_zoom < out.min_zoom) {
      return Error(Code::kInvalidParameter, "GeoJSON too large to tile");
    }
    return out;
  } catch (const std::exception& e) {
    return Error(Code::kInternalError, "encode vector tiles failed", e.what());
  }
}

Path ClipRing(const Path& ring, double lo, double hi) {
  Path in, out = ring;
  // Edges x >= lo, x <= hi, y >= lo, y <= hi.
  for (int edge = 0; edge < 4 && !out.empty(); ++edge) {
    in.swap(out);
    out.clear();
    const auto value = [&](const Vec2& p) { return edge < 2 ? p.x : p.y; };
    const double bound = edge % 2 == 0 ? lo : hi;
    const auto inside = [&](const Vec2& p) {
      return edge % 2 == 0 ? value(p) >= bound : value(p) <= bound;
    };
    // Called only with a and b on different sides of the bound, so the divisor is never zero.
    const auto cross = [&](const Vec2& a, const Vec2& b) {
      const double t = (bound - value(a)) / (value(b) - value(a));
      return Vec2{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
    };
    // The first point's predecessor is the last one, which covers the closing edge. Cutting (5,2)
    // (15,2) (15,8) (5,8) at x <= 10 gives (5,2) (10,2) (10,8) (5,8).
    for (size_t i = 0; i < in.size(); ++i) {
      const Vec2& cur = in[i];
      const Vec2& prev = in[(i + in.size() - 1) % in.size()];
      if (inside(cur)) {
        if (!inside(prev)) out.push_back(cross(prev, cur));
        out.push_back(cur);
      } else if (inside(prev)) {
        out.push_back(cross(prev, cur));
      }
    }
  }
  return out;
}

std::vector<Path> ClipLine(const Path& line, double lo, double hi) {
  std::vector<Path> out;
  Path cur;
  const auto flush = [&] {
    if (cur.size() >= 2) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const Vec2& a = line[i];
    const Vec2& b = line[i + 1];
    const double dx = b.x - a.x, dy = b.y - a.y;
    // A negative p means the segment enters across that side and raises t0; a positive one means
    // it leaves and lowers t1. From (-10,5) to (20,5) in [0,10], r is 1/3 and then 2/3, so x runs
    // from 0 to 10.
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x - lo, hi - a.x, a.y - lo, hi - a.y};
    double t0 = 0, t1 = 1;
    bool rejected = false;
    for (int k = 0; k < 4 && !rejected; ++k) {
      // Parallel to this side: outside when q is negative, while a segment on the side itself
      // counts as inside.
      if (p[k] == 0) {
        rejected = q[k] < 0;
        continue;
      }
      const double r = q[k] / p[k];
      if (p[k] < 0) {
        if (r > t1) rejected = true;
        t0 = std::max(t0, r);
      } else {
        if (r < t0) rejected = true;
        t1 = std::min(t1, r);
      }
    }
    if (rejected) {
      flush();
      continue;
    }
    // If the previous segment ended inside, its end is this start and is already in cur.
    if (cur.empty() || t0 > 0) {
      flush();
      cur.push_back({a.x + dx * t0, a.y + dy * t0});
    }
    cur.push_back({a.x + dx * t1, a.y + dy * t1});
    if (t1 < 1) flush();
  }
  flush();
  return out;
}

Path SimplifyLine(const Path& line, double tolerance) {
  const size_t n = line.size();
  if (n <= 2) return line;
  std::vector<char> keep(n, 0);
  keep[0] = keep[n - 1] = 1;
  const double limit = tolerance * tolerance;
  // An explicit stack instead of recursion, so long lines cannot exhaust the call stack.
  std::vector<std::pair<size_t, size_t>> spans{{0, n - 1}};
  while (!spans.empty()) {
    const auto [first, last] = spans.back();
    spans.pop_back();
    double farthest = 0;
    size_t index = first;
    for (size_t i = first + 1; i < last; ++i) {
      const double d = SquaredSegmentDistance(line[i], line[first], line[last]);
      if (d > farthest) {
        farthest = d;
        index = i;
      }
    }
    // Both sides are squared: at tolerance 1 an offset of 1.1 gives 1.21 and stays, while exactly
    // 1 is removed.
    if (farthest > limit) {
      keep[index] = 1;
      if (index - first > 1) spans.push_back({first, index});
      if (last - index > 1) spans.push_back({index, last});
    }
  }
  Path out;
  for (size_t i = 0; i < n; ++i) {
    if (keep[i]) out.push_back(line[i]);
  }
  return out;
}

Path SimplifyRing(const Path& ring, double tolerance) {
  if (ring.size() < 3) return {};
  Path closed = ring;
  // Repeating the first point includes the closing edge. The first span then starts and ends at
  // one point, so it splits at the ring point farthest from there. The ring's first point is
  // always kept.
  closed.push_back(ring.front());
  Path out = SimplifyLine(closed, tolerance);
  out.pop_back();
  if (out.size() < 3) return {};
  return out;
}

// AddToTile takes the absolute value, so there the direction of a ring does not matter.
double RingArea(const Path& ring) {
  double sum = 0;
  for (size_t i = 0, n = ring.size(); i < n; ++i) {
    const Vec2& a = ring[i];
    const Vec2& b = ring[(i + 1) % n];
    sum += a.x * b.y - b.x * a.y;
  }
  return sum / 2;
}

double LineLength(const Path& line) {
  double sum = 0;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    sum += std::hypot(line[i + 1].x - line[i].x, line[i + 1].y - line[i].y);
  }
  return sum;
}

}  // namespace vek::space_map::geojson
