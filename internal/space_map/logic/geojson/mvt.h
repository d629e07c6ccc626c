// The encoder of one Mapbox Vector Tile layer (protozero over the public
// vector-tile schema): features with integer geometry commands, and the
// layer's key and value tables deduplicated.
//
// Geometry comes in tile units as doubles and is rounded here; after
// rounding, consecutive duplicate points go, rings lose their closing point
// and need three distinct points and a non-zero area, lines two points.
// Exterior rings are written with positive area by the tile formula
// (clockwise with y down) and holes opposite, whatever their input winding;
// the holes of a dropped exterior ring go with it.
//
// A value, not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/core/var.h"
#include "internal/space_map/logic/geojson/reader.h"

namespace vek::space_map::geojson {

inline constexpr uint32_t kTileExtent = 4096;
inline constexpr uint32_t kLayerVersion = 1;

struct Vec2 {
  double x = 0;
  double y = 0;
  bool operator==(const Vec2&) const = default;
};
// A line, a ring (implicitly closed: no closing point) or a set of points.
using Path = std::vector<Vec2>;

// A feature's properties as tag pairs: the key and its encoded Value message.
// Strings stay strings, integers become int (negative ones sint, those above
// the signed range uint), other numbers double, booleans bool, objects and
// lists their JSON text; null members are left out.
using EncodedProperties = std::vector<std::pair<std::string, std::string>>;
EncodedProperties EncodeProperties(const Json& properties);

class LayerBuilder {
 public:
  LayerBuilder() = default;
  // Movable (the tables point into their own maps), not copyable.
  LayerBuilder(LayerBuilder&&) = default;
  LayerBuilder& operator=(LayerBuilder&&) = default;
  LayerBuilder(const LayerBuilder&) = delete;
  LayerBuilder& operator=(const LayerBuilder&) = delete;

  // Adds one feature of `type` (not kNone). For polygons `exterior[i]` marks
  // the rings that start a polygon. Returns false, adding nothing, when no
  // geometry is left after rounding.
  bool AddFeature(GeometryType type, const std::vector<Path>& parts,
                  const std::vector<bool>& exterior,
                  const EncodedProperties& properties,
                  std::optional<uint64_t> id);

  size_t feature_count() const { return features_; }
  // The bytes held so far (features and tables), for budgets.
  size_t size() const { return body_.size() + tables_size_; }

  // The tile: one layer {name, version 1, extent 4096, features, keys,
  // values}. Never empty: a layer without features still has its name.
  std::string Finish(std::string_view name) const;

 private:
  // A deduplicated table of the layer: each text once, by first use.
  struct Table {
    std::vector<const std::string*> entries;  // by index, into `index`
    std::unordered_map<std::string, uint32_t> index;
  };
  uint32_t Index(Table& table, const std::string& text);

  std::string body_;  // the features, each a field 2 message
  size_t features_ = 0;
  Table keys_, values_;
  size_t tables_size_ = 0;
  std::vector<uint32_t> geometry_;  // scratch
};

}  // namespace vek::space_map::geojson
