/*
 * Works out where a map lies on the globe and keeps maps on one floor from overlapping. Corner
 * lists are read from the document or built: buildMapLngLat makes one from source extents, and
 * buildMapLocal can turn that list into metres. processMapParam passes both lists to translate,
 * which solves the affine pair from points matched by index, and writes the result into the style.
 * checkCoordinateRepeat compares local outlines with the building's other maps and does not use
 * the transforms.
 */
#include "internal/space_map/logic/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <cmath>
#include <numbers>

#include "common/core/log.h"
#include "common/geo/mercator.h"

namespace vek::space_map {

namespace {

namespace bg = boost::geometry;
using BgPoint = bg::model::d2::point_xy<double>;
using BgPolygon = bg::model::polygon<BgPoint>;

Error InvalidCoordinates() {
  return Error(Code::kInvalidParameter, kInvalidCoordinates);
}

bool Usable(const geo::Point& p) {
  return p.size() >= 2 && std::isfinite(p[0]) && std::isfinite(p[1]);
}

// At least three points, each with two finite numbers.
Status CheckCorners(const Points& points) {
  if (points.size() < 3) return InvalidCoordinates();
  // Every point is checked, not just the three that toMat reads, because processMapParam takes the
  // extent of the whole list.
  for (const auto& p : points) {
    if (!Usable(p)) return InvalidCoordinates();
  }
  return OkStatus();
}

std::optional<Points> ReadList(const Properties& doc, const char* key) {
  std::optional<Json> v = doc.GetMapParam(key);
  if (!v || !v->is_array() || v->empty()) return std::nullopt;
  std::vector<Var> values(v->begin(), v->end());
  Points points = geo::ToFloat64ss(values);
  // A list that converts to nothing counts as absent too, so a list that is present has at least
  // one point.
  if (points.empty()) return std::nullopt;
  return points;
}

// The dropped third row is 0, 0, 1 up to rounding, because both matrices that toMat builds end in
// a row of ones.
Affine FirstTwoRows(const utils::Dense& m) {
  Affine out(2, std::vector<double>(3));
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = m.At(i, j);
  }
  return out;
}

Json AffineJson(const Affine& a) {
  Json out = Json::array();
  for (const auto& row : a) out.push_back(row);
  return out;
}

double Height(const Json& map_param) {
  if (!map_param.is_object()) return 0;
  auto it = map_param.find("height");
  // A map without a height stands at 0, so two such maps count as being on the same floor.
  return it == map_param.end() ? 0 : Var(*it).Float64();
}

// The polygon of the usable points, closed and oriented; none for fewer than
// three usable points.
std::optional<BgPolygon> Outline(const Points& points) {
  BgPolygon poly;
  for (const auto& p : points) {
    // Unusable points are skipped here, not refused as in CheckCorners: four points with one bad
    // one leave a triangle.
    if (Usable(p)) bg::append(poly.outer(), BgPoint(p[0], p[1]));
  }
  if (poly.outer().size() < 3) return std::nullopt;
  // The polygon type expects a closed, clockwise ring; this step lets the list run in either
  // direction and leave out the closing point.
  bg::correct(poly);
  return poly;
}

}  // namespace

MapBounds parseMapBounds(const Properties& doc) {
  return {ReadList(doc, "lngLat"), ReadList(doc, "local")};
}

Result<Points> buildMapLngLat(
    const std::vector<std::optional<geo::Extent>>& extents) {
  std::optional<geo::Extent> u;
  for (const auto& e : extents) {
    if (!e) continue;
    // The first extent present seeds the union; starting from zeros would stretch it to the point
    // (0, 0).
    if (!u) {
      u = *e;
      continue;
    }
    (*u)[0] = std::min((*u)[0], (*e)[0]);
    (*u)[1] = std::min((*u)[1], (*e)[1]);
    (*u)[2] = std::max((*u)[2], (*e)[2]);
    (*u)[3] = std::max((*u)[3], (*e)[3]);
  }
  if (!u) return InvalidCoordinates();
  const auto [min_lng, min_lat, max_lng, max_lat] = *u;
  // Clockwise from the top-left, the order buildMapLocal uses as well. Extents [1, 2, 3, 4] and
  // [2, 0, 5, 3] unite to [1, 0, 5, 4] and give (1, 4), (5, 4), (5, 0), (1, 0).
  return Points{{min_lng, max_lat},
                {max_lng, max_lat},
                {max_lng, min_lat},
                {min_lng, min_lat}};
}

