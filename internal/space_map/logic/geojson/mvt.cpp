/*
 * Encodes features given in tile units into the bytes of a one-layer vector tile. AddFeature
 * encodes the geometry into a scratch buffer first and touches the layer only if commands came
 * out; it then writes the feature to the body and turns its properties into index pairs. Those
 * indexes refer to the key and value tables, which only grow at their end, so an index already
 * written stays right. Finish puts name, version and extent before the body and the tables after
 * it, and leaves the builder unchanged.
 */
#include "internal/space_map/logic/geojson/mvt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <protozero/pbf_writer.hpp>
#include <protozero/varint.hpp>

namespace vek::space_map::geojson {
namespace {

// Field numbers of the vector-tile schema.
enum TileField : protozero::pbf_tag_type { kTileLayers = 3 };
enum LayerField : protozero::pbf_tag_type {
  kLayerName = 1,
  kLayerFeatures = 2,
  kLayerKeys = 3,
  kLayerValues = 4,
  kLayerExtent = 5,
  kLayerVersionField = 15,
};
enum FeatureField : protozero::pbf_tag_type {
  kFeatureId = 1,
  kFeatureTags = 2,
  kFeatureType = 3,
  kFeatureGeometry = 4,
};
enum ValueField : protozero::pbf_tag_type {
  kValueString = 1,
  kValueDouble = 3,
  kValueInt = 4,
  kValueUint = 5,
  kValueSint = 6,
  kValueBool = 7,
};
enum GeomType : int32_t {
  kGeomPoint = 1,
  kGeomLineString = 2,
  kGeomPolygon = 3
};
enum Command : uint32_t { kMoveTo = 1, kLineTo = 2, kClosePath = 7 };

// The low three bits hold the command and the rest its repeat count: MoveTo for two points is 1 |
// 2 << 3 = 17, LineTo for three is 2 | 3 << 3 = 26. The count has 29 bits to fit in.
uint32_t CommandInteger(Command id, size_t count) {
  return (id & 0x7) | (static_cast<uint32_t>(count) << 3);
}

struct IntPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const IntPoint&) const = default;
};

int32_t Round(double v) {
  // Clipped geometry stays within a few tile extents; the clamp only keeps a
  // conversion of an unclipped outlier defined.
  constexpr double kLimit = 1 << 28;
  // Halves go away from zero, so 2.5 becomes 3 and -2.5 becomes -3. With both ends limited to
  // 2^28, the difference of two coordinates is at most 2^29, which Delta can hold in 32 bits.
  return static_cast<int32_t>(std::lround(std::clamp(v, -kLimit, kLimit)));
}

// Rounded points without consecutive duplicates; for a ring also without a
// last point equal to the first.
std::vector<IntPoint> RoundPath(const Path& path, bool ring) {
  std::vector<IntPoint> out;
  out.reserve(path.size());
  for (const Vec2& p : path) {
    const IntPoint q{Round(p.x), Round(p.y)};
    // The comparison is on rounded points, so 10 and 10.4 count as the same point.
    if (out.empty() || !(out.back() == q)) out.push_back(q);
  }
  while (ring && out.size() > 1 && out.back() == out.front()) out.pop_back();
  return out;
}

// Twice the signed area by the tile formula: positive for an exterior ring.
int64_t DoubleArea(const std::vector<IntPoint>& ring) {
  // Products can reach 2^56 at the clamp limit, hence 64 bits. The modulo joins the last point to
  // the first. The square (0,0), (4,0), (4,4), (0,4) gives 0 + 16 + 16 + 0 = 32, twice its area of
  // 16.
  int64_t sum = 0;
  for (size_t i = 0, n = ring.size(); i < n; ++i) {
    const IntPoint& a = ring[i];
    const IntPoint& b = ring[(i + 1) % n];
    sum += int64_t{a.x} * b.y - int64_t{b.x} * a.y;
  }
  return sum;
}

