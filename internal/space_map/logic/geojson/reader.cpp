/*
 * Turns GeoJSON text into flat feature records. ReadFeatureCollection parses the text, checks the
 * outer object and hands the features in order to one Reader, which descends from feature to
 * geometry to parts to single positions. There each coordinate pair is checked, normalised, stored
 * and added to the extent. The position count and the extent run across features, so one Reader
 * has to serve the whole file. The first error ends the reading, and the records built so far are
 * discarded.
 */
#include "internal/space_map/logic/geojson/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "common/utils/json/parse.h"

namespace vek::space_map::geojson {
namespace {

Error Invalid(std::string reason, std::string cause = {}) {
  return Error(Code::kInvalidParameter, "invalid GeoJSON: " + reason,
               std::move(cause));
}

// Reads the features of one collection, keeping the running extent.
class Reader {
 public:
  // Keeps a reference, so the collection must outlive the reader.
  explicit Reader(FeatureCollection& out) : out_(out) {}

  // Reads feature `index` and appends one feature, several (a
  // GeometryCollection) or one without geometry.
  Status ReadFeature(size_t index, Json& feature) {
    index_ = index;
    if (!feature.is_object() || TypeOf(feature) != "Feature") {
      return Fail("not an object of type \"Feature\"");
    }
    Feature base;
    auto props = feature.find("properties");
    // Properties that are missing, null or not an object are no error: the record keeps its
    // default empty object. The move below empties the member in the parsed document, which is why
    // the feature is taken as non-const.
    if (props != feature.end() && props->is_object()) {
      base.properties = std::move(*props);
    }
    auto id = feature.find("id");
    // The parser stores non-negative integers as unsigned, so this accepts 0 and 7. An id of -3,
    // 2.5 or "r1" is ignored, not refused.
    if (id != feature.end() && id->is_number_unsigned()) {
      base.id = id->get<uint64_t>();
    }
    auto geometry = feature.find("geometry");
    if (geometry == feature.end() || geometry->is_null()) {
      out_.features.push_back(std::move(base));
      return OkStatus();
    }
    return ReadGeometry(*geometry, base);
  }

 private:
  // The view points into the JSON string, so it is valid only while that object lives unchanged.
  static std::string_view TypeOf(const Json& object) {
    auto it = object.find("type");
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  }

  Error Fail(std::string_view reason) const {
    return Invalid(fmt::format("feature {}: {}", index_, reason));
  }

  // Appends the feature(s) of one geometry object with `base`'s properties.
  Status ReadGeometry(const Json& g, const Feature& base) {
    if (!g.is_object()) return Fail("geometry is not an object");
    const std::string_view type = TypeOf(g);
    if (type == "GeometryCollection") {
      auto members = g.find("geometries");
      if (members == g.end() || !members->is_array()) {
        return Fail("GeometryCollection without a \"geometries\" list");
      }
      for (const Json& member : *members) {
        // Nested collections are flattened by the recursion, and an empty one adds no feature at
        // all. Members read before a failing one are already appended, but the error discards the
        // whole result.
        RETURN_IF_ERROR(ReadGeometry(member, base));
      }
      return OkStatus();
    }
    auto coords = g.find("coordinates");
    if (coords == g.end() || !coords->is_array()) {
      return Fail("geometry without a \"coordinates\" list");
    }
    Feature f;
    // Copied, not moved, since other members of the same collection need the same properties.
    f.properties = base.properties;
    f.id = base.id;
    if (type == "Point") {
      f.type = GeometryType::kPoint;
      f.parts.emplace_back();
      RETURN_IF_ERROR(ReadPosition(*coords, f.parts.back()));
    } else if (type == "MultiPoint") {
      f.type = GeometryType::kPoint;
      f.parts.emplace_back();
      RETURN_IF_ERROR(ReadPositions(*coords, f.parts.back()));
    } else if (type == "LineString") {
      f.type = GeometryType::kLineString;
      RETURN_IF_ERROR(ReadPart(*coords, f));
    } else if (type == "MultiLineString") {
      f.type = GeometryType::kLineString;
      RETURN_IF_ERROR(ReadParts(*coords, f, false));
    } else if (type == "Polygon") {
      f.type = GeometryType::kPolygon;
      RETURN_IF_ERROR(ReadParts(*coords, f, true));
    } else if (type == "MultiPolygon") {
      f.type = GeometryType::kPolygon;
      // The exterior flags of the polygons run on in one list: a plain polygon followed by one
      // with a hole gives true, true, false.
      for (const Json& polygon : *coords) {
        RETURN_IF_ERROR(ReadParts(polygon, f, true));
      }
    } else {
      return Fail(
          fmt::format("unknown geometry type \"{}\"",
                      type.substr(0, std::min<size_t>(type.size(), 32))));
    }
    out_.features.push_back(std::move(f));
    return OkStatus();
  }

