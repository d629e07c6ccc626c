// The builders of the maps with their anchors and location areas.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/utils/json/json.h"
#include "internal/iot/protocol/kx/mqtt/database_param/builders.h"
#include "internal/iot/protocol/kx/mqtt/database_param/generic_copy.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::database_param {
namespace {

using utils::Member;

using ::anchor_tag_common::AnchorParam;
using ::anchor_tag_common::AreaParam;
using ::anchor_tag_common::MapParam;
using Point = ::common::Geom::Point;
using Ring = ::common::Geom::Polygon;

// The numbers of a point: a list of at least two numbers, nothing else in it.
std::optional<Point> ReadPoint(const Json& v) {
  // Stricter than the generic copy: [1, 2, "3"] is no point at all, though "3" would convert
  // there. More than three numbers are accepted, so callers that need an exact count check it
  // themselves.
  if (!v.is_array() || v.size() < 2) return std::nullopt;
  Point p;
  for (const Json& n : v) {
    if (!n.is_number()) return std::nullopt;
    p.add_coords(n.get<double>());
  }
  return p;
}

// Appends the first `limit` points of `points` (a list) to `out`, leaving out
// and naming the elements that are no point.
void AddPoints(const Json& points,
               google::protobuf::RepeatedPtrField<Point>* out,
               std::string_view what, Skips& skips, size_t limit = SIZE_MAX) {
  if (!points.is_array()) return;
  // The limit counts positions in the source, not points kept: with a limit of 3 and a bad element
  // at 1, two points are added.
  for (size_t i = 0; i < points.size() && i < limit; ++i) {
    std::optional<Point> p = ReadPoint(points[i]);
    if (!p) {
      skips.Add(fmt::format("{} point {}", what, i));
      continue;
    }
    *out->Add() = *std::move(p);
  }
}

// Tested before calling mutable accessors, which would otherwise create an empty line or polygon.
bool NonEmptyList(const Json& v) { return v.is_array() && !v.empty(); }

// The height of a point (x, y) of an area: on the plane through the three
// slope points, or one height for every point.
struct HeightRule {
  bool plane = false;
  double a = 0, b = 0, c = 0, d = 0;  // a·x + b·y + c·z + d = 0
  double flat = 0;

  double At(double x, double y) const {
    if (!plane) return flat;
    // c is near zero when the plane is vertical or the three points lie on one line. There is no
    // single height then, and the division below would blow up.
    if (std::abs(c) <= 1e-10) return 0;
    return -(a * x + b * y + d) / c;
  }
};

// A slope of exactly three entries takes precedence over "height". If one of them is unusable
// there is no rule at all, with no fallback to "height"; a slope of another length is passed over.
std::optional<HeightRule> ReadHeightRule(const Json& area, Skips& skips) {
  const Json& slope = Member(area, "slope");
  if (slope.is_array() && slope.size() == 3) {
    double p[3][3];
    for (size_t i = 0; i < 3; ++i) {
      std::optional<Point> point = ReadPoint(slope[i]);
      if (!point || point->coords_size() != 3) {
        skips.Add(fmt::format("slope point {}", i));
        return std::nullopt;
      }
      for (int k = 0; k < 3; ++k) p[i][k] = point->coords(k);
    }
    // The cross product of two edges gives the plane's normal. For (0,0,1), (1,0,2), (0,1,1) the
    // edges are (1,0,1) and (0,1,0), so a = -1, b = 0, c = 1, d = -1, and At(2, 3) gives 3.
    const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1],
                         p[1][2] - p[0][2]};
    const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1],
                         p[2][2] - p[0][2]};
    HeightRule r;
    r.plane = true;
    r.a = u[1] * v[2] - u[2] * v[1];
    r.b = u[2] * v[0] - u[0] * v[2];
    r.c = u[0] * v[1] - u[1] * v[0];
    r.d = -(r.a * p[0][0] + r.b * p[0][1] + r.c * p[0][2]);
    return r;
  }
  const double height = Var(Member(area, "height")).Float64();
  if (height > 0) {
    HeightRule r;
    r.flat = height;
    return r;
  }
  return std::nullopt;
}