// Appends the commands of one path, moving the cursor.
class GeometryWriter {
 public:
  explicit GeometryWriter(std::vector<uint32_t>& out) : out_(out) {}

  void Points(const std::vector<IntPoint>& points) {
    out_.push_back(CommandInteger(kMoveTo, points.size()));
    for (const IntPoint& p : points) Delta(p);
  }
  // Needs at least one point: the first is read unchecked and the LineTo count is size minus one.
  // EncodeGeometry passes two or more for a line and three or more for a ring.
  void Path(const std::vector<IntPoint>& points, bool close) {
    out_.push_back(CommandInteger(kMoveTo, 1));
    Delta(points[0]);
    out_.push_back(CommandInteger(kLineTo, points.size() - 1));
    for (size_t i = 1; i < points.size(); ++i) Delta(points[i]);
    // ClosePath takes no parameters and does not move the cursor, so the next ring's first delta
    // starts from this ring's last written point, not from its first.
    if (close) out_.push_back(CommandInteger(kClosePath, 1));
  }

 private:
  void Delta(const IntPoint& p) {
    // Zigzag keeps small negative steps small: 2 becomes 4 and -2 becomes 3.
    out_.push_back(protozero::encode_zigzag32(p.x - cursor_.x));
    out_.push_back(protozero::encode_zigzag32(p.y - cursor_.y));
    cursor_ = p;
  }

  std::vector<uint32_t>& out_;
  IntPoint cursor_;
};

void EncodeGeometry(GeometryType type, const std::vector<Path>& parts,
                    const std::vector<bool>& exterior,
                    std::vector<uint32_t>& out) {
  // A new writer for each feature, because the cursor starts at (0,0) for a feature and carries
  // over between its parts.
  GeometryWriter w(out);
  if (type == GeometryType::kPoint) {
    std::vector<IntPoint> points;
    for (const auto& part : parts) {
      // Points bypass RoundPath, so two that round to the same place are both kept.
      for (const Vec2& p : part) points.push_back({Round(p.x), Round(p.y)});
    }
    if (!points.empty()) w.Points(points);
    return;
  }
  if (type == GeometryType::kLineString) {
    for (const auto& part : parts) {
      const auto line = RoundPath(part, false);
      // A line that collapsed is skipped before anything is written, so the cursor stays where the
      // previous line ended.
      if (line.size() >= 2) w.Path(line, false);
    }
    return;
  }
  // True while the latest exterior ring was written. It starts false, so holes ahead of the first
  // exterior are skipped.
  bool keep_holes = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool outer = i < exterior.size() && exterior[i];
    if (!outer && !keep_holes) continue;
    auto ring = RoundPath(parts[i], true);
    // Zero stands both for too few points and for a ring that rounding flattened, so one test
    // drops either. A dropped hole leaves its siblings alone; a dropped exterior takes its holes
    // along.
    const int64_t area = ring.size() >= 3 ? DoubleArea(ring) : 0;
    if (area == 0) {
      if (outer) keep_holes = false;
      continue;
    }
    // Reversing flips the sign of the area. It also changes the start: (0,0), (0,4), (4,4), (4,0)
    // is written beginning at (4,0).
    if ((area > 0) != outer) std::reverse(ring.begin(), ring.end());
    w.Path(ring, true);
    if (outer) keep_holes = true;
  }
}

// The returned bytes also serve as the key of the value table, so values are shared only if both
// kind and content match: integer 3 and double 3.0 stay two entries.
std::string EncodeValue(const Json& v) {
  std::string out;
  protozero::pbf_writer w(out);
  switch (v.type()) {
    case Json::value_t::string:
      w.add_string(kValueString, v.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      w.add_bool(kValueBool, v.get<bool>());
      break;
    case Json::value_t::number_integer: {
      const int64_t n = v.get<int64_t>();
      // Zigzag encoding keeps small negatives short; as a plain int64 a negative number would take
      // ten bytes.
      if (n < 0) {
        w.add_sint64(kValueSint, n);
      } else {
        w.add_int64(kValueInt, n);
      }
      break;
    }
    case Json::value_t::number_unsigned: {
      const uint64_t n = v.get<uint64_t>();
      // Values that fit the signed range use the same field as non-negative signed integers, so 3
      // gives equal bytes from either JSON number kind.
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        w.add_uint64(kValueUint, n);
      } else {
        w.add_int64(kValueInt, static_cast<int64_t>(n));
      }
      break;
    }
    case Json::value_t::number_float:
      w.add_double(kValueDouble, v.get<double>());
      break;
    default:  // objects and lists
      w.add_string(kValueString, v.dump());
      break;
  }
  return out;
}

}  // namespace

