// Test and benchmark helpers of the GeoJSON handlers: a decoder of the
// vector-tile messages (tile, layer, feature, value) on protozero's reader,
// and a generator of feature collections of rooms.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <protozero/pbf_reader.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/var.h"

namespace vek::space_map::geojson::testing {

struct DecodedFeature {
  std::optional<uint64_t> id;
  uint32_t type = 0;  // 1 point, 2 line, 3 polygon
  Json properties = Json::object();
  // Absolute tile coordinates; a MoveTo starts a part (all points of one
  // point feature form one part).
  std::vector<std::vector<std::array<int64_t, 2>>> parts;
  std::vector<bool> closed;
};

struct DecodedLayer {
  std::string name;
  uint32_t version = 0;
  uint32_t extent = 0;
  std::vector<std::string> keys;
  std::vector<Json> values;
  std::vector<DecodedFeature> features;
};

inline Json DecodeValue(protozero::pbf_reader v) {
  Json out;
  while (v.next()) {
    switch (v.tag()) {
      case 1:
        out = v.get_string();
        break;
      case 2:
        out = v.get_float();
        break;
      case 3:
        out = v.get_double();
        break;
      case 4:
        out = v.get_int64();
        break;
      case 5:
        out = v.get_uint64();
        break;
      case 6:
        out = v.get_sint64();
        break;
      case 7:
        out = v.get_bool();
        break;
      default:
        v.skip();
    }
  }
  return out;
}

inline DecodedFeature DecodeFeature(protozero::pbf_reader f,
                                    const DecodedLayer& layer) {
  DecodedFeature out;
  std::vector<uint32_t> tags, geometry;
  while (f.next()) {
    switch (f.tag()) {
      case 1:
        out.id = f.get_uint64();
        break;
      case 2:
        for (uint32_t t : f.get_packed_uint32()) tags.push_back(t);
        break;
      case 3:
        out.type = static_cast<uint32_t>(f.get_enum());
        break;
      case 4:
        for (uint32_t g : f.get_packed_uint32()) geometry.push_back(g);
        break;
      default:
        f.skip();
    }
  }
  for (size_t i = 0; i + 1 < tags.size(); i += 2) {
    out.properties[layer.keys.at(tags[i])] = layer.values.at(tags[i + 1]);
  }
  int64_t x = 0, y = 0;
  const auto zigzag = [](uint32_t n) {
    return static_cast<int64_t>(n >> 1) ^ -static_cast<int64_t>(n & 1);
  };
  for (size_t i = 0; i < geometry.size();) {
    const uint32_t id = geometry[i] & 7, count = geometry[i] >> 3;
    ++i;
    if (id == 7) {
      out.closed.back() = true;
      continue;
    }
    for (uint32_t k = 0; k < count && i + 1 < geometry.size(); ++k) {
      x += zigzag(geometry.at(i));
      y += zigzag(geometry.at(i + 1));
      i += 2;
      if (id == 1 && (k == 0 || out.type != 1)) {
        out.parts.emplace_back();
        out.closed.push_back(false);
      }
      out.parts.back().push_back({x, y});
    }
  }
  return out;
}

inline std::vector<DecodedLayer> DecodeTile(std::string_view bytes) {
  std::vector<DecodedLayer> layers;
  protozero::pbf_reader tile(bytes.data(), bytes.size());
  while (tile.next(3)) {
    protozero::pbf_reader l = tile.get_message();
    DecodedLayer layer;
    std::vector<protozero::data_view> features;
    while (l.next()) {
      switch (l.tag()) {
        case 1:
          layer.name = l.get_string();
          break;
        case 2:
          features.push_back(l.get_view());
          break;
        case 3:
          layer.keys.push_back(l.get_string());
          break;
        case 4:
          layer.values.push_back(DecodeValue(l.get_message()));
          break;
        case 5:
          layer.extent = l.get_uint32();
          break;
        case 15:
          layer.version = l.get_uint32();
          break;
        default:
          l.skip();
      }
    }
    for (const auto& f : features) {
      layer.features.push_back(DecodeFeature(protozero::pbf_reader(f), layer));
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

// Twice the signed area of a decoded ring by the tile formula.
inline int64_t DoubleArea(const std::vector<std::array<int64_t, 2>>& ring) {
  int64_t sum = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const auto& a = ring[i];
    const auto& b = ring[(i + 1) % ring.size()];
    sum += a[0] * b[1] - b[0] * a[1];
  }
  return sum;
}

// A feature collection of `count` rectangular rooms on a square grid of
// `metres` side whose south-west corner is (lng, lat): each room fills its
// grid cell less a corridor of a fifth, with "color", "height",
// "base_height", "name" and "type" "block".
inline std::string RoomsGeoJson(int count, double metres, double lng,
                                double lat) {
  const int side = static_cast<int>(std::ceil(std::sqrt(count)));
  const double cell = metres / side;
  const double dlat = cell / 111110.0;
  const double dlng = cell / (111110.0 * std::cos(lat * M_PI / 180));
  std::string out = R"({"type":"FeatureCollection","features":[)";
  for (int i = 0; i < count; ++i) {
    const double x0 = lng + (i % side) * dlng, y0 = lat + (i / side) * dlat;
    const double x1 = x0 + 0.8 * dlng, y1 = y0 + 0.8 * dlat;
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"type":"Feature","id":{},"properties":{{"color":"#{:06x}",)"
        R"("height":3,"base_height":0,"name":"room {}","type":"block"}},)"
        R"("geometry":{{"type":"Polygon","coordinates":[[[{:.8f},{:.8f}],)"
        R"([{:.8f},{:.8f}],[{:.8f},{:.8f}],[{:.8f},{:.8f}],[{:.8f},{:.8f}]]]}}}})",
        i, (i * 2654435761u) & 0xffffff, i, x0, y0, x1, y0, x1, y1, x0, y1, x0,
        y0);
  }
  out += "]}";
  return out;
}

}  // namespace vek::space_map::geojson::testing