// Adds a height to a flat point or replaces the one it has. Points with more than three numbers
// are left alone.
void ApplyHeight(const HeightRule& rule, Point& p) {
  if (p.coords_size() == 2) {
    p.add_coords(rule.At(p.coords(0), p.coords(1)));
  } else if (p.coords_size() == 3) {
    p.set_coords(2, rule.At(p.coords(0), p.coords(1)));
  }
}

// The member name does not match the field name even after normalising, so the generic copy cannot
// fill this field.
void SetStd(const Json& doc, AreaParam& out) {
  const double std_dev = Var(Member(doc, "oneDimConsStd")).Float64();
  if (std_dev > 0) out.set_dis_to_line_std(std_dev);
}

// One area per segment of a segmented area.
void AddSegments(const Json& segments, int area_type,
                 google::protobuf::RepeatedPtrField<AreaParam>* out,
                 Skips& skips) {
  for (const Json& seg : segments) {
    AreaParam& p = *out->Add();
    GenericCopy(seg, &p);
    // Set after the generic copy so that the type of the enclosing area wins over one given in the
    // segment.
    p.set_area_type(static_cast<::common::AreaType>(area_type));
    // Points are gathered here first because the target line takes just two. Unreadable ones are
    // already left out, so a bad first point makes the second and third the line.
    google::protobuf::RepeatedPtrField<Point> line;
    AddPoints(Member(seg, "lineString"), &line, "segment lineString", skips);
    if (line.size() >= 2) {
      auto* target = p.mutable_target_line()->mutable_coords();
      *target->Add() = line[0];
      *target->Add() = line[1];
    } else {
      // The segment's area stays in the output; only the line is not set from the points.
      skips.Add("segment target line of fewer than two points");
    }
    // A segment's polygon is one ring of points, whereas the "precinct" of a whole area is a list
    // of rings.
    const Json& polygon = Member(seg, "polygon");
    if (NonEmptyList(polygon)) {
      AddPoints(polygon,
                p.mutable_precinct_3d()->add_coords()->mutable_coords(),
                "segment polygon", skips);
    }
    SetStd(seg, p);
  }
}

AreaParam BuildArea(const Json& area, Skips& skips) {
  AreaParam p;
  // The skipped members have shapes of their own and are read by hand below.
  GenericCopy(area, &p, {"precinct", "oneDimCons", "slope"});
  const Json& cons = Member(area, "oneDimCons");
  if (NonEmptyList(cons)) {
    AddPoints(cons, p.mutable_target_line()->mutable_coords(), "oneDimCons",
              skips);
    SetStd(area, p);
  }
  const Json& precinct = Member(area, "precinct");
  if (NonEmptyList(precinct)) {
    for (const Json& ring : precinct) {
      // The ring is added before its points are read, so rings keep their source positions even
      // when points are left out.
      AddPoints(ring, p.mutable_precinct_3d()->add_coords()->mutable_coords(),
                "precinct", skips);
    }
  }
  // Runs last because it changes points already placed in the line and the rings.
  if (std::optional<HeightRule> rule = ReadHeightRule(area, skips)) {
    // Through the mutable accessors only where the part is present, so that
    // heights never create an empty line or polygon.
    if (p.has_target_line()) {
      for (Point& pt : *p.mutable_target_line()->mutable_coords()) {
        ApplyHeight(*rule, pt);
      }
    }
    if (p.has_precinct_3d()) {
      for (Ring& ring : *p.mutable_precinct_3d()->mutable_coords()) {
        for (Point& pt : *ring.mutable_coords()) ApplyHeight(*rule, pt);
      }
    }
  }
  return p;
}

