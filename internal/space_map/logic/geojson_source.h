// The handlers of uploaded GeoJSON map sources: feature collections of rooms
// and blocks, each feature carrying its "color", "height", "base_height",
// "name" and "type"; the browser draws them as extruded blocks and labels
// the features of "type" "block".
//
// A small file (the map service's choice by size) is loaded by the browser
// whole from its resource URL (processGeoJsonSource); a larger one is cut
// into Mapbox Vector Tiles (processGeoJsonVectorSource, see
// geojson/tiler.h for which tiles and the budget). Both are pure functions
// of the source and its file: nothing is stored here.
//
// Errors (code 53 unless noted): "invalid GeoJSON: <reason>" for a file that
// is not a feature collection or holds a bad position (geojson/reader.h);
// "invalid GeoJSON: no coordinates" for a large file without any position;
// "GeoJSON too large to tile" when not even the first zoom fits the tile
// budget; "missing GeoJSON file" without a file; code 50 when the file
// cannot be read or a tile cannot be encoded.
//
// Thread-safe.
#pragma once

#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/space_map/logic/geojson/reader.h"
#include "internal/space_map/logic/geojson/tiler.h"
#include "internal/space_map/logic/processed_source.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map {

// Reads the source's file: the features with normalised longitudes and the
// extent (absent when the file holds no position). The file's bytes are
// released before this returns.
Result<geojson::FeatureCollection> preProcessGeoJson(
    const Context& ctx, const SpaceMapSourceWithFile& source);

// A small GeoJSON file: style source {"type": "geojson", "data":
// resource_url}, Data {"resKey": resource_key}, Param the source's own
// properties, a block layer and a label layer with "minzoom"
// calMinZoom(extent) (0 without an extent); no tiles. A file without any
// position is accepted with no extent.
Result<ProcessedMapSource> processGeoJsonSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    std::string_view resource_key, std::string_view resource_url);

// A large GeoJSON file: the vector tiles, whose one layer has a fresh
// 32-character name; style source {"type": "vector", "minzoom": z0,
// "maxzoom": the last stored zoom, "tiles": [".../{z}/{x}/{y}.mvt"]}; a block
// layer and a label layer with "minzoom" z0 and "source-layer" the tile
// layer's name; Data absent (the map service adds "resKey"), Param the
// source's own properties.
Result<ProcessedMapSource> processGeoJsonVectorSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    const geojson::TileBudget& budget = {});

}  // namespace vek::space_map
