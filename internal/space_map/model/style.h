// The style document of a map as the browser's map renderer reads it
// (sources and layers, version 8): the source objects and layers each kind of
// map source contributes, and the keys added when a stored style is served.
// Every builder gives a fresh 32-character id to the layer it makes.
//
// Pure functions apart from the ids; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/var.h"

namespace vek::space_map {

// [minimum longitude, minimum latitude, maximum longitude, maximum latitude].
using LngLatExtent = std::array<double, 4>;
// Corner points [longitude, latitude]: top-left, top-right, bottom-right,
// bottom-left.
using Corners = std::vector<std::vector<double>>;

inline constexpr int kTileSize = 512;
inline constexpr int kMaxZoom = 24;
inline constexpr char kGlyphsUrl[] = "/fonts/{fontstack}/{range}.pbf";
inline constexpr int kStyleVersion = 8;

// The tile URL template of a source: "/api/v1/map_sources/<uid>/tiles/
// {z}/{x}/{y}.<ext>" (ext "png" or "mvt").
std::string TileUrlTemplate(std::string_view source_uid, std::string_view ext);

// {"id", "type": "background", "layout": {"visibility": "visible"},
//  "paint": {"background-color": "rgba(0, 0, 0, 1)"}}; made anew whenever a
// map is stored.
Json buildBackgroundLayer();

// {"id", "type": "raster", "source", "minzoom", "paint":
//  {"raster-fade-duration": 0}}: the layer of an image or raster source.
Json BuildRasterLayer(std::string_view source_uid, int min_zoom);

// {"type": "image", "url", "coordinates"}: a small image drawn whole between
// its corners.
Json BuildImageSource(std::string_view url, const Corners& corners);

// {"type": "raster", "tileSize": 512, "minzoom", "maxzoom", "bounds",
//  "tiles": [png tile URL]}: a large image cut into tiles.
Json BuildRasterSource(std::string_view source_uid, int min_zoom, int max_zoom,
                       const LngLatExtent& bounds);

// {"type": "geojson", "data": url}: a small GeoJSON file loaded whole.
Json BuildGeoJsonSource(std::string_view url);

// {"type": "vector", "minzoom", "maxzoom", "tiles": [mvt tile URL]}: a large
// GeoJSON file cut into vector tiles.
Json BuildVectorSource(std::string_view source_uid, int min_zoom,
                       int max_zoom = kMaxZoom);

// The extruded blocks of a GeoJSON source: {"id", "source", "type":
// "fill-extrusion", "minzoom", "paint"} with colour, height and base height
// read from each feature's "color", "height" and "base_height". A vector
// source names its tile layer in `source_layer` ("source-layer"; left out
// when empty).
Json BuildBlockLayer(std::string_view source_uid, int min_zoom,
                     std::string_view source_layer = {});

// The labels of a GeoJSON source: {"id", "type": "symbol", "source",
// "layout", "paint", "filter": ["==", ["get", "type"], "block"]}: only
// features whose "type" is "block" are labelled with their "name".
Json BuildLabelLayer(std::string_view source_uid,
                     std::string_view source_layer = {});

// The stored style with "version" 8, "name", "id" (the map id as decimal
// text) and "glyphs" set on top; the stored object is not changed.
Json ServedStyle(const Json& stored, std::string_view name, uint32_t id);

}  // namespace vek::space_map