void BuildAreas(const Json& areas,
                google::protobuf::RepeatedPtrField<AreaParam>* out,
                Skips& skips) {
  if (!areas.is_array()) return;
  for (const Json& area : areas) {
    const Json& segments = Member(area, "segments");
    // A segmented area gives one output per segment and passes on only its type; its own outline
    // and height are not read.
    if (NonEmptyList(segments)) {
      AddSegments(segments, Var(Member(area, "areaType")).Int(), out, skips);
    } else {
      *out->Add() = BuildArea(area, skips);
    }
  }
}

// Callers take 0 to mean that there is no usable uid.
uint64_t UidOf(const Json& doc) {
  return utility::ParseUid(Var(Member(doc, "uid")).String());
}

void BuildAnchors(const Json& anchors,
                  google::protobuf::Map<uint64_t, AnchorParam>* out,
                  Skips& skips) {
  if (!anchors.is_array()) return;
  for (const Json& doc : anchors) {
    // The uid is the map key, so a later anchor with the same uid replaces the earlier one.
    const uint64_t id = UidOf(doc);
    if (id == 0) {
      skips.Add(
          fmt::format("anchor uid \"{}\"", Var(Member(doc, "uid")).String()));
      continue;
    }
    AnchorParam a;
    GenericCopy(doc, &a, {"pos"});
    const std::vector<double> pos = Var(Member(doc, "pos")).Float64s();
    // Called before the length check, so the position is present even when "pos" has fewer than
    // three numbers; x, y and z then stay 0.
    auto* p = a.mutable_pos();
    if (pos.size() >= 3) {
      p->set_x(pos[0]);
      p->set_y(pos[1]);
      p->set_z(pos[2]);
    }
    const Json& links = Member(doc, "links");
    if (links.is_array()) {
      for (const Json& link : links) {
        // A null link is passed over silently, while a link with a bad uid is recorded in skips.
        if (link.is_null()) continue;
        const uint64_t link_id = UidOf(link);
        if (link_id == 0) {
          skips.Add(fmt::format("link uid \"{}\"",
                                Var(Member(link, "uid")).String()));
          continue;
        }
        a.add_location_links(link_id);
      }
    }
    (*out)[id] = std::move(a);
  }
}

// The first ring of "bounds" without its closing point; nothing when the
// first entry is a single point or an empty ring.
void SetPrecinct(const Json& bounds, MapParam& m, Skips& skips) {
  if (!NonEmptyList(bounds)) return;
  const Json& ring = bounds[0];
  if (!ring.is_array()) return;
  if (ring.empty()) {
    skips.Add("empty first ring of bounds");
    return;
  }
  if (!ring[0].is_array()) return;  // a single point, not a ring
  // The last entry is dropped by position: a ring of five gives limit 4 and reads entries 0 to 3.
  // The empty check above matters here, as size() - 1 would wrap around for an empty ring.
  AddPoints(ring, m.mutable_precinct()->mutable_coords(), "bounds", skips,
            ring.size() - 1);
}

}  // namespace

void BuildMaps(const Json& maps, google::protobuf::Map<uint32_t, MapParam>* out,
               Skips& skips) {
  if (!maps.is_array()) return;
  for (const Json& doc : maps) {
    MapParam m;
    // Anchors and areas are left to their own builders, which check uids and record what they
    // leave out.
    GenericCopy(doc, &m, {"anchors", "areas"});
    SetPrecinct(Member(doc, "bounds"), m, skips);
    BuildAnchors(Member(doc, "anchors"), m.mutable_anchors(), skips);
    BuildAreas(Member(doc, "areas"), m.mutable_areas(), skips);
    // Clamped into the key type below: -3 becomes 0 and 5000000000 becomes 4294967295. Maps that
    // end up with the same key replace each other, the last one staying.
    const int64_t id = Var(Member(doc, "id")).Int64();
    (*out)[static_cast<uint32_t>(std::clamp<int64_t>(id, 0, UINT32_MAX))] =
        std::move(m);
  }
}

}  // namespace vek::iot::kx::database_param