EncodedProperties EncodeProperties(const Json& properties) {
  EncodedProperties out;
  if (!properties.is_object()) return out;
  for (const auto& [key, value] : properties.items()) {
    if (value.is_null()) continue;
    out.emplace_back(key, EncodeValue(value));
  }
  return out;
}

bool LayerBuilder::AddFeature(GeometryType type, const std::vector<Path>& parts,
                              const std::vector<bool>& exterior,
                              const EncodedProperties& properties,
                              std::optional<uint64_t> id) {
  if (type == GeometryType::kNone) return false;
  geometry_.clear();
  EncodeGeometry(type, parts, exterior, geometry_);
  // Checked before the body and the tables are touched, so a refused feature leaves no orphaned
  // keys or values.
  if (geometry_.empty()) return false;
  protozero::pbf_writer layer(body_);
  // The nested writer fills in the message length when it is destroyed, so nothing may be added
  // through the outer writer while it lives. Declared second, it is closed first. Index can run
  // meanwhile because it changes only the tables.
  protozero::pbf_writer f(layer, kLayerFeatures);
  if (id) f.add_uint64(kFeatureId, *id);
  if (!properties.empty()) {
    std::vector<uint32_t> tags;
    tags.reserve(2 * properties.size());
    for (const auto& [key, value] : properties) {
      tags.push_back(Index(keys_, key));
      tags.push_back(Index(values_, value));
    }
    f.add_packed_uint32(kFeatureTags, tags.begin(), tags.end());
  }
  f.add_enum(kFeatureType, type == GeometryType::kPoint        ? kGeomPoint
                           : type == GeometryType::kLineString ? kGeomLineString
                                                               : kGeomPolygon);
  f.add_packed_uint32(kFeatureGeometry, geometry_.begin(), geometry_.end());
  ++features_;
  return true;
}

uint32_t LayerBuilder::Index(Table& table, const std::string& text) {
  // The current entry count is the index a new text would get; for a known text it is ignored and
  // the stored index returned.
  auto [it, added] = table.index.try_emplace(
      text, static_cast<uint32_t>(table.entries.size()));
  if (added) {
    // Map nodes keep their address when the table rehashes, so the pointer to the key stays valid
    // as more texts are added.
    table.entries.push_back(&it->first);
    // The extra 2 approximates the field tag and length byte in front of each text. Longer texts
    // need more length bytes, so the size is an estimate.
    tables_size_ += text.size() + 2;
  }
  return it->second;
}

std::string LayerBuilder::Finish(std::string_view name) const {
  std::string layer;
  {
    protozero::pbf_writer w(layer);
    w.add_uint32(kLayerVersionField, kLayerVersion);
    w.add_string(kLayerName, name.data(), name.size());
    w.add_uint32(kLayerExtent, kTileExtent);
  }
  // The body already holds complete tagged feature messages, so its bytes can be joined on as they
  // are.
  layer.append(body_);
  {
    protozero::pbf_writer w(layer);
    // The order of entries is the index that the tags refer to, so it must not be changed here.
    for (const std::string* key : keys_.entries) w.add_string(kLayerKeys, *key);
    for (const std::string* value : values_.entries)
      w.add_message(kLayerValues, *value);
  }
  std::string tile;
  protozero::pbf_writer(tile).add_message(kTileLayers, layer);
  return tile;
}

}  // namespace vek::space_map::geojson