  // A list of lists of positions: one part each; with `rings`, the first
  // part is an exterior ring and the others its holes.
  Status ReadParts(const Json& list, Feature& f, bool rings) {
    if (!list.is_array()) return Fail("coordinates nested wrongly");
    // Local to the call, so each polygon of a MultiPolygon starts again with an exterior ring.
    bool first = true;
    for (const Json& part : list) {
      RETURN_IF_ERROR(ReadPart(part, f));
      if (rings) f.exterior.push_back(first);
      first = false;
    }
    return OkStatus();
  }

  Status ReadPart(const Json& positions, Feature& f) {
    f.parts.emplace_back();
    return ReadPositions(positions, f.parts.back());
  }

  Status ReadPositions(const Json& list, std::vector<double>& into) {
    if (!list.is_array()) return Fail("coordinates nested wrongly");
    into.reserve(into.size() + 2 * list.size());
    for (const Json& p : list) RETURN_IF_ERROR(ReadPosition(p, into));
    return OkStatus();
  }

  Status ReadPosition(const Json& p, std::vector<double>& into) {
    // Counted before the position is checked, and across features: number 500000 is read and the
    // next one fails. The message names no feature because the limit belongs to the file.
    if (++positions_ > kMaxPositions) {
      return Invalid(fmt::format("more than {} positions", kMaxPositions));
    }
    // Further numbers, such as a height in [1, 2, 30], are accepted and dropped.
    if (!p.is_array() || p.size() < 2 || !p[0].is_number() ||
        !p[1].is_number()) {
      return Fail("a position is not a list of two numbers");
    }
    const double lng = NormaliseLongitude(p[0].get<double>());
    const double lat = p[1].get<double>();
    // Written as negated range tests so that a NaN, for which each comparison is false, is refused
    // too.
    if (!(lng >= -180 && lng <= 180) || !(lat >= -90 && lat <= 90)) {
      return Fail("coordinates out of range");
    }
    into.push_back(lng);
    into.push_back(lat);
    Grow(lng, lat);
    return OkStatus();
  }

  void Grow(double lng, double lat) {
    // Starts as an inverted box, so the first position sets all four sides: (8, 47) gives [8, 47,
    // 8, 47].
    if (!out_.extent) out_.extent = geo::Extent{180, 90, -180, -90};
    geo::Extent& e = *out_.extent;
    e[0] = std::min(e[0], lng);
    e[1] = std::min(e[1], lat);
    e[2] = std::max(e[2], lng);
    e[3] = std::max(e[3], lat);
  }

  FeatureCollection& out_;
  size_t index_ = 0;
  size_t positions_ = 0;  // read so far, of every feature
};

}  // namespace

double NormaliseLongitude(double lng) {
  // One turn at most: -190 becomes 170 and 540 becomes 180, while 541 becomes 181 and then fails
  // the range check in ReadPosition. A value raised by the first step ends below 180, so the
  // second cannot undo it.
  if (lng < -180) lng += 360;
  if (lng > 180) lng -= 360;
  return lng;
}

Result<FeatureCollection> ReadFeatureCollection(std::string_view text) {
  auto parsed = utils::ParseJson(text);
  if (!parsed) {
    return Invalid(parsed.error().message, std::move(parsed.error().cause));
  }
  Json doc = std::move(*parsed);
  auto type = doc.is_object() ? doc.find("type") : doc.end();
  // The order of the tests matters: the iterator is dereferenced only once it is known to point at
  // a member.
  if (!doc.is_object() || type == doc.end() || *type != "FeatureCollection") {
    return Invalid("not a FeatureCollection");
  }
  auto features = doc.find("features");
  if (features == doc.end() || !features->is_array()) {
    return Invalid("a FeatureCollection without a \"features\" list");
  }
  FeatureCollection out;
  out.features.reserve(features->size());
  Reader reader(out);
  for (size_t i = 0; i < features->size(); ++i) {
    Json& feature = (*features)[i];
    RETURN_IF_ERROR(reader.ReadFeature(i, feature));
    // Overwriting the element, not erasing it, keeps the list's size and the indexes used in error
    // messages.
    feature = nullptr;  // release the document as the records grow
  }
  return out;
}

}  // namespace vek::space_map::geojson