Result<Points> buildMapLocal(const Points& lng_lat) {
  Points usable;
  for (const auto& p : lng_lat) {
    if (Usable(p)) usable.push_back(p);
  }
  std::optional<geo::Extent> e = geo::CalExtent(usable);
  if (!e) return InvalidCoordinates();
  const auto [min_lng, min_lat, max_lng, max_lat] = *e;
  const double h = std::abs(min_lat - max_lat) * kMetresPerDegreeLat;
  // A degree of longitude shrinks with the cosine of the latitude: around 60 degrees north, 0.001
  // degrees is 55.555 m wide but 111.132 m high.
  const double w =
      std::cos(std::numbers::pi * ((min_lat + max_lat) * 0.5) / 180) *
      kMetresPerDegreeLngAtEquator * std::abs(min_lng - max_lng);
  return Points{{0, h}, {w, h}, {w, 0}, {0, 0}};
}

utils::Dense toMat(const Points& points) {
  utils::MatrixXdR m(3, 3);
  for (int i = 0; i < 3; ++i) {
    m(0, i) = points[i][0];
    m(1, i) = points[i][1];
    // The row of ones lets one matrix product carry the shift as well as the rotation and scale.
    m(2, i) = 1;
  }
  return utils::Dense(std::move(m));
}

Result<MapTransforms> translate(const Points& lng_lat, const Points& local) {
  // Both checks must come before toMat, which indexes three points and two numbers of each without
  // looking.
  RETURN_IF_ERROR(CheckCorners(lng_lat));
  RETURN_IF_ERROR(CheckCorners(local));
  const utils::Dense l = toMat(local);
  const utils::Dense g = toMat(lng_lat);
  ASSIGN_OR_RETURN(utils::Dense g_inv, g.Inverse());
  // A times G equals L, so A sends lngLat corner i to local corner i.
  const utils::Dense a = l.Mul(g_inv);
  // Fails when the local points lie on one line, even if the lngLat points do not.
  ASSIGN_OR_RETURN(utils::Dense b, a.Inverse());
  return MapTransforms{FirstTwoRows(a), FirstTwoRows(b)};
}

Status processMapParam(Properties& doc, const Points& lng_lat,
                       const Points& local) {
  std::optional<Json> bearing = doc.GetMapParam("bearing");
  doc.AddStyle("bearing", bearing ? Var(*bearing).Float64() : 0.0);
  ASSIGN_OR_RETURN(MapTransforms t, translate(lng_lat, local));
  doc.AddStyle("metadata.local", AffineJson(t.lng_lat_to_local));
  doc.AddStyle("metadata.lngLat", AffineJson(t.local_to_lng_lat));
  // translate checked every point: the extent exists.
  const geo::Extent bounds = *geo::CalExtent(lng_lat);
  doc.AddStyle("metadata.bounds", Json(bounds));
  std::optional<Json> sources = doc.Get(Properties::Part::kData, "sources");
  if (sources && sources->is_object() && !sources->empty()) {
    doc.AddStyle("metadata.minZoom", geo::calMinZoom(bounds));
  }
  return OkStatus();
}

bool OutlinesOverlap(const Points& a, const Points& b) {
  std::optional<BgPolygon> p = Outline(a), q = Outline(b);
  if (!p || !q) return false;
  try {
    // Rectangles spanning x from 0 to 2 and from 2 to 4 at the same y share an edge, so they
    // overlap.
    return bg::intersects(*p, *q);
  } catch (const std::exception& e) {
    VLOG_WARN("map outline overlap test failed: {}", e.what());
    return false;
  }
}

Status checkCoordinateRepeat(const Context& ctx, dao::SpaceMapDao& maps,
                             uint32_t building_id, uint32_t map_id,
                             const Properties& doc) {
  auto rows = maps.ByBuilding(ctx, building_id, /*include_deleted=*/false);
  if (!rows) return Error(Code::kInternalError, "", rows.error().ToString());
  if (rows->empty()) return OkStatus();
  const double h = Height(doc.GetMapParam().value_or(Json()));
  // Without a "local" list the outline is empty and overlaps nothing, so the map passes.
  const Points own = parseMapBounds(doc).local.value_or(Points{});
  for (const auto& row : *rows) {
    // A map saved again would otherwise collide with its own stored outline.
    if (row.id == map_id) continue;
    const Properties other = NewProperties(row.properties, row.id);
    // Heights 3.000 and 3.005 are compared; 3.0 and 3.5 are not.
    if (std::abs(Height(other.GetMapParam().value_or(Json())) - h) >
        kSameFloorMetres) {
      continue;
    }
    // Both outlines are taken in their own local numbers, with no conversion between the two maps.
    if (OutlinesOverlap(own, parseMapBounds(other).local.value_or(Points{}))) {
      return Error(Code::kInvalidParameter,
                   fmt::format("There are overlapping areas with other map "
                               "{}({})",
                               row.name, row.id));
    }
  }
  return OkStatus();
}

}  // namespace vek::space_map
